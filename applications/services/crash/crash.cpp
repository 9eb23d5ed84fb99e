#include "applications/services/crash/crash.h"

#include "lib/kesu/core/check.h"

void crash_cli_command(PipeSide* /*pipe*/, KesuString* /*args*/, void* /*context*/) {
    printf("No regrets.");
    // Into the pipe before the halt; whether it reaches the host depends on
    // the transmit worker getting to run, which the halt prevents.
    fflush(stdout);
    kesu_crash("Crash CLI command invoked");
}
