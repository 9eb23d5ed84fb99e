// Matter TLV writer and reader (see tlv.h).
//
// Layout of one element: a control byte (tag form in bits 7-5, element type
// in bits 4-0), the tag bytes, then for integers and floats the value, for
// strings a length field and the bytes; containers end with an
// end-of-container element (0x18). All multi-byte fields are little-endian.
#include "lib/matter_core/tlv.h"

#include <limits>

namespace chip::TLV {
namespace {

// kTagBytes gives the number of tag bytes for each tag form (control >> 5). For example, form 1
// (context) takes 1 byte, form 6 (profile, 16-bit number) takes 6, and form 7 takes 8.
constexpr uint8_t kEndOfContainer = 0x18;
constexpr uint8_t kTypeFloat32 = 0x0A;
constexpr uint8_t kTypeFloat64 = 0x0B;
constexpr uint8_t kTagBytes[8] = {0, 1, 2, 4, 2, 4, 6, 8};

// Assembles `width` little-endian bytes. For example, {0x34, 0x12} with width 2 gives 0x1234.
uint64_t ReadLE(const uint8_t* p, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; i++) {
        v |= uint64_t(p[i]) << (8 * i);
    }
    return v;
}

// Maps the 5-bit element type to a TLVType: 0x00-0x03 signed, 0x04-0x07 unsigned, 0x08-0x09
// boolean, 0x0A-0x0B float, 0x0C-0x0F UTF-8, 0x10-0x13 bytes. Null and the containers pass through
// unchanged, so their TLVType values must equal their element-type codes; StartContainer relies on
// the same equality when writing.
TLVType TypeOf(uint8_t elemType) {
    if (elemType <= 0x03) {
        return kTLVType_SignedInteger;
    }
    if (elemType <= 0x07) {
        return kTLVType_UnsignedInteger;
    }
    if (elemType <= 0x09) {
        return kTLVType_Boolean;
    }
    if (elemType <= 0x0B) {
        return kTLVType_FloatingPointNumber;
    }
    if (elemType <= 0x0F) {
        return kTLVType_UTF8String;
    }
    if (elemType <= 0x13) {
        return kTLVType_ByteString;
    }
    return static_cast<TLVType>(elemType);  // null and the containers
}

}  // namespace

// ---- writer ----

void TLVWriter::Init(uint8_t* buf, size_t len) {
    // Resets the writer fully, including the sticky error and the current container.
    mBuf = buf;
    mLen = len;
    mWritten = 0;
    mContainer = kTLVType_NotSpecified;
    mError = CHIP_NO_ERROR;
}

// The error is sticky: once any write fails, every later call returns that first error. A caller
// can therefore check only at the end. The comparison uses the remaining space, mLen - mWritten,
// which stays non-negative.
CHIP_ERROR TLVWriter::WriteRaw(const void* data, size_t len) {
    if (!mError.IsSuccess()) {
        return mError;
    }
    if (len > mLen - mWritten) {
        mError = CHIP_ERROR_BUFFER_TOO_SMALL;
        return mError;
    }
    if (len > 0) {
        std::memcpy(mBuf + mWritten, data, len);
    }
    mWritten += len;
    return CHIP_NO_ERROR;
}

