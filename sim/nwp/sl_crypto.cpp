// The kit's crypto calls: each builds one command of the crypto group
// (nwp_crypto_protocol.h) and waits for the NWP's answer.
//
// A command is assembled in a buffer of the kit's own (it stands for the
// kit's packet memory on the chip), not on the caller's stack: a message of
// 1400 bytes would not fit the stacks of the firmware's smaller threads.
#include <cstring>
#include <vector>

#include "sim/nwp/nwp_crypto_protocol.h"
#include "sim/nwp/nwp_kit.h"
#include "sim/nwp/sl_si91x_crypto.h"

using namespace wren::sim::nwp;

namespace {

// Gathers a command's header and payloads into one contiguous byte vector, in call order. The
// header's length fields tell where each payload starts, so each call must append the payloads in
// the order those fields describe them.
class CommandBuilder {
public:
    template <typename Header>
    explicit CommandBuilder(const Header& header) {
        // The header is copied byte for byte, so the request struct's layout is exactly what is
        // sent.
        append(&header, sizeof header);
    }
    void append(const void* data, size_t size) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        // The guard keeps a null pointer with a size of 0 out of the pointer arithmetic.
        // sl_si91x_ecdsa appends its unused key, signature or empty message with a length of 0,
        // and that pointer may be null.
        if (size > 0) {
            bytes_.insert(bytes_.end(), bytes, bytes + size);
        }
    }
    std::span<const uint8_t> bytes() const {
        return bytes_;
    }
    // The command holds plain keys: clear it before the memory goes back.
    ~CommandBuilder() {
        // The stores go through a volatile pointer, so they count as observable and are not
        // dropped as dead before the vector frees its memory.
        volatile uint8_t* p = bytes_.data();
        for (size_t i = 0; i < bytes_.size(); ++i) {
            p[i] = 0;
        }
    }
    // Copies are deleted because a copy would be a second buffer of plain key bytes.
    CommandBuilder(const CommandBuilder&) = delete;
    CommandBuilder& operator=(const CommandBuilder&) = delete;

private:
    std::vector<uint8_t> bytes_;
};

// Fills the wrapping part that every keyed request shares. It always copies kCryptoIvSize bytes
// from `iv`, so the IV array is read even for a transparent key.
KeyWrapping wrapping_of(sl_si91x_crypto_key_type_t type, sl_si91x_wrap_iv_mode_t iv_mode, const uint8_t* iv) {
    KeyWrapping wrapping{};
    wrapping.key_type = static_cast<uint8_t>(type);
    wrapping.wrap_iv_mode = static_cast<uint8_t>(iv_mode);
    std::memcpy(wrapping.wrap_iv, iv, kCryptoIvSize);
    return wrapping;
}

// Rejects any other value cast into the enum before it reaches the NWP.
bool valid_key_type(sl_si91x_crypto_key_type_t type) {
    return type == SL_SI91X_TRANSPARENT_KEY || type == SL_SI91X_WRAPPED_KEY;
}

// A result of 0 marks an unknown mode, and sl_si91x_hmac and sl_si91x_wrap reject the call on it.
// Otherwise the size bounds the answer; for example, SHA-256 gives a 32-byte HMAC.
size_t hmac_digest_size(sl_si91x_hmac_sha_mode_t mode) {
    switch (mode) {
        case SL_SI91X_HMAC_SHA_1:
            return 20;
        case SL_SI91X_HMAC_SHA_256:
            return 32;
        case SL_SI91X_HMAC_SHA_384:
            return 48;
        case SL_SI91X_HMAC_SHA_512:
            return 64;
    }
    return 0;
}

// Takes the raw mode byte that sl_si91x_sha receives, so any byte outside the five modes gives 0
// and the call is rejected.
size_t sha_digest_size(uint8_t mode) {
    switch (mode) {
        case SL_SI91X_SHA_1:
            return 20;
        case SL_SI91X_SHA_256:
            return 32;
        case SL_SI91X_SHA_384:
            return 48;
        case SL_SI91X_SHA_512:
            return 64;
        case SL_SI91X_SHA_224:
            return 28;
    }
    return 0;
}

}  // namespace

