// Kernel control: delays, scheduler lock, interrupt-context detection,
// critical sections, the scheduler's own task memory and the start-up
// checks, on the simulated chip in virtual time.
#include "lib/kesu/core/kernel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/memmgr.h"
#include "lib/kesu/core/thread.h"
#include "lib/rtos/rtos.h"
#include "lib/rtos/test_hooks.h"
#include "sim/soc/core.h"
#include "targets/wren/kesu_hal/memory.h"
#include "tests/lib/kesu/core/container_errors_firmware.h"
#include "tests/support/case_name.h"
#include "tests/support/kesu_test.h"

// The firmware's abort, under the symbol that firmware calls reach
// (lib/kesu/core/firmware_prelude.h).
extern "C" [[noreturn]] void firmware_abort() __asm__("__wrap_abort");

namespace {

using wren::test::KesuTest;
using wren::test::KesuTestOptions;
using wren::test::run_in_isr;

// A thread at a priority above the body's, so that it runs (and blocks) as
// soon as it is started.
KesuThread* start_thread(const char* name, KesuThreadCallback callback, void* context,
                         KesuThreadPriority priority = KesuThreadPriorityHigh) {
    // The stack size is fixed at 1024 for every thread made here. The priority is set before the
    // start so that the new thread preempts the body at once.
    KesuThread* thread = kesu_thread_alloc_ex(name, 1024, callback, context);
    kesu_thread_set_priority(thread, priority);
    kesu_thread_start(thread);
    return thread;
}

// The absolute tick at which a blocked task is due to wake.
uint64_t wake_tick_of(KesuThread* thread) {
    // Reads the key of the task's state list item straight from the scheduler's task structure.
    // The tests call this only while the task is blocked in a delay, which is when the key holds
    // the wake tick.
    return static_cast<rtos::TaskHandle>(kesu_thread_get_id(thread))->state_item.key;
}

class KernelTest : public KesuTest {};

// One delay in milliseconds and the ticks the test expects between the start tick and the wake
// tick. The cases show one tick per millisecond plus one padding tick, so 5 ms expects 6 ticks.
struct DelayCase {
    const char* name;
    uint32_t ms;
    uint64_t ticks;  // how long the thread is set to block
};

// Lets googletest print a failing case by its name instead of as raw bytes.
void PrintTo(const DelayCase& c, std::ostream* os) {
    *os << c.name;
}

class DelayMsTest : public KesuTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(DelayMsTest, ThreadBlocksOneTickMoreUnlessThatWouldWrap) {
    const DelayCase c = GetParam();
    uint64_t due = 0;
    uint32_t start = 0;
    auto outcome = run_kernel([&] {
        // The count is copied into a local of the body so that the sleeper can be handed a pointer
        // to it. The sleeper preempts the body and reads the value at once, before this lambda
        // returns and the local goes away.
        uint32_t ms = c.ms;
        start = kesu_get_tick();
        KesuThread* sleeper = start_thread(
            "Sleeper",
            [](void* context) -> int32_t {
                kesu_delay_ms(*static_cast<uint32_t*>(context));
                return 0;
            },
            &ms);
        // The sleeper ran at once and is blocked now, with its wake-up set.
        EXPECT_EQ(rtos::task_state(static_cast<rtos::TaskHandle>(kesu_thread_get_id(sleeper))),
                  rtos::TaskState::Blocked);
        // The wake tick is read while the sleeper is still blocked. The 32-bit start is widened in
        // the subtraction below, so with start 10 and 5 ms the key is 16 and the difference is 6.
        due = wake_tick_of(sleeper);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(due - start, c.ticks) << c.name;
}

// The last two cases mark where padding stops: 0xFFFFFFFD ms gets one more tick, while 0xFFFFFFFE
// ms is used as it stands, so both end at 0xFFFFFFFE ticks.
INSTANTIATE_TEST_SUITE_P(Cases, DelayMsTest,
                         ::testing::Values(DelayCase{"one", 1, 2}, DelayCase{"five", 5, 6},
                                           DelayCase{"longest padded", 0xFFFFFFFDu, 0xFFFFFFFEu},
                                           DelayCase{"too long to pad", 0xFFFFFFFEu, 0xFFFFFFFEu}),
                         [](const auto& param_info) {
                             // googletest accepts only letters, digits and underscores in
                             // parameter names, so each space becomes an underscore; "too long to
                             // pad" becomes "too_long_to_pad".
                             std::string name = param_info.param.name;
                             for (char& ch : name) {
                                 ch = (ch == ' ') ? '_' : ch;
                             }
                             return name;
                         });

TEST_F(KernelTest, DelayOfFiveMsEndsSixTicksLater) {
    uint32_t before = 0;
    uint32_t after = 0;
    auto outcome = run_kernel([&] {
        before = kesu_get_tick();
        // The body is itself a thread, so this call blocks it. The six ticks are the five asked
        // for plus the one padding tick seen in the cases above.
        kesu_delay_ms(5);
        after = kesu_get_tick();
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(after - before, 6u);
}

TEST_F(KernelTest, DelayOfZeroLetsAnEqualPriorityThreadRunFirst) {
    // Static because the peer's callback is a captureless lambda turned into a function pointer,
    // and it cannot reach locals.
    static std::vector<std::string> order;
    auto outcome = run_kernel([&] {
        // At the body's own priority the peer is only made ready by its start, not run. It gets
        // the processor only when the body yields, which a zero delay does, giving the order
        // before, peer, after.
        start_thread(
            "Peer",
            [](void*) -> int32_t {
                order.push_back("peer");
                return 0;
            },
            nullptr, KesuThreadPriorityNormal);
        order.push_back("before");
        kesu_delay_ms(0);
        order.push_back("after");
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(order, ::testing::ElementsAre("before", "peer", "after"));
}

TEST_F(KernelTest, DelayInAnInterruptSpinsForTheTimeAndZeroReturnsAtOnce) {
    uint64_t spun_ns = 0;
    uint64_t zero_ns = 0;
    auto outcome = run_kernel([&] {
        // now_ns reads virtual time, so the spin can be measured to the nanosecond. The bounds
        // allow 10 microseconds above the 2 ms asked for.
        uint64_t start = wren::test::now_ns();
        run_in_isr([] { kesu_delay_ms(2); });
        spun_ns = wren::test::now_ns() - start;
        start = wren::test::now_ns();
        // A zero delay in an interrupt must return without spinning, so only the cost of entering
        // and leaving the interrupt is allowed, under 10 microseconds.
        run_in_isr([] { kesu_delay_ms(0); });
        zero_ns = wren::test::now_ns() - start;
    });
    EXPECT_FINISHED(outcome);
    EXPECT_GE(spun_ns, 2'000'000u);
    EXPECT_LT(spun_ns, 2'010'000u);
    EXPECT_LT(zero_ns, 10'000u);
}

TEST_F(KernelTest, DelayBeforeTheSchedulerStartsSpins) {
    uint64_t spun_ns = 0;
    KesuTestOptions options;
    // before_scheduler runs ahead of the scheduler start, when no thread can block, so the delay
    // has to busy-wait for its 3 ms.
    options.before_scheduler = [&] {
        const uint64_t start = wren::test::now_ns();
        kesu_delay_ms(3);
        spun_ns = wren::test::now_ns() - start;
    };
    auto outcome = run_kernel([] {}, options);
    EXPECT_FINISHED(outcome);
    EXPECT_GE(spun_ns, 3'000'000u);
    EXPECT_LT(spun_ns, 3'010'000u);
}

TEST_F(KernelTest, LockAndRestoreFollowTheSchedulerState) {
    std::vector<int32_t> results;
    std::vector<rtos::SchedulerState> states;
    KesuTestOptions options;
    options.before_scheduler = [&] {
        // Before the scheduler runs, both the lock and the restore fail with KesuStatusError.
        results.push_back(kesu_kernel_lock());
        results.push_back(kesu_kernel_restore_lock(0));
    };
    auto outcome = run_kernel(
        [&] {
            // A lock returns the state it found: 0 when the scheduler was running, 1 when it was
            // already locked. A restore returns the state it leaves, so restore(1) gives 1 and
            // restore(0) gives 0.
            results.push_back(kesu_kernel_lock());  // running -> locked
            states.push_back(rtos::scheduler_state());
            results.push_back(kesu_kernel_lock());  // already locked
            results.push_back(kesu_kernel_restore_lock(1));
            states.push_back(rtos::scheduler_state());
            // The expected states show that one restore(0) after the two locks is enough to bring
            // the scheduler back to Running.
            results.push_back(kesu_kernel_restore_lock(0));
            states.push_back(rtos::scheduler_state());
            // Only 0 and 1 are accepted as a state to restore; 7 gives KesuStatusError.
            results.push_back(kesu_kernel_restore_lock(7));
            results.push_back(kesu_kernel_restore_lock(1));  // locks a running scheduler
            states.push_back(rtos::scheduler_state());
            results.push_back(kesu_kernel_restore_lock(0));
            states.push_back(rtos::scheduler_state());
        },
        options);
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(results, ::testing::ElementsAre(KesuStatusError, KesuStatusError, 0, 1, 1, 0, KesuStatusError, 1, 0));
    using S = rtos::SchedulerState;
    EXPECT_THAT(states, ::testing::ElementsAre(S::Suspended, S::Suspended, S::Running, S::Suspended, S::Running));
}

TEST_F(KernelTest, NestedLockPairLeavesTheOuterLockInCharge) {
    bool ran_while_locked = false;
    bool running_at_end = false;
    auto outcome = run_kernel([&] {
        // Static so that the captureless peer callback can set it. It is reset here because a
        // static keeps its value between runs of the test.
        static bool peer_ran;
        peer_ran = false;
        // outer gets 0 and inner gets 1. Restoring inner therefore keeps the lock, and only
        // restoring outer lets the high-priority peer run.
        const int32_t outer = kesu_kernel_lock();
        const int32_t inner = kesu_kernel_lock();
        // A thread made ready now must wait for the outer restore.
        start_thread(
            "Peer",
            [](void*) -> int32_t {
                peer_ran = true;
                return 0;
            },
            nullptr);
        kesu_kernel_restore_lock(inner);
        // Read right after the inner restore. The peer must not have run yet, although it is ready
        // and above the body's priority.
        ran_while_locked = peer_ran;
        kesu_kernel_restore_lock(outer);
        // Once the outer restore unlocks, the high-priority peer runs before the body continues,
        // so peer_ran is already true here.
        running_at_end = kesu_kernel_is_running() && peer_ran;
    });
    EXPECT_FINISHED(outcome);
    EXPECT_FALSE(ran_while_locked);
    EXPECT_TRUE(running_at_end);
}

TEST_F(KernelTest, RestoringToUnlockedUnderAnOuterSuspensionIsAnError) {
    int32_t result = 0;
    auto outcome = run_kernel([&] {
        rtos::scheduler_suspend();  // somebody else's suspension
        rtos::scheduler_suspend();  // the level a lock took
        // With the suspension two levels deep, restore(0) cannot return the scheduler to Running
        // and reports KesuStatusError.
        result = kesu_kernel_restore_lock(0);
        rtos::scheduler_resume();
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(result, KesuStatusError);
}

TEST_F(KernelTest, MaskedInterruptsCountOnlyOnceTheSchedulerRuns) {
    bool before_start_masked = true;
    bool thread_masked = false;
    bool thread_plain = true;
    bool in_isr = false;
    KesuTestOptions options;
    options.before_scheduler = [&] {
        core_disable_irq();
        // Before the scheduler runs, a set PRIMASK is not reported, so the result is false even
        // with interrupts disabled.
        before_start_masked = kesu_kernel_is_irq_or_masked();
        core_enable_irq();
    };
    auto outcome = run_kernel(
        [&] {
            thread_plain = kesu_kernel_is_irq_or_masked();
            core_disable_irq();
            thread_masked = kesu_kernel_is_irq_or_masked();
            core_enable_irq();
            // Inside an interrupt the answer is true without any masking.
            run_in_isr([&] { in_isr = kesu_kernel_is_irq_or_masked(); });
        },
        options);
    EXPECT_FINISHED(outcome);
    EXPECT_FALSE(before_start_masked);
    EXPECT_FALSE(thread_plain);
    EXPECT_TRUE(thread_masked);
    EXPECT_TRUE(in_isr);
}

TEST_F(KernelTest, TickIsTheSameFromThreadsAndInterrupts) {
    uint32_t thread_tick = 0;
    // Starts different from thread_tick, so the check fails if the interrupt never runs.
    uint32_t isr_tick = 1;
    auto outcome = run_kernel([&] {
        // The delay moves the tick to at least 42, so the equality cannot be met by two zero
        // ticks.
        kesu_delay_tick(42);
        thread_tick = kesu_get_tick();
        run_in_isr([&] { isr_tick = kesu_get_tick(); });
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(thread_tick, isr_tick);
    EXPECT_GE(thread_tick, 42u);
}

// --- Critical sections ------------------------------------------------------------

TEST_F(KernelTest, CriticalSectionInAThreadHoldsOffKernelInterruptsOnly) {
    bool low_ran_inside = true;
    bool high_ran_inside = false;
    bool low_ran_after = false;
    __KesuCriticalInfo info{};
    auto outcome = run_kernel([&] {
        // In a thread with the scheduler running, entry raises BASEPRI to 0x14 and leaves PRIMASK
        // alone. An interrupt with the larger priority value 0x28 stays pending, while one at 0x10
        // runs at once.
        info = __kesu_critical_enter();
        EXPECT_EQ(core_get_basepri(), 0x14u);
        // The 0x28 interrupt is held, not lost. It runs at the exit below, which is why
        // low_ran_inside, read before the exit, is false while low_ran_after ends true.
        run_in_isr([&] { low_ran_after = true; }, /*priority=*/0x28);
        low_ran_inside = low_ran_after;
        run_in_isr([&] { high_ran_inside = true; }, /*priority=*/0x10);
        __kesu_critical_exit(info);
        EXPECT_EQ(core_get_basepri(), 0u);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_FALSE(info.from_isr);
    EXPECT_TRUE(info.kernel_running);
    EXPECT_FALSE(low_ran_inside);
    EXPECT_TRUE(high_ran_inside);
    EXPECT_TRUE(low_ran_after);
}

TEST_F(KernelTest, CriticalSectionInAnInterruptRaisesAndRestoresTheMask) {
    __KesuCriticalInfo info{};
    uint32_t inside = 0;
    uint32_t after = 0;
    auto outcome = run_kernel([&] {
        run_in_isr([&] {
            // From an interrupt the section uses the same BASEPRI of 0x14, and the exit puts back
            // 0, the mask found at entry.
            info = __kesu_critical_enter();
            inside = core_get_basepri();
            __kesu_critical_exit(info);
            after = core_get_basepri();
        });
    });
    EXPECT_FINISHED(outcome);
    EXPECT_TRUE(info.from_isr);
    EXPECT_EQ(info.isrm, 0u);
    EXPECT_EQ(inside, 0x14u);
    EXPECT_EQ(after, 0u);
}

TEST_F(KernelTest, CriticalSectionNeverLowersAStricterMask) {
    uint32_t inside = 0;
    uint32_t after = 0;
    auto outcome = run_kernel([&] {
        run_in_isr([&] {
            // A smaller priority value is a stricter mask. With 0x08 already set, entry leaves it
            // in place and exit does not drop it.
            core_set_basepri(0x08);
            const __KesuCriticalInfo info = __kesu_critical_enter();
            inside = core_get_basepri();
            __kesu_critical_exit(info);
            after = core_get_basepri();
            // The interrupt clears the mask itself so that the body does not continue with 0x08
            // still set.
            core_set_basepri(0);
        });
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(inside, 0x08u);
    EXPECT_EQ(after, 0x08u);
}

TEST_F(KernelTest, CriticalSectionBeforeTheSchedulerMasksInterruptsGlobally) {
    __KesuCriticalInfo info{};
    bool masked_inside = false;
    bool masked_after = true;
    KesuTestOptions options;
    options.before_scheduler = [&] {
        // With the scheduler not yet started, entry sets PRIMASK, masking every interrupt, and
        // records kernel_running as false.
        info = __kesu_critical_enter();
        masked_inside = core_get_primask();
        __kesu_critical_exit(info);
        masked_after = core_get_primask();
    };
    auto outcome = run_kernel([] {}, options);
    EXPECT_FINISHED(outcome);
    EXPECT_FALSE(info.from_isr);
    EXPECT_FALSE(info.kernel_running);
    EXPECT_TRUE(masked_inside);
    EXPECT_FALSE(masked_after);
}

TEST_F(KernelTest, CriticalSectionsNestInThreads) {
    uint32_t after_inner = 0;
    uint32_t after_outer = 1;
    auto outcome = run_kernel([&] {
        const __KesuCriticalInfo outer = __kesu_critical_enter();
        const __KesuCriticalInfo inner = __kesu_critical_enter();
        // Each exit brings back what its own entry found. The inner one found the outer's 0x14 and
        // restores it; the outer one found 0 and restores that.
        __kesu_critical_exit(inner);
        after_inner = core_get_basepri();
        __kesu_critical_exit(outer);
        after_outer = core_get_basepri();
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(after_inner, 0x14u);
    EXPECT_EQ(after_outer, 0u);
}

// --- The scheduler's own tasks ----------------------------------------------------

TEST_F(KernelTest, IdleAndTimerTasksGetTwoKilobyteStacksFromTheHeap) {
    const KesuHalMemoryRegion* region = nullptr;
    std::vector<rtos::TaskHandle> tasks;
    // The region and handles are taken inside the running kernel, where the scheduler has created
    // both tasks. The checks on them run afterwards on the host.
    auto outcome = run_kernel([&] {
        region = kesu_hal_memory_get_region(KesuHalMemoryRegionIdHeap);
        tasks = {rtos::task_idle_handle(), rtos::task_timer_handle()};
    });
    EXPECT_FINISHED(outcome);
    ASSERT_NE(region, nullptr);
    const auto* start = static_cast<const uint8_t*>(region->start);
    for (rtos::TaskHandle task : tasks) {
        // 512 stack words of 4 bytes each make the 2048 bytes that the range check below uses.
        EXPECT_EQ(task->stack_depth_words, 512u) << task->name.data();
        const auto* stack = reinterpret_cast<const uint8_t*>(task->stack_buffer);
        const auto* tcb = reinterpret_cast<const uint8_t*>(task);
        // The whole stack, from its start to its start plus 2048, must lie in the heap region; for
        // the task structure only its first byte is checked.
        EXPECT_TRUE(stack >= start && stack + 2048 <= start + region->size_bytes) << task->name.data();
        EXPECT_TRUE(tcb >= start && tcb < start + region->size_bytes) << task->name.data();
    }
}

// --- Failures ------------------------------------------------------------------------

struct MisuseCase {
    // Runs in the body thread under run_kernel.
    const char* name;
    void (*action)();
    // Must equal the halt message exactly, not just appear in it.
    const char* message;
};

void PrintTo(const MisuseCase& c, std::ostream* os) {
    *os << c.name;
}

class KernelMisuseTest : public KesuTest, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(KernelMisuseTest, Crashes) {
    const MisuseCase c = GetParam();
    auto outcome = run_kernel([&] { c.action(); });
    EXPECT_HALT(outcome, c.message);
    // The extra equality pins the halt message to exactly this text.
    EXPECT_EQ(outcome.halt_message, c.message);
}

void idle_hook_delays() {
    // The hook is cleared first so that the idle task calls it once, not on every pass. The delay
    // then fails its check, because the idle task must never block.
    rtos::kernel_set_idle_hook_for_test(nullptr);
    kesu_delay_tick(1);
}

// Calls refused by the kernel layer halt with "kesu_check failed", abort paths with
// "AbortHandler", and a failed scheduler assertion with "FreeRTOS Assert".
INSTANTIATE_TEST_SUITE_P(
    Cases, KernelMisuseTest,
    ::testing::Values(
        MisuseCase{"DelayTickInInterrupt", [] { run_in_isr([] { kesu_delay_tick(1); }); }, "kesu_check failed"},
        MisuseCase{"DelayTickMasked",
                   [] {
                       // Disabling interrupts in a thread is enough: a delay under the mask is
                       // refused just like one made in an interrupt.
                       core_disable_irq();
                       kesu_delay_tick(1);
                   },
                   "kesu_check failed"},
        MisuseCase{"DelayTickInIdleTask",
                   [] {
                       // The body's 10-tick delay leaves the processor to the idle task, which
                       // then calls the hook.
                       rtos::kernel_set_idle_hook_for_test(&idle_hook_delays);
                       kesu_delay_tick(10);
                   },
                   "kesu_check failed"},
        MisuseCase{"LockInInterrupt", [] { run_in_isr([] { kesu_kernel_lock(); }); }, "kesu_check failed"},
        MisuseCase{"RestoreLockMasked",
                   [] {
                       core_disable_irq();
                       kesu_kernel_restore_lock(0);
                   },
                   "kesu_check failed"},
        MisuseCase{"InitAfterStart", [] { kesu_init(); }, "kesu_check failed"},
        MisuseCase{"RunAfterStart", [] { kesu_run(); }, "kesu_check failed"},
        MisuseCase{"Abort", [] { firmware_abort(); }, "AbortHandler"},
        // The library's exception-free paths end in abort, not in a throw.
        MisuseCase{"VectorIndexPastTheEnd", &container_error_vector_index_past_the_end, "AbortHandler"},
        MisuseCase{"VectorReserveBeyondItsMaximum", &container_error_vector_reserve_beyond_its_maximum, "AbortHandler"},
        MisuseCase{"StringPositionPastTheEnd", &container_error_string_position_past_the_end, "AbortHandler"},
        MisuseCase{"EmptyOptionalValue", &container_error_empty_optional_value, "AbortHandler"},
        MisuseCase{"SchedulerAssertion", [] { rtos::task_priority_set(nullptr, 32); }, "FreeRTOS Assert"},
        MisuseCase{"SpinLongerThanTheCycleCounterWraps", [] { run_in_isr([] { kesu_delay_us(23'860'930); }); },
                   "kesu_check failed"}),
    wren::test::CaseName());

}  // namespace
