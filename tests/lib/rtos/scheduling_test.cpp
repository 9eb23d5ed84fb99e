// Scheduling: preemption, time slicing, delays, wake-ups from interrupts,
// suspension, deletion and the task snapshot.
#include "tests/lib/rtos/rtos_test.h"

namespace rtos_test {
namespace {

using wren::test::advance_ms;
using wren::test::now_ns;
using wren::test::run_in_isr;
using wren::test::spawn;

using Log = std::vector<std::string>;

// --- Preemption by a task made ready from task context ----------------------

struct ReadiedCase {
    const char* name;
    // Priority the receiver task is spawned with.
    unsigned receiver_priority;  // the body runs at 16
    // Log the test must produce, in order.
    Log expected;
};

// The KernelTest fixture with a ReadiedCase as its gtest parameter.
class TaskReadiedByQueueSend : public KernelTest, public ::testing::WithParamInterface<ReadiedCase> {};

TEST_P(TaskReadiedByQueueSend, RunsBeforeTheSendReturnsOnlyWhenMoreUrgentThanTheSender) {
    const ReadiedCase& c = GetParam();
    Log log;
    auto outcome = run_firmware([&] {
        WordQueue<4> queue;
        // A receiver above 16 runs inside spawn and blocks; one at or below 16 waits until the
        // body sleeps.
        spawn("receiver", c.receiver_priority, [&] {
            uint32_t value = 0;
            rtos::queue_receive(queue.handle, &value, rtos::kWaitForever);
            log.push_back("received " + std::to_string(value));
        });
        advance_ms(1);  // the receiver reaches its wait, whatever its priority
        log.push_back("send");
        const uint32_t value = 7;
        // The send readies the receiver; it preempts before the send returns only when strictly
        // more urgent than the body, as an equal priority does not preempt.
        EXPECT_TRUE(rtos::queue_send(queue.handle, &value, 0));
        log.push_back("send returned");
        // Gives an equal or lower receiver the processor, so it logs after "send returned".
        advance_ms(1);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(log, c.expected);
}

// Priorities 20, 16 and 10 for the higher, equal and lower cases.
INSTANTIATE_TEST_SUITE_P(Priorities, TaskReadiedByQueueSend,
                         ::testing::Values(ReadiedCase{"Higher", 20, {"send", "received 7", "send returned"}},
                                           ReadiedCase{"Equal", 16, {"send", "send returned", "received 7"}},
                                           ReadiedCase{"Lower", 10, {"send", "send returned", "received 7"}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(KernelTest, SemaphoreGivesWakeTheMostUrgentWaiterFirstAndEqualPrioritiesInArrivalOrder) {
    Log log;
    auto outcome = run_firmware([&] {
        rtos::Queue control;
        // A counting semaphore with a maximum of 4 and no initial count, so every taker blocks.
        rtos::QueueHandle semaphore = rtos::semaphore_create_counting_static(4, 0, &control);
        // All outrank the body, so each reaches the semaphore as it is
        // created: they queue in this order, which is not priority order.
        for (auto [name, priority] : {std::pair{"low", 18u}, {"high", 25u}, {"mid-a", 21u}, {"mid-b", 21u}}) {
            // Each task keeps its own copy of the name, as the loop variable is gone once the loop
            // ends.
            spawn(name, priority, [&log, semaphore, name = std::string(name)] {
                rtos::semaphore_take(semaphore, rtos::kWaitForever);
                log.push_back(name);
            });
        }
        for (int i = 0; i < 4; ++i) {
            rtos::semaphore_give(semaphore);  // the one waiter it wakes runs before it returns
        }
    });
    EXPECT_FINISHED(outcome);
    // High (25) first, then the two at 21 in the order they queued, then low (18).
    EXPECT_EQ(log, (Log{"high", "mid-a", "mid-b", "low"}));
}

TEST_F(KernelTest, RaisingAReadyTaskAboveTheCallerRunsItBeforePrioritySetReturns) {
    Log log;
    auto outcome = run_firmware([&] {
        // At 10 the worker is below the body and stays ready without running.
        rtos::TaskHandle worker = spawn(
            "worker", 10, [&] { log.push_back("worker at " + std::to_string(rtos::task_priority_get(nullptr))); });
        log.push_back("raise");
        // Raising the worker to 20 puts it above the body, so it runs and logs its new priority
        // before task_priority_set returns.
        rtos::task_priority_set(worker, 20);
        log.push_back("raised");

        // Other (12) is below the body's 16, so it waits.
        spawn("other", 12, [&] { log.push_back("other"); });
        log.push_back("lower self");
        // Dropping the body to 8 leaves other at 12 above it, so other runs before this call
        // returns.
        rtos::task_priority_set(nullptr, 8);
        log.push_back("lowered to " + std::to_string(rtos::task_priority_get(nullptr)));
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(log, (Log{"raise", "worker at 20", "raised", "lower self", "other", "lowered to 8"}));
}

// --- Time slicing -------------------------------------------------------------

TEST_F(KernelTest, EqualPriorityBusyTasksTakeTurnsEveryTick) {
    // Records which task saw each tick first.
    struct Turn {
        rtos::Tick tick;
        char task;
    };
    std::vector<Turn> turns;
    rtos::Tick start = 0;
    auto outcome = run_firmware([&] {
        start = rtos::tick_count();
        auto busy = [&](char name) {
            return [&turns, &start, name] {
                // Starting one below start makes the first pass record the start tick.
                rtos::Tick seen = start - 1;
                while (rtos::tick_count() < start + 10) {
                    if (rtos::tick_count() != seen) {
                        seen = rtos::tick_count();
                        turns.push_back({seen, name});
                    }
                    // Short spins let tick interrupts land during the loop, so the kernel can
                    // switch tasks at each tick.
                    spin_ns(50'000);
                }
            };
        };
        spawn("A", 10, busy('A'));
        // Both run at 10, below the body, so neither starts until the body sleeps.
        spawn("B", 10, busy('B'));
        // Twelve milliseconds span the ten ticks both loops use.
        advance_ms(12);
    });
    EXPECT_FINISHED(outcome);
    // At least one record is expected per tick for the ten ticks.
    ASSERT_GE(turns.size(), 10u);
    EXPECT_EQ(turns.front().tick, start);
    EXPECT_EQ(turns.front().task, 'A');
    for (size_t i = 1; i < turns.size(); ++i) {
        SCOPED_TRACE("turn " + std::to_string(i));
        // Each tick belongs to one task, and the next tick to the other.
        EXPECT_EQ(turns[i].tick, turns[i - 1].tick + 1);
        EXPECT_NE(turns[i].task, turns[i - 1].task);
    }
}

TEST_F(KernelTest, ABusyTaskKeepsLowerPrioritiesOffTheProcessor) {
    bool low_ran = false;
    auto outcome = run_firmware([&] {
        spawn("low", 5, [&] { low_ran = true; });
        // Busy runs at 10 for 5 ticks of spinning, which keeps low at 5 from running until it
        // ends.
        spawn("busy", 10, [&] { spin_ns(5 * kTickNs); });
        advance_ms(4);
        // Four ticks in, busy is still spinning, so low has not run.
        EXPECT_FALSE(low_ran);
        advance_ms(2);
        EXPECT_TRUE(low_ran);
    });
    EXPECT_FINISHED(outcome);
}

// --- Delays -------------------------------------------------------------------

class DelayTest : public KernelTest, public ::testing::WithParamInterface<rtos::Tick> {};

TEST_P(DelayTest, EndsExactlyAtTheTickItAskedFor) {
    const rtos::Tick ticks = GetParam();
    auto outcome = run_firmware([&] {
        advance_ms(1);  // start right on a tick
        // Moves 0.3 tick past the tick boundary, so the delay starts part way into a tick.
        spin_ns(300'000);
        const rtos::Tick start = rtos::tick_count();
        const uint64_t start_ns = now_ns();
        rtos::task_delay(ticks);
        // For 2 ticks: the tick count rises by exactly 2, and the time taken is 2,000,000 −
        // 300,000 = 1,700,000 ns.
        EXPECT_EQ(rtos::tick_count() - start, ticks);
        // Woken by the tick interrupt itself: the remainder of the starting
        // tick plus whole ticks.
        EXPECT_EQ(now_ns() - start_ns, ticks * kTickNs - 300'000);
    });
    EXPECT_FINISHED(outcome);
}

// A one-tick delay, short ones, and a long one of 100 ticks.
INSTANTIATE_TEST_SUITE_P(Ticks, DelayTest, ::testing::Values(1u, 2u, 5u, 100u));

TEST_F(KernelTest, DelayUntilKeepsAFixedPeriodWhateverTheWorkTakes) {
    auto outcome = run_firmware([&] {
        // The first deadline grid is anchored on the current tick.
        rtos::Tick wake = rtos::tick_count();
        const rtos::Tick first = wake;
        for (rtos::Tick period = 1; period <= 4; ++period) {
            spin_ns(period * 2 * kTickNs);  // 2..8 ticks of work in a 10-tick period
            // Moves wake on by 10 and sleeps until it; true means the task actually waited.
            EXPECT_TRUE(rtos::task_delay_until(&wake, 10));
            // Each wake lands on first + 10 × period regardless of how long the work took.
            EXPECT_EQ(rtos::tick_count(), first + period * 10);
        }
        // Work that overran the period: no wait, and the next deadline stays
        // on the grid.
        spin_ns(12 * kTickNs);
        // After four periods wake is first + 40 and the tick is already at first + 52, past first
        // + 50, so the call returns false without waiting.
        EXPECT_FALSE(rtos::task_delay_until(&wake, 10));
        // The deadline still moved to first + 50, keeping later deadlines on the 10-tick grid.
        EXPECT_EQ(wake, first + 50);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(KernelTest, AbortedDelayEndsEarlyAndAQueueWaitReportsTimeOut) {
    Log log;
    auto outcome = run_firmware([&] {
        WordQueue<1> queue;
        // At 20 the sleeper runs inside spawn and starts a 1000-tick delay.
        rtos::TaskHandle sleeper = spawn("sleeper", 20, [&] {
            const rtos::Tick start = rtos::tick_count();
            rtos::task_delay(1000);
            log.push_back("slept " + std::to_string(rtos::tick_count() - start));
            uint32_t value = 0;
            log.push_back(rtos::queue_receive(queue.handle, &value, rtos::kWaitForever) ? "received" : "timed out");
        });
        advance_ms(3);
        // Aborting ends the delay after 3 ticks; the more urgent sleeper runs, logs, and blocks on
        // the empty queue before this call returns.
        EXPECT_TRUE(rtos::task_abort_delay(sleeper));
        advance_ms(3);
        // A second abort ends the queue wait too, so the receive reports failure even with
        // kWaitForever.
        EXPECT_TRUE(rtos::task_abort_delay(sleeper));
        // The running body is not waiting, so there is nothing to abort.
        EXPECT_FALSE(rtos::task_abort_delay(rtos::task_current()));
        EXPECT_EQ(rtos::queue_messages_waiting(queue.handle), 0u);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(log, (Log{"slept 3", "timed out"}));
}

// --- Wake-ups from interrupts ---------------------------------------------------

struct IsrWakeCase {
    const char* name;
    // Priority the waiter task is spawned with.
    unsigned waiter_priority;
    // Whether the give from the interrupt is expected to ask for a switch.
    bool woken;
    // Log the test must produce, in order.
    Log expected;
};

// The KernelTest fixture with an IsrWakeCase as its gtest parameter.
class WakeFromInterrupt : public KernelTest, public ::testing::WithParamInterface<IsrWakeCase> {};

TEST_P(WakeFromInterrupt, SwitchesAtInterruptExitWhenTheWokenTaskIsMoreUrgent) {
    const IsrWakeCase& c = GetParam();
    Log log;
    bool woken = false;
    auto outcome = run_firmware([&] {
        rtos::Queue control;
        rtos::QueueHandle semaphore = rtos::semaphore_create_binary_static(&control);
        spawn("waiter", c.waiter_priority, [&] {
            rtos::semaphore_take(semaphore, rtos::kWaitForever);
            log.push_back("waiter");
        });
        // Lets a waiter below the body also reach its take before the interrupt.
        advance_ms(1);
        run_in_isr([&] {
            // woken is set only when the readied waiter outranks the interrupted body.
            EXPECT_TRUE(rtos::semaphore_give_from_isr(semaphore, &woken));
            log.push_back("handler done");
            // When woken is set, the switch happens as the handler exits, before the body logs.
            rtos::port_yield_from_isr(woken);
        });
        log.push_back("body");
        advance_ms(1);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(woken, c.woken);
    EXPECT_EQ(log, c.expected);
}

// A waiter at 20 runs at interrupt exit; one at 10 waits until the body sleeps in advance_ms.
INSTANTIATE_TEST_SUITE_P(Priorities, WakeFromInterrupt,
                         ::testing::Values(IsrWakeCase{"Higher", 20, true, {"handler done", "waiter", "body"}},
                                           IsrWakeCase{"Lower", 10, false, {"handler done", "body", "waiter"}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(KernelTest, TaskResumedFromAnInterruptRunsAtInterruptExit) {
    Log log;
    auto outcome = run_firmware([&] {
        rtos::TaskHandle worker = spawn("worker", 20, [&] {
            // At 20 the worker runs inside spawn and suspends itself straight away.
            rtos::task_suspend(nullptr);
            log.push_back("worker resumed");
        });
        EXPECT_EQ(rtos::task_state(worker), rtos::TaskState::Suspended);
        advance_ms(5);
        EXPECT_TRUE(log.empty());  // suspension has no time-out
        run_in_isr([&] {
            // Resuming the worker, which outranks the body, returns true to ask for a switch.
            const bool switch_needed = rtos::task_resume_from_isr(worker);
            log.push_back(switch_needed ? "switch needed" : "no switch");
            // The switch happens at interrupt exit, so the worker logs before the body.
            rtos::port_yield_from_isr(switch_needed);
        });
        log.push_back("body");
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(log, (Log{"switch needed", "worker resumed", "body"}));
}

// --- Scheduler suspension -------------------------------------------------------

TEST_F(KernelTest, SuspendedSchedulerHoldsSwitchesAndTicksUntilResume) {
    Log log;
    auto outcome = run_firmware([&] {
        rtos::Queue control;
        rtos::QueueHandle semaphore = rtos::semaphore_create_binary_static(&control);
        // Waiter (20) and sleeper (19) both run inside spawn: one blocks on the empty semaphore,
        // the other starts a 2-tick delay.
        spawn("waiter", 20, [&] {
            rtos::semaphore_take(semaphore, rtos::kWaitForever);
            log.push_back("waiter");
        });
        spawn("sleeper", 19, [&] {
            rtos::task_delay(2);
            log.push_back("sleeper");
        });
        advance_ms(1);
        // Moves a tenth of a tick past the boundary, so the three ticks spun below all arrive
        // during suspension.
        spin_ns(100'000);
        const rtos::Tick start = rtos::tick_count();

        rtos::scheduler_suspend();
        EXPECT_EQ(rtos::scheduler_state(), rtos::SchedulerState::Suspended);
        // The give readies the more urgent waiter, but no switch can happen while the scheduler is
        // suspended.
        rtos::semaphore_give(semaphore);
        log.push_back("given");
        spin_ns(3 * kTickNs);
        EXPECT_EQ(rtos::tick_count(), start);  // three ticks pended, none processed
        log.push_back("resuming");
        // Resuming catches up the three pended ticks, which also ends the sleeper's delay, and
        // switches to the waiter and then the sleeper before it returns.
        EXPECT_TRUE(rtos::scheduler_resume());
        log.push_back("resumed");
        EXPECT_EQ(rtos::tick_count(), start + 3);
        EXPECT_EQ(rtos::scheduler_state(), rtos::SchedulerState::Running);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(log, (Log{"given", "resuming", "waiter", "sleeper", "resumed"}));
}

TEST_F(KernelTest, NestedSchedulerSuspensionResumesOnlyAtTheOutermostResume) {
    Log log;
    auto outcome = run_firmware([&] {
        // The sleeper runs inside spawn and starts a 1-tick delay.
        spawn("sleeper", 20, [&] {
            rtos::task_delay(1);
            log.push_back("sleeper");
        });
        rtos::scheduler_suspend();
        rtos::scheduler_suspend();
        spin_ns(2 * kTickNs);
        // Only the outer resume restarts the scheduler; the inner one returns false and the
        // sleeper still cannot run.
        EXPECT_FALSE(rtos::scheduler_resume());
        log.push_back("inner resumed");
        // The outermost resume processes the pended ticks and runs the now-ready sleeper before
        // returning.
        EXPECT_TRUE(rtos::scheduler_resume());
        log.push_back("outer resumed");
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(log, (Log{"inner resumed", "sleeper", "outer resumed"}));
}

// --- Deletion -------------------------------------------------------------------

TEST_F(KernelTest, TaskThatDeletedItselfExistsUntilTheIdleTaskReclaimsIt) {
    auto outcome = run_firmware([&] {
        const uint32_t before = rtos::task_count();
        // The worker outranks the body, so it runs and deletes itself inside spawn.
        rtos::TaskHandle worker = spawn("worker", 20, [] { rtos::task_delete(nullptr); });
        // It ran and deleted itself at once, but its context waits for the idle task.
        EXPECT_EQ(rtos::task_state(worker), rtos::TaskState::Deleted);
        EXPECT_EQ(rtos::task_count(), before + 1);
        // The body's sleep gives the idle task time to reclaim the deleted task, after which the
        // count drops.
        advance_ms(1);
        EXPECT_EQ(rtos::task_count(), before);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(KernelTest, DeletedWaiterLeavesTheQueueSoTheQueueCanBeDeleted) {
    auto outcome = run_firmware([&] {
        WordQueue<2> queue;
        const uint32_t before = rtos::task_count();
        // At 20 the waiter runs inside spawn and blocks on the empty queue.
        rtos::TaskHandle waiter = spawn("waiter", 20, [&] {
            uint32_t value = 0;
            rtos::queue_receive(queue.handle, &value, rtos::kWaitForever);
            ADD_FAILURE() << "a deleted task ran";
        });
        EXPECT_EQ(rtos::task_state(waiter), rtos::TaskState::Blocked);
        // Deleting a blocked task from another task drops the count at once, with no wait for the
        // idle task.
        rtos::task_delete(waiter);
        EXPECT_EQ(rtos::task_count(), before);
        const uint32_t value = 1;
        // The send has no waiter to hand the item to, so it stays queued.
        EXPECT_TRUE(rtos::queue_send(queue.handle, &value, 0));
        advance_ms(2);
        EXPECT_EQ(rtos::queue_messages_waiting(queue.handle), 1u);
        // With its only waiter removed, the queue has nobody blocked on it when it is deleted.
        rtos::queue_delete(queue.handle);
    });
    EXPECT_FINISHED(outcome);
}

// --- Snapshot -------------------------------------------------------------------

TEST_F(KernelTest, SnapshotReportsEachTasksStateAndPriorities) {
    auto outcome = run_firmware([&] {
        WordQueue<1> queue;
        spawn("waiter", 20, [&] {
            uint32_t value = 0;
            rtos::queue_receive(queue.handle, &value, rtos::kWaitForever);
        });
        spawn("sleeper", 19, [] { rtos::task_delay(1000); });
        spawn("self-suspended", 18, [] { rtos::task_suspend(nullptr); });
        // Parked blocks on a peek, then the body suspends it while it is blocked.
        rtos::TaskHandle parked = spawn("parked", 17, [&] {
            uint32_t value = 0;
            rtos::queue_peek(queue.handle, &value, rtos::kWaitForever);
        });
        rtos::task_suspend(parked);  // suspended while it was blocked
        // At 3, ready is below the body and never runs before the snapshot.
        spawn("ready", 3, [] {});

        const auto tasks = snapshot();
        // snapshot allocates four spare entries and trims to the count filled, so the size must
        // equal the task count.
        ASSERT_EQ(tasks.size(), rtos::task_count());
        struct Expected {
            const char* name;
            rtos::TaskState state;
            unsigned priority;
        };
        // Parked reports Suspended, not Blocked, and the kernel's IDLE and Tmr Svc tasks are
        // listed with the test's tasks.
        for (const Expected& e :
             {Expected{"TestBody", rtos::TaskState::Running, 16}, Expected{"waiter", rtos::TaskState::Blocked, 20},
              Expected{"sleeper", rtos::TaskState::Blocked, 19},
              Expected{"self-suspended", rtos::TaskState::Suspended, 18},
              Expected{"parked", rtos::TaskState::Suspended, 17}, Expected{"ready", rtos::TaskState::Ready, 3},
              Expected{"IDLE", rtos::TaskState::Ready, rtos::kIdlePriority},
              Expected{"Tmr Svc", rtos::TaskState::Blocked, rtos::kTimerTaskPriority}}) {
            SCOPED_TRACE(e.name);
            const rtos::TaskStatus& status = find_status(tasks, e.name);
            EXPECT_EQ(status.state, e.state);
            // find_status returns an entry with a null handle when the name is missing, which
            // cannot be queried.
            if (status.handle != nullptr) {
                EXPECT_EQ(rtos::task_state(status.handle), e.state);
            }
            EXPECT_EQ(status.current_priority, e.priority);
            EXPECT_EQ(status.base_priority, e.priority);
            EXPECT_GT(status.stack_high_water_mark, 0u);
        }
        // Too small an array gets nothing rather than a partial picture.
        std::array<rtos::TaskStatus, 2> small{};
        // Two entries cannot hold every task, so nothing is filled.
        EXPECT_EQ(rtos::task_system_state(small.data(), small.size(), nullptr), 0u);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(KernelTest, RunTimeCountersGrowForTheTaskThatRuns) {
    auto outcome = run_firmware([&] {
        // Busy (10) spins forever, so it is always ready whenever no more urgent task is.
        spawn("busy", 10, [] {
            for (;;) {
                spin_ns(100'000);
            }
        });
        // Sleeper (12) wakes only once every 1000 ticks, so it does not run during the 10-tick
        // window measured below.
        spawn("sleeper", 12, [] {
            for (;;) {
                rtos::task_delay(1000);
            }
        });
        // Lets both tasks start before the first reading.
        advance_ms(5);
        uint32_t total_before = 0;
        // The first snapshot also reads the total run time.
        const auto before = snapshot(&total_before);
        advance_ms(10);
        uint32_t total_after = 0;
        const auto after = snapshot(&total_after);

        // Run-time counters count core clock cycles, so one tick is the core clock divided by the
        // tick rate.
        const uint64_t cycles_per_tick = wren::sim::engine().core_clock_hz() / rtos::kTickRateHz;
        const uint32_t busy_gain =
            find_status(after, "busy").run_time_counter - find_status(before, "busy").run_time_counter;
        // The busy task had the processor for the ten ticks the body slept.
        EXPECT_GE(busy_gain, 9 * cycles_per_tick);
        // Allows one tick either side of the ten the body slept.
        EXPECT_LE(busy_gain, 11 * cycles_per_tick);
        EXPECT_GE(total_after - total_before, busy_gain);
        EXPECT_EQ(find_status(after, "sleeper").run_time_counter, find_status(before, "sleeper").run_time_counter);
        // IDLE gains nothing because busy was always ready ahead of it.
        EXPECT_EQ(find_status(after, "IDLE").run_time_counter, find_status(before, "IDLE").run_time_counter);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(KernelTest, IdleTaskGetsTheTimeWhenNothingElseIsReady) {
    auto outcome = run_firmware([&] {
        const auto before = snapshot();
        // With only the idle task ready, it should get the processor for the whole 20 ms.
        advance_ms(20);
        const auto after = snapshot();
        const uint64_t cycles_per_tick = wren::sim::engine().core_clock_hz() / rtos::kTickRateHz;
        // One tick of slack on the 20 slept.
        EXPECT_GE(find_status(after, "IDLE").run_time_counter - find_status(before, "IDLE").run_time_counter,
                  19 * cycles_per_tick);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(KernelTest, NamesAreTruncatedToThirtyOneCharacters) {
    auto outcome = run_firmware([&] {
        // The 44-character name keeps its first 31 characters.
        rtos::TaskHandle task = spawn("a-task-name-that-is-much-longer-than-allowed", 1, [] {});
        EXPECT_STREQ(rtos::task_name(task), "a-task-name-that-is-much-longer");
        // A null handle names the calling task, here the body.
        EXPECT_STREQ(rtos::task_name(nullptr), "TestBody");
        EXPECT_STREQ(rtos::task_name(rtos::task_idle_handle()), "IDLE");
        EXPECT_STREQ(rtos::task_name(rtos::task_timer_handle()), "Tmr Svc");
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(KernelTest, ThreadLocalPointersAreKeptPerTaskAndSlot) {
    auto outcome = run_firmware([&] {
        int a = 0;
        int b = 0;
        rtos::TaskHandle other = spawn("other", 1, [] {});
        // The body sets slots 0 and 2 of its own table and slot 0 of another task's.
        rtos::task_set_thread_local_pointer(nullptr, 0, &a);
        rtos::task_set_thread_local_pointer(nullptr, 2, &b);
        rtos::task_set_thread_local_pointer(other, 0, &b);
        EXPECT_EQ(rtos::task_get_thread_local_pointer(nullptr, 0), &a);
        // Slot 1 was never set and reads back as null.
        EXPECT_EQ(rtos::task_get_thread_local_pointer(nullptr, 1), nullptr);
        EXPECT_EQ(rtos::task_get_thread_local_pointer(nullptr, 2), &b);
        // The other task's slot 0 holds &b even though the body's slot 0 holds &a.
        EXPECT_EQ(rtos::task_get_thread_local_pointer(other, 0), &b);
    });
    EXPECT_FINISHED(outcome);
}

}  // namespace
}  // namespace rtos_test
