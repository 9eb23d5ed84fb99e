// matter-node's identity providers (see providers.h).
#include "host/matter_node/providers.h"

#include <cstdio>

#include "lib/matter_core/crypto.h"
#include "mbedtls/pk.h"

using namespace chip;

namespace matter_node {
namespace {

// Reads the whole file in 4096-byte chunks; an empty file gives an empty vector. It fails only
// when the file cannot be opened, since a read error mid-file just ends the loop.
bool ReadFile(const std::string& path, std::vector<uint8_t>& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "matter-node: cannot read %s\n", path.c_str());
        return false;
    }
    out.clear();
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
        out.insert(out.end(), buf, buf + n);
    }
    std::fclose(f);
    return true;
}

CHIP_ERROR CopyOut(const std::vector<uint8_t>& v, MutableByteSpan& out) {
    return out.CopyFrom(ByteSpan(v.data(), v.size()));
}

// Needs room for the terminator: "abc" needs a size of at least 4, and size 3 gives
// CHIP_ERROR_BUFFER_TOO_SMALL with nothing copied.
CHIP_ERROR CopyString(const std::string& s, char* buf, size_t size) {
    VerifyOrReturnError(s.size() + 1 <= size, CHIP_ERROR_BUFFER_TOO_SMALL);
    std::memcpy(buf, s.c_str(), s.size() + 1);
    return CHIP_NO_ERROR;
}

