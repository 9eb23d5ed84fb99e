/*
 * Puts the NWP crypto kit's AES, ECDSA, HMAC, SHA and key-wrap calls behind this layer's handles
 * and enumerations. Each init function checks the key size, allocates a heap handle holding one
 * kit config and fills in its key part; each operation sets the message fields, calls the kit,
 * then clears the per-call pointers so the handle keeps no caller buffer past the call. Deinit
 * wipes the whole handle before freeing it. Argument misuse is a check failure, bad sizes return
 * false or nullptr with a log, and a failed allocation or wrap crashes.
 */
#include "targets/wren/kesu_hal/crypto.h"

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/log.h"
#include "sim/nwp/sl_si91x_crypto.h"
#include "targets/wren/kesu_hal/crypto_config.h"

// The handle types hold only the kit's config; callers see them as opaque pointers.
struct KesuHalCryptoAes {
    sl_si91x_aes_config_t config;
};

struct KesuHalCryptoEcdsa {
    sl_si91x_ecdsa_config_t config;
};

struct KesuHalCryptoHmac {
    sl_si91x_hmac_config_t config;
};

namespace {

constexpr const char* kTag = "Crypto";

// One fixed IV from the build configuration serves key wrapping, AES, ECDSA signing and HMAC
// alike, so a key wrapped by wrap_common is unwrapped with the same IV by every handle made here.
constexpr uint8_t kWrapIv[SL_SI91X_IV_SIZE] = {WREN_CRYPTO_WRAP_IV_BYTES};
// Aggregate initialisation would zero-fill a short byte list without complaint; this catches a
// configured IV of the wrong length.
static_assert(sizeof kWrapIv == SL_SI91X_IV_SIZE, "the wrap IV is 16 bytes");

// This layer's enumerations in the kit's values.
constexpr sl_si91x_aes_mode_t kesu_hal_crypto_aes_mode[] = {SL_SI91X_AES_CBC, SL_SI91X_AES_ECB, SL_SI91X_AES_CTR};
// Indexed by KesuHalCryptoEcdsaMode, so the order must follow that enumeration.
constexpr sl_si91x_ecdsa_sha_mode_t kEcdsaShaMode[] = {SL_SI91X_ECDSA_SHA_256, SL_SI91X_ECDSA_SHA_384,
                                                       SL_SI91X_ECDSA_SHA_512};
constexpr sl_si91x_hmac_sha_mode_t kHmacShaMode[] = {SL_SI91X_HMAC_SHA_1, SL_SI91X_HMAC_SHA_256, SL_SI91X_HMAC_SHA_384,
                                                     SL_SI91X_HMAC_SHA_512};
// kShaMode and kShaDigest are parallel: index 4 is SHA-224 with a 28-byte digest.
constexpr sl_si91x_sha_mode_t kShaMode[] = {SL_SI91X_SHA_1, SL_SI91X_SHA_256, SL_SI91X_SHA_384, SL_SI91X_SHA_512,
                                            SL_SI91X_SHA_224};
constexpr size_t kShaDigest[] = {20, 32, 48, 64, 28};
// Parallel to kHmacShaMode; also read by kesu_hal_crypto_hmac_digest through the kit's mode value.
constexpr size_t kHmacDigest[] = {20, 32, 48, 64};

// Zeroes memory that held key material, in a way the compiler keeps.
void wipe(void* data, size_t size) {
    // Volatile stores cannot be dropped as dead writes before the memory is freed.
    volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        p[i] = 0;
    }
}

template <typename Handle>
Handle* alloc_handle(const char* failure) {
    // Allocation failure crashes with the given message, so init functions return nullptr only for
    // a bad key size.
    auto* handle = static_cast<Handle*>(malloc(sizeof(Handle)));
    if (handle == nullptr) {
        kesu_crash(failure);
    }
    return handle;
}

template <typename Handle>
void free_handle(Handle* handle) {
    // A null handle is a check failure, not a no-op.
    kesu_check(handle != nullptr);
    // The handle can hold a copied AES key, so it is wiped before it goes back to the heap.
    wipe(handle, sizeof *handle);
    free(handle);
}

