// The kernel on the simulated core as a whole: time, determinism, pacing,
// stacks.
#include <chrono>
#include <string>

#include "lib/rtos/test_hooks.h"
#include "tests/support/chip.h"
#include "tests/support/sim_test.h"

namespace wren::test {
namespace {

using namespace std::chrono_literals;

TEST_F(SimTest, FifteenSecondSleepEndsExactlyFifteenThousandTicksLater) {
    auto outcome = run_firmware([] {
        const rtos::Tick start = rtos::tick_count();
        const uint64_t start_ns = now_ns();
        rtos::task_delay(15'000);
        EXPECT_EQ(rtos::tick_count() - start, 15'000u);
        // The tick is the SysTick wrap at 1 kHz of the 180 MHz core clock.
        EXPECT_EQ(now_ns() - start_ns, 15'000'000'000ull);
    });
    EXPECT_FINISHED(outcome);
}

// A small system with preemption, time slicing, interrupts and blocking:
// enough for any nondeterminism to show up in the order of events.
void busy_scenario() {
    static rtos::Queue queue;
    static uint8_t storage[4 * sizeof(uint32_t)];
    static rtos::QueueHandle q;
    q = rtos::queue_create_static(4, sizeof(uint32_t), storage, &queue);
    for (int i = 0; i < 2; ++i) {
        spawn(i == 0 ? "SpinA" : "SpinB", 10, [] {
            for (int n = 0; n < 5; ++n) {
                wren::sim::engine().busy_wait_ns(700'000);
            }
        });
    }
    spawn("Consumer", 20, [] {
        uint32_t value = 0;
        while (rtos::queue_receive(q, &value, 50) && value != 99) {
        }
    });
    for (uint32_t i = 1; i <= 3; ++i) {
        run_in_isr_after(i * 1'300'000, [i] {
            bool woken = false;
            rtos::queue_send_from_isr(q, &i, &woken);
            rtos::port_yield_from_isr(woken);
        });
    }
    advance_ms(10);
    uint32_t stop = 99;
    rtos::queue_send(q, &stop, rtos::kWaitForever);
    advance_ms(5);
}

TEST_F(SimTest, TwoRunsOfTheSameScenarioProduceIdenticalTraces) {
    SimOptions options;
    options.trace = true;
    EXPECT_FINISHED(run_firmware(busy_scenario, options));
    const auto first = trace();
    EXPECT_FINISHED(run_firmware(busy_scenario, options));
    const auto second = trace();
    ASSERT_GT(first.size(), 50u);
    EXPECT_EQ(first, second);
    // The trace really contains the interleaving it is meant to pin down.
    auto has = [&](const std::string& text) {
        for (const auto& line : first) {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(has("switch SpinA -> SpinB"));
    EXPECT_TRUE(has("TEST_IRQ"));
    EXPECT_TRUE(has("switch TestBody -> Consumer") || has("-> Consumer"));
}

TEST_F(SimTest, RealTimeSleepIsPacedByTheWallClock) {
    SimOptions options;
    options.real_time = true;
    uint64_t slept_ns = 0;
    // Simulated time never runs ahead of the wall clock, so the wall time of
    // the whole run bounds the simulated time from above.
    const auto start = std::chrono::steady_clock::now();
    auto outcome = run_firmware(
        [&] {
            const uint64_t before = now_ns();
            rtos::task_delay(200);
            slept_ns = now_ns() - before;
        },
        options);
    const auto wall = std::chrono::steady_clock::now() - start;
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(slept_ns, 200'000'000u);
    EXPECT_GE(wall, 200ms);
    EXPECT_LT(wall, 1500ms);  // loose: pacing, not speed
}

TEST_F(SimTest, StackHighWaterMarkReflectsTheDeepestUse) {
    uint32_t shallow = 0;
    uint32_t deep = 0;
    size_t stack_words = 0;
    auto outcome = run_firmware([&] {
        auto deep_task = spawn("Deep", 10, [] {
            volatile char buffer[40 * 1024];
            for (auto& byte : buffer) {
                byte = 1;  // volatile: each store happens
            }
            rtos::task_suspend(nullptr);
        });
        advance_ms(1);
        deep = rtos::task_stack_high_water_mark(deep_task);
        shallow = rtos::task_stack_high_water_mark(rtos::task_current());
        stack_words = wren::sim::engine().fiber_stack_bytes() / 4;
    });
    EXPECT_FINISHED(outcome);
    // The 40 KiB buffer is below the deep task's mark, and not far below.
    EXPECT_LE(deep, stack_words - 40 * 1024 / 4);
    EXPECT_GE(deep, stack_words - 48 * 1024 / 4);
    EXPECT_GT(shallow, deep + 30 * 1024 / 4);
}

}  // namespace
}  // namespace wren::test

namespace wren::test {
namespace {

TEST(RtosBeforeScheduler, MutexMayBeTakenAndGivenBeforeAnyTaskExists) {
    rtos::kernel_reset_for_new_run();
    bool taken = false;
    bool given = false;
    bool retaken = false;
    const auto outcome = run_chip([&] {
        static rtos::Queue storage;
        rtos::QueueHandle mutex = rtos::recursive_mutex_create_static(&storage);
        taken = rtos::mutex_take_recursive(mutex, 0);
        given = rtos::mutex_give_recursive(mutex);
        retaken = rtos::mutex_take_recursive(mutex, 0) && rtos::mutex_give_recursive(mutex);
    });
    EXPECT_EQ(outcome.kind, wren::sim::Outcome::Kind::Stopped) << outcome.message;
    EXPECT_TRUE(taken);
    EXPECT_TRUE(given);
    EXPECT_TRUE(retaken);
}

}  // namespace
}  // namespace wren::test
