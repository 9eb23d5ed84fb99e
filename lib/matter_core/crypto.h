// The crypto entry points of the Matter core: hashing, MAC, key derivation,
// AES-CCM, P-256 keys, ECDSA, ECDH and the SPAKE2+ verifier.
//
// Implemented over mbedTLS (crypto_mbedtls.cpp), which must have its heap
// bound (mbedtls_wren.h) before the first call. Random bytes come only from
// DRBG_get_bytes, which the platform defines (the firmware from its hardware
// generator). No function keeps shared state; each works on the caller's
// objects, so they may be called from any thread.
//
// Argument errors return CHIP_ERROR_INVALID_ARGUMENT; a failure inside the
// library is logged once ("mbedTLS error: ...") and returns
// CHIP_ERROR_INTERNAL.
#pragma once

#include "lib/matter_core/support.h"

namespace chip::Crypto {

inline constexpr size_t kSHA256_Hash_Length = 32;
inline constexpr size_t kP256_PublicKey_Length = 65;
inline constexpr size_t kP256_PrivateKey_Length = 32;
inline constexpr size_t kP256_FE_Length = 32;
inline constexpr size_t kP256_Point_Length = 65;
inline constexpr size_t kP256_ECDSA_Signature_Length_Raw = 64;
inline constexpr size_t kP256_ECDH_Secret_Length = 32;
inline constexpr size_t kP256_SerializedKeypair_Length = 97;
inline constexpr size_t kAES_CCM128_Key_Length = 16;
inline constexpr size_t kAES_CCM128_Nonce_Length = 13;
inline constexpr size_t kAES_CCM128_Tag_Length = 16;
inline constexpr size_t kSpake2p_VerifierSerialized_Length = kP256_FE_Length + kP256_Point_Length;
inline constexpr size_t kMAX_CSR_Length = 255;

// Defined by the platform: fills `out` with `length` random bytes.
// Null buffer or length 0 -> CHIP_ERROR_INVALID_ARGUMENT.
CHIP_ERROR DRBG_get_bytes(uint8_t* out, size_t length);

CHIP_ERROR Hash_SHA256(const uint8_t* data, size_t length, uint8_t* out);

class Hash_SHA256_stream {
public:
    Hash_SHA256_stream();
    ~Hash_SHA256_stream();
    CHIP_ERROR Begin();
    CHIP_ERROR AddData(ByteSpan data);
    // Needs at least 32 bytes (else CHIP_ERROR_BUFFER_TOO_SMALL); cuts the
    // span to 32.
    CHIP_ERROR Finish(MutableByteSpan& out);
    // The digest so far; the running hash goes on.
    CHIP_ERROR GetDigest(MutableByteSpan& out);
    void Clear();

private:
    alignas(8) uint8_t mContext[128];
};

class HMAC_sha {
public:
    CHIP_ERROR HMAC_SHA256(const uint8_t* key, size_t key_length, const uint8_t* message, size_t message_length,
                           uint8_t* out, size_t out_length);
};

class HKDF_sha {
public:
    CHIP_ERROR HKDF_SHA256(const uint8_t* secret, size_t secret_length, const uint8_t* salt, size_t salt_length,
                           const uint8_t* info, size_t info_length, uint8_t* out, size_t out_length);
};

class PBKDF2_sha256 {
public:
    CHIP_ERROR pbkdf2_sha256(const uint8_t* password, size_t plen, const uint8_t* salt, size_t slen,
                             unsigned int iteration_count, uint32_t key_length, uint8_t* output);
};

struct Aes128KeyHandle {
    uint8_t raw[kAES_CCM128_Key_Length] = {};
};

// AES-128-CCM; tags of 8, 12 or 16 bytes; empty plaintext and additional
// data allowed. Decrypt fails with CHIP_ERROR_INTERNAL when the tag does not
// authenticate.
CHIP_ERROR AES_CCM_encrypt(const uint8_t* plaintext, size_t plaintext_length, const uint8_t* aad, size_t aad_length,
                           const Aes128KeyHandle& key, const uint8_t* nonce, size_t nonce_length, uint8_t* ciphertext,
                           uint8_t* tag, size_t tag_length);
CHIP_ERROR AES_CCM_decrypt(const uint8_t* ciphertext, size_t ciphertext_length, const uint8_t* aad, size_t aad_length,
                           const uint8_t* tag, size_t tag_length, const Aes128KeyHandle& key, const uint8_t* nonce,
                           size_t nonce_length, uint8_t* plaintext);

// Fixed-capacity byte buffer with a length (signatures, secrets, keys).
template <size_t N>
class SensitiveBuffer {
public:
    ~SensitiveBuffer() {
        ClearSecretData(mBytes, N);
    }
    uint8_t* Bytes() {
        return mBytes;
    }
    const uint8_t* ConstBytes() const {
        return mBytes;
    }
    size_t Length() const {
        return mLength;
    }
    size_t Capacity() const {
        return N;
    }
    CHIP_ERROR SetLength(size_t length) {
        VerifyOrReturnError(length <= N, CHIP_ERROR_INVALID_ARGUMENT);
        mLength = length;
        return CHIP_NO_ERROR;
    }
    ByteSpan Span() const {
        return ByteSpan(mBytes, mLength);
    }

private:
    uint8_t mBytes[N] = {};
    size_t mLength = 0;
};

using P256ECDSASignature = SensitiveBuffer<kP256_ECDSA_Signature_Length_Raw>;
using P256ECDHDerivedSecret = SensitiveBuffer<kP256_ECDH_Secret_Length>;
using P256SerializedKeypair = SensitiveBuffer<kP256_SerializedKeypair_Length>;

class P256PublicKey {
public:
    P256PublicKey() = default;
    explicit P256PublicKey(ByteSpan bytes) {
        if (bytes.size() == kP256_PublicKey_Length) {
            std::memcpy(mBytes, bytes.data(), kP256_PublicKey_Length);
        }
    }
    size_t Length() const {
        return kP256_PublicKey_Length;
    }
    uint8_t Type() const {
        return 0;
    }  // secp256r1
    bool IsUncompressed() const {
        return mBytes[0] == 0x04;
    }
    uint8_t* Bytes() {
        return mBytes;
    }
    const uint8_t* ConstBytes() const {
        return mBytes;
    }
    ByteSpan Span() const {
        return ByteSpan(mBytes, kP256_PublicKey_Length);
    }
    bool Matches(const P256PublicKey& other) const {
        return std::memcmp(mBytes, other.mBytes, kP256_PublicKey_Length) == 0;
    }

