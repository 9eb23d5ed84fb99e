// Matter TLV: the tag-length-value encoding of every Matter message and
// certificate.
//
// TLVWriter writes into a caller's buffer; it never allocates. Integers take
// the smallest encoding that holds their value. A write that does not fit
// fails with CHIP_ERROR_BUFFER_TOO_SMALL and leaves the writer failed (every
// later write fails too), so a sequence of writes needs one check at the end;
// a copy of the writer taken before a write is a checkpoint to roll back to.
//
// TLVReader reads a caller's buffer, strictly: Get() of an integer succeeds
// only for an integer element of the same signedness whose value fits the
// target type; a boolean, a string or a container is never read as anything
// else. Malformed input (a length past the end, a reserved element type, an
// end-of-container out of place, an implicit-profile tag) fails with a TLV
// error and never reads outside the buffer.
#pragma once

#include "lib/matter_core/support.h"

namespace chip::TLV {

enum TLVType : int8_t {
    kTLVType_NotSpecified = -1,
    kTLVType_SignedInteger = 0x00,
    kTLVType_UnsignedInteger = 0x04,
    kTLVType_Boolean = 0x08,
    kTLVType_FloatingPointNumber = 0x0A,
    kTLVType_UTF8String = 0x0C,
    kTLVType_ByteString = 0x10,
    kTLVType_Null = 0x14,
    kTLVType_Structure = 0x15,
    kTLVType_Array = 0x16,
    kTLVType_List = 0x17,
};

inline bool IsContainerType(TLVType t) {
    return t == kTLVType_Structure || t == kTLVType_Array || t == kTLVType_List;
}

// A tag: anonymous, context-specific (0..255) or profile-specific (a 32-bit
// profile id, vendor in the upper half, and a 32-bit tag number; profile 0 is
// the common profile).
struct Tag {
    enum Kind : uint8_t { kAnonymous, kContext, kProfile };
    Kind kind = kAnonymous;
    uint32_t profile = 0;
    uint32_t number = 0;

    bool operator==(const Tag& o) const {
        return kind == o.kind && profile == o.profile && number == o.number;
    }
    bool operator!=(const Tag& o) const {
        return !(*this == o);
    }
};

constexpr Tag AnonymousTag() {
    return Tag{};
}
constexpr Tag ContextTag(uint8_t n) {
    return Tag{Tag::kContext, 0, n};
}
constexpr Tag ProfileTag(uint32_t profile, uint32_t n) {
    return Tag{Tag::kProfile, profile, n};
}
constexpr Tag CommonTag(uint32_t n) {
    return Tag{Tag::kProfile, 0, n};
}
inline bool IsContextTag(const Tag& t) {
    return t.kind == Tag::kContext;
}
inline uint32_t TagNumOfContextTag(const Tag& t) {
    return t.number;
}

class TLVReader;

class TLVWriter {
public:
    void Init(uint8_t* buf, size_t len);
    void Init(MutableByteSpan span) {
        Init(span.data(), span.size());
    }

    CHIP_ERROR Put(Tag tag, int64_t v);
    CHIP_ERROR Put(Tag tag, uint64_t v);
    CHIP_ERROR Put(Tag tag, int32_t v) {
        return Put(tag, int64_t(v));
    }
    CHIP_ERROR Put(Tag tag, uint32_t v) {
        return Put(tag, uint64_t(v));
    }
    CHIP_ERROR Put(Tag tag, uint16_t v) {
        return Put(tag, uint64_t(v));
    }
    CHIP_ERROR Put(Tag tag, uint8_t v) {
        return Put(tag, uint64_t(v));
    }
    CHIP_ERROR Put(Tag tag, int16_t v) {
        return Put(tag, int64_t(v));
    }
    CHIP_ERROR Put(Tag tag, int8_t v) {
        return Put(tag, int64_t(v));
    }
    CHIP_ERROR Put(Tag tag, float v);
    CHIP_ERROR Put(Tag tag, double v);
    CHIP_ERROR Put(Tag tag, ByteSpan v) {
        return PutBytes(tag, v.data(), v.size());
    }
    CHIP_ERROR Put(Tag tag, CharSpan v) {
        return PutString(tag, v.data(), v.size());
    }
    CHIP_ERROR PutBoolean(Tag tag, bool v);
    CHIP_ERROR PutNull(Tag tag);
    CHIP_ERROR PutBytes(Tag tag, const uint8_t* data, size_t len);
    CHIP_ERROR PutString(Tag tag, const char* data, size_t len);
    CHIP_ERROR PutString(Tag tag, const char* cstr) {
        return PutString(tag, cstr, std::strlen(cstr));
    }

    // Opens a container; `outer` receives the enclosing container's type, to
    // be given back to EndContainer.
    CHIP_ERROR StartContainer(Tag tag, TLVType type, TLVType& outer);
    CHIP_ERROR EndContainer(TLVType outer);

    // Copies the element the reader is positioned on (with everything inside
    // it when it is a container) under a new tag.
    CHIP_ERROR CopyElement(Tag tag, const TLVReader& reader);

