// The NWP's crypto engine: AES, ECDSA, HMAC and SHA computed by the network
// processor, and key wrapping under the NWP's own device key.
//
// A wrapped key is a key the NWP encrypted under a device key that never
// leaves it; handed back with wrapping on, the NWP unwraps it internally for
// one operation, so the plain key never has to rest anywhere on this side.
// Every wrap and every use of a wrapped key takes the same parameters: IV
// mode CBC and the build's wrap IV (WREN_CRYPTO_WRAP_IV).
//
// Each operation is one request to the NWP through the kit
// (sl_si91x_crypto.h): this layer fills the kit's request records, checks
// sizes and reports failures with tag "Crypto". Operations block the
// calling thread until the NWP answers (microseconds for AES, SHA and
// HMAC, milliseconds for ECDSA); thread context only, with the NWP running.
//
// Handles hold one kit request record each; a handle belongs to one caller
// at a time (no lock here: the kit serialises requests to the NWP). Null
// pointers are check failures. Sizes and modes outside those listed are
// refused: the init calls log "Invalid key size" and return null, the
// operations log and return false.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum {
    KesuHalCryptoWrappingModeOff = 0,
    KesuHalCryptoWrappingModeOn = 1,
} KesuHalCryptoWrappingMode;

typedef enum {
    KesuHalCryptoAesModeCBC = 0,
    KesuHalCryptoAesModeECB = 1,
    KesuHalCryptoAesModeCTR = 2,
} KesuHalCryptoAesMode;

typedef enum {
    KesuHalCryptoEcdsaModeSha256 = 0,
    KesuHalCryptoEcdsaModeSha384 = 1,
    KesuHalCryptoEcdsaModeSha512 = 2,
} KesuHalCryptoEcdsaMode;

typedef enum {
    KesuHalCryptoHmacShaModeSha1 = 0,
    KesuHalCryptoHmacShaModeSha256 = 1,
    KesuHalCryptoHmacShaModeSha384 = 2,
    KesuHalCryptoHmacShaModeSha512 = 3,
} KesuHalCryptoHmacShaMode;

typedef enum {
    KesuHalCryptoShaModeSha1 = 0,
    KesuHalCryptoShaModeSha256 = 1,
    KesuHalCryptoShaModeSha384 = 2,
    KesuHalCryptoShaModeSha512 = 3,
    KesuHalCryptoShaModeSha244 = 4,  // SHA-224
    KesuHalCryptoShaModeMAX = 5,
} KesuHalCryptoShaMode;

typedef struct KesuHalCryptoAes KesuHalCryptoAes;
typedef struct KesuHalCryptoEcdsa KesuHalCryptoEcdsa;
typedef struct KesuHalCryptoHmac KesuHalCryptoHmac;

// The largest AES message and the largest key to wrap.
inline constexpr size_t kKesuHalCryptoMaxData = 1400;
// The largest DER signature (P-256).
inline constexpr size_t kKesuHalCryptoEcdsaMaxSignature = 72;

// Digest length of a SHA mode (20, 32, 48, 64, 28), or 0 for MAX and above.
size_t kesu_hal_crypto_sha_digest_length(KesuHalCryptoShaMode mode);
// Digest length of an HMAC mode (20, 32, 48, 64).
size_t kesu_hal_crypto_hmac_digest_length(KesuHalCryptoHmacShaMode mode);

// --- AES ------------------------------------------------------------------------------------

// A handle for `mode` with a key of `key_size` bytes (16, 24 or 32). With
// wrapping off `key` is the plain key; with wrapping on it is the key's
// wrapped form: 16 bytes for a 128-bit key, 32 for 192 and 256 bits. The
// key is copied. Null (after "Invalid key size") for another size.
KesuHalCryptoAes* kesu_hal_crypto_aes_init(KesuHalCryptoAesMode mode, const uint8_t* key, size_t key_size,
                                           KesuHalCryptoWrappingMode wrapping_mode);
void kesu_hal_crypto_aes_deinit(KesuHalCryptoAes* handle);
// `input_length` bytes (a non-zero multiple of 16, at most 1400) of `input`
// into as many bytes of `output`. CBC and CTR need a 16-byte `iv`; ECB takes
// none (null). False on a refused size or IV, or when the NWP fails ("AES
// encryption failed, Error Code : 0x%08lX" / "AES decryption failed, ...").
bool kesu_hal_crypto_aes_encrypt(KesuHalCryptoAes* handle, const uint8_t* iv, const uint8_t* input, size_t input_length,
                                 uint8_t* output);
