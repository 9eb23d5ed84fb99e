// Event groups, and the timer task that applies their changes from interrupts.
#include "tests/lib/rtos/rtos_test.h"

namespace rtos_test {
namespace {

using wren::test::advance_ms;
using wren::test::run_in_isr;
using wren::test::spawn;

using Log = std::vector<std::string>;

// One row of the table. A fresh group gets the bits in `sets` one call at a time while a waiter
// blocks with these options. The row gives the index of the set that releases the waiter, the
// value its wait returns, and the bits left in the group afterwards.
struct WaitCase {
    const char* name;
    uint32_t wait_bits;
    bool wait_for_all;
    bool clear_on_exit;
    std::vector<uint32_t> sets;  // applied one after the other
    // With -1 the waiter is still blocked after every set, so the loop below deletes it instead of
    // checking `returned`.
    int wakes_at_set;            // index into `sets`, -1: never
    // This is the group's bits when the condition was met, before any clear on exit. For example,
    // in "any bit wakes" 0x4 and then 0x2 give 0x6, and clearing only the waited 0x3 leaves 0x4.
    uint32_t returned;
    uint32_t left;
};

TEST_F(KernelTest, EventWaitReleasesOnItsConditionAndClearsOnlyTheWaitedBits) {
    // In "all bits needed", 0x1 then 0x4 leave 0x5, which still lacks 0x2. The third set makes 0x7
    // and releases the waiter at index 2. Clearing 0x3 leaves 0x4. In "unrelated bits never wake",
    // the sets add up to 0x3, which never touches 0x10, and nothing is cleared.
    const std::vector<WaitCase> cases = {
        {"any bit wakes", 0x3, false, true, {0x4, 0x2}, 1, 0x6, 0x4},
        {"all bits needed", 0x3, true, true, {0x1, 0x4, 0x2}, 2, 0x7, 0x4},
        {"no clear on exit", 0x1, false, false, {0x1}, 0, 0x1, 0x1},
        {"unrelated bits never wake", 0x10, false, true, {0x1, 0x2}, -1, 0, 0x3},
    };
    auto outcome = run_firmware([&] {
        for (const WaitCase& c : cases) {
            SCOPED_TRACE(c.name);
            rtos::EventGroup control;
            rtos::EventGroupHandle group = rtos::event_group_create_static(&control);
            bool woke = false;
            uint32_t returned = 0;
            // The check in the loop relies on a released waiter running before
            // event_group_set_bits returns to the body, so `woke` is already true when the set
            // that released it comes back.
            rtos::TaskHandle waiter = spawn("waiter", 20, [&] {
                returned = rtos::event_group_wait_bits(group, c.wait_bits, c.clear_on_exit, c.wait_for_all,
                                                       rtos::kWaitForever);
                woke = true;
            });
            // Only the first set that finds `woke` true is recorded; later sets leave woke_at
            // alone.
            int woke_at = -1;
            for (size_t i = 0; i < c.sets.size(); ++i) {
                rtos::event_group_set_bits(group, c.sets[i]);
                if (woke && woke_at < 0) {
                    woke_at = static_cast<int>(i);  // the waiter ran before the set returned
                }
            }
            EXPECT_EQ(woke_at, c.wakes_at_set);
            if (woke) {
                EXPECT_EQ(returned, c.returned);
            } else {
                // A waiter that never woke is still blocked on the group. Deleting a group that a
                // task waits on halts the run (see the misuse cases), so the task must go first.
                rtos::task_delete(waiter);
            }
            EXPECT_EQ(rtos::event_group_get_bits(group), c.left);
            rtos::event_group_delete(group);
        }
    });
    EXPECT_FINISHED(outcome);
}

// A timed-out wait returns the group's bits as they stand, not zero, and spends exactly its
// timeout in ticks. A zero timeout only polls.
TEST_F(KernelTest, EventWaitTimingOutReturnsTheBitsAsTheyAre) {
    auto outcome = run_firmware([&] {
        rtos::EventGroup control;
        rtos::EventGroupHandle group = rtos::event_group_create_static(&control);
        rtos::event_group_set_bits(group, 0x4);
        const rtos::Tick start = rtos::tick_count();
        // Bit 0x1 is never set, so the wait times out after 5 ticks. The caller can tell it failed
        // only by comparing 0x4 against the waited 0x1.
        EXPECT_EQ(rtos::event_group_wait_bits(group, 0x1, true, false, 5), 0x4u);
        EXPECT_EQ(rtos::tick_count() - start, 5u);
        // With timeout 0 no tick passes, so the elapsed count is still the 5 from the first wait.
        EXPECT_EQ(rtos::event_group_wait_bits(group, 0x1, true, false, 0), 0x4u);
        EXPECT_EQ(rtos::tick_count() - start, 5u);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(KernelTest, SetFromAnInterruptIsAppliedByTheTimerTaskBeforeTheInterruptedTaskResumes) {
    auto outcome = run_firmware([&] {
        rtos::EventGroup control;
        rtos::EventGroupHandle group = rtos::event_group_create_static(&control);
        run_in_isr([&] {
            bool woken = false;
            // True means the change was queued for the timer task; nothing has been applied yet.
            EXPECT_TRUE(rtos::event_group_set_bits_from_isr(group, 0x5, &woken));
            EXPECT_TRUE(woken);  // the timer task outranks everything
            // Inside the handler the bits are unchanged, because only the timer task applies them.
            EXPECT_EQ(rtos::event_group_get_bits(group), 0u);
            // Yielding on exit gives the timer task the processor before the body resumes, so the
            // body already sees 0x5.
            rtos::port_yield_from_isr(woken);
        });
        EXPECT_EQ(rtos::event_group_get_bits(group), 0x5u);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(KernelTest, ClearFromAnInterruptIsAppliedByTheTimerTask) {
    auto outcome = run_firmware([&] {
        rtos::EventGroup control;
        rtos::EventGroupHandle group = rtos::event_group_create_static(&control);
        rtos::event_group_set_bits(group, 0x7);
        run_in_isr([&] {
            EXPECT_TRUE(rtos::event_group_clear_bits_from_isr(group, 0x2));
            // The clear is still pending while the handler runs.
            EXPECT_EQ(rtos::event_group_get_bits(group), 0x7u);
            rtos::port_yield_from_isr(true);
        });
        // 0x7 with 0x2 cleared gives 0x5.
        EXPECT_EQ(rtos::event_group_get_bits(group), 0x5u);

        // A handler that does not yield: the timer task still gets the
        // processor at the next tick.
        run_in_isr([&] { EXPECT_TRUE(rtos::event_group_clear_bits_from_isr(group, 0x1)); });
        EXPECT_EQ(rtos::event_group_get_bits(group), 0x5u);
        // Spinning one tick period lets the tick hand the processor to the timer task, which
        // clears 0x1 and leaves 0x4.
        spin_ns(kTickNs);
        EXPECT_EQ(rtos::event_group_get_bits(group), 0x4u);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(KernelTest, WaiterReleasedBySetFromAnInterruptRunsBeforeTheInterruptedTask) {
    Log log;
    auto outcome = run_firmware([&] {
        rtos::EventGroup control;
        rtos::EventGroupHandle group = rtos::event_group_create_static(&control);
        spawn("waiter", 20, [&] {
            const uint32_t bits = rtos::event_group_wait_bits(group, 0x1, true, false, rtos::kWaitForever);
            log.push_back("waiter got " + std::to_string(bits));
        });
        // The handler logs first because the set is applied only after the handler returns. The
        // released waiter then runs before the body does.
        run_in_isr([&] {
            bool woken = false;
            rtos::event_group_set_bits_from_isr(group, 0x1, &woken);
            log.push_back("handler done");
            rtos::port_yield_from_isr(woken);
        });
        log.push_back("body");
        EXPECT_EQ(rtos::event_group_get_bits(group), 0u);  // cleared on the waiter's exit
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(log, (Log{"handler done", "waiter got 1", "body"}));
}

// Each call from an interrupt takes one slot in the timer task's queue until that task runs.
// Sixteen calls fill it, and the seventeenth is dropped with false.
TEST_F(KernelTest, TimerTaskQueueHoldsSixteenDeferredCallsAndRefusesMore) {
    auto outcome = run_firmware([&] {
        rtos::EventGroup control;
        rtos::EventGroupHandle group = rtos::event_group_create_static(&control);
        run_in_isr([&] {
            bool woken = false;
            for (unsigned bit = 0; bit < rtos::kTimerQueueLength; ++bit) {
                EXPECT_TRUE(rtos::event_group_set_bits_from_isr(group, 1u << bit, &woken));
            }
            // The refused call is dropped, so bit 16 never reaches the group. The result is bits 0
            // through 15 only, 0xFFFF.
            EXPECT_FALSE(rtos::event_group_set_bits_from_isr(group, 1u << 16, &woken));
            rtos::port_yield_from_isr(woken);
        });
        EXPECT_EQ(rtos::event_group_get_bits(group), 0xFFFFu);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(KernelTest, PendedCallsRunInTheTimerTaskInOrder) {
    // These are static because `record` must capture nothing to convert to a plain callback; it
    // can reach only statics. They are cleared so that a repeated run of the test starts empty.
    static std::vector<uint32_t> calls;
    static std::vector<std::string> contexts;
    calls.clear();
    contexts.clear();
    auto outcome = run_firmware([&] {
        auto record = [](void*, uint32_t value) {
            calls.push_back(value);
            // task_name(nullptr) names the task that runs the call, which the check below expects
            // to be the timer task.
            contexts.emplace_back(rtos::task_name(nullptr));
        };
        // This call, queued from a task, goes in ahead of the one queued from the handler. The log
        // expects them to run in the same order, 1 then 2.
        EXPECT_TRUE(rtos::timer_pend_function_call(record, nullptr, 1, 0));
        run_in_isr([&] {
            bool woken = false;
            EXPECT_TRUE(rtos::timer_pend_function_call_from_isr(record, nullptr, 2, &woken));
            rtos::port_yield_from_isr(woken);
        });
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(calls, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(contexts, (std::vector<std::string>{"Tmr Svc", "Tmr Svc"}));
}

}  // namespace
}  // namespace rtos_test
