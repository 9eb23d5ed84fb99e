// Simulated time: the timeline, busy-waits, the cycle counter, SysTick,
// the inbox, real-time pacing and the stuck-CPU report.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim/engine/engine.h"
#include "tests/support/chip.h"

namespace wren::sim {
namespace {

namespace exc = exception;

using wren::test::run_chip;

// Events at 100 ns share a time, so the lower priority value (1) runs before the two priority-5
// events, and those keep the order in which they were scheduled; the event at 150 ns is cancelled
// and never runs, and cancelling the same handle again returns false.
TEST(Timeline, EventsRunInTimeThenPriorityThenSchedulingOrder) {
    std::vector<std::string> order;
    run_chip([&] {
        Engine& e = engine();
        e.schedule_at(200, [&] { order.push_back("t200"); });
        e.schedule_at(
            100, [&] { order.push_back("t100-p5-a"); }, 5);
        e.schedule_at(
            100, [&] { order.push_back("t100-p1"); }, 1);
        e.schedule_at(
            100, [&] { order.push_back("t100-p5-b"); }, 5);
        auto cancelled = e.schedule_at(150, [&] { order.push_back("cancelled"); });
        EXPECT_TRUE(e.cancel(cancelled));
        EXPECT_FALSE(e.cancel(cancelled));
        // Nothing runs until simulated time moves: this busy-wait carries time past 100 and 200
        // ns, and each event runs as time crosses it.
        e.busy_wait_ns(1000);
    });
    EXPECT_EQ(order, (std::vector<std::string>{"t100-p1", "t100-p5-a", "t100-p5-b", "t200"}));
}

TEST(Timeline, BusyWaitRunsEventsAndTheirInterruptsAtTheirOwnTime) {
    std::vector<Nanos> taken_at;
    // The interrupt handlers here capture nothing, so they reach the test's vector through this
    // static pointer, which is set before the run starts.
    static std::vector<Nanos>* sink;
    sink = &taken_at;
    run_chip([&] {
        Engine& e = engine();
        e.cpu().install(
            exc::kFirstIrq + 5, [] { sink->push_back(engine().now()); }, "TIMER3");
        e.cpu().set_priority(exc::kFirstIrq + 5, 0x28);
        e.cpu().enable_irq(5);
        // Each event raises IRQ 5 and the handler records now(). The expected {300, 700} shows the
        // busy-wait stops at each event's time and takes the interrupt there, not at the end of
        // the wait.
        for (Nanos t : {300u, 700u}) {
            e.schedule_at(t, [] { engine().cpu().raise(exc::kFirstIrq + 5); });
        }
        e.busy_wait_ns(1000);
        // The wait still ends exactly at its 1000 ns deadline after both interrupts.
        EXPECT_EQ(e.now(), 1000u);
    });
    EXPECT_EQ(taken_at, (std::vector<Nanos>{300, 700}));
}

// Both events fall at 500 ns. The first raises the interrupt, yet the second (priority 9) runs
// before the handler, so the CPU takes a pending interrupt only after every event of that instant
// has run.
TEST(Timeline, EventOfAnInstantAllRunBeforeTheCpuTakesAnInterrupt) {
    std::vector<std::string> order;
    static std::vector<std::string>* sink;
    sink = &order;
    run_chip([&] {
        Engine& e = engine();
        e.cpu().install(
            exc::kFirstIrq + 5, [] { sink->push_back("irq"); }, "TIMER3");
        e.cpu().enable_irq(5);
        e.schedule_at(500, [&] {
            order.push_back("raise");
            engine().cpu().raise(exc::kFirstIrq + 5);
        });
        e.schedule_at(
            500, [&] { order.push_back("second"); }, 9);
        // With the CPU asleep, time jumps straight to 500 ns, where the two events run and the
        // raised IRQ then wakes it.
        e.wait_for_interrupt();
    });
    EXPECT_EQ(order, (std::vector<std::string>{"raise", "second", "irq"}));
}

// At 180 MHz, 180 000 cycles last 1 ms; the loop polls the counter the way firmware would.
TEST(CycleCounter, SpinLoopOnTheCounterEndsAtItsDeadline) {
    run_chip([] {
        Engine& e = engine();
        EXPECT_EQ(e.core_clock_hz(), 180'000'000u);
        const uint32_t start = e.read_cycle_counter();
        const uint32_t wait_cycles = 180'000;  // 1 ms
        unsigned reads = 0;
        // The unsigned subtraction gives the right elapsed count even if the 32-bit counter wraps
        // between the start and a later read.
        while (e.read_cycle_counter() - start < wait_cycles) {
            ++reads;
        }
        EXPECT_GE(e.now(), 1'000'000u);
        // The upper bound allows 2 × 32 cycles of overshoot, which is 64 × 1e9 / 180e6 = 355 ns
        // past 1 ms. More than 100 reads shows that each read advances time by only a few cycles
        // rather than jumping to the deadline.
        EXPECT_LT(e.now(), 1'000'000u + 2 * 32 * 1'000'000'000ull / 180'000'000);
        EXPECT_GT(reads, 100u);  // the counter moved a little on each read
    });
}

// 1 ms at 40 MHz adds 40 000 cycles, then 1 ms at 180 MHz adds 180 000, for 220 000 in all: the
// count keeps its value across the clock change and only its rate changes.
TEST(CycleCounter, KeepsCountingAcrossAClockChange) {
    run_chip([] {
        Engine& e = engine();
        e.set_core_clock_hz(40'000'000);
        e.busy_wait_ns(1'000'000);
        EXPECT_EQ(e.cycles(), 40'000u);
        e.set_core_clock_hz(180'000'000);
        e.busy_wait_ns(1'000'000);
        EXPECT_EQ(e.cycles(), 220'000u);
    });
}

// Static so the capture-less SysTick handler can reach it, and cleared first because a static
// keeps its contents from any earlier run of this test in the process.
TEST(SysTickModel, WrapsEveryReloadPlusOneCyclesAndPendsItsException) {
    static std::vector<Nanos> ticks;
    ticks.clear();
    run_chip([] {
        Engine& e = engine();
        e.cpu().install(
            exc::kSysTick, [] { ticks.push_back(engine().now()); }, "SysTick");
        SysTick& st = e.systick();
        // A reload of 179 999 gives a period of reload + 1 = 180 000 cycles, which is 1 ms at 180
        // MHz.
        st.write_reload(179'999);
        // With current at 0, the expected ticks show the first wrap coming a full period later, at
        // 1 ms.
        st.write_current(0);
        // kClkSource ties the counter to the core clock, which is why halving that clock below
        // doubles the period.
        st.write_control(SysTick::kEnable | SysTick::kTickInt | SysTick::kClkSource);
        // 3.5 ms gives wraps at 1, 2 and 3 ms and leaves the counter halfway through its fourth
        // period.
        e.busy_wait_ns(3'500'000);
        EXPECT_EQ(st.read_control() & SysTick::kCountFlag, SysTick::kCountFlag);
        EXPECT_EQ(st.read_control() & SysTick::kCountFlag, 0u);  // cleared by the read
        // Half a period, 90 000 cycles, has passed since the 3 ms wrap, so the counter reads 179
        // 999 − 90 000 = 89 999.
        EXPECT_EQ(st.read_current(), 179'999u - 90'000u + 1u - 1u);
        // Half the clock: the same reload now lasts twice as long.
        e.set_core_clock_hz(90'000'000);
        // 3 ms more ends the run at 6.5 ms, the time of the last expected tick.
        e.busy_wait_ns(3'000'000);
    });
    // 1, 2, 3 ms; then the running period's remaining 90 000 cycles take 1 ms
    // at 90 MHz (4.5 ms), and each later one 2 ms.
    EXPECT_EQ(ticks, (std::vector<Nanos>{1'000'000, 2'000'000, 3'000'000, 4'500'000, 6'500'000}));
}

// The outcome carries halt's message and the simulated time at the halt, which is 1234 ns after
// the busy-wait.
TEST(Halt, EndsTheRunWithMessageAndTime) {
    auto outcome = run_chip([] {
        engine().busy_wait_ns(1234);
        engine().halt("kesu_check failed");
    });
    EXPECT_EQ(outcome.kind, Outcome::Kind::Halted);
    EXPECT_EQ(outcome.message, "kesu_check failed");
    EXPECT_EQ(outcome.time, 1234u);
}

// Nothing is scheduled and no outside source is registered, so the sleep could never end; the
// engine reports that case as a halt with this message.
TEST(Halt, SleepingWithNothingToWakeTheCpuIsAHaltNotAHang) {
    auto outcome = run_chip([] { engine().wait_for_interrupt(); });
    EXPECT_EQ(outcome.kind, Outcome::Kind::Halted);
    EXPECT_EQ(outcome.message, "cpu: asleep with no event that could ever wake it");
}

// Each pass of the loop busy-waits 1 ms, and the 5 ms limit stops the run exactly at 5 ms as a
// halt.
TEST(Halt, TimeLimitEndsARunThatNeverFinishes) {
    EngineConfig config;
    config.time_limit = 5 * kNanosPerMilli;
    auto outcome = run_chip(
        [] {
            for (;;) {
                engine().busy_wait_ns(kNanosPerMilli);
            }
        },
        config);
    EXPECT_EQ(outcome.kind, Outcome::Kind::Halted);
    EXPECT_EQ(outcome.message, "simulated time limit of 5 ms reached");
    EXPECT_EQ(outcome.time, 5 * kNanosPerMilli);
}

TEST(Inbox, ItemFromAHostThreadWakesASleepingCpuInRealTime) {
    EngineConfig config;
    config.mode = TimeMode::RealTime;
    std::thread poster;
    bool ran_on_sim_thread = false;
    const auto sim_thread = std::this_thread::get_id();
    auto outcome = run_chip(
        [&] {
            Engine& e = engine();
            // This marks that work can arrive from outside the timeline. The sleep below relies on
            // it, because no event is scheduled.
            e.add_outside_source();
            e.cpu().install(
                exc::kFirstIrq + 7, [] {}, "UART1");
            e.cpu().enable_irq(7);
            // The poster sleeps 20 ms of wall time and then posts. In real-time mode virtual time
            // follows the wall clock, so now() is at least 20 ms when the CPU wakes.
            poster = std::thread([&e, &ran_on_sim_thread, sim_thread] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                // The posted callback compares its thread with the id captured before run_chip,
                // which shows that inbox items run on the simulation thread and not on the
                // poster's thread.
                e.post([&ran_on_sim_thread, sim_thread] {
                    ran_on_sim_thread = std::this_thread::get_id() == sim_thread;
                    engine().cpu().raise(exc::kFirstIrq + 7);
                });
            });
            e.wait_for_interrupt();  // nothing on the timeline: only the inbox can wake it
            EXPECT_GE(e.now(), 20 * kNanosPerMilli);
            // The source is removed before the body returns, and the run is then expected to end
            // as Stopped.
            e.remove_outside_source();
        },
        config);
    // The thread is joined outside run_chip because the std::thread object was assigned inside the
    // body.
    poster.join();
    EXPECT_EQ(outcome.kind, Outcome::Kind::Stopped) << outcome.message;
    EXPECT_TRUE(ran_on_sim_thread);
}

TEST(RealTime, VirtualTimeNeverRunsAheadOfTheWallClock) {
    EngineConfig config;
    config.mode = TimeMode::RealTime;
    const auto start = std::chrono::steady_clock::now();
    run_chip(
        [] {
            // The only event is at 200 ms. In real-time mode the sleep lasts until the wall clock
            // reaches that time, so at least 200 ms of wall time must pass while virtual time
            // lands exactly on 200 ms.
            engine().schedule_in(200 * kNanosPerMilli, [] { engine().cpu().raise(exc::kFirstIrq + 7); });
            engine().cpu().install(
                exc::kFirstIrq + 7, [] {}, "UART1");
            engine().cpu().enable_irq(7);
            engine().wait_for_interrupt();
            EXPECT_EQ(engine().now(), 200 * kNanosPerMilli);
        },
        config);
    const auto wall = std::chrono::steady_clock::now() - start;
    EXPECT_GE(wall, std::chrono::milliseconds(200));
    // A loose bound on pacing, not a speed requirement.
    EXPECT_LT(wall, std::chrono::milliseconds(1500));
}

// EXPECT_EXIT runs the block in a child process. The engine's stall monitor must end that process
// with exit code 3 and a message naming "main" once the CPU has spun for 0.3 s without reaching
// any point where the engine can step in.
TEST(StallMonitor, CpuSpinningWithoutADeliveryPointIsReportedWithItsContext) {
    EXPECT_EXIT(
        {
            EngineConfig config;
            config.stall_limit_seconds = 0.3;
            Engine chip(config);
            chip.run([] {
                // volatile stops the compiler from removing the endless loop, and the loop makes
                // no engine call at all.
                volatile bool forever = true;
                while (forever) {
                }
            });
        },
        ::testing::ExitedWithCode(3), "the CPU is stuck in \"main\"");
}

}  // namespace
}  // namespace wren::sim
