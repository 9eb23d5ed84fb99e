// The Matter core's crypto entry points over mbedTLS (see crypto.h).
//
// Every P-256 operation loads the curve into a local group: a few hundred
// bytes of the bound heap for the duration of one call, nothing kept between
// calls, so no state is shared between threads. Scalar multiplications that
// involve a secret go through mbedtls_ecp_mul with the random generator
// (which blinds them); point additions of two products go through
// mbedtls_ecp_muladd with the public scalars 1 and 1, so no secret reaches
// the non-constant-time path.
#include "lib/matter_core/crypto.h"
#include "mbedtls/asn1.h"
#include "mbedtls/asn1write.h"
#include "mbedtls/ccm.h"
#include "mbedtls/ecdh.h"
#include "mbedtls/ecdsa.h"
#include "mbedtls/ecp.h"
#include "mbedtls/error.h"
#include "mbedtls/hkdf.h"
#include "mbedtls/md.h"
#include "mbedtls/pk.h"
#include "mbedtls/pkcs5.h"
#include "mbedtls/platform_util.h"
#include "mbedtls/sha256.h"
#include "mbedtls/x509_csr.h"

namespace chip::Crypto {
namespace {

// One check for every library result: anything non-zero is logged with the
// library's text and becomes CHIP_ERROR_INTERNAL.
CHIP_ERROR Check(int result) {
    if (result == 0) {
        return CHIP_NO_ERROR;
    }
    // The library text is cut to fit 128 bytes with its terminator. The numeric code itself is not
    // kept, so every caller sees only CHIP_ERROR_INTERNAL.
    char text[128];
    mbedtls_strerror(result, text, sizeof(text));
    ChipLogError(Crypto, "mbedTLS error: %s", text);
    return CHIP_ERROR_INTERNAL;
}

// Returns early from the enclosing function on a non-zero result, so the RAII wrappers below
// release their library objects on each such path.
#define ReturnMbedOnFailure(expr) ReturnErrorOnFailure(Check(expr))

// Adapter with mbedTLS's f_rng signature; the context argument is unused. Any failure of
// DRBG_get_bytes becomes -1, which makes the calling library function fail, and Check then reports
// that as CHIP_ERROR_INTERNAL.
int Rng(void*, unsigned char* out, size_t len) {
    return DRBG_get_bytes(out, len).IsSuccess() ? 0 : -1;
}

const mbedtls_md_info_t* Sha256Info() {
    return mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
}

// RAII for the library's init/free pairs.
struct Group {
    mbedtls_ecp_group grp;
    // The constructor only initialises an empty group; Load must succeed before grp is passed to
    // any curve operation.
    Group() {
        mbedtls_ecp_group_init(&grp);
    }
    ~Group() {
        mbedtls_ecp_group_free(&grp);
    }
    CHIP_ERROR Load() {
        return Check(mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1));
    }
};
struct Mpi {
    mbedtls_mpi v;
    // Each wrapper frees its object in its destructor, so an early return through
    // ReturnMbedOnFailure leaves nothing allocated behind.
    Mpi() {
        mbedtls_mpi_init(&v);
    }
    ~Mpi() {
        mbedtls_mpi_free(&v);
    }
};
struct Point {
    mbedtls_ecp_point p;
    Point() {
        mbedtls_ecp_point_init(&p);
    }
    ~Point() {
        mbedtls_ecp_point_free(&p);
    }
};

// Accepts only the 65-byte uncompressed form: the length test runs before in[0] is read, and the
// prefix must be 0x04. mbedtls_ecp_check_pubkey then rejects points off the curve and the point at
// infinity, so any share or public key read through here has passed both tests.
CHIP_ERROR ReadPoint(const Group& g, const uint8_t* in, size_t len, Point& out) {
    VerifyOrReturnError(len == kP256_Point_Length && in[0] == 0x04, CHIP_ERROR_INVALID_ARGUMENT);
    ReturnMbedOnFailure(mbedtls_ecp_point_read_binary(&g.grp, &out.p, in, len));
    return Check(mbedtls_ecp_check_pubkey(&g.grp, &out.p));
}

// Writes the uncompressed 65-byte form into out, which must hold 65 bytes. An encoding of any
// other length, such as the single byte the library writes for the point at infinity, becomes
// CHIP_ERROR_INTERNAL.
CHIP_ERROR WritePoint(const Group& g, const Point& pt, uint8_t* out) {
    size_t olen = 0;
    ReturnMbedOnFailure(
        mbedtls_ecp_point_write_binary(&g.grp, &pt.p, MBEDTLS_ECP_PF_UNCOMPRESSED, &olen, out, kP256_Point_Length));
    return olen == kP256_Point_Length ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

// Reads a big-endian integer of any length and reduces it modulo the group order n. For a 40-byte
// input the 320-bit value lands below n, so it fits 32 bytes; the result may be zero, and callers
// that need a non-zero scalar check for that themselves.
CHIP_ERROR LoadScalarModN(const Group& g, const uint8_t* in, size_t len, Mpi& out) {
    ReturnMbedOnFailure(mbedtls_mpi_read_binary(&out.v, in, len));
    return Check(mbedtls_mpi_mod_mpi(&out.v, &out.v, &g.grp.N));
}

// Computes priv*G into pub (65 bytes). priv is read as a 32-byte big-endian value without
// reduction, and g must already be loaded.
CHIP_ERROR PublicFromPrivate(const Group& g, const uint8_t* priv, uint8_t* pub) {
    Mpi d;
    Point q;
    ReturnMbedOnFailure(mbedtls_mpi_read_binary(&d.v, priv, kP256_PrivateKey_Length));
    // mbedtls_ecp_mul takes a non-const group pointer, hence the cast on the caller's const Group.
    ReturnMbedOnFailure(mbedtls_ecp_mul(const_cast<mbedtls_ecp_group*>(&g.grp), &q.p, &d.v, &g.grp.G, Rng, nullptr));
    return WritePoint(g, q, pub);
}

}  // namespace

// Folds every XOR of corresponding bytes into one accumulator with no early exit, so the time
// taken does not depend on where the buffers differ; the volatile reads keep the loop from being
// shortened. With n == 0 the buffers compare equal.
bool IsBufferContentEqualConstantTime(const void* a, const void* b, size_t n) {
    const auto* x = static_cast<const volatile uint8_t*>(a);
    const auto* y = static_cast<const volatile uint8_t*>(b);
    uint8_t diff = 0;
    for (size_t i = 0; i < n; i++) {
        diff = uint8_t(diff | (x[i] ^ y[i]));
    }
    return diff == 0;
}

void ClearSecretData(void* buf, size_t length) {
    mbedtls_platform_zeroize(buf, length);
}

CHIP_ERROR Hash_SHA256(const uint8_t* data, size_t length, uint8_t* out) {
    // A null data pointer is accepted only together with length 0.
    VerifyOrReturnError(out != nullptr && (data != nullptr || length == 0), CHIP_ERROR_INVALID_ARGUMENT);
    // kEmpty gives the library a non-null pointer for empty input; at length 0 no byte of it is
    // read.
    static const uint8_t kEmpty[1] = {0};
    // The final argument 0 selects SHA-256 rather than SHA-224; out receives 32 bytes.
    return Check(mbedtls_sha256_ret(data ? data : kEmpty, length, out, 0));
}

// mContext is raw storage of 128 bytes, and this check keeps a larger library context from
// overrunning it.
static_assert(sizeof(mbedtls_sha256_context) <= 128, "SHA-256 context does not fit the stream's storage");

namespace {

// The stream's storage (8-aligned bytes) as the context it holds; through
// void*, since a cast from bytes cannot know the storage's alignment.
mbedtls_sha256_context* sha256_context(uint8_t* storage) {
    return static_cast<mbedtls_sha256_context*>(static_cast<void*>(storage));
}

}  // namespace

// The storage starts zeroed, so Clear or destruction before Begin only wipes zeros. Begin must
// still run before AddData, Finish or GetDigest.
Hash_SHA256_stream::Hash_SHA256_stream() {
    std::memset(mContext, 0, sizeof(mContext));
}
Hash_SHA256_stream::~Hash_SHA256_stream() {
    Clear();
}

CHIP_ERROR Hash_SHA256_stream::Begin() {
    auto* ctx = sha256_context(mContext);
    // Running init before starts resets any earlier run, so calling Begin again restarts the hash
    // from empty input.
    mbedtls_sha256_init(ctx);
    return Check(mbedtls_sha256_starts_ret(ctx, 0));
}

CHIP_ERROR Hash_SHA256_stream::AddData(ByteSpan data) {
    // An empty span is skipped without calling the library, which lets callers such as AppendTT
    // pass a null pointer with length 0.
    if (data.empty()) {
        return CHIP_NO_ERROR;
    }
    return Check(mbedtls_sha256_update_ret(sha256_context(mContext), data.data(), data.size()));
}

CHIP_ERROR Hash_SHA256_stream::Finish(MutableByteSpan& out) {
    // The size is checked before anything is written. The digest fills the first 32 bytes and the
    // span is cut to them: a 64-byte span comes back with size 32. The context is not restarted
    // afterwards, so Begin is needed before the stream is used again.
    VerifyOrReturnError(out.size() >= kSHA256_Hash_Length, CHIP_ERROR_BUFFER_TOO_SMALL);
    ReturnMbedOnFailure(mbedtls_sha256_finish_ret(sha256_context(mContext), out.data()));
    out.reduce_size(kSHA256_Hash_Length);
    return CHIP_NO_ERROR;
}

CHIP_ERROR Hash_SHA256_stream::GetDigest(MutableByteSpan& out) {
    // A byte copy of the context is finished instead of this one, so the running hash can keep
    // taking data; the copy's destructor wipes its state on return.
    Hash_SHA256_stream copy;
    std::memcpy(copy.mContext, mContext, sizeof(mContext));
    return copy.Finish(out);
}

void Hash_SHA256_stream::Clear() {
    // Wipes the whole storage, including any buffered partial block of input; the stream needs
    // Begin again before further use.
    mbedtls_platform_zeroize(mContext, sizeof(mContext));
}

CHIP_ERROR HMAC_sha::HMAC_SHA256(const uint8_t* key, size_t key_length, const uint8_t* message, size_t message_length,
                                 uint8_t* out, size_t out_length) {
    // Empty keys and empty messages are refused here, and out must hold a full 32-byte tag;
    // exactly 32 bytes are written even when out_length is larger.
    VerifyOrReturnError(key != nullptr && key_length > 0 && message != nullptr && message_length > 0 &&
                            out != nullptr && out_length >= kSHA256_Hash_Length,
                        CHIP_ERROR_INVALID_ARGUMENT);
    return Check(mbedtls_md_hmac(Sha256Info(), key, key_length, message, message_length, out));
}

CHIP_ERROR HKDF_sha::HKDF_SHA256(const uint8_t* secret, size_t secret_length, const uint8_t* salt, size_t salt_length,
                                 const uint8_t* info, size_t info_length, uint8_t* out, size_t out_length) {
    // salt may be null only with salt_length 0, while the secret and info must be non-empty.
    // mbedtls_hkdf runs extract and then expand; an out_length above 255 * 32 bytes is refused by
    // the library and becomes CHIP_ERROR_INTERNAL.
    VerifyOrReturnError(secret != nullptr && secret_length > 0 && info != nullptr && info_length > 0 &&
                            out != nullptr && out_length > 0 && (salt != nullptr || salt_length == 0),
                        CHIP_ERROR_INVALID_ARGUMENT);
    return Check(
        mbedtls_hkdf(Sha256Info(), salt, salt_length, secret, secret_length, info, info_length, out, out_length));
}

CHIP_ERROR PBKDF2_sha256::pbkdf2_sha256(const uint8_t* password, size_t plen, const uint8_t* salt, size_t slen,
                                        unsigned int iteration_count, uint32_t key_length, uint8_t* output) {
    // The salt must be 16 to 32 bytes long, and the password and the output must be non-empty.
    // iteration_count is passed to the library as given.
    VerifyOrReturnError(password != nullptr && plen > 0 && salt != nullptr && slen >= 16 && slen <= 32 &&
                            key_length > 0 && output != nullptr,
                        CHIP_ERROR_INVALID_ARGUMENT);
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    // The context is set up for HMAC (last argument 1), which PBKDF2 needs. mbedtls_md_free runs
    // on both the success and the failure path.
    CHIP_ERROR err = Check(mbedtls_md_setup(&md, Sha256Info(), /*hmac=*/1));
    if (err.IsSuccess()) {
        err = Check(mbedtls_pkcs5_pbkdf2_hmac(&md, password, plen, salt, slen, iteration_count, key_length, output));
    }
    mbedtls_md_free(&md);
    return err;
}

// Passed instead of a null aad, plaintext or ciphertext pointer whose length is zero, so the
// library always receives a valid address; at length 0 none of its bytes is read.
const uint8_t kNone[1] = {0};

// Runs `f` on a CCM context keyed with `key`.
template <typename F>
CHIP_ERROR WithCcm(const Aes128KeyHandle& key, F&& f) {
    // The context is keyed for AES with the 128 bits in key.raw. It is freed whether setkey or f
    // fails, and f's result is returned unchanged.
    mbedtls_ccm_context ctx;
    mbedtls_ccm_init(&ctx);
    CHIP_ERROR err = Check(mbedtls_ccm_setkey(&ctx, MBEDTLS_CIPHER_ID_AES, key.raw, 128));
    if (err.IsSuccess()) {
        err = f(&ctx);
    }
    mbedtls_ccm_free(&ctx);
    return err;
}

// Tag lengths are limited to 8, 12 or 16 bytes. The nonce only has to be non-empty here; a nonce
// length that CCM does not support is refused by mbedtls_ccm and reported as CHIP_ERROR_INTERNAL.
static bool ValidCcmArgs(size_t tag_length, const uint8_t* nonce, size_t nonce_length) {
    return (tag_length == 8 || tag_length == 12 || tag_length == 16) && nonce != nullptr && nonce_length > 0;
}

CHIP_ERROR AES_CCM_encrypt(const uint8_t* plaintext, size_t plaintext_length, const uint8_t* aad, size_t aad_length,
                           const Aes128KeyHandle& key, const uint8_t* nonce, size_t nonce_length, uint8_t* ciphertext,
                           uint8_t* tag, size_t tag_length) {
    // A buffer may be null only when its length is zero. The tag is always required, because with
    // empty plaintext CCM still authenticates the aad.
    VerifyOrReturnError(ValidCcmArgs(tag_length, nonce, nonce_length) && tag != nullptr &&
                            (plaintext_length == 0 || (plaintext != nullptr && ciphertext != nullptr)) &&
                            (aad_length == 0 || aad != nullptr),
                        CHIP_ERROR_INVALID_ARGUMENT);
    // sink receives no bytes: it is passed only when ciphertext is null, and the check above
    // allows that only for a zero plaintext length. The ciphertext always has the plaintext's
    // length.
    uint8_t sink[1];
    return WithCcm(key, [&](mbedtls_ccm_context* ctx) {
        return Check(mbedtls_ccm_encrypt_and_tag(ctx, plaintext_length, nonce, nonce_length, aad ? aad : kNone,
                                                 aad_length, plaintext ? plaintext : kNone,
                                                 ciphertext ? ciphertext : sink, tag, tag_length));
    });
}

CHIP_ERROR AES_CCM_decrypt(const uint8_t* ciphertext, size_t ciphertext_length, const uint8_t* aad, size_t aad_length,
                           const uint8_t* tag, size_t tag_length, const Aes128KeyHandle& key, const uint8_t* nonce,
                           size_t nonce_length, uint8_t* plaintext) {
    // Same rules as encryption, with ciphertext_length giving the plaintext length as well.
    VerifyOrReturnError(ValidCcmArgs(tag_length, nonce, nonce_length) && tag != nullptr &&
                            (ciphertext_length == 0 || (plaintext != nullptr && ciphertext != nullptr)) &&
                            (aad_length == 0 || aad != nullptr),
                        CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t sink[1];
    return WithCcm(key, [&](mbedtls_ccm_context* ctx) {
        // A failed authentication is an expected event on a network; it is
        // reported without the library's log line.
        const int rc =
            mbedtls_ccm_auth_decrypt(ctx, ciphertext_length, nonce, nonce_length, aad ? aad : kNone, aad_length,
                                     ciphertext ? ciphertext : kNone, plaintext ? plaintext : sink, tag, tag_length);
        // Any other library failure is logged through Check and also ends as CHIP_ERROR_INTERNAL,
        // so callers cannot tell the two cases apart by the returned code.
        return rc == MBEDTLS_ERR_CCM_AUTH_FAILED ? CHIP_ERROR_INTERNAL : Check(rc);
    });
}

// ---- P-256 ----

CHIP_ERROR P256PublicKey::ECDSA_validate_msg_signature(const uint8_t* msg, size_t msg_length,
                                                       const P256ECDSASignature& signature) const {
    // An empty message is refused, even though SHA-256 of empty input exists. The digest is then
    // checked by ECDSA_validate_hash_signature.
    VerifyOrReturnError(msg != nullptr && msg_length > 0, CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t hash[kSHA256_Hash_Length];
    ReturnErrorOnFailure(Hash_SHA256(msg, msg_length, hash));
    return ECDSA_validate_hash_signature(hash, sizeof(hash), signature);
}

CHIP_ERROR P256PublicKey::ECDSA_validate_hash_signature(const uint8_t* hash, size_t hash_length,
                                                        const P256ECDSASignature& signature) const {
    VerifyOrReturnError(
        hash != nullptr && hash_length == kSHA256_Hash_Length && signature.Length() == kP256_ECDSA_Signature_Length_Raw,
        CHIP_ERROR_INVALID_ARGUMENT);
    Group g;
    ReturnErrorOnFailure(g.Load());
    Point q;
    // The stored key is parsed and checked against the curve on every call. A stored key that
    // fails is reported as CHIP_ERROR_INVALID_ARGUMENT, after ReadPoint's own log line when the
    // library rejected it.
    VerifyOrReturnError(ReadPoint(g, mBytes, kP256_PublicKey_Length, q).IsSuccess(), CHIP_ERROR_INVALID_ARGUMENT);
    Mpi r;
    Mpi s;
    // r is the first 32 bytes of the signature and s the last 32, each big-endian.
    ReturnMbedOnFailure(mbedtls_mpi_read_binary(&r.v, signature.ConstBytes(), kP256_FE_Length));
    ReturnMbedOnFailure(mbedtls_mpi_read_binary(&s.v, signature.ConstBytes() + kP256_FE_Length, kP256_FE_Length));
    const int rc = mbedtls_ecdsa_verify(&g.grp, hash, hash_length, &q.p, &r.v, &s.v);
    // A signature that does not verify is an answer; anything else (out of
    // memory) is a failure of the library.
    return rc == MBEDTLS_ERR_ECP_VERIFY_FAILED ? CHIP_ERROR_INVALID_SIGNATURE : Check(rc);
}

CHIP_ERROR P256Keypair::Initialize(ECPKeyTarget) {
    // Cleared first, so a failure below leaves the pair uninitialised rather than holding an old
    // key. The target argument is ignored: the same kind of key serves both ECDH and ECDSA.
    Clear();
    Group g;
    ReturnErrorOnFailure(g.Load());
    Mpi d;
    Point q;
    ReturnMbedOnFailure(mbedtls_ecp_gen_keypair(&g.grp, &d.v, &q.p, Rng, nullptr));
    // d is written big-endian and left-padded with zeros to exactly 32 bytes.
    ReturnMbedOnFailure(mbedtls_mpi_write_binary(&d.v, mPrivateKey, kP256_PrivateKey_Length));
    ReturnErrorOnFailure(WritePoint(g, q, mPublicKey.Bytes()));
    mInitialized = true;
    return CHIP_NO_ERROR;
}

CHIP_ERROR P256Keypair::Serialize(P256SerializedKeypair& output) const {
    // SetLength cannot fail here, because the length equals the buffer's capacity.
    VerifyOrReturnError(mInitialized, CHIP_ERROR_WELL_UNINITIALIZED);
    std::memcpy(output.Bytes(), mPublicKey.ConstBytes(), kP256_PublicKey_Length);
    std::memcpy(output.Bytes() + kP256_PublicKey_Length, mPrivateKey, kP256_PrivateKey_Length);
    return output.SetLength(kP256_SerializedKeypair_Length);
}

CHIP_ERROR P256Keypair::Deserialize(P256SerializedKeypair& input) {
    // Clear runs before the length check, so a wrong-length input also leaves the pair
    // uninitialised. The bytes are taken as given, public key first and private key second.
    Clear();
    VerifyOrReturnError(input.Length() == kP256_SerializedKeypair_Length, CHIP_ERROR_INVALID_ARGUMENT);
    std::memcpy(mPublicKey.Bytes(), input.ConstBytes(), kP256_PublicKey_Length);
    std::memcpy(mPrivateKey, input.ConstBytes() + kP256_PublicKey_Length, kP256_PrivateKey_Length);
    mInitialized = true;
    return CHIP_NO_ERROR;
}

void P256Keypair::Clear() {
    // Only the private key is wiped; mPublicKey keeps its bytes, so Pubkey() still returns them
    // after Clear.
    ClearSecretData(mPrivateKey, sizeof(mPrivateKey));
    mInitialized = false;
}

CHIP_ERROR P256Keypair::ECDSA_sign_msg(const uint8_t* msg, size_t msg_length, P256ECDSASignature& out_signature) const {
    VerifyOrReturnError(mInitialized, CHIP_ERROR_WELL_UNINITIALIZED);
    VerifyOrReturnError(msg != nullptr && msg_length > 0, CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t hash[kSHA256_Hash_Length];
    // The message is hashed with SHA-256 and the digest is signed. Rng supplies the per-signature
    // randomness to mbedtls_ecdsa_sign.
    ReturnErrorOnFailure(Hash_SHA256(msg, msg_length, hash));
    Group g;
    ReturnErrorOnFailure(g.Load());
    Mpi d;
    Mpi r;
    Mpi s;
    ReturnMbedOnFailure(mbedtls_mpi_read_binary(&d.v, mPrivateKey, kP256_PrivateKey_Length));
    ReturnMbedOnFailure(mbedtls_ecdsa_sign(&g.grp, &r.v, &s.v, &d.v, hash, sizeof(hash), Rng, nullptr));
    // r and s are each written big-endian and padded to 32 bytes, giving the raw 64-byte r || s
    // layout that ECDSA_validate_hash_signature reads back.
    ReturnMbedOnFailure(mbedtls_mpi_write_binary(&r.v, out_signature.Bytes(), kP256_FE_Length));
    ReturnMbedOnFailure(mbedtls_mpi_write_binary(&s.v, out_signature.Bytes() + kP256_FE_Length, kP256_FE_Length));
    return out_signature.SetLength(kP256_ECDSA_Signature_Length_Raw);
}

CHIP_ERROR P256Keypair::ECDH_derive_secret(const P256PublicKey& remote_public_key,
                                           P256ECDHDerivedSecret& out_secret) const {
    VerifyOrReturnError(mInitialized, CHIP_ERROR_WELL_UNINITIALIZED);
    Group g;
    ReturnErrorOnFailure(g.Load());
    Point q;
    // The peer's key is parsed and checked against the curve before use; a key that fails is
    // reported as CHIP_ERROR_INVALID_ARGUMENT.
    VerifyOrReturnError(ReadPoint(g, remote_public_key.ConstBytes(), kP256_PublicKey_Length, q).IsSuccess(),
                        CHIP_ERROR_INVALID_ARGUMENT);
    Mpi d;
    Mpi z;
    ReturnMbedOnFailure(mbedtls_mpi_read_binary(&d.v, mPrivateKey, kP256_PrivateKey_Length));
    // mbedtls_ecdh_compute_shared yields the x coordinate of d*Q, which is then written big-endian
    // into 32 bytes.
    ReturnMbedOnFailure(mbedtls_ecdh_compute_shared(&g.grp, &z.v, &q.p, &d.v, Rng, nullptr));
    ReturnMbedOnFailure(mbedtls_mpi_write_binary(&z.v, out_secret.Bytes(), kP256_ECDH_Secret_Length));
    return out_secret.SetLength(kP256_ECDH_Secret_Length);
}

CHIP_ERROR P256Keypair::NewCertificateSigningRequest(uint8_t* csr, size_t& csr_length) const {
    VerifyOrReturnError(mInitialized, CHIP_ERROR_WELL_UNINITIALIZED);
    mbedtls_pk_context pk;
    mbedtls_x509write_csr req;
    mbedtls_pk_init(&pk);
    mbedtls_x509write_csr_init(&req);
    // The pk context is built from this pair's stored bytes: first the curve is loaded into it,
    // then d and Q are read. Each step runs only when every step before it succeeded.
    CHIP_ERROR err = Check(mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)));
    if (err.IsSuccess()) {
        mbedtls_ecp_keypair* kp = mbedtls_pk_ec(pk);
        err = Check(mbedtls_ecp_group_load(&kp->grp, MBEDTLS_ECP_DP_SECP256R1));
        if (err.IsSuccess()) {
            err = Check(mbedtls_mpi_read_binary(&kp->d, mPrivateKey, kP256_PrivateKey_Length));
        }
        if (err.IsSuccess()) {
            err =
                Check(mbedtls_ecp_point_read_binary(&kp->grp, &kp->Q, mPublicKey.ConstBytes(), kP256_PublicKey_Length));
        }
    }
    if (err.IsSuccess()) {
        // The request is signed with SHA-256 under the fixed subject name O=CSR.
        mbedtls_x509write_csr_set_md_alg(&req, MBEDTLS_MD_SHA256);
        mbedtls_x509write_csr_set_key(&req, &pk);
        err = Check(mbedtls_x509write_csr_set_subject_name(&req, "O=CSR"));
    }
    if (err.IsSuccess()) {
        // The library writes at the end of the buffer and returns the length.
        int len = mbedtls_x509write_csr_der(&req, csr, csr_length, Rng, nullptr);
        if (len < 0) {
            err = Check(len);
        } else {
            // Moves the DER to the start of the caller's buffer. With csr_length 255 and len 230,
            // bytes 25..254 move to 0..229 and csr_length becomes 230.
            std::memmove(csr, csr + csr_length - size_t(len), size_t(len));
            csr_length = size_t(len);
        }
    }
    // On any failure csr_length is set to 0, so the caller never receives the length of a partial
    // request.
    if (!err.IsSuccess()) {
        csr_length = 0;
    }
    // Both library contexts are released on every path, including the copy of the private key held
    // inside pk.
    mbedtls_x509write_csr_free(&req);
    mbedtls_pk_free(&pk);
    return err;
}

CHIP_ERROR EcdsaAsn1SignatureToRaw(size_t fe_length, ByteSpan asn1, MutableByteSpan& raw) {
    // Checked before parsing, so raw is left untouched when it is too small for r and s.
    VerifyOrReturnError(raw.size() >= 2 * fe_length, CHIP_ERROR_BUFFER_TOO_SMALL);
    unsigned char* p = const_cast<unsigned char*>(asn1.data());
    const unsigned char* end = p + asn1.size();
    size_t len = 0;
    // The outer SEQUENCE must cover the whole input; any bytes after it are refused.
    VerifyOrReturnError(
        mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) == 0 && p + len == end,
        CHIP_ERROR_INVALID_ARGUMENT);
    for (int i = 0; i < 2; i++) {
        VerifyOrReturnError(mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_INTEGER) == 0,
                            CHIP_ERROR_INVALID_ARGUMENT);
        // DER puts a leading zero byte in front of a value whose top bit is set and may carry more
        // zeros; they are stripped before the length test. With fe_length 32, a 33-byte r starting
        // 00 80 yields 32 bytes copied as they are, while a 31-byte value gets one zero byte in
        // front.
        while (len > 0 && *p == 0) {
            p++;
            len--;
        }
        VerifyOrReturnError(len <= fe_length, CHIP_ERROR_INVALID_ARGUMENT);
        uint8_t* out = raw.data() + i * fe_length;
        std::memset(out, 0, fe_length - len);
        std::memcpy(out + fe_length - len, p, len);
        p += len;
    }
    // After both integers, nothing may remain inside the sequence.
    VerifyOrReturnError(p == end, CHIP_ERROR_INVALID_ARGUMENT);
    // raw ends up exactly 2 * fe_length bytes long: r, then s.
    raw.reduce_size(2 * fe_length);
    return CHIP_NO_ERROR;
}

