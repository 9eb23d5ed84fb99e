// `wrenctl link`: connect, shake hands, show what the device declares
// ready, and move raw channel payloads for debugging.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/wrenctl/session.h"

namespace wren::host {

struct LinkCommandOptions {
    std::vector<std::string> open;
    std::vector<std::pair<std::string, std::string>> send;  // channel, hex payload
    std::vector<std::string> recv;
    uint64_t wait_ms = 1000;
    // Ends the run early once this many payloads have been printed (0: run
    // for the whole wait).
    uint64_t count = 0;
};

// Runs the command on a session that is not connected yet. Output goes to
// stdout; failures are thrown as Failure. Returns the exit status.
int run_link_command(Session& session, const LinkCommandOptions& options);

}  // namespace wren::host