    CHIP_ERROR ECDSA_validate_msg_signature(const uint8_t* msg, size_t msg_length,
                                            const P256ECDSASignature& signature) const;
    // Hash of 32 bytes, raw signature of 64; a mismatch is
    // CHIP_ERROR_INVALID_SIGNATURE.
    CHIP_ERROR ECDSA_validate_hash_signature(const uint8_t* hash, size_t hash_length,
                                             const P256ECDSASignature& signature) const;

private:
    uint8_t mBytes[kP256_PublicKey_Length] = {};
};

enum class ECPKeyTarget : uint8_t { ECDH, ECDSA };

class P256Keypair {
public:
    P256Keypair() = default;
    ~P256Keypair() {
        Clear();
    }
    P256Keypair(const P256Keypair&) = delete;
    P256Keypair& operator=(const P256Keypair&) = delete;

    CHIP_ERROR Initialize(ECPKeyTarget target);
    // 65-byte public key, then the 32-byte private key.
    CHIP_ERROR Serialize(P256SerializedKeypair& output) const;
    CHIP_ERROR Deserialize(P256SerializedKeypair& input);
    CHIP_ERROR ECDSA_sign_msg(const uint8_t* msg, size_t msg_length, P256ECDSASignature& out_signature) const;
    CHIP_ERROR ECDH_derive_secret(const P256PublicKey& remote_public_key, P256ECDHDerivedSecret& out_secret) const;
    // A PKCS#10 request (DER) for this key, signed by it.
    CHIP_ERROR NewCertificateSigningRequest(uint8_t* csr, size_t& csr_length) const;
    const P256PublicKey& Pubkey() const {
        return mPublicKey;
    }
    bool IsInitialized() const {
        return mInitialized;
    }
    void Clear();

private:
    uint8_t mPrivateKey[kP256_PrivateKey_Length] = {};
    P256PublicKey mPublicKey;
    bool mInitialized = false;
};

// Converts a DER ECDSA-Sig-Value into the raw 64-byte r || s form.
CHIP_ERROR EcdsaAsn1SignatureToRaw(size_t fe_length, ByteSpan asn1, MutableByteSpan& raw);
// And back: the DER ECDSA-Sig-Value of a raw signature.
CHIP_ERROR EcdsaRawSignatureToAsn1(size_t fe_length, ByteSpan raw, MutableByteSpan& asn1);

// w0 || L: what a device keeps instead of its passcode.
struct Spake2pVerifier {
    uint8_t mW0[kP256_FE_Length];
    uint8_t mL[kP256_Point_Length];