// Built from the passcode given on the command line. The salt is drawn anew at each `Init`, so the
// verifier differs on every run while the passcode stays the same. Both setters refuse.
class CommissionableData : public DeviceLayer::CommissionableDataProvider {
public:
    bool Init(const Identity& id) {
        mPasscode = id.passcode;
        mDiscriminator = id.discriminator;
        if (!Crypto::DRBG_get_bytes(mSalt, sizeof(mSalt)).IsSuccess()) {
            return false;
        }
        Crypto::Spake2pVerifier v;
        // The verifier is derived from the passcode, the salt and `kIterations`, the same count
        // `GetSpake2pIterationCount` reports, so the two must stay in step.
        if (!v.Generate(kIterations, ByteSpan(mSalt), mPasscode).IsSuccess()) {
            return false;
        }
        MutableByteSpan span(mVerifier);
        return v.Serialize(span).IsSuccess();
    }
    CHIP_ERROR GetSetupDiscriminator(uint16_t& d) override {
        d = mDiscriminator;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SetSetupDiscriminator(uint16_t) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR GetSpake2pIterationCount(uint32_t& n) override {
        n = kIterations;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetSpake2pSalt(MutableByteSpan& salt) override {
        return salt.CopyFrom(ByteSpan(mSalt));
    }
    CHIP_ERROR GetSpake2pVerifier(MutableByteSpan& buf, size_t& len) override {
        CHIP_ERROR err = buf.CopyFrom(ByteSpan(mVerifier));
        // `len` is set from `buf` even when the copy failed.
        len = buf.size();
        return err;
    }
    CHIP_ERROR GetSetupPasscode(uint32_t& p) override {
        p = mPasscode;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SetSetupPasscode(uint32_t) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }

private:
    static constexpr uint32_t kIterations = 1000;
    uint32_t mPasscode = 0;
    uint16_t mDiscriminator = 0;
    uint8_t mSalt[32] = {};
    uint8_t mVerifier[Crypto::kSpake2p_VerifierSerialized_Length] = {};
};

class Attestation : public Credentials::DeviceAttestationCredentialsProvider {
public:
    bool Init(const Identity& id) {
        std::vector<uint8_t> key;
        // All four files must be readable; the first one that is not stops the load.
        if (!ReadFile(id.dacPath, mDac) || !ReadFile(id.paiPath, mPai) || !ReadFile(id.cdPath, mCd) ||
            !ReadFile(id.dacKeyPath, key)) {
            return false;
        }
        // The first parse tries PEM with the terminator counted; if that fails, the same bytes
        // without it are tried as DER.
        key.push_back(0);  // PEM parsing wants the terminator counted
        mbedtls_pk_context pk;
        mbedtls_pk_init(&pk);
        bool ok = mbedtls_pk_parse_key(&pk, key.data(), key.size(), nullptr, 0) == 0 ||
                  mbedtls_pk_parse_key(&pk, key.data(), key.size() - 1, nullptr, 0) == 0;
        // Only an elliptic-curve key is accepted; any other key type fails with the message below.
        if (ok && mbedtls_pk_get_type(&pk) == MBEDTLS_PK_ECKEY) {
            const mbedtls_ecp_keypair* kp = mbedtls_pk_ec(pk);
            Crypto::P256SerializedKeypair ser;
            size_t olen = 0;
            // The serialized pair is the uncompressed public point (65 bytes) followed by the
            // private scalar (32 bytes), 97 bytes in all, which `mKey` then loads.
            ok = mbedtls_ecp_point_write_binary(&kp->grp, &kp->Q, MBEDTLS_ECP_PF_UNCOMPRESSED, &olen, ser.Bytes(),
                                                65) == 0 &&
                 mbedtls_mpi_write_binary(&kp->d, ser.Bytes() + 65, 32) == 0 && ser.SetLength(97).IsSuccess() &&
                 mKey.Deserialize(ser).IsSuccess();
        } else {
            ok = false;
        }
        mbedtls_pk_free(&pk);
        // The key file's bytes are wiped whether parsing worked or not.
        Crypto::ClearSecretData(key.data(), key.size());
        if (!ok) {
            std::fprintf(stderr, "matter-node: %s is not a P-256 private key\n", id.dacKeyPath.c_str());
        }
        return ok;
    }
    CHIP_ERROR GetCertificationDeclaration(MutableByteSpan& out) override {
        return CopyOut(mCd, out);
    }
    CHIP_ERROR GetFirmwareInformation(MutableByteSpan& out) override {
        // Empty firmware information.
        out.reduce_size(0);
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetDeviceAttestationCert(MutableByteSpan& out) override {
        return CopyOut(mDac, out);
    }
    CHIP_ERROR GetProductAttestationIntermediateCert(MutableByteSpan& out) override {
        return CopyOut(mPai, out);
    }
    // Signs with the DAC key loaded in `Init`; a signing failure returns before anything is copied
    // out.
    CHIP_ERROR SignWithDeviceAttestationKey(const ByteSpan& message, MutableByteSpan& out) override {
        Crypto::P256ECDSASignature sig;
        ReturnErrorOnFailure(mKey.ECDSA_sign_msg(message.data(), message.size(), sig));
        return out.CopyFrom(sig.Span());
    }

private:
    std::vector<uint8_t> mDac;
    std::vector<uint8_t> mPai;
    std::vector<uint8_t> mCd;
    Crypto::P256Keypair mKey;
};

// Keeps its own copy of the identity; each string goes out through `CopyString`, so a buffer too
// short fails rather than truncating.
class InstanceInfo : public DeviceLayer::DeviceInstanceInfoProvider {
public:
    explicit InstanceInfo(const Identity& id) : mId(id) {}
    CHIP_ERROR GetVendorName(char* buf, size_t size) override {
        return CopyString(mId.vendorName, buf, size);
    }
    CHIP_ERROR GetVendorId(uint16_t& v) override {
        v = mId.vendorId;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetProductName(char* buf, size_t size) override {
        return CopyString(mId.productName, buf, size);
    }
    CHIP_ERROR GetProductId(uint16_t& v) override {
        v = mId.productId;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetPartNumber(char* buf, size_t size) override {
        return CopyString("WREN-L1", buf, size);
    }
    CHIP_ERROR GetProductURL(char* buf, size_t size) override {
        // An empty URL still needs one byte, for the terminator.
        return CopyString("", buf, size);
    }
    CHIP_ERROR GetProductLabel(char* buf, size_t size) override {
        return CopyString(mId.productName, buf, size);
    }
    CHIP_ERROR GetSerialNumber(char* buf, size_t size) override {
        return CopyString(mId.serialNumber, buf, size);
    }
    CHIP_ERROR GetManufacturingDate(uint16_t& y, uint8_t& m, uint8_t& d) override {
        y = 2026;
        m = 1;
        d = 1;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetHardwareVersion(uint16_t& v) override {
        v = mId.hardwareVersion;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetHardwareVersionString(char* buf, size_t size) override {
        // A hardware version of 1 gives "1".
        return CopyString(std::to_string(mId.hardwareVersion), buf, size);
    }
    CHIP_ERROR GetRotatingDeviceIdUniqueId(MutableByteSpan& out) override {
        // An empty unique id.
        out.reduce_size(0);
        return CHIP_NO_ERROR;
    }

private:
    Identity mId;
};

// Adds nothing; it gets everything from the base provider.
class DeviceInfo : public DeviceLayer::DeviceInfoProvider {};

}  // namespace

// The providers are static, so the pointers installed below stay valid for the program's life.
// `instance` is built from the identity of the first call only.
bool InstallProviders(const Identity& identity) {
    static CommissionableData commissionable;
    static Attestation attestation;
    static InstanceInfo instance(identity);
    static DeviceInfo info;
    // Nothing is installed unless both loads succeed, and attestation is not loaded if the
    // commissionable data failed.
    if (!commissionable.Init(identity) || !attestation.Init(identity)) {
        return false;
    }
    DeviceLayer::SetCommissionableDataProvider(&commissionable);
    Credentials::SetDeviceAttestationCredentialsProvider(&attestation);
    DeviceLayer::SetDeviceInstanceInfoProvider(&instance);
    DeviceLayer::SetDeviceInfoProvider(&info);
    return true;
}

}  // namespace matter_node
