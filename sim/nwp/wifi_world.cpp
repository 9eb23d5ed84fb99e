/*
 * Holds the simulated station's Wi-Fi world: a list of access points, a JSON scenario parser that
 * fills it, and a process-wide WifiWorld that relays Ethernet frames between the station and the
 * LAN. Frames from the station go through frame_from_station to the air backend, and group frames
 * come back to the listener. Frames from the LAN pass frame_from_lan, which forwards only those
 * meant for the station while its access point is on. The set_* methods change one access point,
 * record the change in an optional shared WorldChanges block, and then tell the listener.
 * keep_changes_in replays a block recorded earlier onto the current list.
 */
#include "sim/nwp/wifi_world.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace wren::sim::nwp {

namespace {

// The index of each name is the numeric mode stored in AccessPoint::security, so the order here
// fixes those values and must agree with kSecurityOpen (0) and kSecurityWep (3).
constexpr const char* kSecurityNames[] = {
    "open",
    "wpa",
    "wpa2",
    "wep",
    "wpa-enterprise",
    "wpa2-enterprise",
    "wpa-wpa2",
    "wpa3",
    "wpa3-transition",
    "wpa3-enterprise",
    "wpa3-transition-enterprise",
};
constexpr uint8_t kSecurityOpen = 0;
constexpr uint8_t kSecurityWep = 3;

// Tests the group bit of the first byte, the lowest bit of the destination MAC. Broadcast ff:… and
// multicast 01:00:5e:… set it; a unicast 02:… does not. An empty frame counts as unicast.
bool is_group(std::span<const uint8_t> frame) {
    return !frame.empty() && (frame[0] & 0x01) != 0;
}

}  // namespace

const char* security_name(uint8_t security) {
    // Any value at or beyond the table size (11 entries) gives null rather than reading past the
    // end.
    return security < std::size(kSecurityNames) ? kSecurityNames[security] : nullptr;
}

std::optional<uint8_t> security_from_name(std::string_view name) {
    // Matching is exact and case-sensitive, so "WPA2" is not found.
    for (uint8_t i = 0; i < std::size(kSecurityNames); ++i) {
        if (name == kSecurityNames[i]) {
            return i;
        }
    }
    return std::nullopt;
}

