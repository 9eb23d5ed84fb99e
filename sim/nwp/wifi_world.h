// The Wi-Fi world around the simulated station: the access points it can
// hear, and the LAN behind them.
//
// Access points come from a scenario (JSON, parse_world) or the small
// built-in world (default_world), and change at run time: switched off and
// on, given a new passphrase, a new signal strength (board control, tests).
// Every access point bridges to one LAN. What the LAN is depends on the air
// backend attached: an in-process one that tests capture and inject
// through, or a Linux TAP interface that real hosts share.
//
// Frames. A frame the station sends reaches the LAN through its access
// point; a group-addressed one is also sent back over the air by the access
// point to every station of the network, the sender included (a station
// hears its own multicast frames: the firmware must filter them itself).
// A frame from the LAN reaches the station when it is addressed to it or to
// a group, while the station is associated with an access point that is on.
//
// Scenario format:
//
//   { "access_points": [
//       { "ssid": "wren-lab", "bssid": "02:77:72:00:00:01", "channel": 6,
//         "security": "wpa2", "passphrase": "...", "rssi": -42, "on": true } ] }
//
// ssid: 1-32 bytes; bssid: a unicast MAC address, unique; channel: 1-13;
// security: open, wpa, wpa2, wep, wpa-enterprise, wpa2-enterprise, wpa-wpa2,
// wpa3, wpa3-transition, wpa3-enterprise, wpa3-transition-enterprise;
// passphrase: none for open, 5 or 13 characters for wep, 8-63 characters
// otherwise; rssi: dBm, -100 to -10; on: optional, true by default. Unknown
// keys are errors (a misspelt key would otherwise be ignored silently).
//
// Simulation thread only (the parser anywhere).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wren::sim::nwp {

using MacAddress = std::array<uint8_t, 6>;

struct AccessPoint {
    std::string ssid;
    MacAddress bssid{};
    uint8_t channel = 1;
    uint8_t security = 0;  // sl_wifi_security_t
    std::string passphrase;
    int rssi_dbm = -50;
    bool on = true;
};

// Weakest signal the station still hears.
inline constexpr int kSensitivityDbm = -90;
// Largest world a scenario may describe.
inline constexpr size_t kWorldMaxAccessPoints = 256;
// Largest scenario file read.
inline constexpr size_t kWorldFileMax = 1 << 20;

// Names of the security modes in scenarios and board control ("wpa2", ...);
// null for a value outside 0-10.
const char* security_name(uint8_t security);
std::optional<uint8_t> security_from_name(std::string_view name);
std::string format_mac(const MacAddress& mac);
std::optional<MacAddress> parse_mac(std::string_view text);
// Whether `passphrase` is a valid key for `security`; the reason when not.
bool passphrase_fits(uint8_t security, std::string_view passphrase, std::string* why);

// Parses a scenario; nothing (and `error` says where and why) when it is not
// valid.
std::optional<std::vector<AccessPoint>> parse_world(std::string_view json, std::string& error);
// Reads and parses a scenario file.
std::optional<std::vector<AccessPoint>> load_world_file(const std::string& path, std::string& error);
// The built-in world: a WPA2 lab network, an open guest network and a WPA3
// neighbour.
std::vector<AccessPoint> default_world();

// Run-time changes kept outside a chip process. wren-sim's first process
// maps one block shared before it starts its chip processes, so that an
// access point switched off through board control stays off across a chip
// reset: the world is not part of the chip. Trivially copyable.
struct WorldChanges {
    struct Entry {
        uint8_t on_set;
        uint8_t on;
        uint8_t rssi_set;
        uint8_t passphrase_set;
        int32_t rssi_dbm;
        uint8_t passphrase_length;
        char passphrase[63];
    };
    Entry entries[kWorldMaxAccessPoints];
};

// The station's side of the world: what it hears.
class WorldListener {
public:
    virtual ~WorldListener() = default;
    // Access point `index` changed (on/off, passphrase, signal).
    virtual void access_point_changed(size_t index) = 0;
    // A frame for the station from the LAN, through access point `index`.
    virtual void frame_from_lan(size_t index, std::span<const uint8_t> frame) = 0;
    // The air became free or busy (WifiWorld::set_air_busy).
    virtual void air_changed() {}
};

// Where the access points' LAN goes: the air backend.
class AirBackend {
public:
    virtual ~AirBackend() = default;
    // A frame the station sent, as its access point puts it on the LAN.
    virtual void to_lan(std::span<const uint8_t> frame) = 0;
};

// Sees every frame on the air between the station and its access point
// (a capture): what the station sends, and what the access point sends it
// (frames from the LAN for it, and its own group-addressed frames repeated).
class AirObserver {
public:
    virtual ~AirObserver() = default;
    virtual void frame_on_air(std::span<const uint8_t> frame, bool from_station) = 0;
};

class WifiWorld {
public:
    WifiWorld();

    // --- Access points --------------------------------------------------------------
    const std::vector<AccessPoint>& access_points() const {
        return access_points_;
    }
    void set_access_points(std::vector<AccessPoint> access_points);
    // The access point named by its BSSID ("02:77:72:00:00:01") or its
    // SSID; nothing (and `error` says why) when none or several match.
    std::optional<size_t> find(std::string_view name, std::string& error) const;
    // Run-time changes; the station hears of each.
    void set_on(size_t index, bool on);
    void set_passphrase(size_t index, std::string passphrase);
    void set_rssi(size_t index, int rssi_dbm);
    // Applies the changes `changes` holds to the access points now, and
    // records every later change there. Null stops recording.
    void keep_changes_in(WorldChanges* changes);

    // --- The station ---------------------------------------------------------------
    void set_listener(WorldListener* listener) {
        listener_ = listener;
    }
    // The station sends `frame` through access point `index` (associated).
    void frame_from_station(size_t index, std::span<const uint8_t> frame);

    // --- The LAN ----------------------------------------------------------------------
    // Null detaches: frames for the LAN are then dropped.
    void attach_air(AirBackend* air) {
        air_ = air;
    }
    // A frame from the LAN. Reaches the station when addressed to it (or to
    // a group) and its access point is on.
    void frame_from_lan(std::span<const uint8_t> frame);
    // Null detaches.
    void set_air_observer(AirObserver* observer) {
        observer_ = observer;
    }
    void set_station_mac(const MacAddress& mac) {
        station_mac_ = mac;
    }
    void set_station_access_point(std::optional<size_t> index) {
        station_ap_ = index;
    }

    // --- Test side ----------------------------------------------------------------------
    // While busy, the air carries no frame: the station's transmissions
    // wait (a congested channel).
    void set_air_busy(bool busy);
    bool air_busy() const {
        return air_busy_;
    }
    uint64_t frames_to_lan() const {
        return frames_to_lan_;
    }

private:
    std::vector<AccessPoint> access_points_;
    WorldListener* listener_ = nullptr;
    AirBackend* air_ = nullptr;
    AirObserver* observer_ = nullptr;
    MacAddress station_mac_{};
    std::optional<size_t> station_ap_;
    bool air_busy_ = false;
    uint64_t frames_to_lan_ = 0;
    WorldChanges* changes_ = nullptr;
};

// The world of this process's chip.
WifiWorld& wifi_world();

}  // namespace wren::sim::nwp
