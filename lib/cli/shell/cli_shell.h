// CliShell: an interactive command line over one end of a pipe.
//
// A shell reads terminal bytes from its pipe end, decodes key sequences,
// edits a command line with history and command-name completion, looks the
// command up (in the registry it was given, then in its own built-in
// commands "help", "?" and "exit") and runs it; all output goes back into
// the pipe as text with ANSI/VT100 escape sequences. Each shell has its own
// thread ("CliShell") and event loop.
//
// A command runs in a thread of its own, named after it, with the pipe as
// its standard input and output, while the shell waits for it and reads no
// input; a command flagged CliCommandFlagUseShellThread runs on the shell's
// thread instead (see lib/cli/cli.h for the flags). A command can itself
// run a nested shell on the pipe it was given and wait for the user to
// leave it.
//
// The shell ends on "exit", on Ctrl+D, or when the pipe breaks and no
// input is left to process. Allocate, configure, start, join, free: the
// configuration calls are allowed only while the shell's thread is stopped
// (check failure otherwise).
#pragma once

#include "lib/cli/cli_registry.h"
#include "lib/containers/pipe.h"
#include "lib/kesu/core/string.h"

// Nothing typed or pasted may take the heap: a command line holds at most
// CLI_SHELL_LINE_MAX characters (room for the longest command of the
// firmware, a key written in hexadecimal, with some to spare); what is typed
// beyond it is dropped, with the bell once for each run of dropped keys, as
// terminals do. The history keeps at most nine earlier commands and at most
// CLI_SHELL_HISTORY_BYTES_MAX characters of them, the oldest going first.
#define CLI_SHELL_LINE_MAX 2560
#define CLI_SHELL_HISTORY_BYTES_MAX 4096

// Prints the greeting; called once on the shell's thread when it starts.
typedef void (*CliShellMotd)(void* context);

// Where commands from outside the firmware image would come from; no such
// commands exist in this firmware, so shells get null.
typedef struct {
    const char* search_directory;
    const char* fal_prefix;
    const char* appid;
} CliCommandExternalConfig;

typedef struct CliShell CliShell;

// A shell on `pipe` (borrowed unless cli_shell_free_pipe_on_exit) looking
// commands up in `registry` (borrowed; shared with other shells). `motd`,
// `pipe` and `registry` must not be null. The thread is not started.
CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
                          const CliCommandExternalConfig* ext_config);
// After the shell has ended and been joined (or was never started).
void cli_shell_free(CliShell* shell);

// The text before ">: " of the prompt (borrowed; null: none). Only while
// stopped. Prompts longer than 27 characters are cut on screen.
void cli_shell_set_prompt(CliShell* shell, const char* prompt);
const char* cli_shell_get_prompt(CliShell* shell);
// Only while stopped: the shell frees its pipe end when it ends.
void cli_shell_free_pipe_on_exit(CliShell* shell);

void cli_shell_start(CliShell* shell);
// Waits until the shell's thread has ended.
void cli_shell_join(CliShell* shell);

// Shows `text` (pieces separated by "\r\n") above the prompt without
// disturbing the line being typed, and returns once it is on screen. From
// any thread of a started shell; `text` is borrowed until the return. The
// shell shows it as soon as it is not running a command in a thread of its
// own. Called from the shell's own thread (a command running on it), the
// text is shown at once.
void cli_shell_notification_print(CliShell* shell, KesuString* text);

// Looks up and runs one command line (name, then the arguments after the
// first space) as typed at the prompt. The shell's own thread only.
void cli_shell_execute_command(CliShell* shell, const KesuString* command);
