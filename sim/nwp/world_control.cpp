/*
 * Parses and runs the board-control "ap" command that changes the simulated Wi-Fi world at run
 * time. world_command_parse turns an argument line into a WorldCommand or an error text and checks
 * only the syntax. world_command_execute then applies it to the process's wifi_world and answers
 * with an "ok …" or "error: …" reply.
 */
#include "sim/nwp/world_control.h"

#include <cctype>
#include <charconv>
#include <cstdio>

#include "sim/nwp/wifi_world.h"

namespace wren::sim::nwp {

namespace {

bool blank(char c) {
    // A newline is not treated as blank, so it stays part of a word.
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The next word of `text`, removed from it.
std::string_view next_word(std::string_view& text) {
    text = trim(text);
    size_t end = 0;
    while (end < text.size() && !blank(text[end])) {
        ++end;
    }
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(end);
    return word;
}

std::string lower(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        // The cast to unsigned char keeps tolower defined for bytes above 127.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return result;
}

WorldParse failure(std::string text) {
    WorldParse parse;
    parse.error = std::move(text);
    return parse;
}

}  // namespace

WorldParse world_command_parse(std::string_view arguments) {
    WorldCommand command;
    const std::string_view name = next_word(arguments);
    // An empty argument line yields a command that carries only its default values and no error.
    if (name.empty()) {
        WorldParse parse;
        parse.command = command;
        return parse;
    }
    command.name = std::string(name);
    // Only the action is made lower case. The access point name keeps its case, because SSID
    // lookup is exact.
    const std::string action = lower(next_word(arguments));
    if (action == "on" || action == "off") {
        if (!trim(arguments).empty()) {
            return failure("ap <name> " + action + " takes nothing more");
        }
        command.action = action == "on" ? WorldCommand::Action::On : WorldCommand::Action::Off;
    } else if (action == "passphrase") {
        // The passphrase is the rest of the line after trimming, so inner spaces are kept: "ap lab
        // passphrase a b c" stores "a b c". The length limits for each mode are checked later in
        // execute.
        const std::string_view text = trim(arguments);
        if (text.empty() || text.size() > 63) {
            return failure("ap <name> passphrase takes a passphrase of 1 to 63 characters");
        }
        command.action = WorldCommand::Action::Passphrase;
        command.passphrase = std::string(text);
    } else if (action == "rssi") {
        const std::string_view text = next_word(arguments);
        int value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole word must be the number. "-42" passes, while "-42dBm" fails the end check and
        // "+42" fails in from_chars. A further word after the value is also refused.
        if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < -100 || value > -10 ||
            !trim(arguments).empty()) {
            return failure("ap <name> rssi takes a signal strength in dBm, -100 to -10");
        }
        command.action = WorldCommand::Action::Rssi;
        command.rssi_dbm = value;
    } else {
        return failure("ap <name> takes on, off, passphrase <text> or rssi <dBm> (" + std::string(kWorldCommandHelp) +
                       ")");
    }
    WorldParse parse;
    parse.command = std::move(command);
    return parse;
}

std::string world_command_execute(const WorldCommand& command) {
    WifiWorld& world = wifi_world();
    if (command.action == WorldCommand::Action::List) {
        const auto& aps = world.access_points();
        std::string text = "ok " + std::to_string(aps.size()) + " access points";
        for (size_t i = 0; i < aps.size(); ++i) {
            const AccessPoint& ap = aps[i];
            char line[160];
            // Each access point adds a ": " or "; " separated part, for example "ok 3 access
            // points: wren-lab 02:77:72:00:00:01 channel 6 wpa2 -42 dBm on; wren-guest …".
            std::snprintf(line, sizeof line, "%s %s %s channel %u %s %d dBm %s", i == 0 ? ":" : ";", ap.ssid.c_str(),
                          format_mac(ap.bssid).c_str(), unsigned{ap.channel}, security_name(ap.security), ap.rssi_dbm,
                          ap.on ? "on" : "off");
            text += line;
        }
        return text;
    }
    std::string error;
    // Every other action needs exactly one matching access point, and find reports the reason when
    // there is none.
    const auto index = world.find(command.name, error);
    if (!index) {
        return "error: " + error;
    }
    switch (command.action) {
        case WorldCommand::Action::On:
        case WorldCommand::Action::Off:
            world.set_on(*index, command.action == WorldCommand::Action::On);
            break;
        case WorldCommand::Action::Passphrase: {
            std::string why;
            // The passphrase is checked against the target's security mode, so setting one on an
            // open network, or 7 characters on a WPA2 network, is refused here.
            if (!passphrase_fits(world.access_points()[*index].security, command.passphrase, &why)) {
                return "error: " + why;
            }
            world.set_passphrase(*index, command.passphrase);
            break;
        }
        case WorldCommand::Action::Rssi:
            world.set_rssi(*index, command.rssi_dbm);
            break;
        case WorldCommand::Action::List:
            break;
    }
    return "ok";
}

}  // namespace wren::sim::nwp
