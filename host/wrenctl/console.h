// The interactive console: `wrenctl` without a subcommand. It keeps one
// session (its own, or a session holder's when one is attached) and runs
// the same commands as the command line, one line at a time, at a prompt
// with history and completion (line_editor.h); `shell` enters the device's
// shell and Ctrl-] (or `exit` there) comes back. `help` lists the
// commands; `exit`, `quit` or Ctrl-D leaves.
//
// A console with a session of its own also keeps the host's network
// interface (`net up`) for as long as it runs. The session keeps running
// while the prompt waits: the device's frames, the interface and the link's
// time-outs are served between keys.
//
// On a terminal the prompt is edited in raw mode and the terminal is given
// back as it was for every command and at the end. Without a terminal
// (input from a pipe or a file) the lines are read as they come, with no
// prompt, so scripts can drive it; the console ends at the end of input.
// History is kept in ~/.wrenctl_history (WRENCTL_HISTORY names another
// file; empty: none).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/wrenctl/session.h"

namespace wren::host {

struct ConsoleHooks {
    // Parses the words of one line as a command and runs it on the session;
    // returns its exit status. Throws Failure.
    std::function<int(Session&, const std::vector<std::string>&)> run;
    // The words that may follow `before` (for completion).
    std::function<std::vector<std::string>(const std::vector<std::string>& before)> complete;
    // The list of commands, for `help`.
    std::function<std::string()> help;
};

// Runs the console on `session` (not connected yet, or a holder's) until
// the user leaves or the session ends. Returns the exit status: 0, or 1
// when the session broke.
int run_console(Session& session, const ConsoleHooks& hooks);

}  // namespace wren::host
