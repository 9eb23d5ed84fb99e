// The WifiControl channel's messages as the host sees them.
//
// Host to device, exactly 100 bytes, one request per link frame:
//
//   offset  size  field
//   0       1     type: 0 Init, 1 Scan, 2 Connect, 3 Disconnect
//   1       34    SSID, NUL-terminated (at most 32 characters are used)
//   35      64    passphrase, NUL-terminated, at most 63 characters
//   99      1     security mode
//
// Device to host, exactly 1016 bytes, one per link frame: type (the
// request answered, or 4 for an unsolicited info message), status, two
// zero bytes, then the body: Init the station's MAC address; Scan 28
// entries of 36 bytes (SSID 34, security, RSSI as a positive number) and
// the count at offset 1012; info the backend state, BSSID, RSSI (i32,
// little-endian, dBm) and channel (u16).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wren::host {

inline constexpr size_t kWifiRequestSize = 100;
inline constexpr size_t kWifiResponseSize = 1016;
inline constexpr size_t kWifiSsidMax = 32;
inline constexpr size_t kWifiPassphraseMax = 63;
inline constexpr size_t kWifiScanResultsMax = 28;

enum class WifiRequestType : uint8_t { Init = 0, Scan = 1, Connect = 2, Disconnect = 3, BackendInfo = 4 };

enum class WifiStatus : uint8_t {
    Ok = 0,
    Error = 1,
    Timeout = 2,
    AlreadyConnected = 3,
    AlreadyDisconnected = 4,
    ScanNotPossible = 5,
    AccessPointNotFound = 6,
    AuthenticationFailed = 7,
    ConfigurationFailed = 8,
};
inline constexpr uint8_t kWifiStatusCount = 9;

enum class WifiSecurity : uint8_t {
    Open = 0,
    Wpa = 1,
    Wpa2 = 2,
    Wep = 3,
    WpaWpa2Mixed = 4,
    Wpa3 = 5,
    Wpa3Transition = 6,
    Unsupported = 7,
};
inline constexpr uint8_t kWifiSecurityCount = 8;

enum class WifiBackendState : uint8_t { Disconnected = 0, Connected = 1, Reconnecting = 2 };
inline constexpr uint8_t kWifiBackendStateCount = 3;

struct WifiScanEntry {
    std::string ssid;
    WifiSecurity security = WifiSecurity::Open;
    uint8_t rssi = 0;  // as the device reports it: 45 means -45 dBm
    int rssi_dbm() const {
        return -static_cast<int>(rssi);
    }
};

struct WifiBackendInfo {
    WifiBackendState state = WifiBackendState::Disconnected;
    std::array<uint8_t, 6> bssid{};
    int32_t rssi = 0;
    uint16_t channel = 0;
};

struct WifiResponse {
    WifiRequestType type = WifiRequestType::Init;
    WifiStatus status = WifiStatus::Ok;
    std::array<uint8_t, 6> mac{};         // Init
    std::vector<WifiScanEntry> networks;  // Scan
    WifiBackendInfo info;                 // BackendInfo
};

// The requests, 100 bytes each.
std::vector<uint8_t> wifi_encode_init();
std::vector<uint8_t> wifi_encode_scan();
std::vector<uint8_t> wifi_encode_disconnect();
// A Connect; nothing (and `error` says why) when the SSID is empty or
// longer than 32 bytes or the passphrase longer than 63.
std::optional<std::vector<uint8_t>> wifi_encode_connect(std::string_view ssid, std::string_view passphrase,
                                                        WifiSecurity security, std::string* error = nullptr);

// Decodes one response; nothing (and `error` says why) when it is not one
// the device may send: another size, a type or status or state out of
// range, a count above 28, an SSID without its terminator.
std::optional<WifiResponse> wifi_decode_response(std::span<const uint8_t> payload, std::string* error = nullptr);

// Names as people read and type them.
std::string_view wifi_status_name(WifiStatus status);  // "AccessPointNotFound"
// What the status means for the user ("no access point of that name answered").
std::string_view wifi_status_text(WifiStatus status);
std::string_view wifi_security_name(WifiSecurity security);  // "wpa2", "wpa-wpa2", ...
std::optional<WifiSecurity> wifi_security_from_name(std::string_view name);
std::string_view wifi_state_name(WifiBackendState state);  // "disconnected", ...
std::string format_mac(const std::array<uint8_t, 6>& mac);

}  // namespace wren::host
