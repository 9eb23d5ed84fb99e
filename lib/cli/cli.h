// Shell commands: what a command is, and the helpers command bodies use.
//
// A command is a callback registered under a name in a command registry
// (cli_registry.h) with flags that say how a shell runs it. The shell
// (lib/cli/shell) looks the name up and calls the body with its end of the
// pipe and the text after the name.
#pragma once

#include <cstddef>
#include <cstdint>

struct PipeSide;
typedef struct KesuString KesuString;

// How a shell runs a command (bit flags).
typedef enum {
    // In a thread of its own, with the pipe as its standard input/output.
    CliCommandFlagDefault = 0,
    CliCommandFlagParallelSafe = 1,  // carried, not interpreted
    CliCommandFlagInsomniaSafe = 2,  // carried, not interpreted
    // In a thread of its own, but its standard input/output are not bound
    // to the pipe.
    CliCommandFlagDontAttachStdio = 4,
    // Directly in the shell's thread, with the pipe still attached to the
    // shell. Not together with CliCommandFlagDontAttachStdio.
    CliCommandFlagUseShellThread = 8,
    CliCommandFlagExternal = 16,  // carried, not interpreted
    // At most one running instance across all shells.
    CliCommandFlagExclusive = 32,
} CliCommandFlag;

constexpr CliCommandFlag operator|(CliCommandFlag a, CliCommandFlag b) {
    return static_cast<CliCommandFlag>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

// The body of a command. `pipe` is the shell's end of its pipe; `args` is
// the text after the command name (owned by the shell, valid during the
// call; the body may consume it). Output goes to standard output, which the
// shell binds to the pipe unless the command asked otherwise.
typedef void (*CliCommandExecuteCallback)(PipeSide* pipe, KesuString* args, void* context);

// Prints "<cmd>: illegal option -- <arg>\r\nusage: <cmd> <usage>" to
// standard output. All three must be non-null (check failure).
void cli_print_usage(const char* cmd, const char* usage, const char* arg);

// For long-running commands that stop on Ctrl+C. True when the pipe is
// broken. Otherwise, when bytes are waiting, reads one character from
// standard input (it is consumed either way) and returns true exactly when
// it is ETX (Ctrl+C); false when nothing is waiting. Never blocks while the
// pipe is the caller's standard input.
bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe);