sl_status_t sl_si91x_aes(const sl_si91x_aes_config_t* config, uint8_t* output) {
    if (config == nullptr || output == nullptr || config->msg == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    const auto& key = config->key_config;
    // The message must be whole AES blocks: 48 bytes pass, 40 do not. Only key slot 0, meaning the
    // key is in key_buffer, is accepted.
    if (!valid_key_type(key.key_type) || (key.key_size != 16 && key.key_size != 24 && key.key_size != 32) ||
        key.key_slot != 0 || config->msg_length == 0 || config->msg_length % 16 != 0 ||
        config->msg_length > SL_SI91X_MAX_DATA_SIZE_IN_BYTES) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    // ECB takes no IV, so only the other modes require one. With ECB and a null IV, the request's
    // IV stays zero.
    if (config->aes_mode != SL_SI91X_AES_ECB && config->iv == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    AesRequest request{};
    request.mode = static_cast<uint8_t>(config->aes_mode);
    request.direction = static_cast<uint8_t>(config->encrypt_decrypt);
    request.wrapping = wrapping_of(key.key_type, key.wrap_iv_mode, key.wrap_iv);
    request.key_size = static_cast<uint8_t>(key.key_size);
    // A wrapped key goes out at its wrapped size: a 24-byte key sends 32 bytes of key_buffer and a
    // 16-byte key sends 16. A plain key sends key_size bytes.
    request.key_length =
        key.key_type == SL_SI91X_WRAPPED_KEY ? (key.key_size == 16 ? 16 : 32) : static_cast<uint8_t>(key.key_size);
    request.msg_length = config->msg_length;
    if (config->iv != nullptr) {
        std::memcpy(request.iv, config->iv, sizeof request.iv);
    }
    CommandBuilder command(request);
    // The payload goes in this order: the key, then the message.
    command.append(key.key_buffer, request.key_length);
    command.append(config->msg, config->msg_length);
    // The answer is exactly as long as the message.
    return kit_command(kCommandCryptoAes, command.bytes(), {output, config->msg_length});
}

sl_status_t sl_si91x_ecdsa(const sl_si91x_ecdsa_config_t* config, uint8_t* output, uint32_t* output_length) {
    // A null message is allowed when its length is 0.
    if (config == nullptr || output == nullptr || output_length == nullptr ||
        (config->msg == nullptr && config->msg_length > 0)) {
        return SL_STATUS_NULL_POINTER;
    }
    if (!valid_key_type(config->key_config.key_type) || config->msg_length > SL_SI91X_MAX_DATA_SIZE_IN_BYTES) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    EcdsaRequest request{};
    request.operation = static_cast<uint8_t>(config->ecdsa_operation);
    request.curve = static_cast<uint8_t>(config->curve_id);
    request.hash = static_cast<uint8_t>(config->sha_mode);
    request.wrapping =
        wrapping_of(config->key_config.key_type, config->key_config.wrap_iv_mode, config->key_config.wrap_iv);
    // msg_length was checked to be at most 1400 above, so the 16-bit field does not truncate it.
    request.msg_length = static_cast<uint16_t>(config->msg_length);
    std::span<uint8_t> answer;
    if (config->ecdsa_operation == SL_SI91X_GENERATE_SIGNATURE) {
        if (config->private_key == nullptr) {
            return SL_STATUS_NULL_POINTER;
        }
        if (config->private_key_length == 0 || config->private_key_length > 32) {
            return SL_STATUS_INVALID_PARAMETER;
        }
        request.private_key_length = static_cast<uint8_t>(config->private_key_length);
        // When signing, the answer may fill the caller's whole buffer, whose size comes in
        // *output_length.
        answer = {output, *output_length};
    } else if (config->ecdsa_operation == SL_SI91X_VERIFY_SIGNATURE) {
        if (config->public_key == nullptr || config->signature == nullptr) {
            return SL_STATUS_NULL_POINTER;
        }
        // Verifying accepts only a plain public key. The limits of 65 and 72 keep both lengths
        // within their 8-bit header fields.
        if (config->key_config.key_type != SL_SI91X_TRANSPARENT_KEY || config->public_key_length == 0 ||
            config->public_key_length > 65 || config->signature_length == 0 ||
            config->signature_length > SL_SI91X_ECDSA_MAX_SIGNATURE_SIZE || *output_length < 1) {
            return SL_STATUS_INVALID_PARAMETER;
        }
        request.public_key_length = static_cast<uint8_t>(config->public_key_length);
        request.signature_length = static_cast<uint8_t>(config->signature_length);
        // Verifying is answered with a single byte.
        answer = {output, 1};
    } else {
        return SL_STATUS_INVALID_PARAMETER;
    }
    CommandBuilder command(request);
    // The request was value-initialised, so the lengths the chosen operation left unset are 0.
    // Signing thus appends no public key or signature, and verifying appends no private key.
    command.append(config->private_key, request.private_key_length);
    command.append(config->public_key, request.public_key_length);
    command.append(config->signature, request.signature_length);
    command.append(config->msg, config->msg_length);
    size_t size = 0;
    const sl_status_t status = kit_command(kCommandCryptoEcdsa, command.bytes(), answer, &size);
    // *output_length changes only on success; on failure it keeps the caller's size.
    if (status == SL_STATUS_OK) {
        *output_length = static_cast<uint32_t>(size);
    }
    return status;
}

sl_status_t sl_si91x_hmac(const sl_si91x_hmac_config_t* config, uint8_t* output) {
    if (config == nullptr || output == nullptr || config->key_config.key == nullptr ||
        (config->msg == nullptr && config->msg_length > 0)) {
        return SL_STATUS_NULL_POINTER;
    }
    const size_t digest = hmac_digest_size(config->hmac_mode);
    const auto& key = config->key_config;
    // key_size is the number of bytes sent, wrapped or not. Like the message, it must fit in 1400
    // and so in its 16-bit field.
    if (digest == 0 || !valid_key_type(key.key_type) || key.key_size == 0 ||
        key.key_size > SL_SI91X_MAX_DATA_SIZE_IN_BYTES || config->msg_length > SL_SI91X_MAX_DATA_SIZE_IN_BYTES) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    HmacRequest request{};
    request.hash = static_cast<uint8_t>(config->hmac_mode);
    request.wrapping = wrapping_of(key.key_type, key.wrap_iv_mode, key.wrap_iv);
    request.key_length = static_cast<uint16_t>(key.key_size);
    request.msg_length = static_cast<uint16_t>(config->msg_length);
    CommandBuilder command(request);
    command.append(key.key, key.key_size);
    command.append(config->msg, config->msg_length);
    // The answer is the mode's digest size, for example 48 bytes for SHA-384.
    return kit_command(kCommandCryptoHmac, command.bytes(), {output, digest});
}

sl_status_t sl_si91x_sha(uint8_t sha_mode, const uint8_t* msg, uint16_t msg_length, uint8_t* digest) {
    if (msg == nullptr || digest == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    const size_t digest_size = sha_digest_size(sha_mode);
    // An empty message is rejected here, unlike in sl_si91x_hmac and sl_si91x_ecdsa.
    if (digest_size == 0 || msg_length == 0 || msg_length > SL_SI91X_MAX_DATA_SIZE_IN_BYTES) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    ShaRequest request{};
    request.mode = sha_mode;
    request.msg_length = msg_length;
    CommandBuilder command(request);
    command.append(msg, msg_length);
    return kit_command(kCommandCryptoSha, command.bytes(), {digest, digest_size});
}

sl_status_t sl_si91x_wrap(const sl_si91x_wrap_config_t* config, uint8_t* output, uint32_t* output_length) {
    if (config == nullptr || output == nullptr || output_length == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    const auto& key = config->key_config;
    // Only a plain key can be wrapped. With HMAC padding, the hash mode must also be one that
    // hmac_digest_size knows.
    if (key.key_type != SL_SI91X_TRANSPARENT_KEY || key.key_size == 0 ||
        key.key_size > SL_SI91X_MAX_DATA_SIZE_IN_BYTES ||
        (key.padding == SL_SI91X_HMAC_PADDING && hmac_digest_size(key.hmac_sha_mode) == 0)) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    WrapRequest request{};
    request.wrapping = wrapping_of(key.key_type, key.wrap_iv_mode, key.wrap_iv);
    request.hmac_padding = key.padding == SL_SI91X_HMAC_PADDING ? 1 : 0;
    request.hmac_hash = static_cast<uint8_t>(key.hmac_sha_mode);
    request.key_length = static_cast<uint16_t>(key.key_size);
    CommandBuilder command(request);
    command.append(key.key_buffer, key.key_size);
    // The wrapped form: the key padded to 16, or one block of the HMAC's hash.
    const size_t room = key.padding != SL_SI91X_HMAC_PADDING       ? (key.key_size + 15) / 16 * 16
                        : hmac_digest_size(key.hmac_sha_mode) > 32 ? 128
                                                                   : 64;
    size_t size = 0;
    // The answer's room comes from the rule above. A 20-byte key without HMAC padding gets (20 +
    // 15) / 16 * 16 = 32 bytes. With HMAC padding, SHA-1 and SHA-256 get 64 bytes and SHA-384 and
    // SHA-512 get 128.
    const sl_status_t status = kit_command(kCommandCryptoWrap, command.bytes(), {output, room}, &size);
    // *output_length receives the wrapped size only after success.
    if (status == SL_STATUS_OK) {
        *output_length = static_cast<uint32_t>(size);
    }
    return status;
}

sl_status_t sl_si91x_trng_entropy(void) {
    // This command carries no payload and expects no answer bytes.
    return kit_command(kCommandTrngEntropy, {});
}

sl_status_t sl_si91x_trng_program_key(const uint32_t* trng_key, uint16_t key_length) {
    if (trng_key == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    // key_length counts 32-bit words, so only 4 is accepted. The request's key field is then
    // filled from the caller's words.
    if (key_length != SL_SI91X_TRNG_KEY_SIZE) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    TrngKeyRequest request{};
    std::memcpy(request.key, trng_key, sizeof request.key);
    return kit_command(kCommandTrngProgramKey, kit_bytes(request));
}

sl_status_t sl_si91x_trng_get_random_num(uint8_t* random_data, uint16_t data_length) {
    if (random_data == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    if (data_length == 0 || data_length > SL_SI91X_TRNG_MAX_REQUEST) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    // The payload is just the requested length, and the answer buffer is sized to match it.
    return kit_command(kCommandTrngRandom, kit_bytes(data_length), {random_data, data_length});
}
