// The firmware's shell set-up: the global command registry and the remote
// shell's greeting.
#pragma once

#include "lib/cli/cli_registry.h"

// Start-up hook (row "cli_on_system_start"): creates the global command
// registry, registers the firmware's commands in it (cli_commands_init) and
// publishes it as the record "cli", which every shell opens.
void cli_on_system_start();

// Registers the firmware's commands: every row of the generated command
// table, in table order, with its stack size and flags (context null).
void cli_commands_init(CliRegistry* registry);

// The remote shell's greeting: the welcome banner, then the firmware's
// version line. Writes to the calling thread's standard output (the shell's
// thread, whose output is its pipe). `context` is not used.
void cli_main_motd(void* context);