std::string format_mac(const MacAddress& mac) {
    // 17 characters of "xx:xx:xx:xx:xx:xx" plus the terminating NUL.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

std::optional<MacAddress> parse_mac(std::string_view text) {
    // Only the fixed form with two hex digits per byte and five colons is accepted. "2:77:…" is
    // too short and fails here.
    if (text.size() != 17) {
        return std::nullopt;
    }
    MacAddress mac{};
    for (size_t i = 0; i < 6; ++i) {
        // Byte i starts at offset 3*i, and the separator before it sits at 3*i-1. For i=1 that is
        // text[2].
        if (i > 0 && text[i * 3 - 1] != ':') {
            return std::nullopt;
        }
        unsigned value = 0;
        for (size_t j = 0; j < 2; ++j) {
            const char c = text[i * 3 + j];
            unsigned digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<unsigned>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
            // Two hex digits make one byte. For "77" this gives 7*16+7 = 119.
            value = value * 16 + digit;
        }
        mac[i] = static_cast<uint8_t>(value);
    }
    return mac;
}

bool passphrase_fits(uint8_t security, std::string_view passphrase, std::string* why) {
    auto fail = [why](const char* text) {
        if (why != nullptr) {
            *why = text;
        }
        return false;
    };
    if (security == kSecurityOpen) {
        // For an open network only the empty passphrase passes.
        return passphrase.empty() ? true : fail("an open network has no passphrase");
    }
    if (security == kSecurityWep) {
        const size_t n = passphrase.size();
        // Lengths 5 and 13 are treated as character keys and 10 and 26 as hex-digit keys. The
        // characters themselves are not checked.
        return (n == 5 || n == 13 || n == 10 || n == 26)
                   ? true
                   : fail("a WEP key has 5 or 13 characters (10 or 26 hex digits)");
    }
    // Every other mode value, enterprise modes and values outside the name table included, gets
    // the 8-to-63 length rule.
    if (passphrase.size() < 8 || passphrase.size() > 63) {
        return fail("a WPA passphrase has 8 to 63 characters");
    }
    return true;
}

std::optional<std::vector<AccessPoint>> parse_world(std::string_view json_text, std::string& error) {
    using nlohmann::json;
    json document;
    try {
        document = json::parse(json_text.begin(), json_text.end());
    } catch (const json::exception& e) {
        // Not only syntax: a number beyond a double (1e999) is refused as
        // it is read, with an exception of its own.
        error = std::string("not valid JSON: ") + e.what();
        return std::nullopt;
    }
    if (!document.is_object()) {
        error = "the scenario must be an object with \"access_points\"";
        return std::nullopt;
    }
    // Any top-level key other than "access_points" is refused before the list itself is checked.
    for (const auto& [key, value] : document.items()) {
        if (key != "access_points") {
            error = "unknown key \"" + key + "\" (the scenario has \"access_points\")";
            return std::nullopt;
        }
    }
    const auto list = document.find("access_points");
    if (list == document.end() || !list->is_array()) {
        error = "\"access_points\" must be an array";
        return std::nullopt;
    }
    // The count is checked before any entry is parsed. This also keeps every index within
    // WorldChanges::entries.
    if (list->size() > kWorldMaxAccessPoints) {
        error = "more than " + std::to_string(kWorldMaxAccessPoints) + " access points";
        return std::nullopt;
    }

    std::vector<AccessPoint> access_points;
    std::set<MacAddress> bssids;
    for (size_t i = 0; i < list->size(); ++i) {
        const json& entry = (*list)[i];
        // Prefix for every per-entry error, for example "access_points[2]: ".
        const std::string where = "access_points[" + std::to_string(i) + "]: ";
        if (!entry.is_object()) {
            error = where + "must be an object";
            return std::nullopt;
        }
        for (const auto& [key, value] : entry.items()) {
            static const std::set<std::string> kKeys = {"ssid",       "bssid", "channel", "security",
                                                        "passphrase", "rssi",  "on"};
            if (kKeys.count(key) == 0) {
                error = where + "unknown key \"" + key + "\"";
                return std::nullopt;
            }
        }
        AccessPoint ap;
        const auto ssid = entry.find("ssid");
        // The length is counted in bytes of the JSON string, so a multi-byte UTF-8 SSID reaches 32
        // with fewer characters.
        if (ssid == entry.end() || !ssid->is_string() || ssid->get<std::string>().empty() ||
            ssid->get<std::string>().size() > 32) {
            error = where + "\"ssid\" must be a text of 1 to 32 bytes";
            return std::nullopt;
        }
        ap.ssid = ssid->get<std::string>();
        const auto bssid = entry.find("bssid");
        std::optional<MacAddress> mac;
        if (bssid != entry.end() && bssid->is_string()) {
            mac = parse_mac(bssid->get<std::string>());
        }
        // A BSSID with the group bit set, such as 03:…, is refused, as is a missing or non-string
        // value.
        if (!mac || ((*mac)[0] & 0x01) != 0) {
            error = where + "\"bssid\" must be a unicast MAC address such as \"02:77:72:00:00:01\"";
            return std::nullopt;
        }
        // A BSSID is rejected if an earlier entry already used it. This keeps find by BSSID
        // unambiguous for parsed worlds.
        if (!bssids.insert(*mac).second) {
            error = where + "the bssid " + format_mac(*mac) + " is used twice";
            return std::nullopt;
        }
        ap.bssid = *mac;
        const auto channel = entry.find("channel");
        // Unsigned JSON integers also pass is_number_integer and are then range-checked as
        // int64_t.
        if (channel == entry.end() || !channel->is_number_integer() || channel->get<int64_t>() < 1 ||
            channel->get<int64_t>() > 13) {
            error = where + "\"channel\" must be a 2.4 GHz channel, 1 to 13";
            return std::nullopt;
        }
        ap.channel = static_cast<uint8_t>(channel->get<int64_t>());
        const auto security = entry.find("security");
        std::optional<uint8_t> mode;
        if (security != entry.end() && security->is_string()) {
            mode = security_from_name(security->get<std::string>());
        }
        if (!mode) {
            std::string names;
            // The list of allowed names in the message is built from the table, so it follows any
            // change to the table.
            for (const char* name : kSecurityNames) {
                names += names.empty() ? "" : ", ";
                names += name;
            }
            error = where + "\"security\" must be one of " + names;
            return std::nullopt;
        }
        ap.security = *mode;
        const auto passphrase = entry.find("passphrase");
        // When the key is absent the passphrase stays empty, and the check below then accepts it
        // only for an open network.
        if (passphrase != entry.end()) {
            if (!passphrase->is_string()) {
                error = where + "\"passphrase\" must be a text";
                return std::nullopt;
            }
            ap.passphrase = passphrase->get<std::string>();
        }
        std::string why;
        // This runs after the security mode is known, because the valid lengths depend on it.
        if (!passphrase_fits(ap.security, ap.passphrase, &why)) {
            error = where + why;
            return std::nullopt;
        }
        const auto rssi = entry.find("rssi");
        if (rssi == entry.end() || !rssi->is_number_integer() || rssi->get<int64_t>() < -100 ||
            rssi->get<int64_t>() > -10) {
            error = where + "\"rssi\" must be a signal strength in dBm, -100 to -10";
            return std::nullopt;
        }
        ap.rssi_dbm = static_cast<int>(rssi->get<int64_t>());
        const auto on = entry.find("on");
        // When "on" is absent the AccessPoint default applies.
        if (on != entry.end()) {
            if (!on->is_boolean()) {
                error = where + "\"on\" must be true or false";
                return std::nullopt;
            }
            ap.on = on->get<bool>();
        }
        access_points.push_back(std::move(ap));
    }
    return access_points;
}

std::optional<std::vector<AccessPoint>> load_world_file(const std::string& path, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = path + ": cannot be read";
        return std::nullopt;
    }
    std::string text;
    // Reading one byte more than the limit detects an oversized file without asking for its size.
    // For example, a file of exactly 1 MiB reads 1048576 bytes and passes, while one more byte
    // makes the size 1048577 and is refused.
    text.resize(kWorldFileMax + 1);
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    // gcount is the number of bytes actually read. Because of it, a short file ends at its true
    // length.
    text.resize(static_cast<size_t>(file.gcount()));
    if (text.size() > kWorldFileMax) {
        error = path + ": larger than " + std::to_string(kWorldFileMax) + " bytes";
        return std::nullopt;
    }
    auto world = parse_world(text, error);
    if (!world) {
        // parse_world's message is prefixed with the path, so errors read "<path>:
        // access_points[0]: …".
        error = path + ": " + error;
    }
    return world;
}

