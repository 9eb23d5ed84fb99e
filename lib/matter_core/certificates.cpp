// Matter certificates: TLV <-> X.509 DER and chain validation (see
// certificates.h).
//
// Both directions walk the certificate in its fixed field order; one
// internal form (TlvCert, spans into the source) sits between the TLV
// parser and the DER writer, so the to-be-signed bytes that signatures cover
// are always the ones ConvertChipCertToX509Cert produces.
#include "lib/matter_core/certificates.h"

#include "lib/matter_core/tlv.h"

namespace chip::Credentials {
namespace {

using TLV::ContextTag;

// Contents of DER object identifiers, without the tag and length bytes: DerWriter::Oid adds the
// header and SpanIs compares against the contents that DerReader returns.
constexpr uint8_t kOidEcdsaSha256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
constexpr uint8_t kOidEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr uint8_t kOidPrime256v1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
// Matter DN attribute OIDs are this prefix plus one byte from 1 to 6, mapped to the Matter DN tags
// by WriteDN and ConvertDN.
constexpr uint8_t kOidMatterPrefix[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0xA2, 0x7C, 0x01};
// A complete OID, compared or written whole.
constexpr uint8_t kOidDomainComponent[] = {0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x19};
// Extended key purpose OIDs are this prefix plus one byte taken from kPurposeOid.
constexpr uint8_t kOidKeyPurposePrefix[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03};
// Last byte of 2.5.4.x for the standard attributes 1..15 of the TLV form.
constexpr uint8_t kStandardDnOid[16] = {0,    0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0A,
                                        0x0B, 0x0C, 0x29, 0x2A, 0x2B, 0x2C, 0x2E, 0x41};
// Last byte of 2.5.29.x per TLV extension tag 1..5.
constexpr uint8_t kExtensionOid[6] = {0, 0x13, 0x0F, 0x25, 0x0E, 0x23};
// Per TLV extension tag 1..5. WriteExtension writes the critical BOOLEAN only where this is true,
// and ConvertExtension requires the DER flag to match it, so round trips reproduce the same bytes.
constexpr bool kExtensionCritical[6] = {false, true, true, true, false, false};
// Last byte of 1.3.6.1.5.5.7.3.x per TLV key purpose 1..6.
constexpr uint8_t kPurposeOid[7] = {0, 1, 2, 3, 4, 8, 9};

// Universal DER tag bytes. SEQUENCE and SET include the constructed bit; the context tags 0xA0,
// 0xA3 and 0x80 are written inline where they are used.
constexpr uint8_t kDerBoolean = 0x01, kDerInteger = 0x02, kDerBitString = 0x03, kDerOctetString = 0x04, kDerOid = 0x06,
                  kDerUtf8String = 0x0C, kDerPrintableString = 0x13, kDerIa5String = 0x16, kDerUtcTime = 0x17,
                  kDerGeneralizedTime = 0x18, kDerSequence = 0x30, kDerSet = 0x31;

// True only for the same length and the same bytes, so a prefix match or a longer span is a
// mismatch.
bool SpanIs(ByteSpan s, const uint8_t* data, size_t len) {
    return s.size() == len && std::memcmp(s.data(), data, len) == 0;
}
// Takes the length from the array type, so callers cannot pass a count that differs from the
// table.
template <size_t N>
bool SpanIs(ByteSpan s, const uint8_t (&data)[N]) {
    return SpanIs(s, data, N);
}

// ---- DER reading ----

class DerReader {
public:
    // A forward-only cursor over DER: Next returns an element's contents as a span into the same
    // buffer, and nested elements are read by building a new DerReader over that span. Nothing is
    // copied, and nothing is read past mEnd.
    explicit DerReader(ByteSpan s) : mP(s.data()), mEnd(s.data() + s.size()) {}
    bool AtEnd() const {
        return mP == mEnd;
    }
    // Returns 0 at the end, and no caller peeks for that tag, so an optional element at the end
    // simply reads as absent.
    uint8_t PeekTag() const {
        return AtEnd() ? 0 : *mP;
    }
    // Callers record this before a Next to span a whole element, header included, for verbatim
    // copies and for hashing.
    const uint8_t* Position() const {
        return mP;
    }