// Emits the control byte (tag form in the high three bits, type in the low five) and then the tag
// bytes. A profile-0 tag becomes the short common form: 0x40 with 2 number bytes or 0x60 with 4.
// Any other profile uses 0xC0/0xE0, with 4 profile bytes before the number. For example, context
// tag 3 on an unsigned 8-bit value gives 0x24 0x03.
CHIP_ERROR TLVWriter::WriteHeader(Tag tag, uint8_t type) {
    if (!mError.IsSuccess()) {
        return mError;
    }
    // Members of a structure carry tags; members of an array never do.
    const bool anonymous = tag.kind == Tag::kAnonymous;
    if ((mContainer == kTLVType_Structure && anonymous) || (mContainer == kTLVType_Array && !anonymous)) {
        mError = CHIP_ERROR_INVALID_TLV_TAG;
        return mError;
    }
    uint8_t h[9];
    size_t n = 1;
    switch (tag.kind) {
        case Tag::kAnonymous:
            h[0] = type;
            break;
        case Tag::kContext:
            // Context tag numbers are one byte, so anything above 255 is rejected.
            if (tag.number > 0xFF) {
                mError = CHIP_ERROR_INVALID_TLV_TAG;
                return mError;
            }
            h[0] = uint8_t(0x20 | type);
            h[n++] = uint8_t(tag.number);
            break;
        case Tag::kProfile:
            if (tag.profile == 0) {
                if (tag.number <= 0xFFFF) {
                    h[0] = uint8_t(0x40 | type);
                    Encoding::Put16(h + n, uint16_t(tag.number));
                    n += 2;
                } else {
                    h[0] = uint8_t(0x60 | type);
                    Encoding::Put32(h + n, tag.number);
                    n += 4;
                }
            } else {
                // The profile is written high 16 bits first, each half little-endian;
                // ReadElementHeader reassembles it in the same order.
                Encoding::Put16(h + 1, uint16_t(tag.profile >> 16));
                Encoding::Put16(h + 3, uint16_t(tag.profile));
                n = 5;
                if (tag.number <= 0xFFFF) {
                    h[0] = uint8_t(0xC0 | type);
                    Encoding::Put16(h + n, uint16_t(tag.number));
                    n += 2;
                } else {
                    h[0] = uint8_t(0xE0 | type);
                    Encoding::Put32(h + n, tag.number);
                    n += 4;
                }
            }
            break;
    }
    return WriteRaw(h, n);
}

// Picks the smallest width that holds v. Width codes 0-3 mean 1, 2, 4 and 8 value bytes, written
// as 1 << width. For example, -200 needs width 1: control 0x01, then bytes 0x38 0xFF.
CHIP_ERROR TLVWriter::Put(Tag tag, int64_t v) {
    uint8_t width = 0;
    if (v >= INT8_MIN && v <= INT8_MAX) {
        width = 0;
    } else if (v >= INT16_MIN && v <= INT16_MAX) {
        width = 1;
    } else if (v >= INT32_MIN && v <= INT32_MAX) {
        width = 2;
    } else {
        width = 3;
    }
    ReturnErrorOnFailure(WriteHeader(tag, uint8_t(0x00 + width)));
    uint8_t b[8];
    Encoding::Put64(b, uint64_t(v));
    return WriteRaw(b, size_t(1) << width);
}

// Unsigned types start at 0x04. For example, 300 is written as type 0x05 with bytes 0x2C 0x01.
CHIP_ERROR TLVWriter::Put(Tag tag, uint64_t v) {
    uint8_t width = v <= 0xFF ? 0 : v <= 0xFFFF ? 1 : v <= 0xFFFFFFFFu ? 2 : 3;
    ReturnErrorOnFailure(WriteHeader(tag, uint8_t(0x04 + width)));
    uint8_t b[8];
    Encoding::Put64(b, v);
    return WriteRaw(b, size_t(1) << width);
}

// Floats are bit-copied through memcpy and always written at full width, with no narrowing.
CHIP_ERROR TLVWriter::Put(Tag tag, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    ReturnErrorOnFailure(WriteHeader(tag, kTypeFloat32));
    uint8_t b[4];
    Encoding::Put32(b, bits);
    return WriteRaw(b, 4);
}

CHIP_ERROR TLVWriter::Put(Tag tag, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    ReturnErrorOnFailure(WriteHeader(tag, kTypeFloat64));
    uint8_t b[8];
    Encoding::Put64(b, bits);
    return WriteRaw(b, 8);
}

// A boolean has no value bytes; the value lives in the type itself, 0x08 for false and 0x09 for
// true.
CHIP_ERROR TLVWriter::PutBoolean(Tag tag, bool v) {
    return WriteHeader(tag, v ? 0x09 : 0x08);
}

