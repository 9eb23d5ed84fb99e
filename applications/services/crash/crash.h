// The `crash` command: stops the system on purpose, to try the crash path
// (the report on the log, the halt, the host's reset) from the shell.
#pragma once

#include "lib/cli/cli.h"

// Prints "No regrets." and stops the system with the fatal error "Crash CLI
// command invoked". Never returns.
void crash_cli_command(PipeSide* pipe, KesuString* args, void* context);
