// Host cost of the simulated kernel.
//
//   ContextSwitch: two tasks hand a notification back and forth; every hand
//   over is one switch. Reports host nanoseconds per switch.
//   IdleSpeedup: an idle system (only the tick runs) for 60 s of simulated
//   time. Reports simulated seconds per wall second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "lib/rtos/rtos.h"
#include "lib/rtos/test_hooks.h"
#include "sim/engine/engine.h"

namespace {

using Clock = std::chrono::steady_clock;

// Shared by the two tasks and the benchmark: control blocks and 512-word stacks for each task,
// handles filled in when the tasks are created, the round count, and host times that ping takes
// around its loop.
struct PingPong {
    rtos::Task tcb[2];
    std::vector<uint32_t> stack[2] = {std::vector<uint32_t>(512), std::vector<uint32_t>(512)};
    rtos::TaskHandle task[2] = {nullptr, nullptr};
    uint32_t rounds = 0;
    Clock::time_point start;
    Clock::time_point end;
};

// The tasks ignore their argument and reach the state through this pointer, which is set to a
// fresh PingPong before each run.
PingPong* g_pp = nullptr;

void ping(void*) {
    // Timing starts here, after engine setup and task creation, so only the hand-overs are
    // measured.
    g_pp->start = Clock::now();
    for (uint32_t i = 0; i < g_pp->rounds; ++i) {
        rtos::task_notify(g_pp->task[1], 0, 0, rtos::NotifyAction::Increment);
        rtos::task_notify_take(0, true, rtos::kWaitForever);
    }
    g_pp->end = Clock::now();
    // Stopping the engine ends chip.run and leaves pong blocked in its endless loop.
    wren::sim::engine().stop("done");
}

void pong(void*) {
    for (;;) {
        rtos::task_notify_take(0, true, rtos::kWaitForever);
        rtos::task_notify(g_pp->task[0], 0, 0, rtos::NotifyAction::Increment);
    }
}

void BM_ContextSwitch(benchmark::State& state) {
    constexpr uint32_t kRounds = 50'000;
    for (auto _ : state) {
        rtos::kernel_reset_for_new_run();
        PingPong pp;
        pp.rounds = kRounds;
        g_pp = &pp;
        wren::sim::Engine chip;
        chip.run([&] {
            pp.task[1] = rtos::task_create_static(&pong, "Pong", 512, nullptr, 11, pp.stack[1].data(), &pp.tcb[1]);
            pp.task[0] = rtos::task_create_static(&ping, "Ping", 512, nullptr, 10, pp.stack[0].data(), &pp.tcb[0]);
            rtos::scheduler_start();
        });
        const double seconds = std::chrono::duration<double>(pp.end - pp.start).count();
        state.SetIterationTime(seconds);
        // Two switches per round: to Pong and back.
        state.counters["ns_per_switch"] = seconds * 1e9 / (2.0 * kRounds);
    }
}
// With manual time, each reported iteration time is ping's bracket set through SetIterationTime,
// not the whole loop body.
BENCHMARK(BM_ContextSwitch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void idle_entry(void*) {
    // The 60.0 at the counter takes these 60'000 ticks as 60 simulated seconds.
    rtos::task_delay(60'000);
    wren::sim::engine().stop("done");
}

void BM_IdleSpeedup(benchmark::State& state) {
    for (auto _ : state) {
        rtos::kernel_reset_for_new_run();
        static rtos::Task tcb;
        static uint32_t stack[512];
        wren::sim::Engine chip;
        const auto start = Clock::now();
        chip.run([&] {
            rtos::task_create_static(&idle_entry, "Sleeper", 512, nullptr, 16, stack, &tcb);
            rtos::scheduler_start();
        });
        // This wall time covers the whole run, task creation and scheduler start included.
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(wall);
        // Example: a run that takes 0.25 wall seconds reports 60 / 0.25 = 240 simulated seconds
        // per wall second.
        state.counters["sim_s_per_wall_s"] = 60.0 / wall;
    }
}
BENCHMARK(BM_IdleSpeedup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
