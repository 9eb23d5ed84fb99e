#include <algorithm>

#include "applications/services/cli_commands_common/cli_commands_common.h"
#include "lib/cli/cli_args.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/memmgr.h"
#include "lib/kesu/core/string.h"
#include "lib/kesu/core/thread_list.h"

namespace {

constexpr int kDefaultIntervalMs = 1000;
// How often the wait between two reports looks for Ctrl+C and a broken pipe:
// a long interval must neither make Ctrl+C wait for its end nor keep the
// remote shell's service from ending a connection whose host has left.
constexpr uint32_t kPollMs = 100;

// Waits `interval_ms`, or less when the user stops the command or the pipe
// breaks; true when it should stop.
bool wait_or_stop(PipeSide* pipe, uint32_t interval_ms) {
    const uint32_t start = kesu_get_tick();
    for (;;) {
        if (cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
            return true;
        }
        const uint32_t elapsed = kesu_get_tick() - start;
        if (elapsed >= interval_ms) {
            return false;
        }
        kesu_delay_ms(std::min(kPollMs, interval_ms - elapsed));
    }
}

void cli_command_top_report(KesuThreadList* list, bool redraw) {
    const uint32_t tick = kesu_get_tick();
    kesu_thread_enumerate(list);
    if (redraw) {
        printf("\x1b[1;1H");
    }
    const unsigned long uptime = tick / kesu_kernel_get_tick_frequency();
    printf("Threads: %zu, ISR Time: %0.2f%%, Uptime: %luh%lum%lus\x1b[0K\r\n", kesu_thread_list_size(list),
           static_cast<double>(kesu_thread_list_get_isr_time(list)) * 100.0, uptime / 3600, (uptime / 60) % 60,
           uptime % 60);
    printf("Heap: total %zu, free %zu, minimum %zu, max block %zu\x1b[0K\r\n\x1b[0K\r\n", memmgr_get_total_heap(),
           memmgr_get_free_heap(), memmgr_get_minimum_free_heap(), memmgr_heap_get_max_free_block());
    printf("%-17s %-20s %-10s %5s %12s %6s %10s %7s %5s\x1b[0K\r\n", "AppID", "Name", "State", "Prio", "Stack start",
           "Stack", "Stack Min", "Heap", "%CPU");
    for (size_t i = 0; i < kesu_thread_list_size(list); ++i) {
        const KesuThreadListItem* item = kesu_thread_list_get_at(list, i);
        printf("%-17s %-20s %-10s %5d   0x%08lx %6lu %10lu %7zu %5.1f\x1b[0K\r\n", item->app_id, item->name,
               item->state, static_cast<int>(item->priority), static_cast<unsigned long>(item->stack_address),
               static_cast<unsigned long>(item->stack_size), static_cast<unsigned long>(item->stack_min_free),
               item->heap, static_cast<double>(item->cpu));
    }
    // Whatever an earlier, longer report left below this one goes.
    printf("\x1b[0J");
    fflush(stdout);
}

}  // namespace

void cli_command_top(PipeSide* pipe, KesuString* args, void* /*context*/) {
    int interval = kDefaultIntervalMs;
    int value = 0;
    if (args_read_int_and_trim(args, &value)) {
        interval = value;
    }
    // One list for the whole run: the CPU shares are differences between
    // two refreshes of it.
    KesuThreadList* list = kesu_thread_list_alloc();
    if (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        do {
            cli_command_top_report(list, /*redraw=*/interval != 0);
        } while (interval > 0 && !wait_or_stop(pipe, static_cast<uint32_t>(interval)));
    }
    kesu_thread_list_free(list);
}
