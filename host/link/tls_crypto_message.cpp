/*
 * Builds TlsCrypto requests as 812-byte payloads and checks the device's 808-byte responses. Both
 * request kinds share one zeroed header holding the type, the id and the key; signing also adds
 * the message at byte 8 and its length at 808. Decoding checks the size, type and status before
 * any cast. Only an Ok response has its length read, at 804 for a certificate or at 84 for a
 * signature, and the data is copied once that length fits its field.
 */
#include "host/link/tls_crypto_message.h"

#include <cstring>

#include "host/link/little_endian.h"

namespace wren::host {

namespace {

// The reserved byte 1 and bytes 5-7 stay zero from the fill; the id goes little-endian at 2, so
// 0x1234 is sent as 34 12.
std::vector<uint8_t> request(TlsCryptoRequestType type, uint16_t id, TlsCryptoKeyId key) {
    std::vector<uint8_t> bytes(kTlsCryptoRequestSize, 0);
    bytes[0] = static_cast<uint8_t>(type);
    put_le16(bytes, 2, id);
    bytes[4] = static_cast<uint8_t>(key);
    return bytes;
}

std::optional<TlsCryptoResponse> refuse(std::string* error, std::string text) {
    if (error != nullptr) {
        *error = std::move(text);
    }
    return std::nullopt;
}

}  // namespace

std::vector<uint8_t> tls_crypto_encode_get_certificate(uint16_t id, TlsCryptoKeyId key) {
    return request(TlsCryptoRequestType::GetCertificate, id, key);
}

std::optional<std::vector<uint8_t>> tls_crypto_encode_sign(uint16_t id, TlsCryptoKeyId key,
                                                           std::span<const uint8_t> message) {
    // An 801-byte message yields nothing rather than a cut one; exactly 800 bytes fill the field.
    if (message.size() > kTlsCryptoMessageMax) {
        return std::nullopt;
    }
    auto bytes = request(TlsCryptoRequestType::SignMessage, id, key);
    // An empty span may hold a null pointer, which memcpy must not receive even with a size of
    // zero.
    if (!message.empty()) {
        std::memcpy(bytes.data() + 8, message.data(), message.size());
    }
    // The size is at most 800 here, so it fits the 32-bit length field unchanged.
    put_le32(bytes, 808, static_cast<uint32_t>(message.size()));
    return bytes;
}

std::optional<TlsCryptoResponse> tls_crypto_decode_response(std::span<const uint8_t> payload, std::string* error) {
    if (payload.size() != kTlsCryptoResponseSize) {
        return refuse(error, "TlsCrypto response of " + std::to_string(payload.size()) + " bytes (808 expected)");
    }
    // Type and status are compared with their highest enumerators before being cast, so an unknown
    // byte is refused and never becomes an unnamed enum value.
    if (payload[0] > static_cast<uint8_t>(TlsCryptoRequestType::SignMessage)) {
        return refuse(error, "TlsCrypto response of unknown type " + std::to_string(payload[0]));
    }
    if (payload[1] > static_cast<uint8_t>(TlsCryptoStatus::ErrorInternal)) {
        return refuse(error, "TlsCrypto response with unknown status " + std::to_string(payload[1]));
    }
    TlsCryptoResponse response{static_cast<TlsCryptoRequestType>(payload[0]),
                               static_cast<TlsCryptoStatus>(payload[1]),
                               get_le16(payload, 2),
                               {}};
    // A timeout or internal-error response has its length field ignored and keeps data empty.
    if (response.status != TlsCryptoStatus::Ok) {
        return response;
    }
    const bool certificate = response.type == TlsCryptoRequestType::GetCertificate;
    // Each length follows its field: the 800-byte certificate at 4 ends at 804, and the 80-byte
    // signature at 4 ends at 84.
    const size_t length_at = certificate ? 804 : 84;
    const size_t limit = certificate ? kTlsCryptoCertificateMax : kTlsCryptoSignatureMax;
    const uint32_t length = get_le32(payload, length_at);
    // The bound is the field, not the payload: a signature length of 81 would otherwise take a
    // byte from beyond the 80-byte signature field.
    if (length > limit) {
        return refuse(error, std::string(certificate ? "certificate" : "signature") + " length " +
                                 std::to_string(length) + " beyond its field of " + std::to_string(limit));
    }
    response.data.assign(payload.begin() + 4, payload.begin() + 4 + length);
    return response;
}

}  // namespace wren::host
