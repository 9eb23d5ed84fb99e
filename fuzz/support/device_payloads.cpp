#include "fuzz/support/device_payloads.h"

#include "host/link/cli_message.h"
#include "host/link/crypto_backup_message.h"
#include "host/link/input_message.h"
#include "host/link/sl_info_message.h"
#include "host/link/tls_crypto_message.h"
#include "host/link/wifi_message.h"

namespace wren::fuzz {

std::optional<std::string> device_payload_fault(host::ChannelId channel, std::span<const uint8_t> payload) {
    std::string error;
    bool decoded = true;
    switch (channel) {
        case host::ChannelId::Input:
            decoded = host::input_decode(payload, &error).has_value();
            break;
        case host::ChannelId::WifiControl:
            decoded = host::wifi_decode_response(payload, &error).has_value();
            break;
        case host::ChannelId::Cli:
            decoded = host::cli_decode(payload, &error).has_value();
            break;
        case host::ChannelId::CryptoBackup:
            decoded = host::crypto_backup_decode(payload, &error).has_value();
            break;
        case host::ChannelId::TlsCrypto:
            // The device echoes the request's type in its answer: a request
            // of a type the host never sends is answered with that type and
            // an error, which the host cannot name but never meets either.
            if (payload.size() == host::kTlsCryptoResponseSize &&
                payload[0] > static_cast<uint8_t>(host::TlsCryptoRequestType::SignMessage) &&
                payload[1] == static_cast<uint8_t>(host::TlsCryptoStatus::ErrorInternal)) {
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
