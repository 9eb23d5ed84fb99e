// Matter operational certificates: the compact TLV form that travels in
// Matter messages, its X.509 DER equivalent (over which signatures are
// computed), and validation of a NOC -> [ICAC ->] RCAC chain.
//
// Conversion is exact in both directions for certificates of Matter's
// profile: an X.509 certificate that follows it survives DER -> TLV -> DER
// byte for byte. A certificate outside the profile (another signature or key
// algorithm, several attributes in one RDN, an extension with a criticality
// the profile does not give it) fails with CHIP_ERROR_UNSUPPORTED_CERT_FORMAT
// rather than converting into something that would no longer verify.
//
// Validity periods are not checked: the device has no trusted real-time
// clock; the chain, the signatures, the constraints and the fabric are.
#pragma once

#include "lib/matter_core/crypto.h"

namespace chip::Credentials {

inline constexpr size_t kMaxCHIPCertLength = 400;
inline constexpr size_t kMaxDERCertLength = 600;
inline constexpr size_t kKeyIdentifierLength = 20;

// Distinguished-name attribute tags of the TLV form (bit 0x80 on a standard
// attribute: PrintableString instead of UTF8String).
enum DNTag : uint8_t {
    kDN_CommonName = 1,
    kDN_DomainComponent = 16,
    kDN_MatterNodeId = 17,
    kDN_MatterFirmwareSigningId = 18,
    kDN_MatterICACId = 19,
    kDN_MatterRCACId = 20,
    kDN_MatterFabricId = 21,
    kDN_MatterCASEAuthTag = 22,
};

struct ChipDN {
    static constexpr size_t kMaxAttributes = 5;
    struct Attribute {
        uint8_t tag = 0;
        uint64_t value = 0;  // Matter attributes
        CharSpan string;     // standard attributes (points into the source)
    };
    Attribute attrs[kMaxAttributes];
    uint8_t count = 0;

    bool IsEqual(const ChipDN& other) const;
    // The first attribute with `tag`, if any.
    bool Get(uint8_t tag, uint64_t& value) const;
};

// Key usage bits of the TLV form.
enum KeyUsage : uint16_t {
    kKeyUsage_DigitalSignature = 0x0001,
    kKeyUsage_KeyCertSign = 0x0020,
    kKeyUsage_CRLSign = 0x0040,
};
// Extended key purposes of the TLV form.
enum KeyPurpose : uint8_t { kPurpose_ServerAuth = 1, kPurpose_ClientAuth = 2 };

struct ChipCertificateData {
    ChipDN issuer;
    ChipDN subject;
    uint32_t notBefore = 0;
    uint32_t notAfter = 0;
    Crypto::P256PublicKey publicKey;
    bool isCA = false;
    bool hasPathLen = false;
    uint8_t pathLen = 0;
    uint16_t keyUsage = 0;
    uint8_t keyPurposes = 0;  // bit (1 << purpose)
    bool hasSKID = false;
    uint8_t skid[kKeyIdentifierLength] = {};
    bool hasAKID = false;
    uint8_t akid[kKeyIdentifierLength] = {};
    Crypto::P256ECDSASignature signature;
    uint8_t tbsHash[Crypto::kSHA256_Hash_Length] = {};
};

CHIP_ERROR ConvertChipCertToX509Cert(ByteSpan chipCert, MutableByteSpan& x509Cert);
CHIP_ERROR ConvertX509CertToChipCert(ByteSpan x509Cert, MutableByteSpan& chipCert);

// Decodes a TLV certificate (and hashes its DER to-be-signed part).
CHIP_ERROR DecodeChipCert(ByteSpan chipCert, ChipCertificateData& out);

// Checks a root certificate on its own: a CA that signed itself.
CHIP_ERROR ValidateChipRCAC(ByteSpan rcac);

struct OperationalIdentity {
    NodeId nodeId = kUndefinedNodeId;
    FabricId fabricId = 0;
    uint32_t caseAuthTags[3] = {};
    Crypto::P256PublicKey nocPublicKey;
    Crypto::P256PublicKey rootPublicKey;
};

// Validates NOC -> [ICAC ->] RCAC (`icac` may be empty) and returns what the
// NOC says about its holder. Errors: CHIP_ERROR_CERT_NOT_TRUSTED (a
// signature or link of the chain fails), CHIP_ERROR_CERT_USAGE_NOT_ALLOWED
// (a constraint or key usage is wrong), CHIP_ERROR_WRONG_CERT_DN (missing or
// inconsistent node or fabric id), or a decoding error.
CHIP_ERROR VerifyCertificateChain(ByteSpan noc, ByteSpan icac, ByteSpan rcac, OperationalIdentity& out);

// Seconds since 2000-01-01 00:00:00 UTC <-> calendar.
void ChipEpochToCalendarTime(uint32_t chipEpochSeconds, uint16_t& year, uint8_t& month, uint8_t& day, uint8_t& hour,
                             uint8_t& minute, uint8_t& second);
bool CalendarTimeToChipEpoch(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second,
                             uint32_t& chipEpochSeconds);

}  // namespace chip::Credentials
