// The kernel on the simulated core as a whole: time, determinism, pacing,
// stacks.
#include <chrono>
#include <string>
#include <vector>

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

// --- Stack figures in the chip's terms -------------------------------------------------------------

// A firmware task (not a harness task, whose test code is not limited) that
// fills `bytes` of its stack with a buffer, reaches a delivery point deep in
// it, then waits.
struct FirmwareTask {
    rtos::Task tcb;
    std::vector<uint32_t> stack;
    size_t bytes;
};

[[gnu::noinline]] void fill_then_deliver(size_t bytes) {
    // A variable-length buffer: the frame is as large as asked, on any build.
    auto* buffer = static_cast<volatile char*>(__builtin_alloca(bytes));
    for (size_t i = 0; i < bytes; ++i) {
        buffer[i] = 1;  // volatile: each store happens
    }
    // A critical section's end is a delivery point: the depth is sampled here.
    rtos::enter_critical();
    rtos::exit_critical();
    buffer[0] = 2;
}

void firmware_task(void* argument) {
    auto* task = static_cast<FirmwareTask*>(argument);
    for (;;) {
        if (task->bytes > 0) {
            fill_then_deliver(task->bytes);
        }
        rtos::task_suspend(nullptr);
    }
}

rtos::TaskHandle start_firmware_task(FirmwareTask& task, const char* name, uint32_t stack_bytes, size_t fill) {
    task.stack.assign(stack_bytes / 4, 0);
    task.bytes = fill;
    return rtos::task_create_static(&firmware_task, name, stack_bytes / 4, &task, 10, task.stack.data(), &task.tcb);
}

TEST_F(SimTest, StackFiguresAreTheChipsAndCountTheTasksOwnFramesOnly) {
    FirmwareTask idle_one{};
    FirmwareTask busy_one{};
    uint32_t idle_free = 0;
    uint32_t busy_free = 0;
    auto outcome = run_firmware([&] {
        auto idle_handle = start_firmware_task(idle_one, "Quiet", 2048, 0);
        auto busy_handle = start_firmware_task(busy_one, "Buffer", 2048, 1024);
        // Interrupt handlers with large frames of their own, taken while
        // the tasks run: on the chip they use the main stack.
        for (int i = 0; i < 5; ++i) {
            run_in_isr_after(100'000 * (i + 1), [] {
                volatile char big[8 * 1024];
                for (auto& byte : big) {
                    byte = 3;
                }
            });
        }
        advance_ms(2);
        idle_free = rtos::task_stack_high_water_mark(idle_handle) * 4;
        busy_free = rtos::task_stack_high_water_mark(busy_handle) * 4;
    });
    EXPECT_FINISHED(outcome);
    // Figures of a 2048-byte stack, not of the host's much larger one.
    EXPECT_LE(idle_free, 2048u);
    EXPECT_LE(busy_free, 2048u);
    // A task that only waits uses a little: its entry, the wait, and the
    // registers a switch leaves on its stack.
    EXPECT_GT(idle_free, 2048u - 300u);
    EXPECT_LT(idle_free, 2048u - 68u);
    // The 1024-byte buffer shows, counted through the build's factor (a
    // byte buffer is the same size on both, so the figure understates it).
    EXPECT_LT(busy_free + 1024u / 6u, idle_free);
    EXPECT_GT(busy_free, 2048u - 1024u - 68u);
}

TEST_F(SimTest, ATaskPastItsStackOnTheChipHaltsTheRun) {
    FirmwareTask greedy{};
    SimOptions options;
    options.halt_on_stack_overflow = true;
    auto outcome = run_firmware(
        [&] {
            start_firmware_task(greedy, "Greedy", 512, 4096);
            advance_ms(1);
            ADD_FAILURE() << "still running";
        },
        options);
    EXPECT_HALT(outcome, "stack overflow: \"Greedy\" went past its 512-byte stack on the chip");
}

TEST_F(SimTest, WithoutTheHaltATaskPastItsStackIsReportedOnceOnStandardError) {
    FirmwareTask greedy{};
    SimOptions options;
    options.halt_on_stack_overflow = false;
    ::testing::internal::CaptureStderr();
    auto outcome = run_firmware(
        [&] {
            start_firmware_task(greedy, "Greedy", 512, 4096);
            advance_ms(1);
            // Deeper still, on a later run of the same task.
            greedy.bytes = 6000;
            rtos::task_resume(&greedy.tcb);
            advance_ms(1);
        },
        options);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_FINISHED(outcome);
    const std::string line = "wren-sim: warning: stack overflow: \"Greedy\" went past its 512-byte stack on the chip";
    EXPECT_NE(errors.find(line), std::string::npos) << errors;
    EXPECT_EQ(errors.find(line), errors.rfind(line)) << errors;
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