CHIP_ERROR TLVWriter::PutNull(Tag tag) {
    return WriteHeader(tag, 0x14);
}

// The length field is 1, 2 or 4 bytes, chosen from len, and the data follows. For example, 300
// bytes gives type 0x11, then length 0x2C 0x01, then the bytes.
CHIP_ERROR TLVWriter::PutBytes(Tag tag, const uint8_t* data, size_t len) {
    uint8_t width = len <= 0xFF ? 0 : len <= 0xFFFF ? 1 : 2;
    ReturnErrorOnFailure(WriteHeader(tag, uint8_t(0x10 + width)));
    uint8_t b[4];
    Encoding::Put32(b, uint32_t(len));
    ReturnErrorOnFailure(WriteRaw(b, size_t(1) << width));
    return WriteRaw(data, len);
}

CHIP_ERROR TLVWriter::PutString(Tag tag, const char* data, size_t len) {
    uint8_t width = len <= 0xFF ? 0 : len <= 0xFFFF ? 1 : 2;
    ReturnErrorOnFailure(WriteHeader(tag, uint8_t(0x0C + width)));
    uint8_t b[4];
    Encoding::Put32(b, uint32_t(len));
    ReturnErrorOnFailure(WriteRaw(b, size_t(1) << width));
    return WriteRaw(data, len);
}

// Returns the enclosing container type in `outer`. The caller must hand that value back to
// EndContainer so that tag rules follow the nesting. A non-container type sets the sticky error.
CHIP_ERROR TLVWriter::StartContainer(Tag tag, TLVType type, TLVType& outer) {
    if (!IsContainerType(type)) {
        mError = CHIP_ERROR_WRONG_TLV_TYPE;
        return mError;
    }
    ReturnErrorOnFailure(WriteHeader(tag, uint8_t(type)));
    outer = mContainer;
    mContainer = type;
    return CHIP_NO_ERROR;
}

// Writes the 0x18 end marker and restores whatever `outer` the caller passes.
CHIP_ERROR TLVWriter::EndContainer(TLVType outer) {
    if (!IsContainerType(mContainer)) {
        mError = CHIP_ERROR_INCORRECT_STATE;
        return mError;
    }
    uint8_t end = kEndOfContainer;
    ReturnErrorOnFailure(WriteRaw(&end, 1));
    mContainer = outer;
    return CHIP_NO_ERROR;
}

// Keeps the element's type bits and value, swaps only its tag, and copies container contents
// verbatim. For example, a context-tagged uint8 (0x24 0x03 0x07) copied anonymously becomes 0x04
// 0x07.
CHIP_ERROR TLVWriter::CopyElement(Tag tag, const TLVReader& reader) {
    ByteSpan element;
    ReturnErrorOnFailure(reader.GetElementBytes(element));
    // Re-tag: write a fresh header, then everything after the old header.
    const uint8_t control = element.data()[0];
    const size_t oldHeader = 1 + kTagBytes[control >> 5];
    ReturnErrorOnFailure(WriteHeader(tag, uint8_t(control & 0x1F)));
    return WriteRaw(element.data() + oldHeader, element.size() - oldHeader);
}

// Bytes are appended as they are, subject only to the space and sticky-error checks in WriteRaw.
CHIP_ERROR TLVWriter::PutPreEncoded(const uint8_t* data, size_t len) {
    return WriteRaw(data, len);
}