std::vector<AccessPoint> default_world() {
    auto ap = [](const char* ssid, uint8_t last, uint8_t channel, uint8_t security, const char* passphrase, int rssi) {
        AccessPoint a;
        a.ssid = ssid;
        // Each BSSID has first byte 0x02, a locally administered unicast address, and only the
        // last byte differs.
        a.bssid = {0x02, 0x77, 0x72, 0x00, 0x00, last};
        a.channel = channel;
        a.security = security;
        a.passphrase = passphrase;
        a.rssi_dbm = rssi;
        return a;
    };
    // The security arguments are table indices: 2 is wpa2, 0 is open and 7 is wpa3.
    return {
        ap("wren-lab", 0x01, 6, 2, "wren-lab-passphrase", -42),
        ap("wren-guest", 0x02, 1, 0, "", -61),
        ap("neighbour", 0x03, 11, 7, "not-our-network", -78),
    };
}

WifiWorld& wifi_world() {
    // A function-local static is built on first use, starting from default_world, and is shared by
    // every caller in the process.
    static WifiWorld world;
    return world;
}

WifiWorld::WifiWorld() : access_points_(default_world()) {}

void WifiWorld::set_access_points(std::vector<AccessPoint> access_points) {
    access_points_ = std::move(access_points);
    // The station's access point index refers to the old list, so it is cleared.
    station_ap_.reset();
}

std::optional<size_t> WifiWorld::find(std::string_view name, std::string& error) const {
    // Text that parses as a MAC is only ever matched against BSSIDs and never against SSIDs. The
    // first access point with that BSSID wins.
    if (const auto mac = parse_mac(name)) {
        for (size_t i = 0; i < access_points_.size(); ++i) {
            if (access_points_[i].bssid == *mac) {
                return i;
            }
        }
        error = "no access point has the bssid " + std::string(name);
        return std::nullopt;
    }
    std::optional<size_t> found;
    for (size_t i = 0; i < access_points_.size(); ++i) {
        if (access_points_[i].ssid == name) {
            // A second SSID match fails immediately, so the caller must name such a network by
            // BSSID.
            if (found) {
                error = "several access points are named \"" + std::string(name) + "\": give the bssid";
                return std::nullopt;
            }
            found = i;
        }
    }
    if (!found) {
        error = "no access point is named \"" + std::string(name) + "\"";
    }
    return found;
}

