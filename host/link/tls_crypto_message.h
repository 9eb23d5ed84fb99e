// The TlsCrypto channel's messages: the device's key store as the host's
// TLS connections use it (the certificate of a TLS key, and signatures made
// with its private key, which never leaves the device).
//
// Request, host to device, one per frame, exactly 812 bytes (little-endian):
//
//   offset  size  field
//   0       1     type: 0 GetCertificate, 1 SignMessage
//   1       1     reserved
//   2       2     id, chosen by the host and echoed in the response
//   4       1     key id: 0 intermediate, 1 device
//   5       3     reserved
//   8       800   message bytes (SignMessage)
//   808     4     message length
//
// Response, device to host, exactly 808 bytes:
//
//   0       1     type (the request's)
//   1       1     status: 0 Ok, 1 timeout (the host's own), 2 internal error
//   2       2     id (the request's)
//   4       800   GetCertificate: the certificate (DER); its length at 804
//   4       80    SignMessage: the signature (DER); its length at 84
//
// The host sends the next request only after the response to the last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wren::host {

enum class TlsCryptoRequestType : uint8_t {
    GetCertificate = 0,
    SignMessage = 1,
};

enum class TlsCryptoStatus : uint8_t {
    Ok = 0,
    ErrorTimeout = 1,
    ErrorInternal = 2,
};

enum class TlsCryptoKeyId : uint8_t {
    Intermediate = 0,
    Device = 1,
};

inline constexpr size_t kTlsCryptoRequestSize = 812;
inline constexpr size_t kTlsCryptoResponseSize = 808;
inline constexpr size_t kTlsCryptoMessageMax = 800;
inline constexpr size_t kTlsCryptoCertificateMax = 800;
inline constexpr size_t kTlsCryptoSignatureMax = 80;

std::vector<uint8_t> tls_crypto_encode_get_certificate(uint16_t id, TlsCryptoKeyId key);
// `message`: at most 800 bytes (more is a caller's error: nothing encoded).
std::optional<std::vector<uint8_t>> tls_crypto_encode_sign(uint16_t id, TlsCryptoKeyId key,
                                                           std::span<const uint8_t> message);

struct TlsCryptoResponse {
    TlsCryptoRequestType type;
    TlsCryptoStatus status;
    uint16_t id;
    // The certificate or the signature (Ok only).
    std::vector<uint8_t> data;
};

// Decodes one response. Nothing when it is not one: another size, an
// unknown type or status, or a length beyond its field; `error` (when
// given) says which.
std::optional<TlsCryptoResponse> tls_crypto_decode_response(std::span<const uint8_t> payload,
                                                            std::string* error = nullptr);

}  // namespace wren::host
