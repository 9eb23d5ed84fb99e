// Host cost of the firmware heap, measured from a task with the scheduler
// running (so every call pays for suspending and resuming task switching,
// as in the firmware). Each benchmark leaves the heap as it found it.
//
//   MallocFree/<size>/<live>: one allocation of <size> bytes and its free,
//   with <live> blocks of mixed sizes allocated around it and every other
//   one freed, so the free list is about <live>/2 blocks long and first fit
//   walks a fragmented list as it does once services run.
//   Churn/<live>: random sizes (8..512 bytes) allocated and freed at random
//   positions among <live> live blocks, which keeps splitting and merging
//   at work.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "lib/kesu/core/memmgr.h"
#include "lib/rtos/rtos.h"
#include "sim/engine/engine.h"

namespace {

// Live blocks of mixed sizes with every other one freed. Returns the blocks
// still allocated.
std::vector<void*> fragment_heap(size_t live, std::mt19937& random) {
    std::vector<void*> blocks;
    for (size_t index = 0; index < live; index++) {
        blocks.push_back(pvPortMalloc(16 + random() % 240));
    }
    std::vector<void*> kept;
    for (size_t index = 0; index < blocks.size(); index++) {
        if (index % 2 == 0) {
            vPortFree(blocks[index]);
        } else {
            kept.push_back(blocks[index]);
        }
    }
    return kept;
}

void BM_MallocFree(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    const auto live = static_cast<size_t>(state.range(1));
    std::mt19937 random(1);
    const std::vector<void*> kept = fragment_heap(live, random);
    for (auto _ : state) {
        void* block = pvPortMalloc(size);
        benchmark::DoNotOptimize(block);
        vPortFree(block);
    }
    for (void* block : kept) {
        vPortFree(block);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MallocFree)->ArgsProduct({{16, 128, 1024}, {0, 300}});

void BM_Churn(benchmark::State& state) {
    const auto live = static_cast<size_t>(state.range(0));
    std::mt19937 random(2);
    std::vector<void*> blocks;
    for (size_t index = 0; index < live; index++) {
        blocks.push_back(pvPortMalloc(8 + random() % 505));
    }
    for (auto _ : state) {
        const size_t index = random() % blocks.size();
        vPortFree(blocks[index]);
        blocks[index] = pvPortMalloc(8 + random() % 505);
    }
    for (void* block : blocks) {
        vPortFree(block);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Churn)->Arg(50)->Arg(300);

}  // namespace

// The benchmarks run inside one task of one chip: heap calls need a firmware
// context, and a chip per run would leave the scheduler's idle and timer
// task memory behind in the heap every time.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    static rtos::Task tcb;
    static uint32_t stack[4096];
    wren::sim::EngineConfig config;
    // The measured loops reach no interrupt delivery point for as long as
    // the benchmark library lets them run.
    config.stall_limit_seconds = 3600.0;
    wren::sim::Engine chip(config);
    const wren::sim::Outcome outcome = chip.run([] {
        rtos::task_create_static(
            [](void*) {
                benchmark::RunSpecifiedBenchmarks();
                wren::sim::engine().stop("done");
            },
            "Bench", 4096, nullptr, 16, stack, &tcb);
        rtos::scheduler_start();
    });
    benchmark::Shutdown();
    if (outcome.kind == wren::sim::Outcome::Kind::Halted) {
        std::fprintf(stderr, "the chip halted: %s\n", outcome.message.c_str());
        return 1;
    }
    return 0;
}
