// `wrenctl wifi ...`: the device's Wi-Fi station on the WifiControl
// channel.
//
//   scan                         the networks the station hears, as a table
//   connect SSID [--passphrase P] [--security MODE] [--watch]
//                                join; prints the network once associated
//   disconnect                   leave
//   status                       the station's MAC address and state
//   mac                          the station's MAC address
//   watch [--count N]            print every info message as it comes
//
// Every run starts a session, which resets the device: a device fresh from
// its reset is disconnected. `connect --watch` keeps the session after the
// join and prints the info messages that follow (every 15 s while
// associated, and at every change). The session also declares WifiData
// ready, so that the device's frames for the host keep flowing (they are
// discarded here).
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "host/link/wifi_message.h"
#include "host/wrenctl/session.h"

namespace wren::host {

struct WifiCommandOptions {
    enum class Action : uint8_t { Scan, Connect, Disconnect, Status, Mac, Watch };
    Action action = Action::Status;
    std::string ssid;
    // "-" reads the passphrase from standard input (one line), so that it
    // does not show in the process list.
    std::optional<std::string> passphrase;
    // open, wpa, wpa2, wep, wpa-wpa2, wpa3, wpa3-transition; default wpa2
    // with a passphrase, open without.
    std::string security;
    bool watch = false;
    // Watch: end after this many info messages (0: until interrupted), or
    // after this many ms (0: no limit).
    uint64_t count = 0;
    uint64_t wait_ms = 0;
    // How long the device may take to answer a request.
    uint64_t timeout_ms = 60000;
};

// Adds `wifi` and its subcommands to `app`, filling `options`; returns it.
CLI::App* add_wifi_command(CLI::App& app, WifiCommandOptions& options);

// Runs the command on a session that is not connected yet; everything the
// user gave is checked before the device is reset. Output goes to stdout,
// failures are thrown as Failure. Returns the exit status (1 when the
// device reports a failure).
int run_wifi_command(Session& session, const WifiCommandOptions& options);

// The scan table as printed (a header, one line per network, the count).
std::string wifi_scan_table(const WifiResponse& response);
// One info message as printed ("connected to 02:77:72:00:00:01 channel 6
// signal -42 dBm").
std::string wifi_info_line(const WifiBackendInfo& info);
// `text` with every byte outside printable ASCII shown as \xNN.
std::string printable(const std::string& text);

}  // namespace wren::host
