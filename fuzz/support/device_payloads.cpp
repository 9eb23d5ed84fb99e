#include "fuzz/support/device_payloads.h"

#include "host/link/cli_message.h"
#include "host/link/crypto_backup_message.h"
#include "host/link/input_message.h"
#include "host/link/sl_info_message.h"
#include "host/link/tls_crypto_message.h"
#include "host/link/wifi_message.h"

namespace wren::fuzz {

namespace {

// The device answers a request with the request's own type (WifiControl,
// TlsCrypto): a request of a type the host never sends is answered with
// that type and an error status, which the host's decoder cannot name but
// the host never meets either (it sends no such request).
bool echoed_unknown_request(std::span<const uint8_t> payload, size_t size, uint8_t last_type, uint8_t error_status) {
    return payload.size() == size && payload[0] > last_type && payload[1] == error_status;
}

}  // namespace

std::optional<std::string> device_payload_fault(host::ChannelId channel, std::span<const uint8_t> payload) {
    std::string error;
    bool decoded = true;
    switch (channel) {
        case host::ChannelId::Input:
            decoded = host::input_decode(payload, &error).has_value();
            break;
        case host::ChannelId::WifiControl:
            if (echoed_unknown_request(payload, host::kWifiResponseSize,
                                       static_cast<uint8_t>(host::WifiRequestType::BackendInfo),
                                       static_cast<uint8_t>(host::WifiStatus::Error))) {
                break;
            }
            decoded = host::wifi_decode_response(payload, &error).has_value();
            break;
        case host::ChannelId::Cli:
            decoded = host::cli_decode(payload, &error).has_value();
            break;
        case host::ChannelId::CryptoBackup:
            decoded = host::crypto_backup_decode(payload, &error).has_value();
            break;
        case host::ChannelId::TlsCrypto:
            if (echoed_unknown_request(payload, host::kTlsCryptoResponseSize,
                                       static_cast<uint8_t>(host::TlsCryptoRequestType::SignMessage),
                                       static_cast<uint8_t>(host::TlsCryptoStatus::ErrorInternal))) {
                break;
            }
            decoded = host::tls_crypto_decode_response(payload, &error).has_value();
            break;
        case host::ChannelId::SlInfo:
            decoded = host::sl_info_decode(payload, &error).has_value();
            break;
        default:
            break;
    }
    if (decoded) {
        return std::nullopt;
    }
    return std::string(host::channel_name(channel)) + ": " + error;
}

}  // namespace wren::fuzz
