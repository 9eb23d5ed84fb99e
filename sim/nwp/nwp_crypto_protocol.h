// The crypto group of the messages between the M4 and the network processor
// (see nwp_protocol.h for the framing): the crypto engine's operations and
// its true random generator.
//
// A request is a fixed header followed by the variable bytes it announces,
// in the order the header lists them; the NWP refuses (INVALID_PARAMETER) a
// payload whose size is not exactly the header plus those bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/nwp/nwp_protocol.h"

namespace wren::sim::nwp {

// The largest message, key or wrapped key one operation takes, in bytes.
inline constexpr size_t kCryptoMaxData = 1400;
inline constexpr size_t kCryptoIvSize = 16;
// The largest random request.
inline constexpr size_t kTrngMaxRequest = 1024;

// --- Commands ---------------------------------------------------------------------------------
// Each line: the request payload -> the answer's payload.

// AesRequest + key + message -> the message's length of output.
inline constexpr CommandKind kCommandCryptoAes = kind_of(kGroupCrypto, 0x01);
// EcdsaRequest + private key + public key + signature + message ->
// sign: the signature (DER); verify: one byte, 1 when the signature holds.
inline constexpr CommandKind kCommandCryptoEcdsa = kind_of(kGroupCrypto, 0x02);
// HmacRequest + key + message -> the digest.
inline constexpr CommandKind kCommandCryptoHmac = kind_of(kGroupCrypto, 0x03);
// ShaRequest + message -> the digest.
inline constexpr CommandKind kCommandCryptoSha = kind_of(kGroupCrypto, 0x04);
// WrapRequest + key -> the wrapped key.
inline constexpr CommandKind kCommandCryptoWrap = kind_of(kGroupCrypto, 0x05);
// nothing -> nothing; fails when the noise source fails its health test.
inline constexpr CommandKind kCommandTrngEntropy = kind_of(kGroupCrypto, 0x10);
// TrngKeyRequest -> nothing.
inline constexpr CommandKind kCommandTrngProgramKey = kind_of(kGroupCrypto, 0x11);
// u16 length -> `length` random bytes, or TRY_AGAIN while the generator has
// not collected that much entropy.
inline constexpr CommandKind kCommandTrngRandom = kind_of(kGroupCrypto, 0x12);

// --- Values -----------------------------------------------------------------------------------

enum : uint8_t {
    kAesCbc = 1,
    kAesEcb = 2,
    kAesCtr = 3,
};
enum : uint8_t {
    kAesEncrypt = 1,
    kAesDecrypt = 2,
};
enum : uint8_t {
    kKeyTransparent = 0,
    kKeyWrapped = 1,
};
enum : uint8_t {
    kWrapIvEcb = 0,
    kWrapIvCbc = 1,
};
enum : uint8_t {
    kEcdsaSign = 2,
    kEcdsaVerify = 3,
};
enum : uint8_t {
    kCurveP224 = 1,
    kCurveP256 = 2,
};
// ECDSA hashes.
enum : uint8_t {
    kEcdsaSha256 = 1,
    kEcdsaSha384 = 2,
    kEcdsaSha512 = 3,
};
// HMAC hashes.
enum : uint8_t {
    kHmacSha1 = 1,
    kHmacSha256 = 2,
    kHmacSha384 = 3,
    kHmacSha512 = 4,
};
// SHA modes.
enum : uint8_t {
    kSha1 = 1,
    kSha256 = 2,
    kSha384 = 3,
    kSha512 = 4,
    kSha224 = 5,
};

// --- Records ----------------------------------------------------------------------------------

// How a wrapped key is to be unwrapped (or a key wrapped).
struct [[gnu::packed]] KeyWrapping {
    uint8_t key_type;      // kKeyTransparent or kKeyWrapped
    uint8_t wrap_iv_mode;  // kWrapIvEcb or kWrapIvCbc
    uint8_t wrap_iv[kCryptoIvSize];
};
static_assert(sizeof(KeyWrapping) == 18);

struct [[gnu::packed]] AesRequest {
    uint8_t mode;       // kAesCbc, kAesEcb, kAesCtr
    uint8_t direction;  // kAesEncrypt, kAesDecrypt
    KeyWrapping wrapping;
    uint8_t key_size;     // the plain key: 16, 24 or 32
    uint8_t key_length;   // bytes that follow: the key, or its wrapped form
    uint16_t msg_length;  // a multiple of 16, at most kCryptoMaxData
    uint8_t iv[kCryptoIvSize];
};
static_assert(sizeof(AesRequest) == 40);

struct [[gnu::packed]] EcdsaRequest {
    uint8_t operation;  // kEcdsaSign, kEcdsaVerify
    uint8_t curve;      // kCurveP224, kCurveP256
    uint8_t hash;       // kEcdsaSha256, ...
    KeyWrapping wrapping;
    uint8_t private_key_length;  // sign: the key, or 32 for its wrapped form
    uint8_t public_key_length;   // verify: 57 or 65 (uncompressed point)
    uint8_t signature_length;    // verify: the DER signature
    uint16_t msg_length;
};
static_assert(sizeof(EcdsaRequest) == 26);

struct [[gnu::packed]] HmacRequest {
    uint8_t hash;  // kHmacSha1, ...
    KeyWrapping wrapping;
    uint16_t key_length;  // the key, or its wrapped form
    uint16_t msg_length;
};
static_assert(sizeof(HmacRequest) == 23);

struct [[gnu::packed]] ShaRequest {
    uint8_t mode;  // kSha1, ...
    uint16_t msg_length;
};
static_assert(sizeof(ShaRequest) == 3);

struct [[gnu::packed]] WrapRequest {
    KeyWrapping wrapping;  // key_type: the key given is transparent
    uint8_t hmac_padding;  // 1: wrap the key as an HMAC key of `hmac_hash`
    uint8_t hmac_hash;     // kHmacSha1, ...
    uint16_t key_length;
};
static_assert(sizeof(WrapRequest) == 22);

struct [[gnu::packed]] TrngKeyRequest {
    uint32_t key[4];
};
static_assert(sizeof(TrngKeyRequest) == 16);

}  // namespace wren::sim::nwp
