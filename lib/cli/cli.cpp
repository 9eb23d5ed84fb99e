// Helpers for command bodies.
#include "lib/cli/cli.h"

#include <cstdio>

#include "lib/cli/cli_ansi.h"
#include "lib/containers/pipe.h"
#include "lib/kesu/core/check.h"

void cli_print_usage(const char* cmd, const char* usage, const char* arg) {
    kesu_check(cmd != nullptr);
    kesu_check(usage != nullptr);
    kesu_check(arg != nullptr);
    printf("%s: illegal option -- %s\r\nusage: %s %s", cmd, arg, cmd, usage);
}

bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe) {
    kesu_check(pipe != nullptr);
    if (pipe_state(pipe) == PipeStateBroken) {
        return true;
    }
    if (pipe_bytes_available(pipe) == 0) {
        return false;
    }
    // A byte is waiting, so the read returns at once.
    return getchar() == CliKeyETX;
}