// Shrinking mLen makes ordinary writes stop `bytes` short of the end. UnreserveBuffer gives that
// space back for a trailer.
CHIP_ERROR TLVWriter::ReserveBuffer(size_t bytes) {
    if (mLen - mWritten < bytes) {
        return CHIP_ERROR_BUFFER_TOO_SMALL;
    }
    mLen -= bytes;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVWriter::UnreserveBuffer(size_t bytes) {
    mLen += bytes;
    return CHIP_NO_ERROR;
}

// ---- reader ----

void TLVReader::Init(const uint8_t* data, size_t len) {
    *this = TLVReader();
    // Resets all read state first. A null buffer is treated as empty.
    mBuf = data;
    mLen = data ? len : 0;
}

// Decodes the header at `at` without moving the reader. `lenOrVal` receives the integer or float
// bits, or the string length; `valueStart` receives where the value or container members begin;
// `next` receives the offset just past the element's header and value. Tag forms 4 and 5 are
// rejected, as are types above 0x18 and an end marker that carries a tag. Null, booleans and
// containers have no value bytes, so `next` equals `valueStart`.
CHIP_ERROR TLVReader::ReadElementHeader(size_t at, uint8_t& control, Tag& tag, uint64_t& lenOrVal, size_t& valueStart,
                                        size_t& next) const {
    if (at >= mLen) {
        return CHIP_ERROR_TLV_UNDERRUN;
    }
    control = mBuf[at];
    const uint8_t tagForm = control >> 5;
    const uint8_t type = control & 0x1F;
    if (tagForm == 4 || tagForm == 5) {
        return CHIP_ERROR_UNKNOWN_IMPLICIT_TLV_TAG;
    }
    if (type > kEndOfContainer) {
        return CHIP_ERROR_INVALID_TLV_ELEMENT;
    }
    if (type == kEndOfContainer && tagForm != 0) {
        return CHIP_ERROR_INVALID_TLV_TAG;
    }
    size_t p = at + 1;
    const size_t tagLen = kTagBytes[tagForm];
    if (mLen - p < tagLen) {
        return CHIP_ERROR_TLV_UNDERRUN;
    }
    const uint8_t* t = mBuf + p;
    switch (tagForm) {
        case 0:
            tag = AnonymousTag();
            break;
        case 1:
            tag = ContextTag(t[0]);
            break;
        case 2:
            tag = CommonTag(Encoding::Get16(t));
            break;
        case 3:
            tag = CommonTag(Encoding::Get32(t));
            break;
        case 6:
            tag = ProfileTag((uint32_t(Encoding::Get16(t)) << 16) | Encoding::Get16(t + 2), Encoding::Get16(t + 4));
            break;
        default:
            tag = ProfileTag((uint32_t(Encoding::Get16(t)) << 16) | Encoding::Get16(t + 2), Encoding::Get32(t + 4));
            break;
    }
    p += tagLen;
    lenOrVal = 0;
    size_t valueLen = 0;
    // The low two type bits give the integer width. For example, 0x05 is a 2-byte unsigned value.
    if (type <= 0x07) {
        valueLen = size_t(1) << (type & 3);
    } else if (type == kTypeFloat32) {
        valueLen = 4;
    } else if (type == kTypeFloat64) {
        valueLen = 8;
    } else if (type >= 0x0C && type <= 0x13) {
        // The low two bits also give the length-field width: 1, 2, 4 or 8 bytes.
        const size_t lenWidth = size_t(1) << (type & 3);
        if (mLen - p < lenWidth) {
            return CHIP_ERROR_TLV_UNDERRUN;
        }
        const uint64_t strLen = ReadLE(mBuf + p, lenWidth);
        p += lenWidth;
        // The string length is checked against the bytes left, so `next` never passes mLen.
        if (strLen > mLen - p) {
            return CHIP_ERROR_TLV_UNDERRUN;
        }
        lenOrVal = strLen;
        valueStart = p;
        next = p + size_t(strLen);
        return CHIP_NO_ERROR;
    }
    if (mLen - p < valueLen) {
        return CHIP_ERROR_TLV_UNDERRUN;
    }
    if (valueLen > 0) {
        lenOrVal = ReadLE(mBuf + p, valueLen);
    }
    valueStart = p;
    next = p + valueLen;
    return CHIP_NO_ERROR;
}

// Tracks nesting depth: a container start adds one and an end marker removes one. The result is
// the position after the marker that brings depth to 0. For example, starting inside a structure
// holding one array, the array takes depth 1→2, its end takes it to 1, and the structure's end
// takes it to 0.
CHIP_ERROR TLVReader::SkipContainerContents(size_t from, size_t& afterEnd) const {
    // Iterative, so a deeply nested input cannot exhaust the stack.
    size_t depth = 1;
    size_t pos = from;
    while (true) {
        uint8_t control;
        Tag tag;
        uint64_t lenOrVal;
        size_t valueStart;
        size_t next;
        ReturnErrorOnFailure(ReadElementHeader(pos, control, tag, lenOrVal, valueStart, next));
        const uint8_t type = control & 0x1F;
        pos = next;
        if (type == kEndOfContainer) {
            if (--depth == 0) {
                afterEnd = pos;
                return CHIP_NO_ERROR;
            }
        } else if (IsContainerType(TLVType(type))) {
            depth++;
        }
    }
}

// If the current element is a container that was not entered, its contents are skipped first, so
// the next element is a sibling. Once an end marker is seen, mAtEnd keeps returning END_OF_TLV
// until ExitContainer. Running out of bytes is a normal end at top level but an underrun inside a
// container, whose marker is then missing.
CHIP_ERROR TLVReader::Next() {
    // Positioned on a container that was not entered: skip it whole.
    if (IsContainerType(mType)) {
        ReturnErrorOnFailure(SkipContainerContents(mValueStart, mPos));
    }
    mType = kTLVType_NotSpecified;
    mTag = AnonymousTag();
    mElemType = 0xFF;
    if (mAtEnd) {
        return CHIP_ERROR_END_OF_TLV;
    }
    if (mPos >= mLen) {
        return mContainer == kTLVType_NotSpecified ? CHIP_ERROR_END_OF_TLV : CHIP_ERROR_TLV_UNDERRUN;
    }
    uint8_t control;
    Tag tag;
    uint64_t lenOrVal;
    size_t valueStart;
    size_t next;
    ReturnErrorOnFailure(ReadElementHeader(mPos, control, tag, lenOrVal, valueStart, next));
    const uint8_t type = control & 0x1F;
    if (type == kEndOfContainer) {
        if (mContainer == kTLVType_NotSpecified) {
            return CHIP_ERROR_INVALID_TLV_ELEMENT;
        }
        mAtEnd = true;  // mPos stays on the end marker; ExitContainer consumes it
        return CHIP_ERROR_END_OF_TLV;
    }
    mElemStart = mPos;
    mValueStart = valueStart;
    mLenOrVal = lenOrVal;
    mElemType = type;
    mType = TypeOf(type);
    mTag = tag;
    mPos = next;
    return CHIP_NO_ERROR;
}

// The type is checked before the tag, so a mismatch in both reports the wrong type.
CHIP_ERROR TLVReader::Expect(TLVType expectedType, Tag expectedTag) const {
    if (mType != expectedType) {
        return CHIP_ERROR_WRONG_TLV_TYPE;
    }
    if (mTag != expectedTag) {
        return CHIP_ERROR_INVALID_TLV_TAG;
    }
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Next(TLVType expectedType, Tag expectedTag) {
    ReturnErrorOnFailure(Next());
    return Expect(expectedType, expectedTag);
}

CHIP_ERROR TLVReader::Next(Tag expectedTag) {
    ReturnErrorOnFailure(Next());
    return mTag == expectedTag ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_TLV_TAG;
}

// Returns a length only for strings; for every other type it returns 0.
uint32_t TLVReader::GetLength() const {
    if (mType == kTLVType_UTF8String || mType == kTLVType_ByteString) {
        return uint32_t(mLenOrVal);
    }
    return 0;
}

// Sign-extends from the encoded width. For example, a 1-byte 0xFE has bit 7 set, so it is OR'd
// with ~0 << 8 and gives -2.
CHIP_ERROR TLVReader::GetInt(int64_t& v) const {
    if (mType != kTLVType_SignedInteger) {
        return CHIP_ERROR_WRONG_TLV_TYPE;
    }
    const unsigned bits = 8u << (mElemType & 3);
    uint64_t raw = mLenOrVal;
    if (bits < 64 && (raw & (uint64_t(1) << (bits - 1)))) {
        raw |= ~uint64_t(0) << bits;
    }
    v = int64_t(raw);
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::GetUInt(uint64_t& v) const {
    if (mType != kTLVType_UnsignedInteger) {
        return CHIP_ERROR_WRONG_TLV_TYPE;
    }
    v = mLenOrVal;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Get(bool& v) const {
    if (mType != kTLVType_Boolean) {
        return CHIP_ERROR_WRONG_TLV_TYPE;
    }
    v = mElemType == 0x09;
    return CHIP_NO_ERROR;
}

// The read error takes priority over the range check. On either failure `v` is left untouched.
template <typename T>
static CHIP_ERROR NarrowSigned(CHIP_ERROR err, int64_t wide, T& v) {
    ReturnErrorOnFailure(err);
    if (wide < int64_t(std::numeric_limits<T>::min()) || wide > int64_t(std::numeric_limits<T>::max())) {
        return CHIP_ERROR_INVALID_INTEGER_VALUE;
    }
    v = T(wide);
    return CHIP_NO_ERROR;
}

template <typename T>
static CHIP_ERROR NarrowUnsigned(CHIP_ERROR err, uint64_t wide, T& v) {
    ReturnErrorOnFailure(err);
    if (wide > uint64_t(std::numeric_limits<T>::max())) {
        return CHIP_ERROR_INVALID_INTEGER_VALUE;
    }
    v = T(wide);
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Get(int8_t& v) const {
    int64_t w = 0;
    CHIP_ERROR e = GetInt(w);
    return NarrowSigned(e, w, v);
}
CHIP_ERROR TLVReader::Get(int16_t& v) const {
    int64_t w = 0;
    CHIP_ERROR e = GetInt(w);
    return NarrowSigned(e, w, v);
}
CHIP_ERROR TLVReader::Get(int32_t& v) const {
    int64_t w = 0;
    CHIP_ERROR e = GetInt(w);
    return NarrowSigned(e, w, v);
}
CHIP_ERROR TLVReader::Get(int64_t& v) const {
    return GetInt(v);
}
CHIP_ERROR TLVReader::Get(uint8_t& v) const {
    uint64_t w = 0;
    CHIP_ERROR e = GetUInt(w);
    return NarrowUnsigned(e, w, v);
}
CHIP_ERROR TLVReader::Get(uint16_t& v) const {
    uint64_t w = 0;
    CHIP_ERROR e = GetUInt(w);
    return NarrowUnsigned(e, w, v);
}
CHIP_ERROR TLVReader::Get(uint32_t& v) const {
    uint64_t w = 0;
    CHIP_ERROR e = GetUInt(w);
    return NarrowUnsigned(e, w, v);
}
CHIP_ERROR TLVReader::Get(uint64_t& v) const {
    return GetUInt(v);
}

// Only a 32-bit float is read as float; the double overload accepts both widths.
CHIP_ERROR TLVReader::Get(float& v) const {
    if (mElemType != kTypeFloat32) {
        return CHIP_ERROR_WRONG_TLV_TYPE;
    }
    uint32_t bits = uint32_t(mLenOrVal);
    std::memcpy(&v, &bits, 4);
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Get(double& v) const {
    if (mElemType == kTypeFloat32) {
        float f;
        ReturnErrorOnFailure(Get(f));
        v = double(f);
        return CHIP_NO_ERROR;
    }
    if (mElemType != kTypeFloat64) {
        return CHIP_ERROR_WRONG_TLV_TYPE;
    }
    std::memcpy(&v, &mLenOrVal, 8);
    return CHIP_NO_ERROR;
}

// The span points into the reader's buffer and is valid only while that buffer lives.
CHIP_ERROR TLVReader::Get(ByteSpan& v) const {
    if (mType != kTLVType_ByteString) {
        return CHIP_ERROR_WRONG_TLV_TYPE;
    }
    v = ByteSpan(mBuf + mValueStart, size_t(mLenOrVal));
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Get(CharSpan& v) const {
    if (mType != kTLVType_UTF8String) {
        return CHIP_ERROR_WRONG_TLV_TYPE;
    }
    v = CharSpan(reinterpret_cast<const char*>(mBuf + mValueStart), size_t(mLenOrVal));
    return CHIP_NO_ERROR;
}

// Copies the bytes without reporting how many; the caller learns the count from GetLength.
CHIP_ERROR TLVReader::GetBytes(uint8_t* buf, size_t bufSize) const {
    ByteSpan s;
    ReturnErrorOnFailure(Get(s));
    if (s.size() > bufSize) {
        return CHIP_ERROR_BUFFER_TOO_SMALL;
    }
    if (!s.empty()) {
        std::memcpy(buf, s.data(), s.size());
    }
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::GetString(char* buf, size_t bufSize) const {
    CharSpan s;
    ReturnErrorOnFailure(Get(s));
    // One byte is needed for the terminator, so a 5-character string needs bufSize of at least 6.
    if (s.size() + 1 > bufSize) {
        return CHIP_ERROR_BUFFER_TOO_SMALL;
    }
    if (!s.empty()) {
        std::memcpy(buf, s.data(), s.size());
    }
    buf[s.size()] = '\0';
    return CHIP_NO_ERROR;
}

// Moves to just before the first member. `outer` must be passed to ExitContainer afterwards.
CHIP_ERROR TLVReader::EnterContainer(TLVType& outer) {
    if (!IsContainerType(mType)) {
        return CHIP_ERROR_INCORRECT_STATE;
    }
    outer = mContainer;
    mContainer = mType;
    mPos = mValueStart;
    mType = kTLVType_NotSpecified;
    mAtEnd = false;
    return CHIP_NO_ERROR;
}

// Drains any unread members, with Next skipping nested containers, until the end marker. It then
// steps over that 1-byte marker, which Next had left at mPos.
CHIP_ERROR TLVReader::ExitContainer(TLVType outer) {
    if (!IsContainerType(mContainer)) {
        return CHIP_ERROR_INCORRECT_STATE;
    }
    while (!mAtEnd) {
        CHIP_ERROR err = Next();
        if (err == CHIP_ERROR_END_OF_TLV) {
            break;
        }
        ReturnErrorOnFailure(err);
    }
    mPos++;  // the end-of-container marker
    mContainer = outer;
    mType = kTLVType_NotSpecified;
    mAtEnd = false;
    return CHIP_NO_ERROR;
}

// Only an unentered container needs work; for any other element Next has already moved past its
// value.
CHIP_ERROR TLVReader::Skip() {
    if (IsContainerType(mType)) {
        ReturnErrorOnFailure(SkipContainerContents(mValueStart, mPos));
        mType = kTLVType_NotSpecified;
    }
    return CHIP_NO_ERROR;
}

// Returns the span from the control byte through the value, or through a container's end marker.
CHIP_ERROR TLVReader::GetElementBytes(ByteSpan& out) const {
    if (mType == kTLVType_NotSpecified) {
        return CHIP_ERROR_INCORRECT_STATE;
    }
    size_t end = mPos;
    if (IsContainerType(mType)) {
        ReturnErrorOnFailure(SkipContainerContents(mValueStart, end));
    }
    out = ByteSpan(mBuf + mElemStart, end - mElemStart);
    return CHIP_NO_ERROR;
}

// Searches on a copy, so the caller's reader is unmoved. Only the remaining elements at the
// current level are examined, since Next skips over nested containers. The result is positioned on
// the match.
CHIP_ERROR FindTag(const TLVReader& reader, Tag tag, TLVReader& result) {
    TLVReader r = reader;
    while (true) {
        CHIP_ERROR err = r.Next();
        if (err == CHIP_ERROR_END_OF_TLV) {
            return CHIP_ERROR_TLV_TAG_NOT_FOUND;
        }
        ReturnErrorOnFailure(err);
        if (r.GetTag() == tag) {
            result = r;
            return CHIP_NO_ERROR;
        }
    }
}

}  // namespace chip::TLV
