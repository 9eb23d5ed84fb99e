// Task notifications: actions, the three independent words, waits and takes.
#include "tests/lib/rtos/rtos_test.h"

namespace rtos_test {
namespace {

using wren::test::run_in_isr;
using wren::test::spawn;

using Log = std::vector<std::string>;

// One row of the table. The word is set to `before` and left pending or cleared, then `action` is
// applied with `value`. `accepted` is what task_notify returns, and `after` is the word read back.
struct ActionCase {
    const char* name;
    bool pending_before;
    uint32_t before;
    rtos::NotifyAction action;
    uint32_t value;
    bool accepted;
    uint32_t after;
};

TEST_F(KernelTest, NotifyActionsChangeTheWordAsNamed) {
    const std::vector<ActionCase> cases = {
        {"set bits", false, 0x1, rtos::NotifyAction::SetBits, 0x6, true, 0x7},
        {"increment", false, 5, rtos::NotifyAction::Increment, 0, true, 6},
        {"overwrite a pending value", true, 5, rtos::NotifyAction::SetValueWithOverwrite, 9, true, 9},
        {"write without overwrite, none pending", false, 5, rtos::NotifyAction::SetValueWithoutOverwrite, 9, true, 9},
        {"write without overwrite, one pending", true, 5, rtos::NotifyAction::SetValueWithoutOverwrite, 9, false, 5},
        {"no action only marks it pending", false, 5, rtos::NotifyAction::NoAction, 9, true, 5},
    };
    auto outcome = run_firmware([&] {
        rtos::TaskHandle self = rtos::task_current();
        constexpr unsigned kWord = 1;
        for (const ActionCase& c : cases) {
            SCOPED_TRACE(c.name);
            // An overwrite always stores `before` and marks the word pending.
            rtos::task_notify(self, kWord, c.before, rtos::NotifyAction::SetValueWithOverwrite);
            if (!c.pending_before) {
                // True because the notification above was pending. The word keeps `before`, which
                // is why "set bits" gets 0x1 | 0x6 = 0x7.
                EXPECT_TRUE(rtos::task_notify_state_clear(self, kWord));
            }
            uint32_t previous = 0;
            // `previous` receives the word as it was before the action, even when the action is
            // refused.
            EXPECT_EQ(rtos::task_notify(self, kWord, c.value, c.action, &previous), c.accepted);
            EXPECT_EQ(previous, c.before);
            uint32_t value = 0;
            // The wait also consumes the pending state, so the next row starts from a word that is
            // not pending.
            EXPECT_TRUE(rtos::task_notify_wait(kWord, 0, 0, &value, 0));  // pending in every case
            EXPECT_EQ(value, c.after);
        }
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(KernelTest, AllThreeNotificationWordsAreIndependent) {
    Log log;
    auto outcome = run_firmware([&] {
        rtos::TaskHandle waiter = spawn("waiter", 20, [&] {
            uint32_t value = 0;
            // The waiter blocks on word 1 only.
            EXPECT_TRUE(rtos::task_notify_wait(1, 0, 0, &value, rtos::kWaitForever));
            log.push_back("word 1: " + std::to_string(value));
            EXPECT_TRUE(rtos::task_notify_wait(0, 0, 0, &value, 0));
            log.push_back("word 0: " + std::to_string(value));
            // Two increments left 2 on word 2; taking with clearing returns 2.
            log.push_back("word 2: " + std::to_string(rtos::task_notify_take(2, true, 0)));
        });
        rtos::task_notify(waiter, 0, 0x3, rtos::NotifyAction::SetBits);
        rtos::task_notify(waiter, 2, 0, rtos::NotifyAction::Increment);
        rtos::task_notify(waiter, 2, 0, rtos::NotifyAction::Increment);
        // Notifications to words 0 and 2 do not release a wait on word 1.
        EXPECT_EQ(rtos::task_state(waiter), rtos::TaskState::Blocked);  // its word 1 is untouched
        EXPECT_TRUE(log.empty());
        rtos::task_notify(waiter, 1, 40, rtos::NotifyAction::SetValueWithOverwrite);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(log, (Log{"word 1: 40", "word 0: 3", "word 2: 2"}));
}

TEST_F(KernelTest, NotifyTakeCountsGivesFromInterrupts) {
    Log log;
    auto outcome = run_firmware([&] {
        rtos::TaskHandle taker = spawn("taker", 20, [&] {
            // A non-clearing take returns the count before it decrements; here one give makes that
            // 1.
            log.push_back("took " + std::to_string(rtos::task_notify_take(0, false, rtos::kWaitForever)));
            rtos::task_notify_take(1, true, rtos::kWaitForever);  // park until told
            // Three gives left 3. A non-clearing take returns 3 and leaves 2, a clearing take
            // returns 2 and leaves 0, and the last take finds 0 and returns at once.
            log.push_back("took " + std::to_string(rtos::task_notify_take(0, false, 0)));
            log.push_back("took " + std::to_string(rtos::task_notify_take(0, true, 0)));
            log.push_back("took " + std::to_string(rtos::task_notify_take(0, true, 0)));
        });
        bool woken = false;
        run_in_isr([&] {
            rtos::task_notify_give_from_isr(taker, 0, &woken);
            log.push_back("handler done");
            rtos::port_yield_from_isr(woken);
        });
        EXPECT_TRUE(woken);
        run_in_isr([&] {
            bool again = false;
            for (int i = 0; i < 3; ++i) {
                rtos::task_notify_give_from_isr(taker, 0, &again);
            }
            // The taker is in the queue that waits on word 1.
            EXPECT_FALSE(again);  // the taker waits on word 1 now
        });
        // This releases the taker from word 1 so that it makes its three takes on word 0.
        rtos::task_notify(taker, 1, 0, rtos::NotifyAction::Increment);
    });
    EXPECT_FINISHED(outcome);
    // Not clearing takes one count; clearing takes them all.
    EXPECT_EQ(log, (Log{"handler done", "took 1", "took 3", "took 2", "took 0"}));
}

TEST_F(KernelTest, NotifyWaitClearsOnEntryAndExitAndTimesOutAtItsTick) {
    auto outcome = run_firmware([&] {
        rtos::TaskHandle self = rtos::task_current();
        rtos::task_notify(self, 2, 0xF0, rtos::NotifyAction::SetBits);
        // Word 2 holds 0xF0 but is no longer pending, so the next wait clears on entry and then
        // blocks.
        rtos::task_notify_state_clear(self, 2);

        const rtos::Tick start = rtos::tick_count();
        uint32_t value = 0;
        // The entry clear applies because nothing is pending: 0xF0 with 0x30 cleared leaves 0xC0.
        // The wait times out after 3 ticks, and the value is still reported.
        EXPECT_FALSE(rtos::task_notify_wait(2, /*clear_on_entry=*/0x30, /*clear_on_exit=*/0, &value, 3));
        EXPECT_EQ(rtos::tick_count() - start, 3u);
        EXPECT_EQ(value, 0xC0u);

        // A pending notification is not cleared on entry.
        rtos::task_notify(self, 2, 0x1, rtos::NotifyAction::SetBits);
        // The word is 0xC0 | 0x1 = 0xC1 and pending, so the wait returns at once with 0xC1.
        // Clearing 0x81 on exit leaves 0x40.
        EXPECT_TRUE(rtos::task_notify_wait(2, /*clear_on_entry=*/0xFF, /*clear_on_exit=*/0x81, &value, 3));
        EXPECT_EQ(value, 0xC1u);
        // A mask of 0 changes nothing and only reads the word.
        EXPECT_EQ(rtos::task_notify_value_clear(self, 2, 0), 0x40u);
    });
    EXPECT_FINISHED(outcome);
}

}  // namespace
}  // namespace rtos_test
