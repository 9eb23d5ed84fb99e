/*
 * Computes reference results with the host's libcrypto. Each failing libcrypto step goes through
 * need, which throws std::runtime_error naming the step, so a test fails at that point instead of
 * comparing against an empty buffer. Most handles are held in the sim::openssl smart pointers;
 * public_point uses the EC API with explicit frees. key_from turns a curve name and an
 * uncompressed point into a key for verify and public_key_pem.
 */
#include "tests/support/openssl_check.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>

#include "sim/nwp/openssl_handles.h"

namespace wren::test::ossl {

namespace {

using sim::openssl::BioPtr;
using sim::openssl::CipherCtxPtr;
using sim::openssl::MdCtxPtr;
using sim::openssl::ParamBldPtr;
using sim::openssl::ParamsPtr;
using sim::openssl::PkeyCtxPtr;
using sim::openssl::PkeyPtr;

void need(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("openssl: ") + what);
    }
}

// Builds the parameters from the group name, the public point and, when priv is given, the private
// scalar. A null priv yields a public-only key; otherwise it yields a key pair.
PkeyPtr key_from(const char* curve, const BIGNUM* priv, std::span<const uint8_t> point) {
    ParamBldPtr builder(OSSL_PARAM_BLD_new());
    need(
        builder && OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, 0) == 1 &&
            OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1 &&
            (priv == nullptr || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) == 1),
        "parameters");
    ParamsPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    need(params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
             EVP_PKEY_fromdata(ctx.get(), &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) == 1,
         "key from data");
    return PkeyPtr(key);
}

}  // namespace

Bytes digest(const char* md, std::span<const uint8_t> message) {
    // Sized for the largest digest, then cut to the length libcrypto reports, for example 32 bytes
    // for SHA256.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    need(EVP_Digest(message.data(), message.size(), out.data(), &length, EVP_get_digestbyname(md), nullptr) == 1,
         "digest");
    out.resize(length);
    return out;
}

Bytes hmac(const char* md, std::span<const uint8_t> key, std::span<const uint8_t> message) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    need(HMAC(EVP_get_digestbyname(md), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
              out.data(), &length) != nullptr,
         "hmac");
    out.resize(length);
    return out;
}

Bytes cipher(const char* name, bool encrypt, std::span<const uint8_t> key, std::span<const uint8_t> iv,
             std::span<const uint8_t> input) {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // Room for the input plus slack; the buffer is cut below to what update and final actually
    // wrote.
    Bytes out(input.size() + 32);
    int length = 0;
    int final_length = 0;
    need(ctx &&
             EVP_CipherInit_ex(ctx.get(), EVP_get_cipherbyname(name), nullptr, key.data(),
                               iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0) == 1 &&
             EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
             EVP_CipherUpdate(ctx.get(), out.data(), &length, input.data(), static_cast<int>(input.size())) == 1 &&
             EVP_CipherFinal_ex(ctx.get(), out.data() + length, &final_length) == 1,
         "cipher");
    out.resize(static_cast<size_t>(length + final_length));
    return out;
}

Bytes public_point(const char* curve, std::span<const uint8_t> private_key) {
    BIGNUM* d = BN_bin2bn(private_key.data(), static_cast<int>(private_key.size()), nullptr);
    // Any curve name other than "P-224" maps to P-256.
    const int nid = std::string(curve) == "P-224" ? NID_secp224r1 : NID_X9_62_prime256v1;
    EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
    EC_POINT* q = EC_POINT_new(group);
    // An uncompressed point is one prefix byte followed by x and y, each as long as the private
    // key: a 32-byte P-256 key gives 65 bytes.
    Bytes out(2 * private_key.size() + 1);
    const bool ok =
        EC_POINT_mul(group, q, d, nullptr, nullptr, nullptr) == 1 &&
        EC_POINT_point2oct(group, q, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr) == out.size();
    EC_POINT_free(q);
    EC_GROUP_free(group);
    BN_clear_free(d);
    need(ok, "public point");
    return out;
}

bool verify(const char* curve, std::span<const uint8_t> point, const char* md, std::span<const uint8_t> message,
            std::span<const uint8_t> signature) {
    PkeyPtr key = key_from(curve, nullptr, point);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    need(ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_get_digestbyname(md), nullptr, key.get()) == 1,
         "verify init");
    // Only a result of 1 counts as valid; libcrypto's 0 and its negative error results both give
    // false rather than throwing.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::string public_key_pem(const char* curve, std::span<const uint8_t> point) {
    PkeyPtr key = key_from(curve, nullptr, point);
    BioPtr bio(BIO_new(BIO_s_mem()));
    need(bio && PEM_write_bio_PUBKEY(bio.get(), key.get()) == 1, "pem");
    char* data = nullptr;
    // The memory BIO's data is not NUL-terminated, so the length returned here bounds the copy.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

Bytes from_hex(const std::string& hex) {
    Bytes out;
    // Takes two digits at a time, so an odd last digit is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string to_hex(std::span<const uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace wren::test::ossl