void WifiWorld::keep_changes_in(WorldChanges* changes) {
    changes_ = changes;
    if (changes == nullptr) {
        return;
    }
    // Entry i belongs to the access point at index i, and only as many entries as both the list
    // and the block hold are applied. An entry is applied only for the fields whose *_set flag is
    // nonzero; the other fields keep the current values.
    for (size_t i = 0; i < access_points_.size() && i < kWorldMaxAccessPoints; ++i) {
        const WorldChanges::Entry& entry = changes->entries[i];
        if (entry.on_set != 0) {
            access_points_[i].on = entry.on != 0;
        }
        if (entry.rssi_set != 0) {
            access_points_[i].rssi_dbm = entry.rssi_dbm;
        }
        if (entry.passphrase_set != 0) {
            // The stored length is clamped to the 63-byte array in case the block holds a larger
            // value.
            access_points_[i].passphrase.assign(entry.passphrase,
                                                std::min<size_t>(entry.passphrase_length, sizeof entry.passphrase));
        }
    }
}

void WifiWorld::set_on(size_t index, bool on) {
    // at() throws on a bad index before anything is recorded or announced.
    access_points_.at(index).on = on;
    if (changes_ != nullptr && index < kWorldMaxAccessPoints) {
        changes_->entries[index].on_set = 1;
        changes_->entries[index].on = on ? 1 : 0;
    }
    if (listener_ != nullptr) {
        listener_->access_point_changed(index);
    }
}

void WifiWorld::set_passphrase(size_t index, std::string passphrase) {
    access_points_.at(index).passphrase = std::move(passphrase);
    if (changes_ != nullptr && index < kWorldMaxAccessPoints) {
        WorldChanges::Entry& entry = changes_->entries[index];
        const std::string& kept = access_points_[index].passphrase;
        // At most 63 bytes are kept, so the length always fits in uint8_t. The buffer is not
        // NUL-terminated, and readers rely on passphrase_length.
        entry.passphrase_length = static_cast<uint8_t>(std::min(kept.size(), sizeof entry.passphrase));
        std::memcpy(entry.passphrase, kept.data(), entry.passphrase_length);
        entry.passphrase_set = 1;
    }
    if (listener_ != nullptr) {
        listener_->access_point_changed(index);
    }
}

void WifiWorld::set_rssi(size_t index, int rssi_dbm) {
    access_points_.at(index).rssi_dbm = rssi_dbm;
    if (changes_ != nullptr && index < kWorldMaxAccessPoints) {
        changes_->entries[index].rssi_set = 1;
        changes_->entries[index].rssi_dbm = rssi_dbm;
    }
    if (listener_ != nullptr) {
        listener_->access_point_changed(index);
    }
}

void WifiWorld::set_air_busy(bool busy) {
    air_busy_ = busy;
    if (listener_ != nullptr) {
        listener_->air_changed();
    }
}

void WifiWorld::frame_from_station(size_t index, std::span<const uint8_t> frame) {
    // The count includes every frame the station sends, even when no air backend is attached.
    ++frames_to_lan_;
    if (observer_ != nullptr) {
        observer_->frame_on_air(frame, /*from_station=*/true);
    }
    if (air_ != nullptr) {
        air_->to_lan(frame);
    }
    // The access point repeats a group-addressed frame over the air for
    // every station of its network, the sender included.
    if (is_group(frame) && listener_ != nullptr) {
        // The observer sees a group frame twice: once as sent by the station and once as repeated
        // by the access point.
        if (observer_ != nullptr) {
            observer_->frame_on_air(frame, /*from_station=*/false);
        }
        // The echo goes back through the same index the station sent on.
        listener_->frame_from_lan(index, frame);
    }
}

void WifiWorld::frame_from_lan(std::span<const uint8_t> frame) {
    // 14 bytes is the Ethernet header: destination MAC, source MAC and type. The index check
    // guards against a station access point set beyond the current list.
    if (frame.size() < 14 || !station_ap_ || *station_ap_ >= access_points_.size() ||
        !access_points_[*station_ap_].on || listener_ == nullptr) {
        return;
    }
    // Compares the first 6 bytes, the destination MAC, with the station's address.
    const bool for_station = std::equal(station_mac_.begin(), station_mac_.end(), frame.begin());
    if (!for_station && !is_group(frame)) {
        return;
    }
    if (observer_ != nullptr) {
        observer_->frame_on_air(frame, /*from_station=*/false);
    }
    listener_->frame_from_lan(*station_ap_, frame);
}

}  // namespace wren::sim::nwp
