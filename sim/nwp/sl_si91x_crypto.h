// The network processor kit's crypto calls: AES, ECDSA, HMAC and SHA on the
// NWP's crypto engine, wrapping of keys under the NWP's device key, and the
// NWP's true random generator.
//
// A wrapped key is a key encrypted by the NWP under a device key that never
// leaves it; handed back with key type SL_SI91X_WRAPPED_KEY (and the same IV
// mode and IV it was wrapped with), the NWP unwraps it internally for one
// operation. Wrapped sizes: the key zero-padded to a multiple of 16 bytes
// (16 -> 16, 24 or 28 or 32 -> 32); with HMAC padding, the hash's block
// size (64 for SHA-1 and SHA-256, 128 for SHA-384 and SHA-512).
//
// Threads. Every call sends one command to the NWP and blocks the calling
// thread until the NWP answers (SL_STATUS_TIMEOUT after the kit's default
// time-out of 5 s). Any number of threads may call at once; the NWP works
// on their commands in turn. Thread context only, after sl_wifi_init
// (before it: SL_STATUS_NOT_INITIALIZED). A null record or buffer returns
// SL_STATUS_NULL_POINTER; sizes or modes outside those listed return
// SL_STATUS_INVALID_PARAMETER. Plain keys handed to a call are copied into
// the command and not kept.
#pragma once

#include <stdint.h>

#include "sim/nwp/sl_status.h"

#define SL_SI91X_IV_SIZE 16
// The AES key buffer: a plain key of 16, 24 or 32 bytes, or its wrapped form.
#define SL_SI91X_AES_KEY_BUFFER_SIZE 32
// The largest message, key or wrapped key of one call.
#define SL_SI91X_MAX_DATA_SIZE_IN_BYTES 1400
// The largest random request.
#define SL_SI91X_TRNG_MAX_REQUEST 1024
// The TRNG key: four 32-bit words.
#define SL_SI91X_TRNG_KEY_SIZE 4

typedef enum {
    SL_SI91X_TRANSPARENT_KEY = 0,
    SL_SI91X_WRAPPED_KEY = 1,
} sl_si91x_crypto_key_type_t;

typedef enum {
    SL_SI91X_WRAP_IV_ECB_MODE = 0,
    SL_SI91X_WRAP_IV_CBC_MODE = 1,
} sl_si91x_wrap_iv_mode_t;

// --- AES ------------------------------------------------------------------------------------

typedef enum {
    SL_SI91X_AES_CBC = 1,
    SL_SI91X_AES_ECB = 2,
    SL_SI91X_AES_CTR = 3,
} sl_si91x_aes_mode_t;

typedef enum {
    SL_SI91X_AES_ENCRYPT = 1,
    SL_SI91X_AES_DECRYPT = 2,
} sl_si91x_aes_type_t;

typedef struct {
    sl_si91x_crypto_key_type_t key_type;
    uint32_t key_size;  // the plain key: 16, 24 or 32
    uint32_t key_slot;  // 0: the key is in `key_buffer`
    sl_si91x_wrap_iv_mode_t wrap_iv_mode;
    uint8_t wrap_iv[SL_SI91X_IV_SIZE];
    // The plain key, or its wrapped form (16 bytes for a 128-bit key, 32
    // for the others).
    uint8_t key_buffer[SL_SI91X_AES_KEY_BUFFER_SIZE];
} sl_si91x_aes_key_config_t;

typedef struct {
    sl_si91x_aes_mode_t aes_mode;
    sl_si91x_aes_type_t encrypt_decrypt;
    const uint8_t* msg;
    uint16_t msg_length;  // a non-zero multiple of 16, at most 1400
    const uint8_t* iv;    // 16 bytes for CBC and CTR; ECB takes none
    sl_si91x_aes_key_config_t key_config;
} sl_si91x_aes_config_t;

// Encrypts or decrypts `msg_length` bytes into `output` (as many bytes).
sl_status_t sl_si91x_aes(const sl_si91x_aes_config_t* config, uint8_t* output);

// --- ECDSA ----------------------------------------------------------------------------------

typedef enum {
    SL_SI91X_GENERATE_SIGNATURE = 2,
    SL_SI91X_VERIFY_SIGNATURE = 3,
} sl_si91x_ecdsa_operation_t;

typedef enum {
    SL_SI91X_ECC_SECP224R1 = 1,
    SL_SI91X_ECC_SECP256R1 = 2,
} sl_si91x_ecc_curve_type_t;

typedef enum {
    SL_SI91X_ECDSA_SHA_256 = 1,
    SL_SI91X_ECDSA_SHA_384 = 2,
    SL_SI91X_ECDSA_SHA_512 = 3,
} sl_si91x_ecdsa_sha_mode_t;

typedef struct {
    sl_si91x_crypto_key_type_t key_type;
    uint32_t key_slot;
    sl_si91x_wrap_iv_mode_t wrap_iv_mode;
    uint8_t wrap_iv[SL_SI91X_IV_SIZE];
} sl_si91x_ecdsa_key_config_t;

// The largest DER signature (P-256).
#define SL_SI91X_ECDSA_MAX_SIGNATURE_SIZE 72

