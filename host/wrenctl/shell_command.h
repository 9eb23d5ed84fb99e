// `wrenctl shell`: the device's debug shell in this terminal, over the
// link's Cli channel.
//
// Connects (which resets the chip), waits for the device to open its shell
// channel, asks for a shell (Spawn) and then passes every key through as it
// is typed (the terminal in raw mode: Ctrl+C, arrows and Tab go to the
// device) and shows the device's output as it arrives. The session ends
// when the device says so (`exit` or Ctrl+D in the shell), when standard
// input ends, or on SIGINT, SIGTERM or SIGHUP (wrenctl then says goodbye to
// the device first). The terminal is restored on every way out, a broken
// link and a signal included.
#pragma once

#include <cstdint>

#include "host/wrenctl/session.h"

namespace wren::host {

struct ShellCommandOptions {
    // How long the device may take, once the link is up, to open its shell
    // channel.
    uint64_t ready_timeout_ms = 5000;
    // Run from the console: leaving the shell goes back to it.
    bool in_console = false;
};

// The key that leaves the device's shell at once (Ctrl-]): the device's
// shell is closed and wrenctl (or the console) takes the terminal back.
inline constexpr uint8_t kShellLeaveKey = 0x1D;

// Runs the shell on a session that is not connected yet; standard input is
// the keyboard, standard output the screen, and wrenctl's own messages go
// to standard error. Returns the exit status: 0 when the shell ended, 128 +
// the signal's number after a signal. Failures are thrown as Failure once
// the terminal is restored.
int run_shell_command(Session& session, const ShellCommandOptions& options);

}  // namespace wren::host