bool aes_run(KesuHalCryptoAes* handle, sl_si91x_aes_type_t direction, const uint8_t* iv, const uint8_t* input,
             size_t input_length, uint8_t* output) {
    kesu_check(handle != nullptr && input != nullptr && output != nullptr);
    const bool encrypt = direction == SL_SI91X_AES_ENCRYPT;
    // AES runs on whole 16-byte blocks: 48 bytes passes, 40 or 0 is rejected, as is anything above
    // kKesuHalCryptoMaxData.
    if (input_length == 0 || input_length % 16 != 0 || input_length > kKesuHalCryptoMaxData) {
        KESU_LOG_E(kTag, "Invalid input length: %u", static_cast<unsigned>(input_length));
        return false;
    }
    // ECB takes no IV and ignores one given; CBC and CTR require it.
    const bool needs_iv = handle->config.aes_mode != SL_SI91X_AES_ECB;
    if (needs_iv && iv == nullptr) {
        KESU_LOG_E(kTag, "Missing IV");
        return false;
    }
    // The direction is set per call, so one handle can both encrypt and decrypt.
    handle->config.encrypt_decrypt = direction;
    handle->config.msg = input;
    handle->config.msg_length = static_cast<uint16_t>(input_length);
    handle->config.iv = needs_iv ? iv : nullptr;
    const sl_status_t status = sl_si91x_aes(&handle->config, output);
    // Cleared after the call, even on failure, so the handle never points into caller buffers once
    // this returns.
    handle->config.msg = nullptr;
    handle->config.msg_length = 0;
    handle->config.iv = nullptr;
    if (status != SL_STATUS_OK) {
        KESU_LOG_E(
            kTag,
            encrypt ? "AES encryption failed, Error Code : 0x%08lX" : "AES decryption failed, Error Code : 0x%08lX",
            static_cast<unsigned long>(status));
        return false;
    }
    return true;
}

// Shared by both wrap entry points: hmac selects HMAC padding and the caller's SHA mode; otherwise
// no padding, and hmac_sha_mode is not read.
void wrap_common(size_t key_size, const uint8_t* key, bool hmac, KesuHalCryptoHmacShaMode hmac_sha_mode,
                 uint8_t* wrapped_key, size_t* wrapped_key_size) {
    kesu_check(key != nullptr && wrapped_key != nullptr);
    kesu_check(key_size > 0 && key_size <= kKesuHalCryptoMaxData);
    // The request copies the key in: 1.4 KB, too much for a caller's stack.
    auto* config = static_cast<sl_si91x_wrap_config_t*>(malloc(sizeof(sl_si91x_wrap_config_t)));
    config->key_config.key_type = SL_SI91X_TRANSPARENT_KEY;
    config->key_config.key_size = static_cast<uint32_t>(key_size);
    config->key_config.padding = hmac ? SL_SI91X_HMAC_PADDING : SL_SI91X_NO_PADDING;
    config->key_config.hmac_sha_mode = hmac ? kHmacShaMode[hmac_sha_mode] : SL_SI91X_HMAC_SHA_256;
    config->key_config.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
    memcpy(config->key_config.wrap_iv, kWrapIv, sizeof kWrapIv);
    memcpy(config->key_config.key_buffer, key, key_size);
    uint32_t length = 0;
    // The kit writes the wrapped key to wrapped_key and its size to length; the caller's buffer
    // must hold the wrapped size.
    const sl_status_t status = sl_si91x_wrap(config, wrapped_key, &length);
    // The request held the plain key, so it is wiped before freeing, on success and failure alike.
    wipe(config, sizeof *config);
    free(config);
    if (status != SL_STATUS_OK) {
        KESU_LOG_E(kTag, "Failed to wrap key: 0x%08lX", static_cast<unsigned long>(status));
        // A failed wrap stops the system rather than returning an error.
        kesu_crash("Failed to wrap key");
    }
    // The size is reported only when the caller asks for it.
    if (wrapped_key_size != nullptr) {
        *wrapped_key_size = length;
    }
}

}  // namespace

size_t kesu_hal_crypto_sha_digest_length(KesuHalCryptoShaMode mode) {
    // An out-of-range mode gives 0 here, unlike the HMAC variant, which fails a check.
    return mode < KesuHalCryptoShaModeMAX ? kShaDigest[mode] : 0;
}

size_t kesu_hal_crypto_hmac_digest_length(KesuHalCryptoHmacShaMode mode) {
    kesu_check(mode <= KesuHalCryptoHmacShaModeSha512);
    return kHmacDigest[mode];
}

