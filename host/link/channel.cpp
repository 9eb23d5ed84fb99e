/*
 * Translates between channel ids and the names that both ends print, using one table indexed by
 * id, so the table's order must match ChannelId's values. channel_from_text tries the names first,
 * ignoring ASCII case, and then a plain decimal id.
 */
#include "host/link/channel.h"

#include <array>
#include <charconv>

namespace wren::host {

namespace {

// Index 1 is printed as "Wifi" even though its enumerator is WifiControl.
constexpr std::array<std::string_view, kChannelCount> kNames = {
    "Input",        "Wifi",      "WifiData", "StatusLights", "Cli",   "Ble",
    "CryptoBackup", "TlsCrypto", "Matter",   "SlInfo",       "Debug", "Meta",
};

// Lowers ASCII letters only, independent of the locale.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string_view channel_name(uint8_t id) {
    // Ids 12..255 all map to "Unknown".
    return id < kNames.size() ? kNames[id] : "Unknown";
}

std::optional<ChannelId> channel_from_text(std::string_view text) {
    for (size_t i = 0; i < kNames.size(); ++i) {
        if (same_ignoring_case(text, kNames[i])) {
            return static_cast<ChannelId>(i);
        }
    }
    unsigned value = 0;
    const char* end = text.data() + text.size();
    // from_chars accepts no sign and no spaces. rest == end rejects trailing text such as "3x".
    // "07" gives 7, while "12" fails the range check. "wifi" already matched a name above.
    auto [rest, error] = std::from_chars(text.data(), end, value);
    if (!text.empty() && error == std::errc() && rest == end && value < kChannelCount) {
        return static_cast<ChannelId>(value);
    }
    return std::nullopt;
}

}  // namespace wren::host
