// The firmware's boot on the simulated chip.
//
//   Boot: main() as wren-sim runs it, for 1 s of simulated time in virtual
//   time (the log UART's output is discarded). Reports the free heap and
//   its least-ever figure at that point, in bytes (the chip's figures: the
//   heap keeps the 32-bit block layout), and the wall time of the run.
//
// Once per process: a boot leaves the firmware's statics (the heap among
// them) as a chip leaves its RAM, so a second boot in the same process would
// not start from reset.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string_view>

#include "lib/kesu/core/memmgr.h"
#include "lib/rtos/rtos.h"
#include "lib/rtos/test_hooks.h"
#include "sim/engine/engine.h"
#include "sim/soc/log_uart.h"

int wren_firmware_main();

namespace {

void BM_Boot(benchmark::State& state) {
    for (auto _ : state) {
        rtos::kernel_reset_for_new_run();
        log_uart_set_sink([](std::string_view) {});
        wren::sim::EngineConfig config;
        config.mode = wren::sim::TimeMode::Virtual;
        wren::sim::Engine chip(config);
        chip.schedule_at(
            1'000 * wren::sim::kNanosPerMilli, [] { wren::sim::engine().stop("booted"); },
            /*priority=*/1 << 30);
        const auto start = std::chrono::steady_clock::now();
        const wren::sim::Outcome outcome = chip.run([] { wren_firmware_main(); });
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(wall);
        if (outcome.kind != wren::sim::Outcome::Kind::Stopped) {
            state.SkipWithError(("the chip halted: " + outcome.message).c_str());
            break;
        }
        state.counters["free_heap_bytes"] = static_cast<double>(memmgr_get_free_heap());
        state.counters["min_free_heap_bytes"] = static_cast<double>(memmgr_get_minimum_free_heap());
        state.counters["total_heap_bytes"] = static_cast<double>(memmgr_get_total_heap());
    }
    log_uart_set_sink({});
}
BENCHMARK(BM_Boot)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
