// `wrenctl net up [--tap NAME] [--pcap FILE] | down | stats`: the host's
// network interface through the co-processor (net_bridge.h).
//
// In a session that lasts (a session holder, or the console) the interface
// belongs to that session: `net up` brings it up and returns, `net stats`
// shows its counts, `net down` removes it. Without one, `net up` runs the
// bridge in the foreground on a fresh session until Ctrl-C, SIGTERM or
// SIGHUP, and then prints its counts; `stats` and `down` need a session
// that lasts.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "host/wrenctl/net_bridge.h"
#include "host/wrenctl/session.h"

namespace wren::host {

struct NetCommandOptions {
    enum class Action { Up, Down, Stats } action = Action::Stats;
    NetBridgeOptions bridge;
};

CLI::App* add_net_command(CLI::App& app, NetCommandOptions& options);

// Runs the command; the session is connected here when needed. Failures
// are thrown as Failure. Returns the exit status.
int run_net_command(Session& session, const NetCommandOptions& options);

}  // namespace wren::host