KesuHalCryptoAes* kesu_hal_crypto_aes_init(KesuHalCryptoAesMode mode, const uint8_t* key, size_t key_size,
                                           KesuHalCryptoWrappingMode wrapping_mode) {
    kesu_check(key != nullptr && mode <= KesuHalCryptoAesModeCTR);
    // Only AES-128, -192 and -256 key lengths are accepted.
    if (key_size != 16 && key_size != 24 && key_size != 32) {
        KESU_LOG_E(kTag, "Invalid key size");
        return nullptr;
    }
    auto* handle = alloc_handle<KesuHalCryptoAes>("Failed to allocate memory for AES handle");
    auto& config = handle->config;
    // The table order must follow KesuHalCryptoAesMode.
    config.aes_mode = kesu_hal_crypto_aes_mode[mode];
    config.encrypt_decrypt = SL_SI91X_AES_ENCRYPT;
    config.key_config.key_size = static_cast<uint32_t>(key_size);
    // Key slot 0 is used for every handle.
    config.key_config.key_slot = 0;
    config.key_config.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
    memcpy(config.key_config.wrap_iv, kWrapIv, sizeof kWrapIv);
    if (wrapping_mode == KesuHalCryptoWrappingModeOn) {
        // A 192-bit key's wrapped form is 32 bytes: all of it must go to the
        // NWP, not just the first 24.
        config.key_config.key_type = SL_SI91X_WRAPPED_KEY;
        // A wrapped 128-bit key is copied as 16 bytes; wrapped 24- and 32-byte keys both copy 32,
        // so the caller's buffer must hold 32 bytes then.
        memcpy(config.key_config.key_buffer, key, key_size == 16 ? 16 : 32);
    } else {
        config.key_config.key_type = SL_SI91X_TRANSPARENT_KEY;
        memcpy(config.key_config.key_buffer, key, key_size);
    }
    return handle;
}

void kesu_hal_crypto_aes_deinit(KesuHalCryptoAes* handle) {
    free_handle(handle);
}

bool kesu_hal_crypto_aes_encrypt(KesuHalCryptoAes* handle, const uint8_t* iv, const uint8_t* input, size_t input_length,
                                 uint8_t* output) {
    return aes_run(handle, SL_SI91X_AES_ENCRYPT, iv, input, input_length, output);
}

bool kesu_hal_crypto_aes_decrypt(KesuHalCryptoAes* handle, const uint8_t* iv, const uint8_t* input, size_t input_length,
                                 uint8_t* output) {
    return aes_run(handle, SL_SI91X_AES_DECRYPT, iv, input, input_length, output);
}

KesuHalCryptoEcdsa* kesu_hal_crypto_ecdsa_sign_init(KesuHalCryptoEcdsaMode mode, const uint8_t* private_key,
                                                    size_t key_size, KesuHalCryptoWrappingMode wrapping_mode) {
    kesu_check(private_key != nullptr && mode <= KesuHalCryptoEcdsaModeSha512);
    if (key_size != 28 && key_size != 32) {
        KESU_LOG_E(kTag, "Invalid key size");
        return nullptr;
    }
    auto* handle = alloc_handle<KesuHalCryptoEcdsa>("Failed to allocate memory for ECDSA handle");
    auto& config = handle->config;
    config.ecdsa_operation = SL_SI91X_GENERATE_SIGNATURE;
    // The key size picks the curve: 28 bytes means P-224, 32 bytes P-256.
    config.curve_id = key_size == 28 ? SL_SI91X_ECC_SECP224R1 : SL_SI91X_ECC_SECP256R1;
    config.sha_mode = kEcdsaShaMode[mode];
    // Only the pointer is kept, so the private key buffer must outlive the handle.
    config.private_key = private_key;
    if (wrapping_mode == KesuHalCryptoWrappingModeOn) {
        // A wrapped private key is passed as 32 bytes whatever the curve.
        config.private_key_length = 32;
        config.key_config.key_type = SL_SI91X_WRAPPED_KEY;
        config.key_config.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
        memcpy(config.key_config.wrap_iv, kWrapIv, sizeof kWrapIv);
    } else {
        config.private_key_length = static_cast<uint32_t>(key_size);
        config.key_config.key_type = SL_SI91X_TRANSPARENT_KEY;
    }
    return handle;
}