    // Reads one header and skips its contents. Example: 30 81 85 gives tag 0x30, one length byte,
    // and length 133. At least two bytes (tag and length) must remain.
    CHIP_ERROR Next(uint8_t& tag, ByteSpan& content) {
        VerifyOrReturnError(mEnd - mP >= 2, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
        tag = *mP++;
        // The multi-byte tag form is rejected; only single-byte tags are read.
        VerifyOrReturnError((tag & 0x1F) != 0x1F, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
        size_t len = *mP++;
        if (len & 0x80) {
            const size_t n = len & 0x7F;
            // Only one or two length bytes are accepted, so no element is longer than 65535 bytes.
            VerifyOrReturnError(n >= 1 && n <= 2 && size_t(mEnd - mP) >= n, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
            len = 0;
            for (size_t i = 0; i < n; i++) {
                len = (len << 8) | *mP++;
            }
            // DER: the shortest length form only.
            VerifyOrReturnError(len >= (n == 1 ? 0x80u : 0x100u), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
        }
        // The contents must lie wholly inside the buffer; a zero-length element is allowed.
        VerifyOrReturnError(size_t(mEnd - mP) >= len, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
        content = ByteSpan(mP, len);
        mP += len;
        return CHIP_NO_ERROR;
    }

    // Consumes the element even when its tag does not match; every caller treats a mismatch as
    // fatal, so the position after an error does not matter.
    CHIP_ERROR Expect(uint8_t tag, ByteSpan& content) {
        uint8_t t = 0;
        ReturnErrorOnFailure(Next(t, content));
        return t == tag ? CHIP_NO_ERROR : CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
    }

private:
    const uint8_t* mP;
    const uint8_t* mEnd;
};

// ---- DER writing ----

// Writes DER with nested constructed elements: each Start reserves a
// one-byte length, each End fixes it and, for longer contents, moves the
// contents right to make room for the long length form.
class DerWriter {
public:
    // Writes into the caller's buffer and allocates nothing; errors latch and are reported by
    // Failed.
    DerWriter(uint8_t* buf, size_t cap) : mBuf(buf), mCap(cap) {}

    // Past the capacity, the byte is dropped and the error latches; Length then stays at the
    // capacity.
    void Byte(uint8_t b) {
        if (mLen < mCap) {
            mBuf[mLen++] = b;
        } else {
            mError = true;
        }
    }
    void Bytes(const uint8_t* d, size_t n) {
        for (size_t i = 0; i < n; i++) {
            Byte(d[i]);
        }
    }
    // Records where the one-byte length placeholder goes. If the nesting is already 10 deep, the
    // tag is written but no placeholder is reserved, and the latched error makes the output
    // invalid.
    void Start(uint8_t tag) {
        Byte(tag);
        if (mDepth >= kMaxDepth) {
            mError = true;
            return;
        }
        mStack[mDepth++] = mLen;
        Byte(0);
    }
    // The early return on an error also avoids patching a placeholder that may never have been
    // stored.
    void End() {
        if (mError || mDepth == 0) {
            mError = true;
            return;
        }
        const size_t at = mStack[--mDepth];
        // The content length is everything written after the placeholder, including nested
        // elements already finished.
        const size_t len = mLen - at - 1;
        if (len < 0x80) {
            mBuf[at] = uint8_t(len);
            return;
        }
        // Example: 200 content bytes need one extra length byte (81 C8); 300 need two (82 01 2C).
        // The contents move right by that many bytes.
        const size_t extra = len < 0x100 ? 1 : 2;
        if (mLen + extra > mCap) {
            mError = true;
            return;
        }
        // The regions overlap, so memmove is needed; the capacity check above guarantees room at
        // the end.
        std::memmove(mBuf + at + 1 + extra, mBuf + at + 1, len);
        mBuf[at] = uint8_t(0x80 | extra);
        if (extra == 1) {
            mBuf[at + 1] = uint8_t(len);
        } else {
            mBuf[at + 1] = uint8_t(len >> 8);
            mBuf[at + 2] = uint8_t(len);
        }
        mLen += extra;
    }
    // Each element gets its length from End, so callers never compute lengths.
    void Element(uint8_t tag, const uint8_t* d, size_t n) {
        Start(tag);
        Bytes(d, n);
        End();
    }
    template <size_t N>
    void Oid(const uint8_t (&oid)[N]) {
        Element(kDerOid, oid, N);
    }
    size_t Length() const {
        return mLen;
    }
    // An unbalanced Start without its End also counts as failure.
    bool Failed() const {
        return mError || mDepth != 0;
    }

private:
    // WriteX509 nests at most 8 deep: certificate, to-be-signed part, [3], the extension list, an
    // extension, its OCTET STRING, an inner SEQUENCE, and an element inside it.
    static constexpr size_t kMaxDepth = 10;
    uint8_t* mBuf;
    size_t mCap;
    size_t mLen = 0;
    // Offsets of the reserved length bytes of the open elements, innermost last.
    size_t mStack[kMaxDepth] = {};
    size_t mDepth = 0;
    bool mError = false;
};

// ---- calendar ----

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so the leap day ends the year. Worked for 2000-01-01: y becomes
    // 1999, era 4, yoe 399, doy 306, doe 146037, result 10957.
    y -= m <= 2;
    // Floor division, so that negative years fall into the right 400-year era.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // Day of the year from March 1: March gives index 0, and January gives (153*10+2)/5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The final offset makes the result count days from 1970-01-01.
    return era * 146097 + int64_t(doe) - 719468;
}

// Subtracting this makes day 0 fall on 2000-01-01, the origin of the TLV times.
constexpr int64_t kChipEpochDays = 10957;  // 2000-01-01 from 1970-01-01

}  // namespace

// Seconds since 2000-01-01 00:00:00. Example: 2000-01-02 00:00:01 gives 86401. Years before 2000
// fail, as do results above UINT32_MAX, which lies about 136 years after 2000.
bool CalendarTimeToChipEpoch(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second,
                             uint32_t& out) {
    if (year < 2000 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
        return false;
    }
    // Days before the origin cannot occur here, because years below 2000 were rejected; the
    // seconds check still guards the upper end.
    const int64_t days = DaysFromCivil(year, month, day) - kChipEpochDays;
    const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second;
    if (secs < 0 || secs > int64_t(UINT32_MAX)) {
        return false;
    }
    out = uint32_t(secs);
    return true;
}

// Inverse of CalendarTimeToChipEpoch, using the same March-based day count. Every uint32_t maps to
// a date, so it cannot fail.
void ChipEpochToCalendarTime(uint32_t t, uint16_t& year, uint8_t& month, uint8_t& day, uint8_t& hour, uint8_t& minute,
                             uint8_t& second) {
    // Converts to the day count DaysFromCivil uses internally. t is unsigned, so z is never
    // negative and plain division gives the era. Worked for t = 0: z = 730425, era 4, doe 146037.
    int64_t z = int64_t(t / 86400) + kChipEpochDays + 719468;
    const uint32_t rem = t % 86400;
    hour = uint8_t(rem / 3600);
    minute = uint8_t(rem % 3600 / 60);
    second = uint8_t(rem % 60);
    const int64_t era = z / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    // Removes the leap days before dividing by 365. Continuing the example: (146037 - 100 + 3 - 0)
    // / 365 gives yoe = 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month index from March: doy 306 gives mp 10, which is January.
    const unsigned mp = (5 * doy + 2) / 153;
    // Example, continued: 306 - 306 + 1 gives day 1.
    day = uint8_t(doy - (153 * mp + 2) / 5 + 1);
    month = uint8_t(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the next calendar year: 1999 + 1 gives 2000.
    year = uint16_t(y + (month <= 2));
}

namespace {

// ---- the intermediate form ----

struct TlvCert {
    // Points into the TLV input, as do the other spans; the input must outlive this struct.
    ByteSpan serial;
    ChipDN issuer;
    ChipDN subject;
    uint32_t notBefore = 0;
    uint32_t notAfter = 0;
    ByteSpan publicKey;
    static constexpr size_t kMaxExtensions = 8;
    // Keeps the source order of the extensions so that WriteX509 writes them in the same order;
    // this order is part of the signed bytes.
    uint8_t extOrder[kMaxExtensions] = {};  // TLV extension tags in order
    // Indexed by position in extOrder; only slots whose tag is 6 are filled.
    ByteSpan futureExt[kMaxExtensions];     // raw DER, for tag 6
    uint8_t extCount = 0;
    // Set when the TLV has tag 10, even if the list is empty, so an empty [3] extensions element
    // is reproduced.
    bool hasExtensions = false;
    bool isCA = false;
    bool hasPathLen = false;
    uint8_t pathLen = 0;
    uint16_t keyUsage = 0;
    // At most 8 purposes; each value lies from 1 to 6.
    uint8_t purposes[8] = {};
    uint8_t purposeCount = 0;
    // Both identifiers stay empty when their extensions are absent; DecodeChipCert uses that
    // emptiness as the presence flag.
    ByteSpan skid;
    ByteSpan akid;
    ByteSpan signature;
};

// Fills dn from a TLV list of context-tagged attributes, in order. More than kMaxAttributes
// attributes is an error.
CHIP_ERROR ParseDN(TLV::TLVReader& r, ChipDN& dn) {
    TLV::TLVType outer;
    VerifyOrReturnError(r.GetType() == TLV::kTLVType_List, CHIP_ERROR_WRONG_TLV_TYPE);
    ReturnErrorOnFailure(r.EnterContainer(outer));
    dn.count = 0;
    CHIP_ERROR err;
    while ((err = r.Next()) == CHIP_NO_ERROR) {
        VerifyOrReturnError(TLV::IsContextTag(r.GetTag()) && dn.count < ChipDN::kMaxAttributes,
                            CHIP_ERROR_INVALID_TLV_TAG);
        ChipDN::Attribute& a = dn.attrs[dn.count++];
        a.tag = uint8_t(TLV::TagNumOfContextTag(r.GetTag()));
        // Bit 7 of the tag only selects PrintableString over UTF8String in DER (see WriteDN); the
        // attribute itself is in the low bits.
        const uint8_t base = a.tag & 0x7F;
        if (base >= kDN_MatterNodeId && base <= kDN_MatterCASEAuthTag) {
            // Matter attributes are integers and may not carry the string-type bit; a CASE auth
            // tag must fit in 32 bits.
            VerifyOrReturnError(a.tag == base, CHIP_ERROR_INVALID_TLV_TAG);
            ReturnErrorOnFailure(r.Get(a.value));
            if (base == kDN_MatterCASEAuthTag) {
                VerifyOrReturnError(a.value <= UINT32_MAX, CHIP_ERROR_INVALID_INTEGER_VALUE);
            }
        } else {
            // Standard attributes run from 1 to kDN_DomainComponent. Domain component is always an
            // IA5String in DER, so it may not carry the bit either.
            VerifyOrReturnError(
                base >= 1 && base <= kDN_DomainComponent && !(base == kDN_DomainComponent && a.tag != base),
                CHIP_ERROR_INVALID_TLV_TAG);
            ReturnErrorOnFailure(r.Get(a.string));
        }
    }
    // Only the normal end of the list is accepted; any other reader error is returned as it is.
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
    return r.ExitContainer(outer);
}

// Reads the fields in their fixed order, tags 1 to 11, and rejects any other order, value or size.
// Tag 10 (extensions) is the only optional element.
CHIP_ERROR ParseTlvCert(ByteSpan in, TlvCert& c) {
    TLV::TLVReader r;
    r.Init(in);
    TLV::TLVType outer;
    ReturnErrorOnFailure(r.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
    ReturnErrorOnFailure(r.EnterContainer(outer));
    uint8_t u8 = 0;
    ReturnErrorOnFailure(r.Next(TLV::kTLVType_ByteString, ContextTag(1)));
    ReturnErrorOnFailure(r.Get(c.serial));
    ReturnErrorOnFailure(r.Next(TLV::kTLVType_UnsignedInteger, ContextTag(2)));
    ReturnErrorOnFailure(r.Get(u8));
    // Tags 2, 7 and 8 must be 1, the only values for which WriteX509 has an algorithm, key type
    // and curve to write.
    VerifyOrReturnError(u8 == 1, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    ReturnErrorOnFailure(r.Next(TLV::kTLVType_List, ContextTag(3)));
    ReturnErrorOnFailure(ParseDN(r, c.issuer));
    ReturnErrorOnFailure(r.Next(TLV::kTLVType_UnsignedInteger, ContextTag(4)));
    ReturnErrorOnFailure(r.Get(c.notBefore));
    ReturnErrorOnFailure(r.Next(TLV::kTLVType_UnsignedInteger, ContextTag(5)));
    ReturnErrorOnFailure(r.Get(c.notAfter));
    ReturnErrorOnFailure(r.Next(TLV::kTLVType_List, ContextTag(6)));
    ReturnErrorOnFailure(ParseDN(r, c.subject));
    ReturnErrorOnFailure(r.Next(TLV::kTLVType_UnsignedInteger, ContextTag(7)));
    ReturnErrorOnFailure(r.Get(u8));
    VerifyOrReturnError(u8 == 1, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    ReturnErrorOnFailure(r.Next(TLV::kTLVType_UnsignedInteger, ContextTag(8)));
    ReturnErrorOnFailure(r.Get(u8));
    VerifyOrReturnError(u8 == 1, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    ReturnErrorOnFailure(r.Next(TLV::kTLVType_ByteString, ContextTag(9)));
    ReturnErrorOnFailure(r.Get(c.publicKey));
    VerifyOrReturnError(c.publicKey.size() == Crypto::kP256_PublicKey_Length, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    // Reads the element after the public key to see whether it is the optional extension list.
    ReturnErrorOnFailure(r.Next());
    if (r.GetTag() == ContextTag(10)) {
        VerifyOrReturnError(r.GetType() == TLV::kTLVType_List, CHIP_ERROR_WRONG_TLV_TYPE);
        c.hasExtensions = true;
        TLV::TLVType extOuter;
        ReturnErrorOnFailure(r.EnterContainer(extOuter));
        CHIP_ERROR err;
        while ((err = r.Next()) == CHIP_NO_ERROR) {
            VerifyOrReturnError(TLV::IsContextTag(r.GetTag()) && c.extCount < TlvCert::kMaxExtensions,
                                CHIP_ERROR_INVALID_TLV_TAG);
            const uint8_t tag = uint8_t(TLV::TagNumOfContextTag(r.GetTag()));
            // The index is reserved before the switch, so futureExt[index] lines up with
            // extOrder[index].
            const uint8_t index = c.extCount++;
            c.extOrder[index] = tag;
            TLV::TLVType inner;
            switch (tag) {
                case 1: {
                    VerifyOrReturnError(r.GetType() == TLV::kTLVType_Structure, CHIP_ERROR_WRONG_TLV_TYPE);
                    ReturnErrorOnFailure(r.EnterContainer(inner));
                    ReturnErrorOnFailure(r.Next(TLV::kTLVType_Boolean, ContextTag(1)));
                    ReturnErrorOnFailure(r.Get(c.isCA));
                    // pathLen is optional: the structure may end right after the cA flag.
                    CHIP_ERROR e2 = r.Next();
                    if (e2 == CHIP_NO_ERROR) {
                        VerifyOrReturnError(r.GetTag() == ContextTag(2), CHIP_ERROR_INVALID_TLV_TAG);
                        ReturnErrorOnFailure(r.Get(c.pathLen));
                        c.hasPathLen = true;
                    } else if (e2 != CHIP_ERROR_END_OF_TLV) {
                        return e2;
                    }
                    ReturnErrorOnFailure(r.ExitContainer(inner));
                    break;
                }
                case 2:
                    ReturnErrorOnFailure(r.Get(c.keyUsage));
                    break;
                case 3: {
                    VerifyOrReturnError(r.GetType() == TLV::kTLVType_Array, CHIP_ERROR_WRONG_TLV_TYPE);
                    ReturnErrorOnFailure(r.EnterContainer(inner));
                    CHIP_ERROR e2;
                    while ((e2 = r.Next()) == CHIP_NO_ERROR) {
                        uint8_t p = 0;
                        ReturnErrorOnFailure(r.Get(p));
                        // Only purposes 1..6 have an entry in kPurposeOid; any further purpose is
                        // rejected.
                        VerifyOrReturnError(p >= 1 && p <= 6 && c.purposeCount < sizeof(c.purposes),
                                            CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
                        c.purposes[c.purposeCount++] = p;
                    }
                    VerifyOrReturnError(e2 == CHIP_ERROR_END_OF_TLV, e2);
                    ReturnErrorOnFailure(r.ExitContainer(inner));
                    break;
                }
                case 4:
                    ReturnErrorOnFailure(r.Get(c.skid));
                    VerifyOrReturnError(c.skid.size() == kKeyIdentifierLength, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
                    break;
                case 5:
                    ReturnErrorOnFailure(r.Get(c.akid));
                    VerifyOrReturnError(c.akid.size() == kKeyIdentifierLength, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
                    break;
                case 6:
                    // An unknown extension is kept as its raw DER bytes, produced by
                    // ConvertExtension, and copied back verbatim.
                    ReturnErrorOnFailure(r.Get(c.futureExt[index]));
                    break;
                // Tag 0 and tags above 6 have no DER form.
                default:
                    return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
            }
        }
        VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
        ReturnErrorOnFailure(r.ExitContainer(extOuter));
        // Moves to the element after the extension list, which must be the signature.
        ReturnErrorOnFailure(r.Next());
    }
    // Checks the element already read by the Next above, whether that was after the public key or
    // after the extensions.
    ReturnErrorOnFailure(r.Expect(TLV::kTLVType_ByteString, ContextTag(11)));
    ReturnErrorOnFailure(r.Get(c.signature));
    VerifyOrReturnError(c.signature.size() == Crypto::kP256_ECDSA_Signature_Length_Raw,
                        CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    return r.ExitContainer(outer);
}

// Fixed-width uppercase hex, most significant digit first, with no terminator. Example: 0x1A with
// 8 digits gives "0000001A".
void HexUpper(uint64_t v, unsigned digits, char* out) {
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned i = 0; i < digits; i++) {
        out[digits - 1 - i] = kHex[(v >> (4 * i)) & 0xF];
    }
}

// Each attribute becomes its own SET holding one SEQUENCE of OID and string, which is the one
// shape ConvertDN accepts.
void WriteDN(DerWriter& w, const ChipDN& dn) {
    w.Start(kDerSequence);
    for (uint8_t i = 0; i < dn.count; i++) {
        const ChipDN::Attribute& a = dn.attrs[i];
        const uint8_t base = a.tag & 0x7F;
        w.Start(kDerSet);
        w.Start(kDerSequence);
        if (base >= kDN_MatterNodeId) {
            uint8_t oid[sizeof(kOidMatterPrefix) + 1];
            std::memcpy(oid, kOidMatterPrefix, sizeof(kOidMatterPrefix));
            // Example: kDN_MatterNodeId gives final OID byte 1, and the next Matter tag gives 2.
            oid[sizeof(kOidMatterPrefix)] = uint8_t(base - kDN_MatterNodeId + 1);
            w.Element(kDerOid, oid, sizeof(oid));
            char hex[16];
            // A CASE auth tag is 32 bits and so 8 digits; the other Matter values take 16. ReadHex
            // requires exactly these widths.
            const unsigned digits = base == kDN_MatterCASEAuthTag ? 8 : 16;
            HexUpper(a.value, digits, hex);
            w.Element(kDerUtf8String, reinterpret_cast<const uint8_t*>(hex), digits);
        } else {
            if (base == kDN_DomainComponent) {
                w.Oid(kOidDomainComponent);
            } else {
                const uint8_t oid[3] = {0x55, 0x04, kStandardDnOid[base]};
                w.Element(kDerOid, oid, 3);
            }
            // The same choice that ConvertDN reverses: domain component is IA5String, bit 7 means
            // PrintableString, and everything else is UTF8String.
            const uint8_t strTag = base == kDN_DomainComponent ? kDerIa5String
                                   : (a.tag & 0x80)            ? kDerPrintableString
                                                               : kDerUtf8String;
            w.Element(strTag, reinterpret_cast<const uint8_t*>(a.string.data()), a.string.size());
        }
        w.End();
        w.End();
    }
    w.End();
}

// A notAfter of 0 means no expiry and is written as the GeneralizedTime for 9999-12-31 23:59:59.
// Years before 2050 use the 13-character UTCTime, later years the 15-character GeneralizedTime.
// Example: t = 0 gives "000101000000Z".
void WriteTime(DerWriter& w, uint32_t t, bool isNotAfter) {
    // At most 15 characters are used; no terminator is needed, because the length is passed
    // explicitly.
    char s[16];
    if (isNotAfter && t == 0) {
        std::memcpy(s, "99991231235959Z", 15);
        w.Element(kDerGeneralizedTime, reinterpret_cast<const uint8_t*>(s), 15);
        return;
    }
    uint16_t y;
    uint8_t mo, d, h, mi, se;
    ChipEpochToCalendarTime(t, y, mo, d, h, mi, se);
    // Writes the last two decimal digits of v.
    auto two = [](char* p, unsigned v) {
        p[0] = char('0' + v / 10 % 10);
        p[1] = char('0' + v % 10);
    };
    size_t n = 0;
    const bool utc = y < 2050;
    if (utc) {
        two(s, y % 100);
        n = 2;
    } else {
        two(s, y / 100);
        two(s + 2, y % 100);
        n = 4;
    }
    two(s + n, mo);
    two(s + n + 2, d);
    two(s + n + 4, h);
    two(s + n + 6, mi);
    two(s + n + 8, se);
    s[n + 10] = 'Z';
    w.Element(utc ? kDerUtcTime : kDerGeneralizedTime, reinterpret_cast<const uint8_t*>(s), n + 11);
}

// DER BOOLEAN TRUE is the byte 0xFF. FALSE is never written: an absent flag means false, and
// ConvertExtension accepts only 0xFF.
void WriteCritical(DerWriter& w) {
    const uint8_t t = 0xFF;
    w.Element(kDerBoolean, &t, 1);
}

// Writes the extension at position index as SEQUENCE { OID, optional critical flag, OCTET STRING {
// value } }, the shape ConvertExtension parses back.
void WriteExtension(DerWriter& w, const TlvCert& c, uint8_t index) {
    const uint8_t tag = c.extOrder[index];
    if (tag == 6) {
        // The raw bytes already hold the whole extension SEQUENCE, with its tag and length.
        w.Bytes(c.futureExt[index].data(), c.futureExt[index].size());
        return;
    }
    w.Start(kDerSequence);
    const uint8_t oid[3] = {0x55, 0x1D, kExtensionOid[tag]};
    w.Element(kDerOid, oid, 3);
    if (kExtensionCritical[tag]) {
        WriteCritical(w);
    }
    w.Start(kDerOctetString);
    switch (tag) {
        case 1:
            w.Start(kDerSequence);
            if (c.isCA) {
                WriteCritical(w);
            }
            // Examples: pathLen 5 gives 02 01 05; pathLen 200 gives 02 02 00 C8, with the leading
            // zero keeping the INTEGER non-negative.
            if (c.hasPathLen) {
                // A small non-negative INTEGER: one content byte, two when the
                // top bit is set.
                if (c.pathLen & 0x80) {
                    const uint8_t v[2] = {0, c.pathLen};
                    w.Element(kDerInteger, v, 2);
                } else {
                    w.Element(kDerInteger, &c.pathLen, 1);
                }
            }
            w.End();
            break;
        case 2: {
            // TLV bit i is DER bit i, counted from the most significant bit of
            // the first byte; trailing zero bits are declared unused.
            uint8_t bytes[2] = {0, 0};
            // Example: keyUsage 0x0021 sets bits 0 and 5, so bytes[0] = 0x84, highest = 5, one
            // byte, 2 unused bits, and the output is 03 02 02 84. keyUsage 0 gives only the
            // unused-bits byte: 03 01 00.
            int highest = -1;
            for (int i = 0; i < 16; i++) {
                if (c.keyUsage & (1u << i)) {
                    bytes[i / 8] = uint8_t(bytes[i / 8] | (0x80 >> (i % 8)));
                    highest = i;
                }
            }
            const size_t nbytes = highest < 0 ? 0 : size_t(highest / 8 + 1);
            const uint8_t unused = highest < 0 ? 0 : uint8_t(7 - highest % 8);
            w.Start(kDerBitString);
            w.Byte(unused);
            w.Bytes(bytes, nbytes);
            w.End();
            break;
        }
        case 3:
            w.Start(kDerSequence);
            for (uint8_t i = 0; i < c.purposeCount; i++) {
                uint8_t poid[sizeof(kOidKeyPurposePrefix) + 1];
                std::memcpy(poid, kOidKeyPurposePrefix, sizeof(kOidKeyPurposePrefix));
                // purposes were limited to 1..6 when parsed, so the index stays inside
                // kPurposeOid.
                poid[sizeof(kOidKeyPurposePrefix)] = kPurposeOid[c.purposes[i]];
                w.Element(kDerOid, poid, sizeof(poid));
            }
            w.End();
            break;
        case 4:
            // The identifier is an OCTET STRING nested inside the extension's OCTET STRING.
            w.Element(kDerOctetString, c.skid.data(), c.skid.size());
            break;
        case 5:
            w.Start(kDerSequence);
            // The key identifier as the implicit [0] element, the only field ConvertExtension
            // accepts inside this SEQUENCE.
            w.Element(0x80, c.akid.data(), c.akid.size());
            w.End();
            break;
        default:
            break;
    }
    w.End();
    w.End();
}

// Writes the certificate SEQUENCE: the to-be-signed part, the algorithm, then the signature.
// Writer errors latch, so they are checked once at the end; out shrinks to the DER length only on
// success.
CHIP_ERROR WriteX509(const TlvCert& c, MutableByteSpan& out) {
    DerWriter w(out.data(), out.size());
    w.Start(kDerSequence);
    w.Start(kDerSequence);
    w.Start(0xA0);
    // Version value 2, inside the explicit [0] element, as ConvertX509CertToChipCert requires.
    const uint8_t v3 = 2;
    w.Element(kDerInteger, &v3, 1);
    w.End();
    // The serial bytes are copied as they are, with no leading zero added or removed, so both
    // directions keep the same bytes.
    w.Element(kDerInteger, c.serial.data(), c.serial.size());
    w.Start(kDerSequence);
    w.Oid(kOidEcdsaSha256);
    w.End();
    WriteDN(w, c.issuer);
    w.Start(kDerSequence);
    WriteTime(w, c.notBefore, false);
    WriteTime(w, c.notAfter, true);
    w.End();
    WriteDN(w, c.subject);
    w.Start(kDerSequence);
    w.Start(kDerSequence);
    w.Oid(kOidEcPublicKey);
    w.Oid(kOidPrime256v1);
    w.End();
    w.Start(kDerBitString);
    w.Byte(0);
    w.Bytes(c.publicKey.data(), c.publicKey.size());
    w.End();
    w.End();
    if (c.hasExtensions) {
        w.Start(0xA3);
        w.Start(kDerSequence);
        for (uint8_t i = 0; i < c.extCount; i++) {
            WriteExtension(w, c, i);
        }
        w.End();
        w.End();
    }
    w.End();  // tbs
    w.Start(kDerSequence);
    w.Oid(kOidEcdsaSha256);
    w.End();
    // The 64-byte raw signature becomes an ASN.1 SEQUENCE of two INTEGERs, which fits in this
    // buffer.
    uint8_t asn1[80];
    MutableByteSpan sig(asn1);
    ReturnErrorOnFailure(Crypto::EcdsaRawSignatureToAsn1(32, c.signature, sig));
    w.Start(kDerBitString);
    w.Byte(0);
    w.Bytes(sig.data(), sig.size());
    w.End();
    w.End();
    // A full buffer and a nesting error are both reported as a buffer that is too small.
    VerifyOrReturnError(!w.Failed(), CHIP_ERROR_BUFFER_TOO_SMALL);
    out.reduce_size(w.Length());
    return CHIP_NO_ERROR;
}

// ---- DER -> TLV ----

CHIP_ERROR ReadHex(ByteSpan s, unsigned digits, uint64_t& v) {
    // Exactly `digits` characters, uppercase only, as HexUpper writes them. Example: "0000001A"
    // gives 26, and lowercase is rejected.
    VerifyOrReturnError(s.size() == digits, CHIP_ERROR_WRONG_CERT_DN);
    v = 0;
    for (size_t i = 0; i < s.size(); i++) {
        const char ch = char(s.data()[i]);
        unsigned d;
        if (ch >= '0' && ch <= '9') {
            d = unsigned(ch - '0');
        } else if (ch >= 'A' && ch <= 'F') {
            d = unsigned(ch - 'A' + 10);
        } else {
            return CHIP_ERROR_WRONG_CERT_DN;
        }
        v = (v << 4) | d;
    }
    return CHIP_NO_ERROR;
}

// Writes a DER Name as a TLV list under context tag `tag` (3 for the issuer, 6 for the subject),
// in RDN order.
CHIP_ERROR ConvertDN(ByteSpan name, TLV::TLVWriter& w, uint8_t tag) {
    TLV::TLVType outer;
    ReturnErrorOnFailure(w.StartContainer(ContextTag(tag), TLV::kTLVType_List, outer));
    DerReader rdns(name);
    while (!rdns.AtEnd()) {
        ByteSpan set;
        ByteSpan atv;
        ByteSpan oid;
        ByteSpan value;
        uint8_t strTag = 0;
        ReturnErrorOnFailure(rdns.Expect(kDerSet, set));
        DerReader sr(set);
        ReturnErrorOnFailure(sr.Expect(kDerSequence, atv));
        // Each RDN must hold exactly one attribute, and each attribute exactly an OID and a value,
        // the shape WriteDN produces.
        VerifyOrReturnError(sr.AtEnd(), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);  // one attribute per RDN
        DerReader ar(atv);
        ReturnErrorOnFailure(ar.Expect(kDerOid, oid));
        ReturnErrorOnFailure(ar.Next(strTag, value));
        VerifyOrReturnError(ar.AtEnd(), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
        if (oid.size() == sizeof(kOidMatterPrefix) + 1 &&
            std::memcmp(oid.data(), kOidMatterPrefix, sizeof(kOidMatterPrefix)) == 0) {
            const uint8_t which = oid.data()[sizeof(kOidMatterPrefix)];
            // Only final OID bytes 1..6 map to Matter tags, and the value must be a UTF8String.
            // The tag is the reverse of WriteDN: byte 1 gives kDN_MatterNodeId.
            VerifyOrReturnError(which >= 1 && which <= 6 && strTag == kDerUtf8String,
                                CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
            const uint8_t t = uint8_t(kDN_MatterNodeId + which - 1);
            uint64_t v = 0;
            ReturnErrorOnFailure(ReadHex(value, t == kDN_MatterCASEAuthTag ? 8 : 16, v));
            ReturnErrorOnFailure(w.Put(ContextTag(t), v));
            continue;
        }
        uint8_t t = 0;
        if (SpanIs(oid, kOidDomainComponent)) {
            VerifyOrReturnError(strTag == kDerIa5String, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
            t = kDN_DomainComponent;
        } else {
            VerifyOrReturnError(oid.size() == 3 && oid.data()[0] == 0x55 && oid.data()[1] == 0x04,
                                CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
            // Finds the TLV tag whose final OID byte matches; the table entries differ, so at most
            // one index matches.
            for (uint8_t i = 1; i < 16; i++) {
                if (kStandardDnOid[i] == oid.data()[2]) {
                    t = i;
                }
            }
            VerifyOrReturnError(t != 0, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
            // PrintableString is recorded as bit 7 of the tag, so WriteDN chooses the same string
            // type again.
            if (strTag == kDerPrintableString) {
                t = uint8_t(t | 0x80);
            } else {
                VerifyOrReturnError(strTag == kDerUtf8String, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
            }
        }
        ReturnErrorOnFailure(w.PutString(ContextTag(t), reinterpret_cast<const char*>(value.data()), value.size()));
    }
    return w.EndContainer(outer);
}

// Parses the time in s, whose DER tag is passed separately, into seconds since 2000. Sizes are
// checked before any digit is read, so every index stays inside s.
CHIP_ERROR ConvertTime(ByteSpan s, uint8_t tag, uint32_t& out) {
    auto digits = [&](size_t at, size_t n, unsigned& v) {
        v = 0;
        for (size_t i = 0; i < n; i++) {
            const char ch = char(s.data()[at + i]);
            if (ch < '0' || ch > '9') {
                return false;
            }
            v = v * 10 + unsigned(ch - '0');
        }
        return true;
    };
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
    size_t p = 0;
    if (tag == kDerUtcTime) {
        VerifyOrReturnError(s.size() == 13 && digits(0, 2, y), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
        // Two-digit years 50..99 mean 19xx, which then fails below because years before 2000 are
        // rejected. Example: "49..." gives 2049.
        y += y >= 50 ? 1900 : 2000;
        p = 2;
    } else {
        VerifyOrReturnError(tag == kDerGeneralizedTime && s.size() == 15 && digits(0, 4, y),
                            CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
        p = 4;
    }
    VerifyOrReturnError(digits(p, 2, mo) && digits(p + 2, 2, d) && digits(p + 4, 2, h) && digits(p + 6, 2, mi) &&
                            digits(p + 8, 2, se) && s.data()[p + 10] == 'Z',
                        CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    // The no-expiry value that WriteTime writes for a notAfter of 0.
    if (tag == kDerGeneralizedTime && y == 9999 && mo == 12 && d == 31 && h == 23 && mi == 59 && se == 59) {
        out = 0;
        return CHIP_NO_ERROR;
    }
    // A date the other direction would write in the other form cannot
    // round-trip.
    VerifyOrReturnError((tag == kDerUtcTime) == (y < 2050), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    VerifyOrReturnError(
        CalendarTimeToChipEpoch(uint16_t(y), uint8_t(mo), uint8_t(d), uint8_t(h), uint8_t(mi), uint8_t(se), out),
        CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    return CHIP_NO_ERROR;
}

// ext is the contents of one extension SEQUENCE; whole is the same element with its header, kept
// for the verbatim tag-6 copy.
CHIP_ERROR ConvertExtension(ByteSpan ext, ByteSpan whole, TLV::TLVWriter& w) {
    DerReader er(ext);
    ByteSpan oid;
    ByteSpan value;
    ReturnErrorOnFailure(er.Expect(kDerOid, oid));
    bool critical = false;
    if (er.PeekTag() == kDerBoolean) {
        ByteSpan b;
        ReturnErrorOnFailure(er.Expect(kDerBoolean, b));
        // Only DER TRUE is allowed; an explicit FALSE could not be written back.
        VerifyOrReturnError(b.size() == 1 && b.data()[0] == 0xFF, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
        critical = true;
    }
    ReturnErrorOnFailure(er.Expect(kDerOctetString, value));
    VerifyOrReturnError(er.AtEnd(), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    // Extensions without a TLV tag, or whose OID is not in kExtensionOid, become tag 6.
    uint8_t tag = 6;
    if (oid.size() == 3 && oid.data()[0] == 0x55 && oid.data()[1] == 0x1D) {
        for (uint8_t i = 1; i <= 5; i++) {
            if (kExtensionOid[i] == oid.data()[2]) {
                tag = i;
            }
        }
    }
    if (tag == 6) {
        return w.PutBytes(ContextTag(6), whole.data(), whole.size());
    }
    // The critical flag must match the fixed one for the tag, because WriteExtension writes only
    // that flag.
    VerifyOrReturnError(critical == kExtensionCritical[tag], CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    DerReader vr(value);
    TLV::TLVType outer;
    switch (tag) {
        case 1: {
            ByteSpan seq;
            ReturnErrorOnFailure(vr.Expect(kDerSequence, seq));
            DerReader sr(seq);
            bool isCA = false;
            ReturnErrorOnFailure(w.StartContainer(ContextTag(1), TLV::kTLVType_Structure, outer));
            // An absent cA means false, which is how WriteExtension writes false.
            if (sr.PeekTag() == kDerBoolean) {
                ByteSpan b;
                ReturnErrorOnFailure(sr.Expect(kDerBoolean, b));
                VerifyOrReturnError(b.size() == 1 && b.data()[0] == 0xFF, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
                isCA = true;
            }
            ReturnErrorOnFailure(w.PutBoolean(ContextTag(1), isCA));
            if (!sr.AtEnd()) {
                ByteSpan n;
                ReturnErrorOnFailure(sr.Expect(kDerInteger, n));
                // Accepts only the minimal INTEGER forms that WriteExtension produces for 0..255:
                // one byte below 0x80, or 00 followed by a byte of 0x80 or more.
                VerifyOrReturnError((n.size() == 1 && !(n.data()[0] & 0x80)) ||
                                        (n.size() == 2 && n.data()[0] == 0 && (n.data()[1] & 0x80)),
                                    CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
                ReturnErrorOnFailure(w.Put(ContextTag(2), uint8_t(n.data()[n.size() - 1])));
            }
            VerifyOrReturnError(sr.AtEnd(), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
            ReturnErrorOnFailure(w.EndContainer(outer));
            break;
        }
        case 2: {
            ByteSpan bits;
            ReturnErrorOnFailure(vr.Expect(kDerBitString, bits));
            // The unused-bits byte plus at most two bytes, so 16 usage bits. The unused count is
            // not checked against the bits.
            VerifyOrReturnError(bits.size() >= 1 && bits.size() <= 3, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
            uint16_t usage = 0;
            // Bit b of content byte i, counted from the most significant bit, becomes usage bit
            // i*8+b. Example: 02 84 gives bits 0 and 5, so 0x0021.
            for (size_t i = 0; i + 1 < bits.size(); i++) {
                for (int b = 0; b < 8; b++) {
                    if (bits.data()[1 + i] & (0x80 >> b)) {
                        usage = uint16_t(usage | (1u << (i * 8 + size_t(b))));
                    }
                }
            }
            ReturnErrorOnFailure(w.Put(ContextTag(2), usage));
            break;
        }
        case 3: {
            ByteSpan seq;
            ReturnErrorOnFailure(vr.Expect(kDerSequence, seq));
            DerReader sr(seq);
            ReturnErrorOnFailure(w.StartContainer(ContextTag(3), TLV::kTLVType_Array, outer));
            while (!sr.AtEnd()) {
                ByteSpan p;
                ReturnErrorOnFailure(sr.Expect(kDerOid, p));
                VerifyOrReturnError(p.size() == sizeof(kOidKeyPurposePrefix) + 1 &&
                                        std::memcmp(p.data(), kOidKeyPurposePrefix, sizeof(kOidKeyPurposePrefix)) == 0,
                                    CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
                uint8_t purpose = 0;
                // Finds the TLV purpose whose final OID byte matches.
                for (uint8_t i = 1; i <= 6; i++) {
                    if (kPurposeOid[i] == p.data()[sizeof(kOidKeyPurposePrefix)]) {
                        purpose = i;
                    }
                }
                VerifyOrReturnError(purpose != 0, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
                ReturnErrorOnFailure(w.Put(TLV::AnonymousTag(), purpose));
            }
            ReturnErrorOnFailure(w.EndContainer(outer));
            break;
        }
        case 4: {
            ByteSpan id;
            ReturnErrorOnFailure(vr.Expect(kDerOctetString, id));
            VerifyOrReturnError(id.size() == kKeyIdentifierLength, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
            ReturnErrorOnFailure(w.Put(ContextTag(4), id));
            break;
        }
        case 5: {
            ByteSpan seq;
            ByteSpan id;
            ReturnErrorOnFailure(vr.Expect(kDerSequence, seq));
            DerReader sr(seq);
            ReturnErrorOnFailure(sr.Expect(0x80, id));
            VerifyOrReturnError(sr.AtEnd() && id.size() == kKeyIdentifierLength, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
            ReturnErrorOnFailure(w.Put(ContextTag(5), id));
            break;
        }
        default:
            break;
    }
    // Nothing may follow the inner value inside the OCTET STRING.
    VerifyOrReturnError(vr.AtEnd(), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    return CHIP_NO_ERROR;
}

}  // namespace

// Order-sensitive: every attribute must match at the same position, in tag (string-type bit
// included), integer value and string bytes.
bool ChipDN::IsEqual(const ChipDN& other) const {
    if (count != other.count) {
        return false;
    }
    for (uint8_t i = 0; i < count; i++) {
        const Attribute& a = attrs[i];
        const Attribute& b = other.attrs[i];
        if (a.tag != b.tag || a.value != b.value || a.string.size() != b.string.size() ||
            (a.string.size() > 0 && std::memcmp(a.string.data(), b.string.data(), a.string.size()) != 0)) {
            return false;
        }
    }
    return true;
}

// Returns the value of the first attribute whose tag matches exactly, or false when there is none;
// value is then left unchanged.
bool ChipDN::Get(uint8_t tag, uint64_t& value) const {
    for (uint8_t i = 0; i < count; i++) {
        if (attrs[i].tag == tag) {
            value = attrs[i].value;
            return true;
        }
    }
    return false;
}

// x509Cert shrinks to the DER length only on success.
CHIP_ERROR ConvertChipCertToX509Cert(ByteSpan chipCert, MutableByteSpan& x509Cert) {
    TlvCert c;
    ReturnErrorOnFailure(ParseTlvCert(chipCert, c));
    return WriteX509(c, x509Cert);
}

// Converts in one pass, writing TLV fields in the fixed order that ParseTlvCert reads, and rejects
// any DER that WriteX509 would not reproduce byte for byte.
CHIP_ERROR ConvertX509CertToChipCert(ByteSpan x509, MutableByteSpan& chipCert) {
    DerReader top(x509);
    ByteSpan cert;
    ByteSpan tbs;
    ByteSpan sigAlg;
    ByteSpan sigBits;
    // The input must be exactly one certificate SEQUENCE, with no trailing bytes.
    ReturnErrorOnFailure(top.Expect(kDerSequence, cert));
    VerifyOrReturnError(top.AtEnd(), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    DerReader cr(cert);
    ReturnErrorOnFailure(cr.Expect(kDerSequence, tbs));
    ReturnErrorOnFailure(cr.Expect(kDerSequence, sigAlg));
    ReturnErrorOnFailure(cr.Expect(kDerBitString, sigBits));
    VerifyOrReturnError(cr.AtEnd(), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);

    TLV::TLVWriter w;
    w.Init(chipCert);
    TLV::TLVType outer;
    ReturnErrorOnFailure(w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer));
    DerReader t(tbs);
    ByteSpan s;
    ByteSpan version;
    ReturnErrorOnFailure(t.Expect(0xA0, s));
    DerReader vr(s);
    ReturnErrorOnFailure(vr.Expect(kDerInteger, version));
    // Only the explicit version value 2, in one byte, is accepted.
    VerifyOrReturnError(vr.AtEnd() && version.size() == 1 && version.data()[0] == 2,
                        CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    ReturnErrorOnFailure(t.Expect(kDerInteger, s));
    ReturnErrorOnFailure(w.Put(ContextTag(1), s));
    ReturnErrorOnFailure(t.Expect(kDerSequence, s));
    // A whole OID element (tag, length, contents), so that the AlgorithmIdentifier must hold that
    // OID alone, with no parameters.
    uint8_t algo[2 + sizeof(kOidEcdsaSha256)] = {kDerOid, sizeof(kOidEcdsaSha256)};
    std::memcpy(algo + 2, kOidEcdsaSha256, sizeof(kOidEcdsaSha256));
    // The algorithm inside the to-be-signed part and the outer one must both equal it, because
    // WriteX509 writes both from this one OID.
    VerifyOrReturnError(SpanIs(s, algo) && SpanIs(sigAlg, algo), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    ReturnErrorOnFailure(w.Put(ContextTag(2), uint8_t(1)));
    ReturnErrorOnFailure(t.Expect(kDerSequence, s));
    ReturnErrorOnFailure(ConvertDN(s, w, 3));
    ReturnErrorOnFailure(t.Expect(kDerSequence, s));
    DerReader validity(s);
    for (uint8_t tag = 4; tag <= 5; tag++) {
        uint8_t timeTag = 0;
        ByteSpan ts;
        uint32_t v = 0;
        // Reads the time without requiring a tag, and ConvertTime accepts only the two time forms.
        ReturnErrorOnFailure(validity.Next(timeTag, ts));
        ReturnErrorOnFailure(ConvertTime(ts, timeTag, v));
        // A value of 0 is kept only for notAfter (tag 5), where it means no expiry; a notBefore
        // that converts to 0 is rejected.
        VerifyOrReturnError(v != 0 || tag == 5, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
        ReturnErrorOnFailure(w.Put(ContextTag(tag), v));
    }
    VerifyOrReturnError(validity.AtEnd(), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    ReturnErrorOnFailure(t.Expect(kDerSequence, s));
    ReturnErrorOnFailure(ConvertDN(s, w, 6));
    ReturnErrorOnFailure(t.Expect(kDerSequence, s));
    DerReader spki(s);
    ByteSpan keyAlgo;
    ByteSpan key;
    ReturnErrorOnFailure(spki.Expect(kDerSequence, keyAlgo));
    ReturnErrorOnFailure(spki.Expect(kDerBitString, key));
    VerifyOrReturnError(spki.AtEnd(), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    DerReader ka(keyAlgo);
    ByteSpan o1;
    ByteSpan o2;
    ReturnErrorOnFailure(ka.Expect(kDerOid, o1));
    ReturnErrorOnFailure(ka.Expect(kDerOid, o2));
    VerifyOrReturnError(ka.AtEnd() && SpanIs(o1, kOidEcPublicKey) && SpanIs(o2, kOidPrime256v1),
                        CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    // The BIT STRING must have no unused bits and then exactly one P-256 public key.
    VerifyOrReturnError(key.size() == 1 + Crypto::kP256_PublicKey_Length && key.data()[0] == 0,
                        CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    // Tags 7 and 8 are fixed at 1; the algorithm OIDs above were checked to be the only pair
    // WriteX509 writes.
    ReturnErrorOnFailure(w.Put(ContextTag(7), uint8_t(1)));
    ReturnErrorOnFailure(w.Put(ContextTag(8), uint8_t(1)));
    ReturnErrorOnFailure(w.Put(ContextTag(9), key.SubSpan(1, Crypto::kP256_PublicKey_Length)));
    // Extensions are the only element that may follow the public key.
    if (!t.AtEnd()) {
        ByteSpan exts;
        ByteSpan list;
        ReturnErrorOnFailure(t.Expect(0xA3, exts));
        DerReader er(exts);
        ReturnErrorOnFailure(er.Expect(kDerSequence, list));
        VerifyOrReturnError(er.AtEnd(), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
        TLV::TLVType extOuter;
        ReturnErrorOnFailure(w.StartContainer(ContextTag(10), TLV::kTLVType_List, extOuter));
        DerReader lr(list);
        while (!lr.AtEnd()) {
            // Marks the start so the whole extension, header included, can be stored for tag 6.
            const uint8_t* start = lr.Position();
            ByteSpan ext;
            ReturnErrorOnFailure(lr.Expect(kDerSequence, ext));
            ReturnErrorOnFailure(ConvertExtension(ext, ByteSpan(start, size_t(lr.Position() - start)), w));
        }
        ReturnErrorOnFailure(w.EndContainer(extOuter));
    }
    // After the extensions nothing else may remain in the to-be-signed part.
    VerifyOrReturnError(t.AtEnd(), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    VerifyOrReturnError(sigBits.size() >= 1 && sigBits.data()[0] == 0, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    uint8_t raw[64];
    MutableByteSpan rawSpan(raw);
    // Drops the unused-bits byte and converts the ASN.1 signature into 64 raw bytes for tag 11.
    ReturnErrorOnFailure(Crypto::EcdsaAsn1SignatureToRaw(32, sigBits.SubSpan(1, sigBits.size() - 1), rawSpan));
    ReturnErrorOnFailure(w.Put(ContextTag(11), ByteSpan(raw, 64)));
    ReturnErrorOnFailure(w.EndContainer(outer));
    chipCert.reduce_size(w.GetLengthWritten());
    return CHIP_NO_ERROR;
}

// Fills out from the TLV certificate and hashes the DER to-be-signed part that WriteX509 produces
// from the same parse, so the hash covers the bytes the signature was made over.
CHIP_ERROR DecodeChipCert(ByteSpan chipCert, ChipCertificateData& out) {
    TlvCert c;
    ReturnErrorOnFailure(ParseTlvCert(chipCert, c));
    out.issuer = c.issuer;
    out.subject = c.subject;
    out.notBefore = c.notBefore;
    out.notAfter = c.notAfter;
    out.publicKey = Crypto::P256PublicKey(c.publicKey);
    out.isCA = c.isCA;
    out.hasPathLen = c.hasPathLen;
    out.pathLen = c.pathLen;
    out.keyUsage = c.keyUsage;
    out.keyPurposes = 0;
    for (uint8_t i = 0; i < c.purposeCount; i++) {
        // Each purpose p sets bit p. Example: purposes 1 and 2 give 0x06.
        out.keyPurposes = uint8_t(out.keyPurposes | (1u << c.purposes[i]));
    }
    out.hasSKID = !c.skid.empty();
    if (out.hasSKID) {
        std::memcpy(out.skid, c.skid.data(), kKeyIdentifierLength);
    }
    out.hasAKID = !c.akid.empty();
    if (out.hasAKID) {
        std::memcpy(out.akid, c.akid.data(), kKeyIdentifierLength);
    }
    std::memcpy(out.signature.Bytes(), c.signature.data(), c.signature.size());
    ReturnErrorOnFailure(out.signature.SetLength(c.signature.size()));
    // The signature covers the DER to-be-signed part.
    uint8_t der[kMaxDERCertLength];
    MutableByteSpan derSpan(der);
    ReturnErrorOnFailure(WriteX509(c, derSpan));
    DerReader top(derSpan);
    ByteSpan cert;
    ReturnErrorOnFailure(top.Expect(kDerSequence, cert));
    DerReader cr(cert);
    // Taken before the Expect, so the hash covers the to-be-signed SEQUENCE's tag and length as
    // well as its contents.
    const uint8_t* tbsStart = cr.Position();
    ByteSpan tbs;
    ReturnErrorOnFailure(cr.Expect(kDerSequence, tbs));
    return Crypto::Hash_SHA256(tbsStart, size_t(tbs.data() + tbs.size() - tbsStart), out.tbsHash);
}

namespace {

// Checks the DN chaining, the key identifier pair where both are present, and the signature over
// cert's tbsHash made with issuer's public key. Every failure is reported as not trusted.
CHIP_ERROR VerifySignedBy(const ChipCertificateData& cert, const ChipCertificateData& issuer) {
    VerifyOrReturnError(cert.issuer.IsEqual(issuer.subject), CHIP_ERROR_CERT_NOT_TRUSTED);
    if (cert.hasAKID && issuer.hasSKID) {
        VerifyOrReturnError(std::memcmp(cert.akid, issuer.skid, kKeyIdentifierLength) == 0,
                            CHIP_ERROR_CERT_NOT_TRUSTED);
    }
    CHIP_ERROR err = issuer.publicKey.ECDSA_validate_hash_signature(cert.tbsHash, sizeof(cert.tbsHash), cert.signature);
    return err.IsSuccess() ? CHIP_NO_ERROR : CHIP_ERROR_CERT_NOT_TRUSTED;
}

// A CA must be marked as one and may sign certificates.
CHIP_ERROR CheckCA(const ChipCertificateData& c) {
    VerifyOrReturnError(c.isCA && (c.keyUsage & kKeyUsage_KeyCertSign) != 0, CHIP_ERROR_CERT_USAGE_NOT_ALLOWED);
    return CHIP_NO_ERROR;
}

}  // namespace

// Accepts a root only if it is a CA, carries an RCAC id in its subject, and is self-signed: its
// issuer DN matches its own subject and its own key verifies its signature.
CHIP_ERROR ValidateChipRCAC(ByteSpan rcac) {
    ChipCertificateData root;
    ReturnErrorOnFailure(DecodeChipCert(rcac, root));
    ReturnErrorOnFailure(CheckCA(root));
    uint64_t id = 0;
    VerifyOrReturnError(root.subject.Get(kDN_MatterRCACId, id), CHIP_ERROR_WRONG_CERT_DN);
    return VerifySignedBy(root, root);
}

// Checks the root on its own, then the optional ICAC against the root, then the leaf against its
// direct issuer. out is written only after every check has passed.
CHIP_ERROR VerifyCertificateChain(ByteSpan noc, ByteSpan icac, ByteSpan rcac, OperationalIdentity& out) {
    ChipCertificateData root;
    ChipCertificateData inter;
    ChipCertificateData leaf;
    ReturnErrorOnFailure(DecodeChipCert(rcac, root));
    ReturnErrorOnFailure(DecodeChipCert(noc, leaf));
    ReturnErrorOnFailure(CheckCA(root));
    ReturnErrorOnFailure(VerifySignedBy(root, root));
    const ChipCertificateData* issuer = &root;
    if (!icac.empty()) {
        ReturnErrorOnFailure(DecodeChipCert(icac, inter));
        ReturnErrorOnFailure(CheckCA(inter));
        ReturnErrorOnFailure(VerifySignedBy(inter, root));
        // A root that states a path length must allow at least one intermediate for an ICAC to be
        // accepted.
        VerifyOrReturnError(!root.hasPathLen || root.pathLen >= 1, CHIP_ERROR_CERT_USAGE_NOT_ALLOWED);
        issuer = &inter;
    }
    // The leaf must not be a CA, must allow digital signatures and must list client authentication
    // among its purposes.
    VerifyOrReturnError(!leaf.isCA && (leaf.keyUsage & kKeyUsage_DigitalSignature) != 0 &&
                            (leaf.keyPurposes & (1u << kPurpose_ClientAuth)) != 0,
                        CHIP_ERROR_CERT_USAGE_NOT_ALLOWED);
    ReturnErrorOnFailure(VerifySignedBy(leaf, *issuer));

    uint64_t nodeId = 0;
    uint64_t fabricId = 0;
    VerifyOrReturnError(leaf.subject.Get(kDN_MatterNodeId, nodeId) && leaf.subject.Get(kDN_MatterFabricId, fabricId),
                        CHIP_ERROR_WRONG_CERT_DN);
    // Operational node ids only (not a group, temporary or reserved id).
    VerifyOrReturnError(nodeId != 0 && nodeId <= 0xFFFFFFEFFFFFFFFFull && fabricId != 0, CHIP_ERROR_WRONG_CERT_DN);
    // Fabric ids of the root, and of the ICAC when one was given, must equal the leaf's where
    // present; inter is skipped when no ICAC was decoded.
    for (const ChipCertificateData* ca : {&root, &inter}) {
        uint64_t caFabric = 0;
        if ((ca == &root || !icac.empty()) && ca->subject.Get(kDN_MatterFabricId, caFabric)) {
            VerifyOrReturnError(caFabric == fabricId, CHIP_ERROR_WRONG_CERT_DN);
        }
    }
    out.nodeId = nodeId;
    out.fabricId = fabricId;
    uint8_t cats = 0;
    // Takes at most the first three CASE auth tags in subject order; any further ones are ignored.
    for (uint8_t i = 0; i < leaf.subject.count && cats < 3; i++) {
        if (leaf.subject.attrs[i].tag == kDN_MatterCASEAuthTag) {
            out.caseAuthTags[cats++] = uint32_t(leaf.subject.attrs[i].value);
        }
    }
    out.nocPublicKey = leaf.publicKey;
    out.rootPublicKey = root.publicKey;
    return CHIP_NO_ERROR;
}

}  // namespace chip::Credentials