bool kesu_hal_crypto_aes_decrypt(KesuHalCryptoAes* handle, const uint8_t* iv, const uint8_t* input, size_t input_length,
                                 uint8_t* output);

// --- ECDSA ----------------------------------------------------------------------------------

// A signing handle: the curve follows from `key_size` (28: P-224, 32:
// P-256), the hash from `mode`. With wrapping on `private_key` is the
// key's 32-byte wrapped form. The key is not copied: it must outlive the
// handle.
KesuHalCryptoEcdsa* kesu_hal_crypto_ecdsa_sign_init(KesuHalCryptoEcdsaMode mode, const uint8_t* private_key,
                                                    size_t key_size, KesuHalCryptoWrappingMode wrapping_mode);
// A verifying handle for an uncompressed public point of `key_size` bytes
// (57: P-224, 65: P-256); not copied either.
KesuHalCryptoEcdsa* kesu_hal_crypto_ecdsa_verify_init(KesuHalCryptoEcdsaMode mode, const uint8_t* public_key,
                                                      size_t key_size);
void kesu_hal_crypto_ecdsa_deinit(KesuHalCryptoEcdsa* handle);
// Signs `input_length` (at most 1400) bytes: the DER signature goes to
// `output`, whose size comes in *output_length; the signature's length goes
// out in it. A verifying handle is a check failure. False after "Failed to
// sign data, Error Code : 0x%08lX".
bool kesu_hal_crypto_ecdsa_sign(KesuHalCryptoEcdsa* handle, const uint8_t* input, size_t input_length, uint8_t* output,
                                size_t* output_length);
// True when the DER signature holds for the input and the handle's public
// key. A signing handle is a check failure. False when it does not hold
// (debug "Failed to verify data") or the NWP fails ("Failed to verify data,
// Error Code : 0x%08lX").
bool kesu_hal_crypto_ecdsa_verify(KesuHalCryptoEcdsa* handle, const uint8_t* input, size_t input_length,
                                  const uint8_t* signature, size_t signature_length);

// --- HMAC -----------------------------------------------------------------------------------

// A handle for `mode` with a key of `key_size` bytes (1 to 1400; with
// wrapping on, the wrapped form from kesu_hal_crypto_hmac_wrap_key). The key
// is not copied: it must outlive the handle.
KesuHalCryptoHmac* kesu_hal_crypto_hmac_init(KesuHalCryptoHmacShaMode mode, const uint8_t* key, size_t key_size,
                                             KesuHalCryptoWrappingMode wrapping_mode);
// The HMAC of `input_length` (at most 1400) bytes into `output`;
// `output_length` must be the mode's digest length. False after "Failed to
// compute HMAC, , Error Code : 0x%08lX".
bool kesu_hal_crypto_hmac_digest(KesuHalCryptoHmac* handle, const uint8_t* input, size_t input_length, uint8_t* output,
                                 size_t output_length);
void kesu_hal_crypto_hmac_deinit(KesuHalCryptoHmac* handle);

// --- SHA ------------------------------------------------------------------------------------

// The digest of `msg_length` (1 to 1400) bytes; `digest_length` must be the
// mode's digest length. False after "Failed, Error Code : 0x%08lX".
bool kesu_hal_crypto_sha(KesuHalCryptoShaMode mode, const uint8_t* msg, size_t msg_length, uint8_t* digest,
                         size_t digest_length);

// --- Wrapping -------------------------------------------------------------------------------

// Wraps `key_size` (1 to 1400) bytes of `key` into `wrapped_key`, which
// takes the key's size rounded up to 16 bytes. A failure of the NWP logs
// "Failed to wrap key: 0x%08lX" and stops the system: a key that cannot be
// wrapped must not be stored in the clear instead.
void kesu_hal_crypto_wrap_key(size_t key_size, const uint8_t* key, uint8_t* wrapped_key);
// Wraps an HMAC key for `hmac_sha_mode`: `wrapped_key` takes one block of
// the hash (64 bytes for SHA-1 and SHA-256, 128 for SHA-384 and SHA-512);
// the wrapped size goes to *wrapped_key_size. Failure as above.
void kesu_hal_crypto_hmac_wrap_key(size_t key_size, const uint8_t* key, KesuHalCryptoHmacShaMode hmac_sha_mode,
                                   uint8_t* wrapped_key, size_t* wrapped_key_size);