KesuHalCryptoEcdsa* kesu_hal_crypto_ecdsa_verify_init(KesuHalCryptoEcdsaMode mode, const uint8_t* public_key,
                                                      size_t key_size) {
    kesu_check(public_key != nullptr && mode <= KesuHalCryptoEcdsaModeSha512);
    // Uncompressed points: 57 = 1 + 2 × 28 for P-224, 65 = 1 + 2 × 32 for P-256.
    if (key_size != 57 && key_size != 65) {
        KESU_LOG_E(kTag, "Invalid key size");
        return nullptr;
    }
    auto* handle = alloc_handle<KesuHalCryptoEcdsa>("Failed to allocate memory for ECDSA handle");
    auto& config = handle->config;
    config.ecdsa_operation = SL_SI91X_VERIFY_SIGNATURE;
    config.curve_id = key_size == 57 ? SL_SI91X_ECC_SECP224R1 : SL_SI91X_ECC_SECP256R1;
    config.sha_mode = kEcdsaShaMode[mode];
    // Only the pointer is kept; the public key must outlive the handle.
    config.public_key = public_key;
    config.public_key_length = static_cast<uint32_t>(key_size);
    config.key_config.key_type = SL_SI91X_TRANSPARENT_KEY;
    return handle;
}

void kesu_hal_crypto_ecdsa_deinit(KesuHalCryptoEcdsa* handle) {
    free_handle(handle);
}

bool kesu_hal_crypto_ecdsa_sign(KesuHalCryptoEcdsa* handle, const uint8_t* input, size_t input_length, uint8_t* output,
                                size_t* output_length) {
    kesu_check(handle != nullptr && input != nullptr && output != nullptr && output_length != nullptr);
    kesu_check(handle->config.private_key != nullptr);
    if (input_length > kKesuHalCryptoMaxData) {
        KESU_LOG_E(kTag, "Invalid input length: %u", static_cast<unsigned>(input_length));
        return false;
    }
    handle->config.msg = input;
    handle->config.msg_length = static_cast<uint32_t>(input_length);
    // On entry the capacity of output; on success it becomes the signature length and is left
    // unchanged on failure.
    uint32_t length = static_cast<uint32_t>(*output_length);
    const sl_status_t status = sl_si91x_ecdsa(&handle->config, output, &length);
    // Cleared so the handle keeps no pointer to the caller's message.
    handle->config.msg = nullptr;
    if (status != SL_STATUS_OK) {
        KESU_LOG_E(kTag, "Failed to sign data, Error Code : 0x%08lX", static_cast<unsigned long>(status));
        return false;
    }
    *output_length = length;
    return true;
}

bool kesu_hal_crypto_ecdsa_verify(KesuHalCryptoEcdsa* handle, const uint8_t* input, size_t input_length,
                                  const uint8_t* signature, size_t signature_length) {
    kesu_check(handle != nullptr && input != nullptr && signature != nullptr);
    kesu_check(handle->config.public_key != nullptr);
    if (input_length > kKesuHalCryptoMaxData || signature_length == 0 ||
        signature_length > kKesuHalCryptoEcdsaMaxSignature) {
        KESU_LOG_E(kTag, "Invalid input length: %u", static_cast<unsigned>(input_length));
        return false;
    }
    handle->config.msg = input;
    handle->config.msg_length = static_cast<uint32_t>(input_length);
    handle->config.signature = signature;
    handle->config.signature_length = static_cast<uint32_t>(signature_length);
    // The kit reports the verdict in one byte; a call that succeeds with a result other than 1 is
    // a mismatch.
    uint8_t result = 0;
    uint32_t result_length = 1;
    const sl_status_t status = sl_si91x_ecdsa(&handle->config, &result, &result_length);
    handle->config.msg = nullptr;
    handle->config.signature = nullptr;
    if (status != SL_STATUS_OK) {
        KESU_LOG_E(kTag, "Failed to verify data, Error Code : 0x%08lX", static_cast<unsigned long>(status));
        return false;
    }
    // A mismatch is an expected outcome, so it is logged only at debug level.
    if (result != 1) {
        KESU_LOG_D(kTag, "Failed to verify data");
        return false;
    }
    return true;
}