    // Writes pre-encoded TLV bytes as they are (the caller vouches for them).
    CHIP_ERROR PutPreEncoded(const uint8_t* data, size_t len);

    size_t GetLengthWritten() const {
        return mWritten;
    }
    size_t GetRemainingFreeLength() const {
        return mLen - mWritten;
    }
    TLVType GetContainerType() const {
        return mContainer;
    }
    // Keeps `bytes` of the buffer free for closing what is still open.
    CHIP_ERROR ReserveBuffer(size_t bytes);
    CHIP_ERROR UnreserveBuffer(size_t bytes);
    CHIP_ERROR Error() const {
        return mError;
    }

private:
    CHIP_ERROR WriteHeader(Tag tag, uint8_t type);
    CHIP_ERROR WriteRaw(const void* data, size_t len);

    uint8_t* mBuf = nullptr;
    size_t mLen = 0;
    size_t mWritten = 0;
    TLVType mContainer = kTLVType_NotSpecified;
    CHIP_ERROR mError = CHIP_NO_ERROR;
};

class TLVReader {
public:
    void Init(const uint8_t* data, size_t len);
    void Init(ByteSpan span) {
        Init(span.data(), span.size());
    }

    // Moves to the next element of the current container (or of the top
    // level). CHIP_ERROR_END_OF_TLV at the end of the container or data.
    CHIP_ERROR Next();
    // Next(), then checks the element's type and tag.
    CHIP_ERROR Next(TLVType expectedType, Tag expectedTag);
    CHIP_ERROR Next(Tag expectedTag);
    CHIP_ERROR Expect(TLVType expectedType, Tag expectedTag) const;

    TLVType GetType() const {
        return mType;
    }
    Tag GetTag() const {
        return mTag;
    }
    // Length of a string's bytes; 0 for other elements.
    uint32_t GetLength() const;

    CHIP_ERROR Get(bool& v) const;
    CHIP_ERROR Get(int8_t& v) const;
    CHIP_ERROR Get(int16_t& v) const;
    CHIP_ERROR Get(int32_t& v) const;
    CHIP_ERROR Get(int64_t& v) const;
    CHIP_ERROR Get(uint8_t& v) const;
    CHIP_ERROR Get(uint16_t& v) const;
    CHIP_ERROR Get(uint32_t& v) const;
    CHIP_ERROR Get(uint64_t& v) const;
    CHIP_ERROR Get(float& v) const;
    CHIP_ERROR Get(double& v) const;
    // A byte string / UTF-8 string in place (the span points into the buffer).
    CHIP_ERROR Get(ByteSpan& v) const;
    CHIP_ERROR Get(CharSpan& v) const;
    // Copies a byte string; fails with CHIP_ERROR_BUFFER_TOO_SMALL.
    CHIP_ERROR GetBytes(uint8_t* buf, size_t bufSize) const;
    // Copies a UTF-8 string with a terminator.
    CHIP_ERROR GetString(char* buf, size_t bufSize) const;

    CHIP_ERROR EnterContainer(TLVType& outer);
    // Leaves the container entered last, skipping what is left of it.
    CHIP_ERROR ExitContainer(TLVType outer);
    // Skips the current element (a container as a whole).
    CHIP_ERROR Skip();
    TLVType GetContainerType() const {
        return mContainer;
    }

    // The encoded bytes of the current element (header and value, a
    // container up to and including its end), for copying.
    CHIP_ERROR GetElementBytes(ByteSpan& out) const;
    // Where the next element starts; the number of bytes read so far.
    size_t GetLengthRead() const {
        return mPos;
    }
    const uint8_t* GetReadPoint() const {
        return mBuf + mPos;
    }

private:
    CHIP_ERROR GetInt(int64_t& v) const;
    CHIP_ERROR GetUInt(uint64_t& v) const;
    CHIP_ERROR ReadElementHeader(size_t at, uint8_t& control, Tag& tag, uint64_t& lenOrVal, size_t& valueStart,
                                 size_t& next) const;
    CHIP_ERROR SkipContainerContents(size_t from, size_t& afterEnd) const;

    const uint8_t* mBuf = nullptr;
    size_t mLen = 0;
    size_t mPos = 0;           // start of the next element to read
    size_t mElemStart = 0;     // start of the current element
    size_t mValueStart = 0;    // start of the current element's value bytes
    uint64_t mLenOrVal = 0;    // integer/float bits, or string length
    uint8_t mElemType = 0xFF;  // raw element type of the current element
    TLVType mType = kTLVType_NotSpecified;
    Tag mTag;
    TLVType mContainer = kTLVType_NotSpecified;  // container we are inside
    bool mAtEnd = false;                         // end of the current container met
};

// Finds the element with `tag` among the elements of the structure the reader
// is positioned in (scanning forward from the reader's position; the reader
// given is not moved). On success `result` is positioned on it.
CHIP_ERROR FindTag(const TLVReader& reader, Tag tag, TLVReader& result);

}  // namespace chip::TLV
