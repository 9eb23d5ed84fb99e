// Event-loop timers on the simulated chip: expiry times, one expiry per
// iteration in expiry order, requests applied by the loop, periodic phase,
// and the wrap of the 32-bit tick count (the timing scenarios run once from
// the boot tick and once just before the count wraps).
#include "lib/kesu/core/event_loop_timer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "lib/kesu/core/event_loop.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/memmgr.h"
#include "lib/kesu/core/message_queue.h"
#include "lib/kesu/core/thread.h"
#include "lib/rtos/rtos.h"
#include "lib/rtos/test_hooks.h"
#include "tests/lib/kesu/core/event_loop_test_support.h"
#include "tests/support/kesu_test.h"

namespace event_loop_test {
namespace {

using ::testing::ElementsAre;
using wren::test::KesuTest;
using wren::test::mark_heap_baseline;

struct TimeBase {
    std::string name;
    bool near_wrap;
};

void PrintTo(const TimeBase& param, std::ostream* out) {
    *out << param.name;
}

// Puts the tick count where the case wants it and aligns on the grid.
uint32_t start_at(const TimeBase& base) {
    // When `near_wrap` is set, the count is put 16 ticks short of its 32-bit wrap, so any scenario
    // lasting 20 ticks or more crosses zero; otherwise the count stays where the kernel booted it.
    if (base.near_wrap) {
        // Every scenario below runs across the wrap of the count.
        rtos::kernel_set_tick_for_test(0xFFFFFFF0u);
    }
    // The returned tick becomes the recorder base. Recorder::add subtracts it in unsigned 32-bit
    // arithmetic, so a fire at raw tick 0x55 with base 0xFFFFFFF1 is still recorded as 100.
    return align_to_tick();
}

class TimerScenarioTest : public KesuTest, public ::testing::WithParamInterface<TimeBase> {};

// The one-shot starts at relative tick 0 with interval 100, and the loop is stopped at 300. A
// single record at 100 therefore shows that it fires neither early nor twice.
TEST_P(TimerScenarioTest, OneShotFiresOnceAfterItsIntervalAndThenReportsStopped) {
    Recorder recorder;
    // Each flag starts at the opposite of its expected value, so an assignment that never runs
    // makes its expectation fail.
    bool right_after_start = true;
    bool once_applied = false;
    bool in_callback = true;
    bool at_end = true;
    auto outcome = run_kernel([&] {
        recorder.set_base(start_at(GetParam()));
        KesuEventLoop* loop = kesu_event_loop_alloc();
        KesuEventLoopTimer* timer = nullptr;
        Fn on_fire = [&] {
            recorder.add("fire");
            // Read from inside its own callback: by the time the callback runs, the one-shot
            // already reports itself stopped.
            in_callback = kesu_event_loop_timer_is_running(timer);
        };
        timer = kesu_event_loop_timer_alloc(loop, &call_fn, KesuEventLoopTimerTypeOnce, &on_fire);
        kesu_event_loop_timer_start(timer, 100);
        // Expected false: start only posts a request, and is_running reflects it only once the
        // loop has applied that request.
        right_after_start = kesu_event_loop_timer_is_running(timer);
        // Deferred calls run after the timer requests of the same iteration.
        Fn probe = [&] { once_applied = kesu_event_loop_timer_is_running(timer); };
        // Pended before the loop runs. It executes in the first iteration, after that iteration
        // has applied the start request, which is why it sees the timer running.
        kesu_event_loop_pend_callback(loop, &call_fn, &probe);
        // Stopping at 300 leaves 200 ticks after the expiry in which a second, unwanted fire would
        // show up.
        stop_after_ticks(loop, 300);
        kesu_event_loop_run(loop);
        at_end = kesu_event_loop_timer_is_running(timer);
        kesu_event_loop_timer_free(timer);
        kesu_event_loop_free(loop);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(recorder.records(), (std::vector<Record>{{"fire", 100}}));
    EXPECT_FALSE(right_after_start);
    EXPECT_TRUE(once_applied);
    EXPECT_FALSE(in_callback);
    EXPECT_FALSE(at_end);
}

// Worked case: the period is 100, and the busy callback holds the loop until tick 350, so the
// expiries at 100, 200 and 300 are missed. They collapse into a single fire at 350. The original
// phase is then kept: the next fires are at 400 and 500, not at 450. The stop at 550 comes before
// 600.
TEST_P(TimerScenarioTest, PeriodicTimerSkipsThePeriodsItsLoopWasBusyFor) {
    Recorder recorder;
    auto outcome = run_kernel([&] {
        recorder.set_base(start_at(GetParam()));
        KesuEventLoop* loop = kesu_event_loop_alloc();
        Fn on_fire = [&] { recorder.add("fire"); };
        KesuEventLoopTimer* timer =
            kesu_event_loop_timer_alloc(loop, &call_fn, KesuEventLoopTimerTypePeriodic, &on_fire);
        kesu_event_loop_timer_start(timer, 100);
        // Runs in the first iteration, after the start has been applied, so the expiry schedule is
        // already anchored at the base when the delay begins.
        Fn busy = [] { kesu_delay_tick(350); };  // right after the start is applied
        kesu_event_loop_pend_callback(loop, &call_fn, &busy);
        stop_after_ticks(loop, 550);
        kesu_event_loop_run(loop);
        kesu_event_loop_timer_stop(timer);
        kesu_event_loop_timer_free(timer);
        kesu_event_loop_free(loop);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(recorder.records(), (std::vector<Record>{{"fire", 350}, {"fire", 400}, {"fire", 500}}));
}

// The timers start in the order x, y, z, w with intervals 50, 20, 50, 20. Expecting y before w and
// x before z shows that equal expiries fire in start order. The deferred record between x and z
// shows that each expiry takes its own iteration, and that a callback pended by one expiry runs
// before the next.
TEST_P(TimerScenarioTest, ExpiredTimersFireOnePerIterationInExpiryOrder) {
    Recorder recorder;
    auto outcome = run_kernel([&] {
        recorder.set_base(start_at(GetParam()));
        KesuEventLoop* loop = kesu_event_loop_alloc();
        Fn deferred = [&] { recorder.add("deferred"); };
        Fn on_x = [&] {
            recorder.add("x");
            // Runs before the next expiry only if expiries take one
            // iteration each.
            kesu_event_loop_pend_callback(loop, &call_fn, &deferred);
        };
        Fn on_y = [&] { recorder.add("y"); };
        Fn on_z = [&] { recorder.add("z"); };
        Fn on_w = [&] { recorder.add("w"); };
        std::vector<KesuEventLoopTimer*> timers;
        // The order of this list matters, because it is the start order that breaks ties between
        // equal expiries.
        const std::initializer_list<std::pair<Fn*, uint32_t>> starts = {
            {&on_x, 50}, {&on_y, 20}, {&on_z, 50}, {&on_w, 20}};
        for (auto [fn, interval] : starts) {
            timers.push_back(kesu_event_loop_timer_alloc(loop, &call_fn, KesuEventLoopTimerTypeOnce, fn));
            kesu_event_loop_timer_start(timers.back(), interval);
        }
        stop_after_ticks(loop, 100);
        kesu_event_loop_run(loop);
        for (KesuEventLoopTimer* timer : timers) {
            kesu_event_loop_timer_free(timer);
        }
        kesu_event_loop_free(loop);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(recorder.records(), (std::vector<Record>{{"y", 20}, {"w", 20}, {"x", 50}, {"deferred", 50}, {"z", 50}}));
}

// Worked case: the first start of 100 is at tick 0, and the message arrives at 60.5. The handler
// restarts the timer with 100, the restart is applied near tick 60, and so the fire lands at 160,
// not at 100. That fire restarts the timer with 40 from its own callback, giving the second fire
// at 200.
TEST_P(TimerScenarioTest, RestartCountsFromWhenTheLoopAppliesIt) {
    Recorder recorder;
    bool running_after_restart_call = false;
    auto outcome = run_kernel([&] {
        recorder.set_base(start_at(GetParam()));
        KesuEventLoop* loop = kesu_event_loop_alloc();
        // A queue with a single slot that holds one uint32_t.
        KesuMessageQueue* queue = kesu_message_queue_alloc(1, sizeof(uint32_t));
        KesuEventLoopTimer* timer = nullptr;
        int fires = 0;
        Fn on_fire = [&] {
            recorder.add("fire");
            if (++fires == 1) {
                kesu_event_loop_timer_start(timer, 40);  // from its own callback, new interval
            }
        };
        timer = kesu_event_loop_timer_alloc(loop, &call_fn, KesuEventLoopTimerTypeOnce, &on_fire);
        ObjectFn on_message = [&](KesuEventLoopObject* object) {
            uint32_t value = 0;
            // Zero timeout: the handler runs because a message is waiting, so the get must succeed
            // at once. It empties the only slot.
            EXPECT_EQ(kesu_message_queue_get(static_cast<KesuMessageQueue*>(object), &value, 0), KesuStatusOk);
            kesu_event_loop_timer_start(timer, 100);
            // True only because the timer is still running from its first start; the restart is
            // still a pending request at this point.
            running_after_restart_call = kesu_event_loop_timer_is_running(timer);
        };
        kesu_event_loop_subscribe_message_queue(loop, queue, KesuEventLoopEventIn, &call_object_fn, &on_message);
        kesu_event_loop_timer_start(timer, 100);
        // The put happens from an interrupt in the middle of tick 60, away from the tick boundary.
        in_isr_after_ticks(60, [queue] {
            const uint32_t value = 1;
            EXPECT_EQ(kesu_message_queue_put(queue, &value, 0), KesuStatusOk);
        });
        stop_after_ticks(loop, 300);
        kesu_event_loop_run(loop);
        // Unsubscribed before the queue is freed, so the loop no longer refers to it.
        kesu_event_loop_unsubscribe(loop, queue);
        kesu_event_loop_timer_free(timer);
        kesu_event_loop_free(loop);
        kesu_message_queue_free(queue);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_TRUE(running_after_restart_call);
    EXPECT_EQ(recorder.records(), (std::vector<Record>{{"fire", 160}, {"fire", 200}}));
}

INSTANTIATE_TEST_SUITE_P(Ticks, TimerScenarioTest,
                         ::testing::Values(TimeBase{"FromBoot", false}, TimeBase{"AcrossTheWrap", true}), CaseName());

class TimerTest : public KesuTest {};

// The request a timer is in the queue for is always its latest one, and its
// place in the queue is that of its latest request.
TEST_F(TimerTest, LatestRequestDecidesWhatIsAppliedAndInWhichOrder) {
    Recorder recorder;
    auto outcome = run_kernel([&] {
        recorder.set_base(align_to_tick());
        KesuEventLoop* loop = kesu_event_loop_alloc();
        Fn on_a = [&] { recorder.add("a"); };
        Fn on_b = [&] { recorder.add("b"); };
        Fn on_c = [&] { recorder.add("c"); };
        KesuEventLoopTimer* a = kesu_event_loop_timer_alloc(loop, &call_fn, KesuEventLoopTimerTypeOnce, &on_a);
        KesuEventLoopTimer* b = kesu_event_loop_timer_alloc(loop, &call_fn, KesuEventLoopTimerTypeOnce, &on_b);
        KesuEventLoopTimer* c = kesu_event_loop_timer_alloc(loop, &call_fn, KesuEventLoopTimerTypeOnce, &on_c);
        kesu_event_loop_timer_start(a, 50);
        kesu_event_loop_timer_start(b, 50);
        kesu_event_loop_timer_start(a, 50);  // now queued behind b
        kesu_event_loop_timer_start(c, 100);
        kesu_event_loop_timer_stop(c);
        kesu_event_loop_timer_start(c, 30);
        stop_after_ticks(loop, 200);
        kesu_event_loop_run(loop);
        for (KesuEventLoopTimer* timer : {a, b, c}) {
            kesu_event_loop_timer_free(timer);
        }
        kesu_event_loop_free(loop);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(recorder.records(), (std::vector<Record>{{"c", 30}, {"b", 50}, {"a", 50}}));
}

// A stop or free posted after the timer expired, but before the loop got to
// the expiry, wins.
struct ExpiredRequestCase {
    std::string name;
    bool free_it;  // free the timer instead of stopping it
};

void PrintTo(const ExpiredRequestCase& param, std::ostream* out) {
    *out << param.name;
}

class ExpiredTimerRequestTest : public KesuTest, public ::testing::WithParamInterface<ExpiredRequestCase> {};

// Worked case: the timer is started for 10 at tick 0, and the message arrives at 5.5. The handler
// delays until about tick 15, so the timer expires at 10 within that same iteration, before the
// loop reaches the expiry. The stop or free is then applied first, and the callback never runs.
TEST_P(ExpiredTimerRequestTest, PreventsTheCallback) {
    const bool free_it = GetParam().free_it;
    int fires = 0;
    bool running_right_after_stop = false;
    bool running_next_iteration = true;
    auto outcome = run_kernel([&] {
        align_to_tick();
        KesuEventLoop* loop = kesu_event_loop_alloc();
        KesuMessageQueue* queue = kesu_message_queue_alloc(1, sizeof(uint32_t));
        Fn on_fire = [&] { ++fires; };
        KesuEventLoopTimer* timer = kesu_event_loop_timer_alloc(loop, &call_fn, KesuEventLoopTimerTypeOnce, &on_fire);
        Fn probe = [&] { running_next_iteration = kesu_event_loop_timer_is_running(timer); };
        ObjectFn on_message = [&](KesuEventLoopObject* object) {
            uint32_t value = 0;
            EXPECT_EQ(kesu_message_queue_get(static_cast<KesuMessageQueue*>(object), &value, 0), KesuStatusOk);
            kesu_delay_tick(10);  // the timer expires meanwhile
            if (free_it) {
                kesu_event_loop_timer_free(timer);
            } else {
                kesu_event_loop_timer_stop(timer);
                // Expected true: the stop is only a request here, and the timer still reports the
                // state last applied by the loop.
                running_right_after_stop = kesu_event_loop_timer_is_running(timer);
                // The probe runs in a later iteration, once the stop has been applied, so it sees
                // the timer stopped.
                kesu_event_loop_pend_callback(loop, &call_fn, &probe);
            }
        };
        kesu_event_loop_subscribe_message_queue(loop, queue, KesuEventLoopEventIn, &call_object_fn, &on_message);
        kesu_event_loop_timer_start(timer, 10);
        in_isr_after_ticks(5, [queue] {
            const uint32_t value = 1;
            EXPECT_EQ(kesu_message_queue_put(queue, &value, 0), KesuStatusOk);
        });
        stop_after_ticks(loop, 40);
        kesu_event_loop_run(loop);
        // In the Free case the handler has already freed the timer, and a second free halts the
        // system (see SecondFree).
        if (!free_it) {
            kesu_event_loop_timer_free(timer);
        }
        kesu_event_loop_unsubscribe(loop, queue);
        kesu_event_loop_free(loop);
        kesu_message_queue_free(queue);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(fires, 0);
    if (!free_it) {
        EXPECT_TRUE(running_right_after_stop);
        EXPECT_FALSE(running_next_iteration);
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, ExpiredTimerRequestTest,
                         ::testing::Values(ExpiredRequestCase{"Stop", false}, ExpiredRequestCase{"Free", true}),
                         CaseName());

// A stop dropped the flag of a stop request on an expired timer: the next
// run must still apply it rather than spin on an expiry it may not fire.
TEST_F(TimerTest, RequestsDroppedByALoopStopAreAppliedByTheNextRun) {
    int fires = 0;
    bool running_after = true;
    uint32_t second_run_ticks = 0;
    auto outcome = run_kernel([&] {
        align_to_tick();
        KesuEventLoop* loop = kesu_event_loop_alloc();
        Fn on_fire = [&] { ++fires; };
        KesuEventLoopTimer* timer = kesu_event_loop_timer_alloc(loop, &call_fn, KesuEventLoopTimerTypeOnce, &on_fire);
        Fn stop_both = [&] {
            kesu_delay_tick(10);  // the timer expires meanwhile
            kesu_event_loop_timer_stop(timer);
            kesu_event_loop_stop(loop);
        };
        kesu_event_loop_timer_start(timer, 5);
        kesu_event_loop_pend_callback(loop, &call_fn, &stop_both);
        kesu_event_loop_run(loop);

        // Realigned so that second_run_ticks is measured from a tick boundary. The stop arrives at
        // 20.5, which reads as 20 ticks.
        const uint32_t start = align_to_tick();
        stop_after_ticks(loop, 20);
        kesu_event_loop_run(loop);
        second_run_ticks = kesu_get_tick() - start;
        running_after = kesu_event_loop_timer_is_running(timer);
        kesu_event_loop_timer_free(timer);
        kesu_event_loop_free(loop);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(fires, 0);
    EXPECT_FALSE(running_after);
    // Exactly 20 shows that the second run kept going until the interrupt's stop instead of
    // returning early.
    EXPECT_EQ(second_run_ticks, 20u);
}

// The periodic timer with period 4 fires at 4 and 8, before the stop at 10.5. The three timers are
// then left in three states: running, stopped, and never started. Each gets a free request, but
// the loop never runs again to apply those requests. So kesu_event_loop_free must release all
// three, or the heap check fails.
TEST_F(TimerTest, FreeingTheLoopReleasesTimersWhoseFreeWasNotAppliedYet) {
    int fires = 0;
    expect_heap_balanced();
    auto outcome = run_kernel([&] {
        align_to_tick();
        // Marked after alignment, so the balance covers only what is allocated from here on.
        mark_heap_baseline();
        KesuEventLoop* loop = kesu_event_loop_alloc();
        Fn on_fire = [&] { ++fires; };
        KesuEventLoopTimer* running =
            kesu_event_loop_timer_alloc(loop, &call_fn, KesuEventLoopTimerTypePeriodic, &on_fire);
        KesuEventLoopTimer* stopped = kesu_event_loop_timer_alloc(loop, &call_fn, KesuEventLoopTimerTypeOnce, &on_fire);
        KesuEventLoopTimer* idle = kesu_event_loop_timer_alloc(loop, &call_fn, KesuEventLoopTimerTypeOnce, &on_fire);
        kesu_event_loop_timer_start(running, 4);
        kesu_event_loop_timer_start(stopped, 100);
        stop_after_ticks(loop, 10);
        kesu_event_loop_run(loop);
        kesu_event_loop_timer_stop(stopped);
        kesu_event_loop_timer_free(running);  // active until the free is applied
        kesu_event_loop_timer_free(stopped);
        kesu_event_loop_timer_free(idle);
        kesu_event_loop_free(loop);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(fires, 2);  // at 4 and 8
}

// --- Misuse -----------------------------------------------------------------------------

struct TimerMisuseCase {
    std::string name;
    std::function<void()> body;
};

void PrintTo(const TimerMisuseCase& param, std::ostream* out) {
    *out << param.name;
}

class TimerMisuseTest : public KesuTest, public ::testing::WithParamInterface<TimerMisuseCase> {};

// Each misuse body is expected to end in a halt from a failed kesu_check.
TEST_P(TimerMisuseTest, StopsTheSystem) {
    auto outcome = run_kernel(GetParam().body);
    EXPECT_HALT(outcome, "kesu_check failed");
}

// A callback that does nothing: the misuse timers never fire, but alloc rejects a null callback
// (see NoCallback).
void ignore(void*) {}

// Uses a null context, since ignore never reads its context.
KesuEventLoopTimer* new_timer(KesuEventLoop* loop, KesuEventLoopTimerType type = KesuEventLoopTimerTypeOnce) {
    return kesu_event_loop_timer_alloc(loop, &ignore, type, nullptr);
}

// Other bodies in this table halt on a periodic start with interval 0, on alloc with a type value
// of 2, and on alloc without a callback.
const TimerMisuseCase kTimerMisuseCases[] = {
    {"StartAfterFree",
     [] {
         KesuEventLoopTimer* timer = new_timer(kesu_event_loop_alloc());
         kesu_event_loop_timer_free(timer);
         // The halt is expected here: starting a timer that has already been freed.
         kesu_event_loop_timer_start(timer, 10);
     }},
    {"StopAfterFree",
     [] {
         KesuEventLoopTimer* timer = new_timer(kesu_event_loop_alloc());
         kesu_event_loop_timer_free(timer);
         // The halt is expected here: stopping a timer that has already been freed.
         kesu_event_loop_timer_stop(timer);
     }},
    {"SecondFree",
     [] {
         KesuEventLoopTimer* timer = new_timer(kesu_event_loop_alloc());
         kesu_event_loop_timer_free(timer);
         // The halt is expected here: a second free of the same timer.
         kesu_event_loop_timer_free(timer);
     }},
    {"FreeLoopWithARunningTimer",
     [] {
         KesuEventLoop* loop = kesu_event_loop_alloc();
         kesu_event_loop_timer_start(new_timer(loop), 100);
         stop_after_ticks(loop, 5);
         kesu_event_loop_run(loop);
         // The loop ran for 5 ticks and applied the start, so the timer is running and has never
         // been freed. Unlike the case at 453, no free request is pending, so freeing the loop
         // halts.
         kesu_event_loop_free(loop);
     }},
    {"FreeLoopWithAStartNotAppliedYet",
     [] {
         KesuEventLoop* loop = kesu_event_loop_alloc();
         kesu_event_loop_timer_start(new_timer(loop), 100);
         // A start request that the loop has not yet applied also blocks freeing the loop.
         kesu_event_loop_free(loop);
     }},
    {"PeriodicWithoutPeriod",
     [] { kesu_event_loop_timer_start(new_timer(kesu_event_loop_alloc(), KesuEventLoopTimerTypePeriodic), 0); }},
    {"UnknownType", [] { new_timer(kesu_event_loop_alloc(), static_cast<KesuEventLoopTimerType>(2)); }},
    {"NoCallback",
     [] { kesu_event_loop_timer_alloc(kesu_event_loop_alloc(), nullptr, KesuEventLoopTimerTypeOnce, nullptr); }},
    {"StartFromAThreadThatDoesNotOwnTheLoop",
     [] {
         KesuEventLoopTimer* timer = new_timer(kesu_event_loop_alloc());
         // Static so the function outlives the thread, as start_thread requires, even if the halt
         // stops the system before the join returns.
         static Fn other;
         other = [timer] { kesu_event_loop_timer_start(timer, 10); };
         // The loop belongs to the thread running the kernel body, so starting its timer from this
         // other thread must halt.
         KesuThread* thread = start_thread("Other", &other);
         kesu_thread_join(thread);
     }},
};

INSTANTIATE_TEST_SUITE_P(Misuse, TimerMisuseTest, ::testing::ValuesIn(kTimerMisuseCases), CaseName());

}  // namespace
}  // namespace event_loop_test
