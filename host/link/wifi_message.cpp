/*
 * Encodes the Wifi channel's requests, decodes its responses, and names the channel's enumerations
 * for display. Each request starts as a zeroed fixed-size buffer with its type in byte 0; Connect
 * alone also fills in the SSID, passphrase and security, and the zero fill leaves the bytes after
 * each text as 0. A response's type and status are checked against their ranges before any cast.
 * The body, from byte 4, is then read by type: a MAC for Init, a bounded list of scan entries, or
 * the backend's state and signal. Each name lookup checks the index against its table's count and
 * returns a fallback text for values outside it.
 */
#include "host/link/wifi_message.h"

#include <cstdio>
#include <cstring>

namespace wren::host {

namespace {

// The SSID area runs from 1 to 34, which is 34 bytes, and the passphrase area from 35 to 98, which
// is 64 bytes, with the security byte at 99.
constexpr size_t kSsidOffset = 1;
constexpr size_t kSsidSize = 34;
constexpr size_t kPassphraseOffset = 35;
constexpr size_t kSecurityOffset = 99;
constexpr size_t kBodyOffset = 4;
// A scan entry is a 34-byte SSID field, then a security byte and an RSSI byte; the entry count
// sits at 1012.
constexpr size_t kScanEntrySize = 36;
constexpr size_t kScanCountOffset = 1012;

// Indexed by the WifiStatus value, so the order must follow the enum. Because the array size is
// fixed, a missing entry becomes an empty view, while an extra one fails to compile.
constexpr std::string_view kStatusNames[kWifiStatusCount] = {
    "Ok",
    "Error",
    "Timeout",
    "AlreadyConnected",
    "AlreadyDisconnected",
    "ScanNotPossible",
    "AccessPointNotFound",
    "AuthenticationFailed",
    "ConfigurationFailed",
};

// Same order as kStatusNames: the readable text for each status.
constexpr std::string_view kStatusTexts[kWifiStatusCount] = {
    "done",
    "the network processor refused or failed the operation",
    "the operation took too long",
    "already connected",
    "already disconnected",
    "a scan cannot start now (the radio is busy joining)",
    "no access point of that name answered",
    "the access point refused the passphrase or the security mode",
    "the network processor's configuration failed",
};

// The position is the WifiSecurity value.
constexpr std::string_view kSecurityNames[kWifiSecurityCount] = {
    "open", "wpa", "wpa2", "wep", "wpa-wpa2", "wpa3", "wpa3-transition", "unsupported",
};

constexpr std::string_view kStateNames[kWifiBackendStateCount] = {"disconnected", "connected", "reconnecting"};

std::vector<uint8_t> request(WifiRequestType type) {
    std::vector<uint8_t> bytes(kWifiRequestSize, 0);
    bytes[0] = static_cast<uint8_t>(type);
    return bytes;
}

// This failure path is shared by encoding and decoding; it is a template because the callers
// return different optionals.
template <typename T>
std::optional<T> refuse(std::string* error, std::string text) {
    if (error != nullptr) {
        *error = std::move(text);
    }
    return std::nullopt;
}

}  // namespace

std::vector<uint8_t> wifi_encode_init() {
    return request(WifiRequestType::Init);
}

std::vector<uint8_t> wifi_encode_scan() {
    return request(WifiRequestType::Scan);
}

std::vector<uint8_t> wifi_encode_disconnect() {
    return request(WifiRequestType::Disconnect);
}

std::optional<std::vector<uint8_t>> wifi_encode_connect(std::string_view ssid, std::string_view passphrase,
                                                        WifiSecurity security, std::string* error) {
    // The lengths are checked first because the memcpy calls below copy each text without a bound
    // of their own.
    if (ssid.empty() || ssid.size() > kWifiSsidMax) {
        return refuse<std::vector<uint8_t>>(error, "an SSID has 1 to 32 bytes");
    }
    if (passphrase.size() > kWifiPassphraseMax) {
        return refuse<std::vector<uint8_t>>(error, "a passphrase has at most 63 characters");
    }
    // A NUL inside either text would end it early in a NUL-terminated field, so the text read back
    // would differ from the one given.
    if (ssid.find('\0') != std::string_view::npos || passphrase.find('\0') != std::string_view::npos) {
        return refuse<std::vector<uint8_t>>(error, "an SSID or passphrase cannot hold a NUL byte");
    }
    auto bytes = request(WifiRequestType::Connect);
    // No terminator is written here; the zeroed buffer supplies it after the copied bytes.
    std::memcpy(bytes.data() + kSsidOffset, ssid.data(), ssid.size());
    std::memcpy(bytes.data() + kPassphraseOffset, passphrase.data(), passphrase.size());
    bytes[kSecurityOffset] = static_cast<uint8_t>(security);
    return bytes;
}

std::optional<WifiResponse> wifi_decode_response(std::span<const uint8_t> payload, std::string* error) {
    if (payload.size() != kWifiResponseSize) {
        return refuse<WifiResponse>(error, "a Wifi response of " + std::to_string(payload.size()) + " bytes (it has " +
                                               std::to_string(kWifiResponseSize) + ")");
    }
    WifiResponse response;
    // BackendInfo is the highest type accepted, so any larger byte is refused before the cast.
    if (payload[0] > static_cast<uint8_t>(WifiRequestType::BackendInfo)) {
        return refuse<WifiResponse>(error, "a Wifi response of unknown type " + std::to_string(payload[0]));
    }
    response.type = static_cast<WifiRequestType>(payload[0]);
    // Status is bounded by kWifiStatusCount, the same count that sizes the name tables, so every
    // accepted status has a name.
    if (payload[1] >= kWifiStatusCount) {
        return refuse<WifiResponse>(error, "a Wifi response with unknown status " + std::to_string(payload[1]));
    }
    response.status = static_cast<WifiStatus>(payload[1]);
    const uint8_t* body = payload.data() + kBodyOffset;
    switch (response.type) {
        case WifiRequestType::Init:
            std::memcpy(response.mac.data(), body, 6);
            break;
        case WifiRequestType::Scan: {
            // The count is bounded before the loop reads any entry.
            const uint8_t count = payload[kScanCountOffset];
            if (count > kWifiScanResultsMax) {
                return refuse<WifiResponse>(error, "a scan response with " + std::to_string(count) + " results");
            }
            for (uint8_t i = 0; i < count; ++i) {
                const uint8_t* entry = body + i * kScanEntrySize;
                // The SSID is the bytes before the first NUL in its 34-byte field; a field with no
                // NUL is refused rather than read past.
                const void* end = std::memchr(entry, '\0', kSsidSize);
                if (end == nullptr) {
                    return refuse<WifiResponse>(error, "scan result " + std::to_string(i) + " has no SSID terminator");
                }
                WifiScanEntry network;
                network.ssid.assign(reinterpret_cast<const char*>(entry), static_cast<const uint8_t*>(end) - entry);
                const uint8_t security = entry[kSsidSize];
                if (security >= kWifiSecurityCount) {
                    return refuse<WifiResponse>(error, "scan result " + std::to_string(i) + " has unknown security " +
                                                           std::to_string(security));
                }
                network.security = static_cast<WifiSecurity>(security);
                network.rssi = entry[kSsidSize + 1];
                response.networks.push_back(std::move(network));
            }
            break;
        }
        // Body layout: state at byte 0, BSSID at 1-6, RSSI as a little-endian 32-bit value at
        // 8-11, and the channel as a little-endian 16-bit value at 12-13.
        case WifiRequestType::BackendInfo: {
            if (body[0] >= kWifiBackendStateCount) {
                return refuse<WifiResponse>(error, "an info message with unknown state " + std::to_string(body[0]));
            }
            response.info.state = static_cast<WifiBackendState>(body[0]);
            std::memcpy(response.info.bssid.data(), body + 1, 6);
            const uint8_t* rssi = body + 8;
            // The RSSI is assembled unsigned and then cast to int32_t so a negative value
            // survives: bytes C4 FF FF FF give -60.
            response.info.rssi = static_cast<int32_t>(static_cast<uint32_t>(rssi[0]) | (uint32_t{rssi[1]} << 8) |
                                                      (uint32_t{rssi[2]} << 16) | (uint32_t{rssi[3]} << 24));
            response.info.channel = static_cast<uint16_t>(body[12] | (body[13] << 8));
            break;
        }
        // Connect and Disconnect responses carry only their type and status.
        case WifiRequestType::Connect:
        case WifiRequestType::Disconnect:
            break;
    }
    return response;
}

std::string_view wifi_status_name(WifiStatus status) {
    const auto index = static_cast<uint8_t>(status);
    // A value outside the table gets a fallback text rather than an out-of-range read.
    return index < kWifiStatusCount ? kStatusNames[index] : "Unknown";
}

std::string_view wifi_status_text(WifiStatus status) {
    const auto index = static_cast<uint8_t>(status);
    return index < kWifiStatusCount ? kStatusTexts[index] : "unknown status";
}

std::string_view wifi_security_name(WifiSecurity security) {
    const auto index = static_cast<uint8_t>(security);
    return index < kWifiSecurityCount ? kSecurityNames[index] : "unknown";
}

std::optional<WifiSecurity> wifi_security_from_name(std::string_view name) {
    // The match is exact and case-sensitive, so "WPA2" is not found.
    for (uint8_t i = 0; i < kWifiSecurityCount - 1; ++i) {  // "unsupported" is not a mode to ask for
        if (name == kSecurityNames[i]) {
            return static_cast<WifiSecurity>(i);
        }
    }
    return std::nullopt;
}

std::string_view wifi_state_name(WifiBackendState state) {
    const auto index = static_cast<uint8_t>(state);
    return index < kWifiBackendStateCount ? kStateNames[index] : "unknown";
}

std::string format_mac(const std::array<uint8_t, 6>& mac) {
    // 17 characters plus the terminator; the output is lower-case hex, such as 02:00:00:00:00:01.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

}  // namespace wren::host