CHIP_ERROR EcdsaRawSignatureToAsn1(size_t fe_length, ByteSpan raw, MutableByteSpan& asn1) {
    // fe_length is capped at 32 so that each integer fits its 36-byte row: the tag, the length, a
    // possible pad byte and at most 32 value bytes.
    VerifyOrReturnError(raw.size() == 2 * fe_length && fe_length <= 32, CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t ints[2][36];
    size_t lens[2];
    for (int i = 0; i < 2; i++) {
        const uint8_t* v = raw.data() + i * fe_length;
        size_t n = fe_length;
        // Leading zeros are dropped, but one byte is always kept, so a zero value encodes as 02 01
        // 00.
        while (n > 1 && *v == 0) {
            v++;
            n--;
        }
        size_t k = 0;
        ints[i][k++] = 0x02;
        // A value whose top bit is set gets a 00 pad byte so that it stays a positive INTEGER. For
        // example, a 32-byte r starting with 0x80 becomes 02 21 00 80 ..., 35 bytes in all.
        const bool pad = (v[0] & 0x80) != 0;
        ints[i][k++] = uint8_t(n + (pad ? 1 : 0));
        if (pad) {
            ints[i][k++] = 0;
        }
        std::memcpy(&ints[i][k], v, n);
        lens[i] = k + n;
    }
    // body is at most 2 * 35 = 70, which is below 128, so the short one-byte DER length form is
    // enough; the whole output is at most 72 bytes.
    const size_t body = lens[0] + lens[1];
    VerifyOrReturnError(asn1.size() >= body + 2, CHIP_ERROR_BUFFER_TOO_SMALL);
    asn1.data()[0] = 0x30;
    asn1.data()[1] = uint8_t(body);
    std::memcpy(asn1.data() + 2, ints[0], lens[0]);
    std::memcpy(asn1.data() + 2 + lens[0], ints[1], lens[1]);
    asn1.reduce_size(body + 2);
    return CHIP_NO_ERROR;
}

CHIP_ERROR DeriveSessionKeys(ByteSpan secret, ByteSpan salt, const char* info, Aes128KeyHandle& i2r,
                             Aes128KeyHandle& r2i, uint8_t challenge[16]) {
    // The 48 bytes of HKDF output are the I2R key, the R2I key and the challenge, in that order.
    uint8_t keys[48];
    HKDF_sha hkdf;
    // info is measured with strlen, so it must be a non-empty C string: HKDF_SHA256 refuses empty
    // info, just as it refuses an empty secret.
    ReturnErrorOnFailure(hkdf.HKDF_SHA256(secret.data(), secret.size(), salt.data(), salt.size(),
                                          reinterpret_cast<const uint8_t*>(info), std::strlen(info), keys,
                                          sizeof(keys)));
    std::memcpy(i2r.raw, keys, 16);
    std::memcpy(r2i.raw, keys + 16, 16);
    std::memcpy(challenge, keys + 32, 16);
    // The local copy is wiped once the three parts have been copied out.
    ClearSecretData(keys, sizeof(keys));
    return CHIP_NO_ERROR;
}

// ---- SPAKE2+ ----

CHIP_ERROR ComputeSpake2pW0sW1s(uint32_t passcode, ByteSpan salt, uint32_t iterations, uint8_t ws[80]) {
    uint8_t pw[4];
    // The passcode goes in as the 4 bytes written by Encoding::Put32. PBKDF2 then stretches them
    // with the salt, which must be 16 to 32 bytes, into 80 bytes.
    Encoding::Put32(pw, passcode);
    PBKDF2_sha256 pbkdf2;
    return pbkdf2.pbkdf2_sha256(pw, sizeof(pw), salt.data(), salt.size(), iterations, 80, ws);
}

CHIP_ERROR Spake2pVerifier::Generate(uint32_t iterations, ByteSpan salt, uint32_t passcode) {
    uint8_t ws[80];
    ReturnErrorOnFailure(ComputeSpake2pW0sW1s(passcode, salt, iterations, ws));
    Group g;
    ReturnErrorOnFailure(g.Load());
    Mpi w0;
    Mpi w1;
    // Each 40-byte half is reduced modulo the group order, so w0 and w1 each fit 32 bytes.
    ReturnErrorOnFailure(LoadScalarModN(g, ws, 40, w0));
    ReturnErrorOnFailure(LoadScalarModN(g, ws + 40, 40, w1));
    // ws is wiped once both scalars are held in the Mpi objects.
    ClearSecretData(ws, sizeof(ws));
    ReturnMbedOnFailure(mbedtls_mpi_write_binary(&w0.v, mW0, sizeof(mW0)));
    uint8_t w1b[32];
    ReturnMbedOnFailure(mbedtls_mpi_write_binary(&w1.v, w1b, sizeof(w1b)));
    // L = w1*G. The verifier keeps only w0 and L, so the bytes of w1 are wiped right after this.
    CHIP_ERROR err = PublicFromPrivate(g, w1b, mL);
    ClearSecretData(w1b, sizeof(w1b));
    return err;
}

CHIP_ERROR Spake2pVerifier::Serialize(MutableByteSpan& out) const {
    // Layout is mW0 (32 bytes) followed by mL (65 bytes), 97 bytes in all; the span is cut to that
    // length.
    VerifyOrReturnError(out.size() >= kSpake2p_VerifierSerialized_Length, CHIP_ERROR_BUFFER_TOO_SMALL);
    std::memcpy(out.data(), mW0, sizeof(mW0));
    std::memcpy(out.data() + sizeof(mW0), mL, sizeof(mL));
    out.reduce_size(kSpake2p_VerifierSerialized_Length);
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2pVerifier::Deserialize(ByteSpan in) {
    // Only the length is checked here; L is parsed and checked against the curve when ComputeZV
    // reads it during an exchange.
    VerifyOrReturnError(in.size() == kSpake2p_VerifierSerialized_Length, CHIP_ERROR_INVALID_ARGUMENT);
    std::memcpy(mW0, in.data(), sizeof(mW0));
    std::memcpy(mL, in.data() + sizeof(mW0), sizeof(mL));
    return CHIP_NO_ERROR;
}

namespace {

// The protocol's two fixed points, compressed; their y is recovered once per
// exchange (p = 3 mod 4, so y = rhs^((p+1)/4)).
const uint8_t kSpakeM[33] = {0x02, 0x88, 0x6e, 0x2f, 0x97, 0xac, 0xe4, 0x6e, 0x55, 0xba, 0x9d,
                             0xd7, 0x24, 0x25, 0x79, 0xf2, 0x99, 0x3b, 0x64, 0xe1, 0x6e, 0xf3,
                             0xdc, 0xab, 0x95, 0xaf, 0xd4, 0x97, 0x33, 0x3d, 0x8f, 0xa1, 0x2f};
const uint8_t kSpakeN[33] = {0x03, 0xd8, 0xbb, 0xd6, 0xc6, 0x39, 0xc6, 0x29, 0x37, 0xb0, 0x4d,
                             0x99, 0x7f, 0x38, 0xc3, 0x77, 0x07, 0x19, 0xc6, 0x29, 0xd7, 0x01,
                             0x4d, 0x49, 0xa2, 0x4b, 0x4f, 0x98, 0xba, 0xa1, 0x29, 0x2b, 0x49};

// Rebuilds the uncompressed 65-byte form from a 33-byte compressed point, whose first byte carries
// the parity of y in its low bit.
CHIP_ERROR Decompress(const Group& g, const uint8_t in[33], uint8_t out[65]) {
    Mpi x;
    Mpi rhs;
    Mpi t;
    Mpi e;
    Mpi y;
    const mbedtls_mpi* p = &g.grp.P;
    ReturnMbedOnFailure(mbedtls_mpi_read_binary(&x.v, in + 1, 32));
    // rhs = x^3 - 3x + b mod p
    ReturnMbedOnFailure(mbedtls_mpi_mul_mpi(&t.v, &x.v, &x.v));
    ReturnMbedOnFailure(mbedtls_mpi_mod_mpi(&t.v, &t.v, p));
    ReturnMbedOnFailure(mbedtls_mpi_mul_mpi(&rhs.v, &t.v, &x.v));
    ReturnMbedOnFailure(mbedtls_mpi_mul_int(&t.v, &x.v, 3));
    ReturnMbedOnFailure(mbedtls_mpi_sub_mpi(&rhs.v, &rhs.v, &t.v));
    ReturnMbedOnFailure(mbedtls_mpi_add_mpi(&rhs.v, &rhs.v, &g.grp.B));
    // mbedtls_mpi_mod_mpi returns a value in [0, p) for the positive modulus p, which also brings
    // the possibly negative difference from the subtraction back into range.
    ReturnMbedOnFailure(mbedtls_mpi_mod_mpi(&rhs.v, &rhs.v, p));
    // e = (p + 1) / 4, computed as p + 1 shifted right by 2.
    ReturnMbedOnFailure(mbedtls_mpi_add_int(&e.v, p, 1));
    ReturnMbedOnFailure(mbedtls_mpi_shift_r(&e.v, 2));
    ReturnMbedOnFailure(mbedtls_mpi_exp_mod(&y.v, &rhs.v, &e.v, p, nullptr));
    // Of the two roots y and p - y, one is even and one is odd; when the low bit of y differs from
    // the prefix's low bit, y is replaced by the other root.
    if (mbedtls_mpi_get_bit(&y.v, 0) != (in[0] & 1)) {
        ReturnMbedOnFailure(mbedtls_mpi_sub_mpi(&y.v, p, &y.v));
    }
    out[0] = 0x04;
    ReturnMbedOnFailure(mbedtls_mpi_write_binary(&x.v, out + 1, 32));
    return Check(mbedtls_mpi_write_binary(&y.v, out + 33, 32));
}

}  // namespace

// Holds everything one exchange keeps between calls; Init allocates it and Clear wipes it. step
// moves from Init to Begun, then RoundOne (prover only) or RoundTwo (verifier only), then
// Confirmed, and each method checks role and step before acting.
struct Spake2p_P256_SHA256_HKDF_HMAC::State {
    enum class Role : uint8_t { None, Verifier, Prover };
    enum class Step : uint8_t { Init, Begun, RoundOne, RoundTwo, Confirmed };
    Role role = Role::None;
    Step step = Step::Init;
    // Copy of the context given to Init, at most 64 bytes; it is the first item hashed into the
    // transcript.
    uint8_t context[64];
    size_t contextLength = 0;
    uint8_t w0[32];
    uint8_t w1[32];  // prover only
    uint8_t L[65];   // verifier only
    uint8_t M[65];
    uint8_t N[65];
    uint8_t X[65];
    uint8_t Y[65];
    // The verifier's y or the prover's x: the scalar used in its own share and again in computing
    // Z and V.
    uint8_t xy[32];  // our random scalar
    // Ka and Ke are the two halves of the transcript hash; KcA and KcB are the confirmation keys
    // derived from Ka.
    uint8_t Ka[16];
    uint8_t Ke[16];
    uint8_t KcA[16];
    uint8_t KcB[16];
};

Spake2p_P256_SHA256_HKDF_HMAC::Spake2p_P256_SHA256_HKDF_HMAC() = default;
Spake2p_P256_SHA256_HKDF_HMAC::~Spake2p_P256_SHA256_HKDF_HMAC() {
    Clear();
}

void Spake2p_P256_SHA256_HKDF_HMAC::Clear() {
    // The whole State, including w0, w1, the scalars and the keys, is wiped before its memory is
    // freed. mState is null afterwards, so a second Clear does nothing.
    if (mState != nullptr) {
        ClearSecretData(mState, sizeof(State));
        Platform::MemoryFree(mState);
        mState = nullptr;
    }
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::Init(const uint8_t* context, size_t context_length) {
    // Any previous exchange is discarded first, so one object can run several exchanges one after
    // another.
    Clear();
    VerifyOrReturnError(context != nullptr && context_length > 0 && context_length <= 64, CHIP_ERROR_INVALID_ARGUMENT);
    // calloc followed by placement new gives zeroed memory with the defaults Role::None and
    // Step::Init.
    void* mem = Platform::MemoryCalloc(1, sizeof(State));
    VerifyOrReturnError(mem != nullptr, CHIP_ERROR_NO_MEMORY);
    mState = new (mem) State();
    std::memcpy(mState->context, context, context_length);
    mState->contextLength = context_length;
    Group g;
    ReturnErrorOnFailure(g.Load());
    // Both roles need M and N, in their shares and in the transcript.
    ReturnErrorOnFailure(Decompress(g, kSpakeM, mState->M));
    return Decompress(g, kSpakeN, mState->N);
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::BeginVerifier(const uint8_t* w0, size_t w0_length, const uint8_t* L,
                                                        size_t L_length) {
    // Allowed only straight after Init; a second Begin call is refused with
    // CHIP_ERROR_INCORRECT_STATE.
    VerifyOrReturnError(mState != nullptr && mState->step == State::Step::Init, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(w0 != nullptr && w0_length == 32 && L != nullptr && L_length == 65,
                        CHIP_ERROR_INVALID_ARGUMENT);
    // w0 is taken as a 32-byte big-endian scalar and L as a 65-byte point; L is parsed only when
    // ComputeZV uses it.
    std::memcpy(mState->w0, w0, 32);
    std::memcpy(mState->L, L, 65);
    mState->role = State::Role::Verifier;
    mState->step = State::Step::Begun;
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::BeginProver(const uint8_t* w0, size_t w0_length, const uint8_t* w1,
                                                      size_t w1_length) {
    VerifyOrReturnError(mState != nullptr && mState->step == State::Step::Init, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(w0 != nullptr && w0_length == 32 && w1 != nullptr && w1_length == 32,
                        CHIP_ERROR_INVALID_ARGUMENT);
    std::memcpy(mState->w0, w0, 32);
    std::memcpy(mState->w1, w1, 32);
    mState->role = State::Role::Prover;
    mState->step = State::Step::Begun;
    return CHIP_NO_ERROR;
}

namespace {

// R = a*G + w0*P (our share: X with P = M, Y with P = N).
CHIP_ERROR ComputeShare(const Group& g, const uint8_t* scalar, const uint8_t* w0, const uint8_t* P, uint8_t* out) {
    Mpi a;
    Mpi w;
    Mpi one;
    Point base;
    Point t1;
    Point t2;
    Point r;
    auto* grp = const_cast<mbedtls_ecp_group*>(&g.grp);
    // The prover's share is X = x*G + w0*M and the verifier's is Y = y*G + w0*N. P must be a valid
    // uncompressed point, and w0 is read as given, without reduction.
    ReturnMbedOnFailure(mbedtls_mpi_read_binary(&a.v, scalar, 32));
    ReturnMbedOnFailure(mbedtls_mpi_read_binary(&w.v, w0, 32));
    ReturnMbedOnFailure(mbedtls_mpi_lset(&one.v, 1));
    ReturnErrorOnFailure(ReadPoint(g, P, 65, base));
    ReturnMbedOnFailure(mbedtls_ecp_mul(grp, &t1.p, &a.v, &g.grp.G, Rng, nullptr));
    ReturnMbedOnFailure(mbedtls_ecp_mul(grp, &t2.p, &w.v, &base.p, Rng, nullptr));
    // The two products are added by muladd with the scalars 1 and 1; WritePoint then refuses a sum
    // at infinity.
    ReturnMbedOnFailure(mbedtls_ecp_muladd(grp, &r.p, &one.v, &t1.p, &one.v, &t2.p));
    return WritePoint(g, r, out);
}

// Z = a*(S - w0*P) and V = b*(S - w0*P) where b*(...) uses `second`
// (verifier: V = a*L, so `second` null and `L` given).
CHIP_ERROR ComputeZV(const Group& g, const uint8_t* a, const uint8_t* w0, const uint8_t* P, const uint8_t* S,
                     const uint8_t* proverW1, const uint8_t* verifierL, uint8_t* Z, uint8_t* V) {
    auto* grp = const_cast<mbedtls_ecp_group*>(&g.grp);
    Mpi am;
    Mpi w;
    Mpi one;
    Point base;
    Point share;
    Point t;
    Point u;
    Point out;
    // The verifier passes its y, M and the prover's X, giving Z = y*(X - w0*M) and V = y*L. The
    // prover passes its x, N, Y and w1, giving Z = x*(Y - w0*N) and V = w1*(Y - w0*N). Both sides
    // reach the same Z = x*y*G and V = y*w1*G when they share w0 and L = w1*G.
    ReturnMbedOnFailure(mbedtls_mpi_read_binary(&am.v, a, 32));
    ReturnMbedOnFailure(mbedtls_mpi_read_binary(&w.v, w0, 32));
    ReturnMbedOnFailure(mbedtls_mpi_lset(&one.v, 1));
    ReturnErrorOnFailure(ReadPoint(g, P, 65, base));
    // A peer share that fails to parse or lies off the curve gives CHIP_ERROR_INVALID_ARGUMENT,
    // which separates bad input from a library failure.
    VerifyOrReturnError(ReadPoint(g, S, 65, share).IsSuccess(), CHIP_ERROR_INVALID_ARGUMENT);
    // t = -(w0*P): negate y (t is never the point at infinity: w0 != 0 mod n).
    ReturnMbedOnFailure(mbedtls_ecp_mul(grp, &t.p, &w.v, &base.p, Rng, nullptr));
    // Negating a point keeps x and replaces y with p - y.
    ReturnMbedOnFailure(mbedtls_mpi_sub_mpi(&t.p.Y, &g.grp.P, &t.p.Y));
    ReturnMbedOnFailure(mbedtls_ecp_muladd(grp, &u.p, &one.v, &share.p, &one.v, &t.p));
    // u is at infinity only when the peer sent exactly w0*P, and such a share is refused before
    // any scalar multiplies it.
    VerifyOrReturnError(mbedtls_ecp_is_zero(&u.p) == 0, CHIP_ERROR_INVALID_ARGUMENT);
    ReturnMbedOnFailure(mbedtls_ecp_mul(grp, &out.p, &am.v, &u.p, Rng, nullptr));
    ReturnErrorOnFailure(WritePoint(g, out, Z));
    if (proverW1 != nullptr) {
        Mpi w1;
        ReturnMbedOnFailure(mbedtls_mpi_read_binary(&w1.v, proverW1, 32));
        ReturnMbedOnFailure(mbedtls_ecp_mul(grp, &out.p, &w1.v, &u.p, Rng, nullptr));
    } else {
        Point l;
        ReturnErrorOnFailure(ReadPoint(g, verifierL, 65, l));
        ReturnMbedOnFailure(mbedtls_ecp_mul(grp, &out.p, &am.v, &l.p, Rng, nullptr));
    }
    return WritePoint(g, out, V);
}

CHIP_ERROR RandomScalar(const Group& g, const uint8_t* given, uint8_t out[32]) {
    Mpi s;
    if (given != nullptr) {
        // A given scalar is reduced modulo n, so any 32 bytes work for tests. A drawn scalar comes
        // from mbedtls_ecp_gen_privkey and lies in [1, n-1].
        ReturnErrorOnFailure(LoadScalarModN(g, given, 32, s));
    } else {
        ReturnMbedOnFailure(mbedtls_ecp_gen_privkey(const_cast<mbedtls_ecp_group*>(&g.grp), &s.v, Rng, nullptr));
    }
    // Zero can arise only from a given scalar that is a multiple of n, and it is refused.
    VerifyOrReturnError(mbedtls_mpi_cmp_int(&s.v, 0) != 0, CHIP_ERROR_INVALID_ARGUMENT);
    return Check(mbedtls_mpi_write_binary(&s.v, out, 32));
}

void AppendTT(Hash_SHA256_stream& h, const uint8_t* data, size_t len) {
    uint8_t l[8];
    // Each transcript item is preceded by its length in the 8 bytes written by Encoding::Put64. An
    // empty item adds only those length bytes, since AddData skips empty spans.
    Encoding::Put64(l, len);
    h.AddData(ByteSpan(l, 8));
    h.AddData(ByteSpan(data, len));
}

}  // namespace

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::ComputeRoundOne(uint8_t* out, size_t& out_length,
                                                          const uint8_t* random_scalar) {
    // Allowed only for the prover, and only once, right after BeginProver.
    VerifyOrReturnError(mState != nullptr && mState->role == State::Role::Prover && mState->step == State::Step::Begun,
                        CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(out != nullptr && out_length >= 65, CHIP_ERROR_INVALID_ARGUMENT);
    Group g;
    ReturnErrorOnFailure(g.Load());
    // x is kept in mState->xy for ComputeRoundTwo.
    ReturnErrorOnFailure(RandomScalar(g, random_scalar, mState->xy));
    ReturnErrorOnFailure(ComputeShare(g, mState->xy, mState->w0, mState->M, mState->X));
    std::memcpy(out, mState->X, 65);
    out_length = 65;
    mState->step = State::Step::RoundOne;
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::ComputeRoundTwo(const uint8_t* in, size_t in_length, uint8_t* out,
                                                          size_t& out_length, const uint8_t* random_scalar) {
    VerifyOrReturnError(mState != nullptr, CHIP_ERROR_INCORRECT_STATE);
    State& s = *mState;
    const bool verifier = s.role == State::Role::Verifier;
    // The verifier answers straight after BeginVerifier, while the prover needs ComputeRoundOne
    // first.
    VerifyOrReturnError(verifier ? s.step == State::Step::Begun : s.step == State::Step::RoundOne,
                        CHIP_ERROR_INCORRECT_STATE);
    // Verifier: in is X (65 bytes) and out must take Y || cB (97 bytes). Prover: in is Y || cB (97
    // bytes) and out must take cA (32 bytes).
    VerifyOrReturnError(
        in != nullptr && in_length == (verifier ? 65u : 97u) && out != nullptr && out_length >= (verifier ? 97u : 32u),
        CHIP_ERROR_INVALID_ARGUMENT);
    Group g;
    ReturnErrorOnFailure(g.Load());
    uint8_t Z[65];
    uint8_t V[65];
    if (verifier) {
        // X is stored before it is checked. An invalid X stops the call inside ComputeZV with
        // CHIP_ERROR_INVALID_ARGUMENT, and step stays at Begun.
        std::memcpy(s.X, in, 65);
        ReturnErrorOnFailure(RandomScalar(g, random_scalar, s.xy));
        ReturnErrorOnFailure(ComputeShare(g, s.xy, s.w0, s.N, s.Y));
        ReturnErrorOnFailure(ComputeZV(g, s.xy, s.w0, s.M, s.X, nullptr, s.L, Z, V));
    } else {
        std::memcpy(s.Y, in, 65);
        // The prover reads only Y, the first 65 bytes, at this point; cB is checked once the keys
        // exist.
        ReturnErrorOnFailure(ComputeZV(g, s.xy, s.w0, s.N, s.Y, s.w1, nullptr, Z, V));
    }
    // TT: each item with its 8-byte little-endian length; both identities
    // are empty.
    Hash_SHA256_stream h;
    // Both sides must hash the context, the two empty identities, M, N, X, Y, Z, V and w0 in
    // exactly this order to arrive at the same Ka and Ke.
    ReturnErrorOnFailure(h.Begin());
    AppendTT(h, s.context, s.contextLength);
    AppendTT(h, nullptr, 0);
    AppendTT(h, nullptr, 0);
    AppendTT(h, s.M, 65);
    AppendTT(h, s.N, 65);
    AppendTT(h, s.X, 65);
    AppendTT(h, s.Y, 65);
    AppendTT(h, Z, 65);
    AppendTT(h, V, 65);
    AppendTT(h, s.w0, 32);
    uint8_t kae[32];
    MutableByteSpan kaeSpan(kae);
    ReturnErrorOnFailure(h.Finish(kaeSpan));
    // The 32-byte hash splits into Ka (the first 16 bytes) and Ke (the last 16).
    std::memcpy(s.Ka, kae, 16);
    std::memcpy(s.Ke, kae + 16, 16);
    // Z and V are wiped once they have been hashed; only the keys derived from them stay in State.
    ClearSecretData(Z, sizeof(Z));
    ClearSecretData(V, sizeof(V));
    uint8_t kc[32];
    HKDF_sha hkdf;
    static const char kInfo[] = "ConfirmationKeys";
    // Ka is expanded with an empty salt under the info string ConfirmationKeys, excluding its NUL
    // (hence the - 1), into KcA || KcB.
    ReturnErrorOnFailure(hkdf.HKDF_SHA256(s.Ka, 16, nullptr, 0, reinterpret_cast<const uint8_t*>(kInfo),
                                          sizeof(kInfo) - 1, kc, sizeof(kc)));
    std::memcpy(s.KcA, kc, 16);
    std::memcpy(s.KcB, kc + 16, 16);
    HMAC_sha hmac;
    if (verifier) {
        // Y || cB, cB = HMAC(KcB, X)
        std::memcpy(out, s.Y, 65);
        ReturnErrorOnFailure(hmac.HMAC_SHA256(s.KcB, 16, s.X, 65, out + 65, 32));
        out_length = 97;
    } else {
        // Check cB, then answer cA = HMAC(KcA, Y).
        uint8_t expect[32];
        ReturnErrorOnFailure(hmac.HMAC_SHA256(s.KcB, 16, s.X, 65, expect, 32));
        // A mismatched cB returns CHIP_ERROR_INTERNAL and leaves step at RoundOne, so GetKeys
        // keeps refusing.
        VerifyOrReturnError(IsBufferContentEqualConstantTime(expect, in + 65, 32), CHIP_ERROR_INTERNAL);
        ReturnErrorOnFailure(hmac.HMAC_SHA256(s.KcA, 16, s.Y, 65, out, 32));
        out_length = 32;
        // The prover has now checked the verifier's cB, so its exchange is complete and GetKeys
        // may run.
        s.step = State::Step::Confirmed;
        return CHIP_NO_ERROR;
    }
    // The verifier still has to check cA in KeyConfirm.
    s.step = State::Step::RoundTwo;
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::KeyConfirm(const uint8_t* in, size_t in_length) {
    VerifyOrReturnError(
        mState != nullptr && mState->role == State::Role::Verifier && mState->step == State::Step::RoundTwo,
        CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(in != nullptr && in_length == 32, CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t expect[32];
    HMAC_sha hmac;
    // The expected cA is HMAC(KcA, Y), the same value the prover sends, and it is compared in
    // constant time.
    ReturnErrorOnFailure(hmac.HMAC_SHA256(mState->KcA, 16, mState->Y, 65, expect, 32));
    // On a mismatch step stays at RoundTwo, so GetKeys keeps refusing and Ke is never handed out.
    VerifyOrReturnError(IsBufferContentEqualConstantTime(expect, in, 32), CHIP_ERROR_INTERNAL);
    mState->step = State::Step::Confirmed;
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::GetKeys(uint8_t* out, size_t& out_length) const {
    // Allowed only after confirmation, which is the verifier's KeyConfirm or the prover's check of
    // cB.
    VerifyOrReturnError(mState != nullptr && mState->step == State::Step::Confirmed, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(out != nullptr && out_length >= 16, CHIP_ERROR_BUFFER_TOO_SMALL);
    // Ke is copied out, not moved; it remains in State until Clear or Init.
    std::memcpy(out, mState->Ke, 16);
    out_length = 16;
    return CHIP_NO_ERROR;
}

}  // namespace chip::Crypto
