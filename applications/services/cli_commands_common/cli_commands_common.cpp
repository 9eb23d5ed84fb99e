// The small commands: free, free_blocks, uptime and echo.
#include "applications/services/cli_commands_common/cli_commands_common.h"

#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/memmgr.h"
#include "lib/kesu/core/string.h"

void cli_command_free(PipeSide* /*pipe*/, KesuString* /*args*/, void* /*context*/) {
    printf("Free heap size: %zu\r\n", memmgr_get_free_heap());
    printf("Total heap size: %zu\r\n", memmgr_get_total_heap());
    printf("Minimum heap size: %zu\r\n", memmgr_get_minimum_free_heap());
    printf("Maximum heap block: %zu\r\n", memmgr_heap_get_max_free_block());
    printf("Pool free: %zu\r\n", memmgr_pool_get_free());
    printf("Maximum pool block: %zu\r\n", memmgr_pool_get_max_block());
}

void cli_command_free_blocks(PipeSide* /*pipe*/, KesuString* /*args*/, void* /*context*/) {
    memmgr_heap_printf_free_blocks();
}

void cli_command_uptime(PipeSide* /*pipe*/, KesuString* /*args*/, void* /*context*/) {
    const unsigned long seconds = kesu_get_tick() / kesu_kernel_get_tick_frequency();
    // No line end: the shell's next prompt starts a new line.
    printf("Uptime: %02lud %02luh %02lum %02lus", seconds / 86400, (seconds / 3600) % 24, (seconds / 60) % 60,
           seconds % 60);
}

void cli_command_echo(PipeSide* /*pipe*/, KesuString* args, void* /*context*/) {
    printf("%s\r\n", kesu_string_get_cstr(args));
}
