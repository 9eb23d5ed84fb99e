// `wrenctl input watch`: prints the device's input events as they come.
//
// Connects (which resets the chip), opens the Input channel and prints one
// line per event: the event, then the absolute state it leaves, e.g.
//
//   button ok press -> buttons: ok, switch: vyx, encoder: 0
//   switch apps -> buttons: none, switch: apps, encoder: 0
//   encoder +3 -> buttons: none, switch: apps, encoder: 3
//
// The device reports what is held and selected as soon as the channel is
// open, so the state is complete from the first lines on. Runs until
// SIGINT, SIGTERM or SIGHUP (status 0), or until --count events have been
// printed or --wait ms have passed.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>

#include "host/wrenctl/session.h"

namespace wren::host {

struct InputCommandOptions {
    uint64_t count = 0;    // 0: no limit
    uint64_t wait_ms = 0;  // 0: no limit
};

// Adds `input` with its subcommand `watch` to `app`. Returns `input`.
CLI::App* add_input_command(CLI::App& app, InputCommandOptions& options);

// Runs `input watch` on a session that is not connected yet. Event lines go
// to standard output, flushed one by one. Returns the exit status.
int run_input_command(Session& session, const InputCommandOptions& options);

}  // namespace wren::host
