// The shell commands every shell offers: system monitoring, live logging
// and echo.
//
// Each is a CliCommandExecuteCallback (lib/cli/cli.h): it runs in a thread
// of its own that the shell creates, writes to standard output (the pipe)
// and, when it runs until stopped, polls its pipe for Ctrl+C or a broken
// pipe.
#pragma once

#include "lib/cli/cli.h"

// `top [interval_ms]`: threads with their state, priority, stack and CPU
// share, interrupt time, uptime and heap figures. Redraws from the top-left
// corner every `interval_ms` (default 1000) until Ctrl+C; `top 0` prints
// one report where the cursor stands.
void cli_command_top(PipeSide* pipe, KesuString* args, void* context);
// `free`: the heap and pool figures.
void cli_command_free(PipeSide* pipe, KesuString* args, void* context);
// `free_blocks`: every free block of the heap.
void cli_command_free_blocks(PipeSide* pipe, KesuString* args, void* context);
// `uptime`: time since boot as days, hours, minutes and seconds.
void cli_command_uptime(PipeSide* pipe, KesuString* args, void* context);
// `log [level]`: streams the log into the shell until Ctrl+C, at `level`
// for the duration when one is given (the previous level comes back at the
// end); `log ?` (any word that is not a level) lists the levels.
void cli_command_log(PipeSide* pipe, KesuString* args, void* context);
// `echo [text]`: prints its arguments and a line end.
void cli_command_echo(PipeSide* pipe, KesuString* args, void* context);
// `device_info`: every device-information property as "<key>: <value>",
// the key padded to 30 characters (targets/wren/kesu_hal/info.h). Waits
// until the NWP runs.
void cli_command_device_info(PipeSide* pipe, KesuString* args, void* context);