    CHIP_ERROR Generate(uint32_t iterations, ByteSpan salt, uint32_t passcode);
    CHIP_ERROR Serialize(MutableByteSpan& out) const;
    CHIP_ERROR Deserialize(ByteSpan in);
};

// w0s || w1s from the passcode: PBKDF2-HMAC-SHA256 over its 4 little-endian
// bytes, 2 x 40 bytes.
CHIP_ERROR ComputeSpake2pW0sW1s(uint32_t passcode, ByteSpan salt, uint32_t iterations, uint8_t ws[80]);

// SPAKE2+ over P-256 with SHA-256, HKDF and HMAC, as Matter's PASE runs it.
// The device is the verifier: BeginVerifier(w0, L), ComputeRoundTwo(X) ->
// Y || cB, KeyConfirm(cA), GetKeys() -> Ke. The prover side (BeginProver,
// ComputeRoundOne, ...) exists for tests and tools.
class Spake2p_P256_SHA256_HKDF_HMAC {
public:
    Spake2p_P256_SHA256_HKDF_HMAC();
    ~Spake2p_P256_SHA256_HKDF_HMAC();
    Spake2p_P256_SHA256_HKDF_HMAC(const Spake2p_P256_SHA256_HKDF_HMAC&) = delete;
    Spake2p_P256_SHA256_HKDF_HMAC& operator=(const Spake2p_P256_SHA256_HKDF_HMAC&) = delete;

    // `context` is the protocol context hash (32 bytes for PASE).
    CHIP_ERROR Init(const uint8_t* context, size_t context_length);
    CHIP_ERROR BeginVerifier(const uint8_t* w0, size_t w0_length, const uint8_t* L, size_t L_length);
    CHIP_ERROR BeginProver(const uint8_t* w0, size_t w0_length, const uint8_t* w1, size_t w1_length);
    // Prover: X. `random_scalar` may be null (a fresh random one), or 32
    // bytes for reproducible tests; likewise for ComputeRoundTwo's Y.
    CHIP_ERROR ComputeRoundOne(uint8_t* out, size_t& out_length, const uint8_t* random_scalar = nullptr);
    // Verifier: in = X; out = Y || cB (65 + 32). Prover: in = Y || cB;
    // out = cA.
    CHIP_ERROR ComputeRoundTwo(const uint8_t* in, size_t in_length, uint8_t* out, size_t& out_length,
                               const uint8_t* random_scalar = nullptr);
    // Verifier: checks cA; a mismatch is CHIP_ERROR_INTERNAL.
    CHIP_ERROR KeyConfirm(const uint8_t* in, size_t in_length);
    // Ke, the 16-byte shared secret from which the session keys derive.
    CHIP_ERROR GetKeys(uint8_t* out, size_t& out_length) const;
    void Clear();

private:
    struct State;
    State* mState = nullptr;
};

// Derives the two session keys and the attestation challenge of a secure
// session: HKDF-SHA256(secret, salt, info) -> I2R (16) || R2I (16) ||
// challenge (16).
CHIP_ERROR DeriveSessionKeys(ByteSpan secret, ByteSpan salt, const char* info, Aes128KeyHandle& i2r,
                             Aes128KeyHandle& r2i, uint8_t challenge[16]);

}  // namespace chip::Crypto
