// Changes to the Wi-Fi world at run time, as text commands (board
// control's "ap" commands):
//
//   ap                              list the access points
//   ap <name> on | off              switch one on or off
//   ap <name> passphrase <text>     give it a new passphrase (the rest of the
//                                   line, blanks included)
//   ap <name> rssi <dBm>            set the signal strength the station hears
//
// <name> is an access point's BSSID (02:77:72:00:00:01) or its SSID (one
// that holds no blank; use the BSSID for the others). Answers are one line:
// "ok ..." or "error: <reason>".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wren::sim::nwp {

struct WorldCommand {
    enum class Action : uint8_t { List, On, Off, Passphrase, Rssi };
    Action action = Action::List;
    std::string name;
    std::string passphrase;
    int rssi_dbm = 0;
};

struct WorldParse {
    std::optional<WorldCommand> command;
    std::string error;  // set when the line is not a command (without "error: ")
};

// Parses what follows the word "ap" on the line.
WorldParse world_command_parse(std::string_view arguments);
// Works the command on wifi_world() and returns the answer line.
// Simulation thread while the chip runs.
std::string world_command_execute(const WorldCommand& command);
// The commands, for help texts.
inline constexpr std::string_view kWorldCommandHelp = "ap [<ssid|bssid> on|off|passphrase <text>|rssi <dBm>]";

}  // namespace wren::sim::nwp