typedef struct {
    sl_si91x_ecdsa_operation_t ecdsa_operation;
    sl_si91x_ecc_curve_type_t curve_id;
    sl_si91x_ecdsa_sha_mode_t sha_mode;
    // Signing: the private key (28 bytes for P-224, 32 for P-256; 32 when
    // wrapped).
    const uint8_t* private_key;
    uint32_t private_key_length;
    // Verifying: the public key as an uncompressed point (57 or 65 bytes).
    const uint8_t* public_key;
    uint32_t public_key_length;
    // Verifying: the DER signature to check.
    const uint8_t* signature;
    uint32_t signature_length;
    const uint8_t* msg;
    uint32_t msg_length;  // at most 1400
    sl_si91x_ecdsa_key_config_t key_config;
} sl_si91x_ecdsa_config_t;

// Signing: the message is hashed with `sha_mode` and signed; the DER
// signature goes to `output`, whose size comes in *output_length and the
// signature's length goes out in it (SL_STATUS_WOULD_OVERFLOW when it does
// not fit). Verifying: output[0] is 1 when the signature holds for the
// message and the public key, else 0 (*output_length: 1); the call itself
// succeeds either way.
sl_status_t sl_si91x_ecdsa(const sl_si91x_ecdsa_config_t* config, uint8_t* output, uint32_t* output_length);

// --- HMAC -----------------------------------------------------------------------------------

typedef enum {
    SL_SI91X_HMAC_SHA_1 = 1,
    SL_SI91X_HMAC_SHA_256 = 2,
    SL_SI91X_HMAC_SHA_384 = 3,
    SL_SI91X_HMAC_SHA_512 = 4,
} sl_si91x_hmac_sha_mode_t;

typedef struct {
    sl_si91x_crypto_key_type_t key_type;
    uint32_t key_size;  // the key's bytes (for a wrapped key: its wrapped size)
    uint32_t key_slot;
    sl_si91x_wrap_iv_mode_t wrap_iv_mode;
    uint8_t wrap_iv[SL_SI91X_IV_SIZE];
    const uint8_t* key;
} sl_si91x_hmac_key_config_t;

typedef struct {
    sl_si91x_hmac_sha_mode_t hmac_mode;
    const uint8_t* msg;
    uint32_t msg_length;  // at most 1400
    sl_si91x_hmac_key_config_t key_config;
} sl_si91x_hmac_config_t;

// The HMAC of the message into `output` (the hash's digest length).
sl_status_t sl_si91x_hmac(const sl_si91x_hmac_config_t* config, uint8_t* output);

// --- SHA ------------------------------------------------------------------------------------

typedef enum {
    SL_SI91X_SHA_1 = 1,
    SL_SI91X_SHA_256 = 2,
    SL_SI91X_SHA_384 = 3,
    SL_SI91X_SHA_512 = 4,
    SL_SI91X_SHA_224 = 5,
} sl_si91x_sha_mode_t;

// The digest of `msg_length` (1 to 1400) bytes into `digest` (20, 32, 48,
// 64 or 28 bytes by the mode).
sl_status_t sl_si91x_sha(uint8_t sha_mode, const uint8_t* msg, uint16_t msg_length, uint8_t* digest);

// --- Wrapping -------------------------------------------------------------------------------

typedef enum {
    SL_SI91X_NO_PADDING = 0,
    SL_SI91X_HMAC_PADDING = 1,
} sl_si91x_wrap_padding_t;

typedef struct {
    sl_si91x_crypto_key_type_t key_type;  // the key given: transparent
    uint32_t key_size;                    // 1 to 1400
    sl_si91x_wrap_padding_t padding;
    sl_si91x_hmac_sha_mode_t hmac_sha_mode;  // with HMAC padding
    sl_si91x_wrap_iv_mode_t wrap_iv_mode;
    uint8_t wrap_iv[SL_SI91X_IV_SIZE];
    uint8_t key_buffer[SL_SI91X_MAX_DATA_SIZE_IN_BYTES];
} sl_si91x_wrap_key_config_t;

typedef struct {
    sl_si91x_wrap_key_config_t key_config;
} sl_si91x_wrap_config_t;

// Wraps the key into `output` (room for the wrapped size, see above); the
// wrapped size goes to *output_length.
sl_status_t sl_si91x_wrap(const sl_si91x_wrap_config_t* config, uint8_t* output, uint32_t* output_length);

// --- True random generator ------------------------------------------------------------------

// Runs the noise source's health test (about 1 ms);
// SL_STATUS_TRNG_ENTROPY_FAILED when it fails.
sl_status_t sl_si91x_trng_entropy(void);
// Programs the generator's key: `key_length` (4) 32-bit words.
sl_status_t sl_si91x_trng_program_key(const uint32_t* trng_key, uint16_t key_length);
// Fills `random_data` with `data_length` (1 to 1024) random bytes, or
// returns SL_STATUS_TRNG_TRY_AGAIN (0xB62) while the generator has not
// collected that much entropy yet: ask again.
sl_status_t sl_si91x_trng_get_random_num(uint8_t* random_data, uint16_t data_length);
