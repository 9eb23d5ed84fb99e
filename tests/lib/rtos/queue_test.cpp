// Queues, semaphores and mutexes.
#include "tests/lib/rtos/rtos_test.h"

namespace rtos_test {
namespace {

using wren::test::advance_ms;
using wren::test::run_in_isr;
using wren::test::run_in_isr_after;
using wren::test::spawn;

using Log = std::vector<std::string>;

// --- Queues -------------------------------------------------------------------

TEST_F(KernelTest, QueueKeepsArrivalOrderAndSendToFrontJumpsTheLine) {
    // The lambda runs as the firmware's body task, which the snapshot test later reports as
    // "TestBody" at priority 16; every test here measures other tasks' priorities against that 16.
    auto outcome = run_firmware([&] {
        // Four uint32_t slots, so the three normal sends plus one send to the front fill it
        // exactly.
        WordQueue<4> queue;
        for (uint32_t value : {1u, 2u}) {
            // Zero-wait sends to a queue with room succeed at once and append at the back, giving
            // 1, 2.
            EXPECT_TRUE(rtos::queue_send(queue.handle, &value, 0));
        }
        const uint32_t urgent = 9;
        // Sending to the front puts 9 ahead of the waiting 1 and 2, so the order becomes 9, 1, 2.
        EXPECT_TRUE(rtos::queue_send_to_front(queue.handle, &urgent, 0));
        const uint32_t last = 3;
        EXPECT_TRUE(rtos::queue_send(queue.handle, &last, 0));
        // After 9, 1, 2, 3 all four slots are used.
        EXPECT_EQ(rtos::queue_spaces_available(queue.handle), 0u);
        // A full queue with a zero wait fails at once instead of blocking the body.
        EXPECT_FALSE(rtos::queue_send(queue.handle, &last, 0));

        uint32_t value = 0;
        // Peek reads the head without removing it, so 9 is still the first item the receive loop
        // gets below.
        EXPECT_TRUE(rtos::queue_peek(queue.handle, &value, 0));
        EXPECT_EQ(value, 9u);
        std::vector<uint32_t> received;
        // The loop stops when a zero-wait receive finds the queue empty and returns false.
        while (rtos::queue_receive(queue.handle, &value, 0)) {
            received.push_back(value);
        }
        EXPECT_EQ(received, (std::vector<uint32_t>{9, 1, 2, 3}));
        EXPECT_EQ(rtos::queue_messages_waiting(queue.handle), 0u);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(KernelTest, OverwriteReplacesTheOnlyItemOfAOneSlotQueue) {
    auto outcome = run_firmware([&] {
        WordQueue<1> mailbox;
        for (uint32_t value : {1u, 2u, 3u}) {
            // Overwrite on a one-slot queue replaces the stored item instead of failing when full,
            // so all three calls succeed.
            EXPECT_TRUE(rtos::queue_overwrite(mailbox.handle, &value));
        }
        // Only one item is held after three overwrites, and the receive below shows it is the last
        // value written, 3.
        EXPECT_EQ(rtos::queue_messages_waiting(mailbox.handle), 1u);
        uint32_t value = 0;
        EXPECT_TRUE(rtos::queue_receive(mailbox.handle, &value, 0));
        EXPECT_EQ(value, 3u);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(KernelTest, FullQueueBlocksTheSenderUntilAReceiverMakesRoom) {
    Log log;
    auto outcome = run_firmware([&] {
        WordQueue<2> queue;
        // At 20 the sender outranks the body's 16, so it runs inside spawn, fills both slots with
        // 1 and 2, and blocks forever on 3.
        spawn("sender", 20, [&] {
            for (uint32_t value = 1; value <= 3; ++value) {
                EXPECT_TRUE(rtos::queue_send(queue.handle, &value, rtos::kWaitForever));
                log.push_back("sent " + std::to_string(value));
            }
        });
        // Two entries already, read right after spawn returns, show the sender ran up to its
        // blocking send before the body continued.
        EXPECT_EQ(log, (Log{"sent 1", "sent 2"}));
        advance_ms(5);
        // Five milliseconds later the sender is still blocked, as a kWaitForever send has no
        // time-out.
        EXPECT_EQ(log.size(), 2u);
        uint32_t value = 0;
        // The oldest item, 1, comes out, freeing the slot the blocked sender is waiting for.
        EXPECT_TRUE(rtos::queue_receive(queue.handle, &value, 0));
        log.push_back("received " + std::to_string(value));
    });
    EXPECT_FINISHED(outcome);
    // The sender is more urgent, so it fills the freed slot before the receive returns.
    EXPECT_EQ(log, (Log{"sent 1", "sent 2", "sent 3", "received 1"}));
}

TEST_F(KernelTest, SendToAFullQueueTimesOutExactlyAtItsTick) {
    auto outcome = run_firmware([&] {
        WordQueue<1> queue;
        const uint32_t value = 1;
        EXPECT_TRUE(rtos::queue_send(queue.handle, &value, 0));
        const rtos::Tick start = rtos::tick_count();
        // The one slot is already taken, so this send blocks for its 3-tick wait and then fails.
        EXPECT_FALSE(rtos::queue_send(queue.handle, &value, 3));
        // The wait ends on the third tick after the call, not a tick later.
        EXPECT_EQ(rtos::tick_count() - start, 3u);
    });
    EXPECT_FINISHED(outcome);
}

// One deadline scenario for the parameterised receive test below; the name field also names the
// generated test.
struct ReceiveTimeoutCase {
    const char* name;
    uint64_t post_after_ns;  // 0: nothing is posted
    bool received;
    // Ticks between the start tick and the moment queue_receive returns.
    rtos::Tick returned_after;
    // Items counted in the queue 3 ms after the receive returned, which catches a post that
    // arrived too late.
    uint32_t left_in_queue;
};

// The KernelTest fixture with a ReceiveTimeoutCase as its gtest parameter.
class QueueReceiveTimeout : public KernelTest, public ::testing::WithParamInterface<ReceiveTimeoutCase> {};

TEST_P(QueueReceiveTimeout, EndsExactlyAtItsTickUnlessAMessageComesFirst) {
    const ReceiveTimeoutCase& c = GetParam();
    auto outcome = run_firmware([&] {
        WordQueue<2> queue;
        advance_ms(1);  // start right on a tick
        const rtos::Tick start = rtos::tick_count();
        // A zero delay means no interrupt is scheduled at all.
        if (c.post_after_ns != 0) {
            // With kTickNs at 1,000,000, 4'500'000 ns lands halfway through the fifth tick, before
            // the 5-tick deadline, and 5'500'000 ns lands half a tick after it.
            run_in_isr_after(c.post_after_ns, [&] {
                const uint32_t value = 42;
                bool woken = false;
                EXPECT_TRUE(rtos::queue_send_from_isr(queue.handle, &value, &woken));
                // Requests a switch at interrupt exit when the send readied a task more urgent
                // than the interrupted one, so the receiver does not wait for the next tick.
                rtos::port_yield_from_isr(woken);
            });
        }
        uint32_t value = 0;
        // A 5-tick wait on an empty queue; the result must match whether a message arrived in
        // time.
        EXPECT_EQ(rtos::queue_receive(queue.handle, &value, 5), c.received);
        // For the 4.5 ms post the tick count is start + 4 when the message arrives, so
        // returned_after is 4; without a post, or with the 5.5 ms one, the deadline tick gives 5.
        EXPECT_EQ(rtos::tick_count() - start, c.returned_after);
        if (c.received) {
            EXPECT_EQ(value, 42u);
        }
        // Three more milliseconds let the late 5.5 ms interrupt fire after the receive has already
        // timed out, leaving its message unread.
        advance_ms(3);
        EXPECT_EQ(rtos::queue_messages_waiting(queue.handle), c.left_in_queue);
    });
    EXPECT_FINISHED(outcome);
}

// Cases: nothing posted times out at 5 with nothing left; a post at 4.5 ms is received at tick 4;
// a post at 5.5 ms misses the deadline and stays queued.
INSTANTIATE_TEST_SUITE_P(Deadlines, QueueReceiveTimeout,
                         ::testing::Values(ReceiveTimeoutCase{"NothingPosted", 0, false, 5, 0},
                                           ReceiveTimeoutCase{"PostedInTheLastTickBeforeTheDeadline", 4'500'000, true,
                                                              4, 0},
                                           ReceiveTimeoutCase{"PostedJustAfterTheDeadline", 5'500'000, false, 5, 1}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(KernelTest, ReceiverThatLosesTheRaceForAnItemWaitsOnForTheRestOfItsTime) {
    Log log;
    auto outcome = run_firmware([&] {
        WordQueue<1> queue;
        // At 10 the slow receiver is below the body's 16, so spawn does not run it; it first runs
        // when the body sleeps.
        spawn("slow", 10, [&] {
            const rtos::Tick start = rtos::tick_count();
            uint32_t value = 0;
            const bool received = rtos::queue_receive(queue.handle, &value, 10);
            log.push_back(std::string(received ? "slow got " + std::to_string(value) : "slow timed out") + " after " +
                          std::to_string(rtos::tick_count() - start));
        });
        advance_ms(1);  // the slow receiver starts its 10-tick wait
        const uint32_t value = 1;
        rtos::queue_send(queue.handle, &value, 0);  // readies it, but it cannot run yet
        uint32_t stolen = 0;
        // The body still outranks the readied receiver, so it takes the only item back before the
        // receiver gets the processor.
        EXPECT_TRUE(rtos::queue_receive(queue.handle, &stolen, 0));
        // Twelve milliseconds cover the receiver's whole 10-tick wait, which started a tick
        // earlier.
        advance_ms(12);
    });
    EXPECT_FINISHED(outcome);
    // Woken once for nothing, it waited out its first deadline, not a new one.
    EXPECT_EQ(log, (Log{"slow timed out after 10"}));
}

TEST_F(KernelTest, QueueResetEmptiesTheQueueAndReleasesBlockedSenders) {
    Log log;
    auto outcome = run_firmware([&] {
        WordQueue<1> queue;
        const uint32_t first = 1;
        rtos::queue_send(queue.handle, &first, 0);
        // At 20 the sender runs inside spawn and blocks, since the one slot already holds 1.
        spawn("sender", 20, [&] {
            const uint32_t value = 2;
            log.push_back(rtos::queue_send(queue.handle, &value, rtos::kWaitForever) ? "sent" : "failed");
        });
        EXPECT_TRUE(log.empty());
        // Reset discards the 1 and unblocks the more urgent sender, which sends 2 into the emptied
        // queue before reset returns.
        EXPECT_TRUE(rtos::queue_reset(queue.handle));
        EXPECT_EQ(log, (Log{"sent"}));
        uint32_t value = 0;
        // Only the sender's 2 is left; the 1 sent before the reset is gone.
        EXPECT_TRUE(rtos::queue_receive(queue.handle, &value, 0));
        EXPECT_EQ(value, 2u);
    });
    EXPECT_FINISHED(outcome);
}

// --- Semaphores ------------------------------------------------------------------

TEST_F(KernelTest, CountingSemaphoreCountsBetweenZeroAndItsMaximum) {
    auto outcome = run_firmware([&] {
        rtos::Queue control;
        // A counting semaphore with a maximum of 3 and an initial count of 1, backed by the
        // caller's control block.
        rtos::QueueHandle semaphore = rtos::semaphore_create_counting_static(3, 1, &control);
        EXPECT_EQ(rtos::semaphore_count(semaphore), 1u);
        EXPECT_TRUE(rtos::semaphore_take(semaphore, 0));
        // The count went from 1 to 0 on the take above, so a zero-wait take fails.
        EXPECT_FALSE(rtos::semaphore_take(semaphore, 0));
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(rtos::semaphore_give(semaphore));
        }
        // Three gives raise the count from 0 to 3; a fourth give at the maximum fails.
        EXPECT_FALSE(rtos::semaphore_give(semaphore));
        EXPECT_EQ(rtos::semaphore_count(semaphore), 3u);
        run_in_isr([&] {
            bool woken = false;
            EXPECT_TRUE(rtos::semaphore_take_from_isr(semaphore, &woken));
            // No task was blocked on the semaphore, so the interrupt take readies nobody and
            // reports no switch.
            EXPECT_FALSE(woken);
        });
        EXPECT_EQ(rtos::semaphore_count(semaphore), 2u);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(KernelTest, BinarySemaphoreStartsEmptyAndHoldsOneGive) {
    auto outcome = run_firmware([&] {
        rtos::Queue control;
        rtos::QueueHandle semaphore = rtos::semaphore_create_binary_static(&control);
        run_in_isr([&] {
            bool woken = false;
            // A new binary semaphore is empty, so the first take fails even from an interrupt.
            EXPECT_FALSE(rtos::semaphore_take_from_isr(semaphore, &woken));
            EXPECT_TRUE(rtos::semaphore_give_from_isr(semaphore, &woken));
            // A binary semaphore holds one give at most, so the second give fails.
            EXPECT_FALSE(rtos::semaphore_give_from_isr(semaphore, &woken));
        });
        // The give made in the interrupt lets one task-side take succeed, after which it is empty
        // again.
        EXPECT_TRUE(rtos::semaphore_take(semaphore, 0));
        EXPECT_FALSE(rtos::semaphore_take(semaphore, 0));
    });
    EXPECT_FINISHED(outcome);
}

// --- Mutexes -------------------------------------------------------------------

TEST_F(KernelTest, GivingAMutexTheCallerDoesNotHoldFails) {
    auto outcome = run_firmware([&] {
        rtos::Queue normal_control;
        rtos::Queue recursive_control;
        // A plain mutex and a recursive one, each with its own control block, checked side by
        // side.
        rtos::QueueHandle normal = rtos::mutex_create_static(&normal_control);
        rtos::QueueHandle recursive = rtos::recursive_mutex_create_static(&recursive_control);

        // Never taken.
        EXPECT_FALSE(rtos::semaphore_give(normal));
        // A recursive mutex that nobody has taken cannot be given either.
        EXPECT_FALSE(rtos::mutex_give_recursive(recursive));

        // Held by another task.
        rtos::TaskHandle holder = spawn("holder", 20, [&] {
            // At 20 the holder runs inside spawn, takes both mutexes with zero wait, then blocks
            // on its notification while still holding them.
            EXPECT_TRUE(rtos::semaphore_take(normal, 0));
            EXPECT_TRUE(rtos::mutex_take_recursive(recursive, 0));
            rtos::task_notify_take(0, /*clear_on_exit=*/true, rtos::kWaitForever);
            EXPECT_TRUE(rtos::mutex_give_recursive(recursive));
            EXPECT_TRUE(rtos::semaphore_give(normal));
        });
        // The body is not the holder, so both gives fail and leave the mutexes with the holder.
        EXPECT_FALSE(rtos::semaphore_give(normal));
        EXPECT_FALSE(rtos::mutex_give_recursive(recursive));
        EXPECT_EQ(rtos::mutex_holder(normal), holder);
        EXPECT_EQ(rtos::mutex_holder(recursive), holder);

        // Incrementing the notification count wakes the more urgent holder, which gives both
        // mutexes back before task_notify returns, so both holders read nullptr.
        rtos::task_notify(holder, 0, 0, rtos::NotifyAction::Increment);
        EXPECT_EQ(rtos::mutex_holder(normal), nullptr);
        EXPECT_EQ(rtos::mutex_holder(recursive), nullptr);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(KernelTest, RecursiveMutexIsReleasedOnlyByAsManyGivesAsTakes) {
    Log log;
    auto outcome = run_firmware([&] {
        rtos::Queue control;
        rtos::QueueHandle mutex = rtos::recursive_mutex_create_static(&control);
        for (int i = 0; i < 3; ++i) {
            // The holder's own repeated takes nest, so three takes need three gives before another
            // task can take it.
            EXPECT_TRUE(rtos::mutex_take_recursive(mutex, 0));
        }
        // The waiter outranks the body, runs inside spawn and blocks on the mutex the body holds.
        rtos::TaskHandle waiter = spawn("waiter", 20, [&] {
            EXPECT_TRUE(rtos::mutex_take_recursive(mutex, rtos::kWaitForever));
            log.push_back("waiter took");
            EXPECT_TRUE(rtos::mutex_give_recursive(mutex));
        });
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(rtos::mutex_give_recursive(mutex));
            EXPECT_EQ(rtos::mutex_holder(mutex), rtos::task_current());
            // After the first and second of the three gives the body still owns the mutex and the
            // waiter stays blocked.
            EXPECT_EQ(rtos::task_state(waiter), rtos::TaskState::Blocked);
        }
        log.push_back("last give");
        // The third give releases the mutex; the more urgent waiter takes it and runs before this
        // call returns, so "waiter took" sits between the two log entries.
        EXPECT_TRUE(rtos::mutex_give_recursive(mutex));
        log.push_back("last give returned");
        // The body no longer holds the mutex, so one more give fails.
        EXPECT_FALSE(rtos::mutex_give_recursive(mutex));
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(log, (Log{"last give", "waiter took", "last give returned"}));
}

TEST_F(KernelTest, MutexHolderInheritsAWaitersPriorityUntilItGivesTheMutex) {
    Log log;
    auto outcome = run_firmware([&] {
        rtos::Queue control;
        rtos::QueueHandle mutex = rtos::mutex_create_static(&control);
        // Low (5) cannot run until the body sleeps; the advance below lets it take the mutex and
        // start its 3-tick spin.
        rtos::TaskHandle low = spawn("low", 5, [&] {
            rtos::semaphore_take(mutex, rtos::kWaitForever);
            log.push_back("low took");
            spin_ns(3 * kTickNs);
            log.push_back("low gives at " + std::to_string(rtos::task_priority_get(nullptr)));
            rtos::semaphore_give(mutex);
            log.push_back("low gave, now at " + std::to_string(rtos::task_priority_get(nullptr)));
        });
        advance_ms(1);  // low holds the mutex and is busy with it
        // Medium (10) and high (12) are both below the body, so neither runs inside spawn.
        spawn("medium", 10, [&] {
            spin_ns(5 * kTickNs);
            log.push_back("medium done");
        });
        spawn("high", 12, [&] {
            log.push_back("high waits");
            rtos::semaphore_take(mutex, rtos::kWaitForever);
            log.push_back("high took");
            rtos::semaphore_give(mutex);
        });
        // High has not yet run to wait on the mutex, so low still has its own priority.
        EXPECT_EQ(rtos::task_priority_get(low), 5u);
        // While the body sleeps, high runs first, blocks on the mutex and lends its 12 to low,
        // which now outranks medium's 10.
        advance_ms(1);
        // The busy medium task would keep low, and so high, waiting; low
        // runs on high's priority instead.
        EXPECT_EQ(rtos::task_priority_get(low), 12u);
        // The snapshot keeps the base priority of 5 apart from the inherited current priority of
        // 12.
        const auto tasks = snapshot();
        EXPECT_EQ(find_status(tasks, "low").base_priority, 5u);
        EXPECT_EQ(find_status(tasks, "low").current_priority, 12u);
        // Enough time for low to finish its spin, for high to take and give, and for medium's
        // 5-tick spin; low logs last because after giving it is back at 5, below medium.
        advance_ms(10);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(log,
              (Log{"low took", "high waits", "low gives at 12", "high took", "medium done", "low gave, now at 5"}));
}

TEST_F(KernelTest, WaiterTimingOutWithdrawsOnlyThePriorityItLent) {
    Log log;
    auto outcome = run_firmware([&] {
        rtos::Queue control;
        rtos::QueueHandle mutex = rtos::mutex_create_static(&control);
        // Low takes the mutex and then waits for a notification, so it holds the mutex until the
        // body tells it to give.
        rtos::TaskHandle low = spawn("low", 5, [&] {
            rtos::semaphore_take(mutex, rtos::kWaitForever);
            rtos::task_notify_take(0, /*clear_on_exit=*/true, rtos::kWaitForever);
            rtos::semaphore_give(mutex);
            log.push_back("low gave, now at " + std::to_string(rtos::task_priority_get(nullptr)));
        });
        advance_ms(1);  // low holds the mutex and waits to be told to give it
        spawn("mid", 9, [&] {
            rtos::semaphore_take(mutex, rtos::kWaitForever);
            log.push_back("mid took");
            rtos::semaphore_give(mutex);
        });
        spawn("high", 12, [&] {
            const rtos::Tick start = rtos::tick_count();
            const bool took = rtos::semaphore_take(mutex, 5);
            log.push_back(std::string(took ? "high took" : "high timed out") + " after " +
                          std::to_string(rtos::tick_count() - start));
        });
        // Mid (9) and high (12) both block on the mutex during this sleep; low inherits the higher
        // of the two.
        advance_ms(1);
        EXPECT_EQ(rtos::task_priority_get(low), 12u);
        // High's 5-tick wait expires in this span; low drops only to mid's 9, not to its base of
        // 5.
        advance_ms(5);
        // high gave up; mid still waits and still lends its priority.
        EXPECT_EQ(rtos::task_priority_get(low), 9u);
        // Low is readied at 9, still below the body, so it gives the mutex only during the advance
        // below; mid then takes it and runs ahead of low, now back at 5.
        rtos::task_notify(low, 0, 0, rtos::NotifyAction::Increment);
        advance_ms(1);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(log, (Log{"high timed out after 5", "mid took", "low gave, now at 5"}));
}

}  // namespace
}  // namespace rtos_test