KesuHalCryptoHmac* kesu_hal_crypto_hmac_init(KesuHalCryptoHmacShaMode mode, const uint8_t* key, size_t key_size,
                                             KesuHalCryptoWrappingMode wrapping_mode) {
    kesu_check(key != nullptr && mode <= KesuHalCryptoHmacShaModeSha512);
    // An HMAC key may be any length from 1 to kKesuHalCryptoMaxData bytes.
    if (key_size == 0 || key_size > kKesuHalCryptoMaxData) {
        KESU_LOG_E(kTag, "Invalid key size");
        return nullptr;
    }
    auto* handle = alloc_handle<KesuHalCryptoHmac>("Failed to allocate memory for HMAC handle");
    auto& config = handle->config;
    config.hmac_mode = kHmacShaMode[mode];
    config.key_config.key_type =
        wrapping_mode == KesuHalCryptoWrappingModeOn ? SL_SI91X_WRAPPED_KEY : SL_SI91X_TRANSPARENT_KEY;
    config.key_config.key_size = static_cast<uint32_t>(key_size);
    config.key_config.key_slot = 0;
    // Only the pointer is kept; the key buffer must outlive the handle.
    config.key_config.key = key;
    if (wrapping_mode == KesuHalCryptoWrappingModeOn) {
        config.key_config.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
        memcpy(config.key_config.wrap_iv, kWrapIv, sizeof kWrapIv);
    }
    return handle;
}

bool kesu_hal_crypto_hmac_digest(KesuHalCryptoHmac* handle, const uint8_t* input, size_t input_length, uint8_t* output,
                                 size_t output_length) {
    kesu_check(handle != nullptr && input != nullptr && output != nullptr);
    // The digest size comes from the kit's mode value offset from SHA-1, which relies on the kit's
    // HMAC modes being consecutive in kHmacShaMode's order: SHA-256 gives index 1, so 32 bytes.
    const size_t expected = kHmacDigest[handle->config.hmac_mode - SL_SI91X_HMAC_SHA_1];
    // The output length must equal the digest size exactly; a larger buffer is rejected too.
    if (output_length != expected || input_length > kKesuHalCryptoMaxData) {
        KESU_LOG_E(kTag, "Invalid output length: %u", static_cast<unsigned>(output_length));
        return false;
    }
    // The message pointer is set for this call only and cleared afterwards.
    handle->config.msg = input;
    handle->config.msg_length = static_cast<uint32_t>(input_length);
    const sl_status_t status = sl_si91x_hmac(&handle->config, output);
    handle->config.msg = nullptr;
    if (status != SL_STATUS_OK) {
        KESU_LOG_E(kTag, "Failed to compute HMAC, , Error Code : 0x%08lX", static_cast<unsigned long>(status));
        return false;
    }
    return true;
}

void kesu_hal_crypto_hmac_deinit(KesuHalCryptoHmac* handle) {
    free_handle(handle);
}

bool kesu_hal_crypto_sha(KesuHalCryptoShaMode mode, const uint8_t* msg, size_t msg_length, uint8_t* digest,
                         size_t digest_length) {
    kesu_check(msg != nullptr && digest != nullptr);
    // Empty messages are rejected, and digest_length must match the mode exactly, for example 48
    // for SHA-384.
    if (mode >= KesuHalCryptoShaModeMAX || msg_length == 0 || msg_length > kKesuHalCryptoMaxData ||
        digest_length != kShaDigest[mode]) {
        KESU_LOG_E(kTag, "Invalid SHA request");
        return false;
    }
    // The kit takes a 16-bit length, so kKesuHalCryptoMaxData bounds what reaches this cast.
    const sl_status_t status = sl_si91x_sha(kShaMode[mode], msg, static_cast<uint16_t>(msg_length), digest);
    if (status != SL_STATUS_OK) {
        KESU_LOG_E(kTag, "Failed, Error Code : 0x%08lX", static_cast<unsigned long>(status));
        return false;
    }
    return true;
}

void kesu_hal_crypto_wrap_key(size_t key_size, const uint8_t* key, uint8_t* wrapped_key) {
    // A plain wrap reports no wrapped size.
    wrap_common(key_size, key, /*hmac=*/false, KesuHalCryptoHmacShaModeSha256, wrapped_key, nullptr);
}

void kesu_hal_crypto_hmac_wrap_key(size_t key_size, const uint8_t* key, KesuHalCryptoHmacShaMode hmac_sha_mode,
                                   uint8_t* wrapped_key, size_t* wrapped_key_size) {
    // The HMAC wrap always returns the wrapped size, so its pointer is required.
    kesu_check(hmac_sha_mode <= KesuHalCryptoHmacShaModeSha512 && wrapped_key_size != nullptr);
    wrap_common(key_size, key, /*hmac=*/true, hmac_sha_mode, wrapped_key, wrapped_key_size);
}
