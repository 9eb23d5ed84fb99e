// The event loop on the simulated chip: subscriptions (level, edge, once),
// the waiting list, deferred callbacks, custom events, stop, free and the
// misuse that must stop the system. Time is simulated; every expected tick
// is relative to the moment the body aligned itself on the tick grid.
#include "lib/kesu/core/event_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/kesu/core/event_loop_timer.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/memmgr.h"
#include "lib/kesu/core/message_queue.h"
#include "lib/kesu/core/semaphore.h"
#include "lib/kesu/core/stream_buffer.h"
#include "lib/kesu/core/thread.h"
#include "tests/lib/kesu/core/event_loop_test_support.h"
#include "tests/support/kesu_test.h"

namespace event_loop_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using wren::test::KesuTest;
using wren::test::mark_heap_baseline;

// Adds nothing to KesuTest; it gives the plain event-loop tests their own suite name, apart from
// the parameterised suites further down.
class EventLoopTest : public KesuTest {};

// Builds a queue with 8 slots of one uint32_t each and puts the values 0 to messages-1 in order,
// without waiting, so each message equals its index. For example, queue_holding(3) holds 0, 1 and
// 2, and take() then returns them in that order. queue_holding(0) gives an empty queue, which the
// Out and misuse cases rely on.
KesuMessageQueue* queue_holding(uint32_t messages) {
    KesuMessageQueue* queue = kesu_message_queue_alloc(8, sizeof(uint32_t));
    for (uint32_t i = 0; i < messages; ++i) {
        EXPECT_EQ(kesu_message_queue_put(queue, &i, 0), KesuStatusOk);
    }
    return queue;
}

// Reads one message without waiting and returns it. It takes a KesuEventLoopObject* because that
// is what subscription callbacks receive, and it casts that pointer back to a message queue. If
// the get fails, the EXPECT records a non-fatal failure and 0 is returned, so the test keeps
// running.
uint32_t take(KesuEventLoopObject* queue) {
    uint32_t value = 0;
    EXPECT_EQ(kesu_message_queue_get(static_cast<KesuMessageQueue*>(queue), &value, 0), KesuStatusOk);
    return value;
}

// --- Level and edge ----------------------------------------------------------

TEST_F(EventLoopTest, TwoLevelSubscribersAlternateOneCallPerIteration) {
    // Both queues hold 0, 1 and 2. The expected a0 b0 a1 b1 a2 b2, all at tick 0, shows that a
    // ready level subscriber gets one call and then waits behind the other ready one, instead of
    // being drained in one go.
    Recorder recorder;
    auto outcome = run_kernel([&] {
        recorder.set_base(align_to_tick());
        KesuEventLoop* loop = kesu_event_loop_alloc();
        KesuMessageQueue* a = queue_holding(3);
        KesuMessageQueue* b = queue_holding(3);
        ObjectFn on_message = [&](KesuEventLoopObject* queue) {
            recorder.add((queue == a ? "a" : "b") + std::to_string(take(queue)));
            // The callback that empties the last queue stops the loop (b2 here), so the run ends
            // at tick 0. The 5-tick stop below only matters if that never happens.
            if (kesu_message_queue_get_count(a) + kesu_message_queue_get_count(b) == 0) {
                kesu_event_loop_stop(loop);
            }
        };
        kesu_event_loop_subscribe_message_queue(loop, a, KesuEventLoopEventIn, &call_object_fn, &on_message);
        kesu_event_loop_subscribe_message_queue(loop, b, KesuEventLoopEventIn, &call_object_fn, &on_message);
        stop_after_ticks(loop, 5);
        kesu_event_loop_run(loop);
        // Teardown runs in this order because freeing a loop that still has a subscription, or
        // freeing a queue that is still subscribed, halts the system (see the misuse cases at the
        // end).
        kesu_event_loop_unsubscribe(loop, a);
        kesu_event_loop_unsubscribe(loop, b);
        kesu_event_loop_free(loop);
        kesu_message_queue_free(a);
        kesu_message_queue_free(b);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(recorder.records(),
              (std::vector<Record>{{"a0", 0}, {"b0", 0}, {"a1", 0}, {"b1", 0}, {"a2", 0}, {"b2", 0}}));
}

// Nothing here stops the loop from a callback, so stop_after_ticks ends the run. The queue stays
// ready for four iterations, and the timer's single shot lands after q0, before q1.
TEST_F(EventLoopTest, ReadyLevelSubscriberLeavesEachIterationToTheTimers) {
    Recorder recorder;
    auto outcome = run_kernel([&] {
        recorder.set_base(align_to_tick());
        KesuEventLoop* loop = kesu_event_loop_alloc();
        KesuMessageQueue* queue = queue_holding(4);
        ObjectFn on_message = [&](KesuEventLoopObject* object) { recorder.add("q" + std::to_string(take(object))); };
        Fn on_timer = [&] { recorder.add("timer"); };
        kesu_event_loop_subscribe_message_queue(loop, queue, KesuEventLoopEventIn, &call_object_fn, &on_message);
        KesuEventLoopTimer* timer = kesu_event_loop_timer_alloc(loop, &call_fn, KesuEventLoopTimerTypeOnce, &on_timer);
        // A zero delay makes the timer due on the first iteration, yet it still runs after the
        // first queue callback, not before it.
        kesu_event_loop_timer_start(timer, 0);
        stop_after_ticks(loop, 5);
        kesu_event_loop_run(loop);
        kesu_event_loop_timer_free(timer);
        kesu_event_loop_unsubscribe(loop, queue);
        kesu_event_loop_free(loop);
        kesu_message_queue_free(queue);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(recorder.names(), ElementsAre("q0", "timer", "q1", "q2", "q3"));
}

// A subscription to an object that already has work: a level subscriber is
// served without any new notification, an edge subscriber waits for one.
struct PresentWorkCase {
    // Used by PrintTo below, so a failing case shows only this name instead of a byte dump of the
    // struct.
    std::string name;
    KesuEventLoopEvent event;
    // Queue and QueueRoom both subscribe the same message queue. Queue first puts one message in
    // it, while QueueRoom leaves it empty, so it has room for the Out direction.
    enum Kind { Queue, QueueRoom, Semaphore, StreamBuffer } kind;
    // When true, exactly one "called" record at tick 0 is expected; when false, no record at all.
    bool expect_call;
};

// gtest calls this overload to print the parameter, so the case's name is all it prints.
void PrintTo(const PresentWorkCase& param, std::ostream* out) {
    *out << param.name;
}

class PresentWorkTest : public KesuTest, public ::testing::WithParamInterface<PresentWorkCase> {};

TEST_P(PresentWorkTest, IsServedAtOnceOnlyByALevelSubscriber) {
    const PresentWorkCase& param = GetParam();
    Recorder recorder;
    auto outcome = run_kernel([&] {
        recorder.set_base(align_to_tick());
        KesuEventLoop* loop = kesu_event_loop_alloc();
        // Only the Queue case puts a message. The empty 8-slot queue of the other cases has room,
        // which is the work the QueueOutLevel case looks for.
        KesuMessageQueue* queue = queue_holding(param.kind == PresentWorkCase::Queue ? 1 : 0);
        KesuSemaphore* semaphore = kesu_semaphore_alloc(2, 1);
        KesuStreamBuffer* stream = kesu_stream_buffer_alloc(16, 4);
        // This data is always sent, whatever the case, so the two StreamBuffer cases differ only
        // in level versus edge: the level subscriber is called even though two bytes is below the
        // trigger level.
        EXPECT_EQ(kesu_stream_buffer_send(stream, "ab", 2, 0), 2u);  // below the trigger level
        // A level subscriber whose object stays ready would be called on every iteration.
        // Unsubscribing on the first call keeps the record to a single entry, which is what
        // expect_call compares against.
        ObjectFn on_event = [&](KesuEventLoopObject* object) {
            recorder.add("called");
            kesu_event_loop_unsubscribe(loop, object);
        };
        switch (param.kind) {
            case PresentWorkCase::Queue:
            case PresentWorkCase::QueueRoom:
                kesu_event_loop_subscribe_message_queue(loop, queue, param.event, &call_object_fn, &on_event);
                break;
            case PresentWorkCase::Semaphore:
                kesu_event_loop_subscribe_semaphore(loop, semaphore, param.event, &call_object_fn, &on_event);
                break;
            case PresentWorkCase::StreamBuffer:
                kesu_event_loop_subscribe_stream_buffer(loop, stream, param.event, &call_object_fn, &on_event);
                break;
        }
        stop_after_ticks(loop, 5);
        kesu_event_loop_run(loop);
        // Edge cases are never called, so their subscription is still in place here. The
        // is_subscribed check is needed because unsubscribing an object that is not subscribed
        // halts the system (UnsubscribeObjectNeverSubscribed).
        for (KesuEventLoopObject* object :
             {static_cast<KesuEventLoopObject*>(queue), static_cast<KesuEventLoopObject*>(semaphore),
              static_cast<KesuEventLoopObject*>(stream)}) {
            if (kesu_event_loop_is_subscribed(loop, object)) {
                kesu_event_loop_unsubscribe(loop, object);
            }
        }
        kesu_event_loop_free(loop);
        kesu_message_queue_free(queue);
        kesu_semaphore_free(semaphore);
        kesu_stream_buffer_free(stream);
    });
    EXPECT_FINISHED(outcome);
    if (param.expect_call) {
        EXPECT_EQ(recorder.records(), (std::vector<Record>{{"called", 0}}));
    } else {
        EXPECT_TRUE(recorder.records().empty());
    }
}

// Every level case expects a call and both edge cases expect none: the work was there before the
// subscription, and no new notification arrives during the 5 ticks.
INSTANTIATE_TEST_SUITE_P(
    Subscriptions, PresentWorkTest,
    ::testing::Values(PresentWorkCase{"QueueInLevel", KesuEventLoopEventIn, PresentWorkCase::Queue, true},
                      PresentWorkCase{"QueueInEdge", KesuEventLoopEventIn | KesuEventLoopEventFlagEdge,
                                      PresentWorkCase::Queue, false},
                      PresentWorkCase{"QueueOutLevel", KesuEventLoopEventOut, PresentWorkCase::QueueRoom, true},
                      PresentWorkCase{"SemaphoreInLevel", KesuEventLoopEventIn, PresentWorkCase::Semaphore, true},
                      PresentWorkCase{"SemaphoreOutLevel", KesuEventLoopEventOut, PresentWorkCase::Semaphore, true},
                      PresentWorkCase{"StreamBelowTriggerInLevel", KesuEventLoopEventIn, PresentWorkCase::StreamBuffer,
                                      true},
                      PresentWorkCase{"StreamInEdge", KesuEventLoopEventIn | KesuEventLoopEventFlagEdge,
                                      PresentWorkCase::StreamBuffer, false}),
    CaseName());

// Three sends before the run and one from an interrupt at tick 5. The callback never reads, so all
// 4 bytes are still there at the end.
TEST_F(EventLoopTest, EdgeSubscriberIsCalledOncePerBatchOfNotifications) {
    Recorder recorder;
    size_t available_at_end = 0;
    auto outcome = run_kernel([&] {
        recorder.set_base(align_to_tick());
        KesuEventLoop* loop = kesu_event_loop_alloc();
        // Passing 1 here, where the PresentWorkTest buffer used 4, makes every one-byte send meet
        // the buffer's level, yet the edge subscriber still runs only once per batch.
        KesuStreamBuffer* stream = kesu_stream_buffer_alloc(16, 1);
        ObjectFn on_data = [&](KesuEventLoopObject*) { recorder.add("edge"); };
        kesu_event_loop_subscribe_stream_buffer(loop, stream, KesuEventLoopEventIn | KesuEventLoopEventFlagEdge,
                                                &call_object_fn, &on_data);
        for (const char* byte : {"a", "b", "c"}) {
            EXPECT_EQ(kesu_stream_buffer_send(stream, byte, 1, 0), 1u);
        }
        // This send comes from an interrupt, after the loop has handled the first batch, so it is
        // a fresh notification and gives the second call at tick 5.
        in_isr_after_ticks(5, [stream] { EXPECT_EQ(kesu_stream_buffer_send(stream, "d", 1, 0), 1u); });
        stop_after_ticks(loop, 10);
        kesu_event_loop_run(loop);
        available_at_end = kesu_stream_buffer_bytes_available(stream);
        kesu_event_loop_unsubscribe(loop, stream);
        kesu_event_loop_free(loop);
        kesu_stream_buffer_free(stream);
    });
    EXPECT_FINISHED(outcome);
    // Nothing was read: a level subscriber would have been called at every
    // iteration; the edge one only once for the three sends and once for the
    // fourth.
    EXPECT_EQ(recorder.records(), (std::vector<Record>{{"edge", 0}, {"edge", 5}}));
    EXPECT_EQ(available_at_end, 4u);
}

// --- Ending subscriptions ------------------------------------------------------

TEST_F(EventLoopTest, CallbackThatUnsubscribesItselfRunsToItsEndAndIsNotCalledAgain) {
    // The queue holds 0 and 1, and an interrupt adds 7 at tick 3. Only begin0/end at tick 0 is
    // expected: the callback finishes after unsubscribing, and the work still waiting never
    // reaches it.
    Recorder recorder;
    bool subscribed_after = true;
    auto outcome = run_kernel([&] {
        recorder.set_base(align_to_tick());
        KesuEventLoop* loop = kesu_event_loop_alloc();
        KesuMessageQueue* queue = queue_holding(2);
        ObjectFn on_message = [&](KesuEventLoopObject* object) {
            recorder.add("begin" + std::to_string(take(object)));
            kesu_event_loop_unsubscribe(loop, object);
            recorder.add("end");
        };
        kesu_event_loop_subscribe_message_queue(loop, queue, KesuEventLoopEventIn, &call_object_fn, &on_message);
        in_isr_after_ticks(3, [queue] {
            const uint32_t value = 7;
            EXPECT_EQ(kesu_message_queue_put(queue, &value, 0), KesuStatusOk);
        });
        stop_after_ticks(loop, 5);
        kesu_event_loop_run(loop);
        // Checked after the run, so the unsubscribe made inside the callback has lasted through
        // the rest of the run.
        subscribed_after = kesu_event_loop_is_subscribed(loop, queue);
        kesu_event_loop_free(loop);
        // The queue still holds two messages (1 and 7); freeing it works because it is no longer
        // subscribed.
        kesu_message_queue_free(queue);  // its link must be empty again
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(recorder.records(), (std::vector<Record>{{"begin0", 0}, {"end", 0}}));
    EXPECT_FALSE(subscribed_after);
}

TEST_F(EventLoopTest, ObjectUnsubscribedAndFreedByItsCallbackIsNotTouchedAgain) {
    // level_in makes the fake object ready at once. Once the callback sets gone, the fake counts
    // every later access in touched_after_gone.
    FakeObject fake;
    fake.level_in = true;
    int calls = 0;
    auto outcome = run_kernel([&] {
        align_to_tick();
        KesuEventLoop* loop = kesu_event_loop_alloc();
        ObjectFn on_event = [&](KesuEventLoopObject* object) {
            ++calls;
            kesu_event_loop_unsubscribe(loop, object);
            fake.gone = true;  // the owner frees the object right away
        };
        // Subscribes through the generic object call with the fake's contract, the path the typed
        // subscribe functions also lead to.
        kesu_event_loop_object_subscribe(loop, &fake, &kFakeContract, KesuEventLoopEventIn, &call_object_fn, &on_event);
        stop_after_ticks(loop, 3);
        kesu_event_loop_run(loop);
        kesu_event_loop_free(loop);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(calls, 1);
    // Zero means that, after the callback had unsubscribed the object, the loop read nothing more
    // from it during the remaining ticks and at free.
    EXPECT_EQ(fake.touched_after_gone, 0);
}

// Both queues hold one message, so both are ready at tick 0. Subscribed in this order, first runs
// and removes second before second is served, so only "first" is recorded.
TEST_F(EventLoopTest, CallbackMayUnsubscribeAnotherObjectThatWaits) {
    Recorder recorder;
    auto outcome = run_kernel([&] {
        recorder.set_base(align_to_tick());
        KesuEventLoop* loop = kesu_event_loop_alloc();
        KesuMessageQueue* first = queue_holding(1);
        KesuMessageQueue* second = queue_holding(1);
        ObjectFn on_first = [&](KesuEventLoopObject* object) {
            recorder.add("first");
            take(object);
            kesu_event_loop_unsubscribe(loop, second);
        };
        ObjectFn on_second = [&](KesuEventLoopObject*) { recorder.add("second"); };
        kesu_event_loop_subscribe_message_queue(loop, first, KesuEventLoopEventIn, &call_object_fn, &on_first);
        kesu_event_loop_subscribe_message_queue(loop, second, KesuEventLoopEventIn, &call_object_fn, &on_second);
        stop_after_ticks(loop, 3);
        kesu_event_loop_run(loop);
        // Only first needs unsubscribing here; second was already removed inside on_first, and a
        // second unsubscribe would halt.
        kesu_event_loop_unsubscribe(loop, first);
        kesu_event_loop_free(loop);
        kesu_message_queue_free(first);
        kesu_message_queue_free(second);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(recorder.names(), ElementsAre("first"));
}

TEST_F(EventLoopTest, OnceSubscriptionEndsBeforeItsCallbackWhichMaySubscribeAgain) {
    Recorder recorder;
    uint32_t left = 0;
    auto outcome = run_kernel([&] {
        recorder.set_base(align_to_tick());
        KesuEventLoop* loop = kesu_event_loop_alloc();
        KesuMessageQueue* queue = queue_holding(3);
        const KesuEventLoopEvent once = KesuEventLoopEventIn | KesuEventLoopEventFlagOnce;
        // Declared before it is assigned, so the lambda can pass its own address when it
        // subscribes again.
        ObjectFn on_message;
        on_message = [&](KesuEventLoopObject* object) {
            const uint32_t value = take(object);
            // "+" or "-" records whether the subscription still exists while the callback runs.
            // "-" in both records shows that a once subscription has already ended when its
            // callback starts.
            recorder.add(std::to_string(value) + (kesu_event_loop_is_subscribed(loop, object) ? "+" : "-"));
            // Only value 0 subscribes again, so the queue's last message (2) is never taken: left
            // ends at 1.
            if (value == 0) {
                kesu_event_loop_subscribe_message_queue(loop, queue, once, &call_object_fn, &on_message);
            }
        };
        kesu_event_loop_subscribe_message_queue(loop, queue, once, &call_object_fn, &on_message);
        stop_after_ticks(loop, 3);
        kesu_event_loop_run(loop);
        EXPECT_FALSE(kesu_event_loop_is_subscribed(loop, queue));
        left = kesu_message_queue_get_count(queue);
        kesu_event_loop_free(loop);
        kesu_message_queue_free(queue);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(recorder.records(), (std::vector<Record>{{"0-", 0}, {"1-", 0}}));
    EXPECT_EQ(left, 1u);
}

// A once subscriber that is woken for work another reader already took is
// not called, and keeps its subscription for the work still to come.
TEST_F(EventLoopTest, OnceLevelSubscriptionOutlivesANotificationWhoseLevelIsGone) {
    // No level is set before the first notify, so the first run is woken for work that is not
    // there.
    FakeObject fake;
    Recorder recorder;
    bool subscribed_after_stale = false;
    bool subscribed_after_call = true;
    auto outcome = run_kernel([&] {
        recorder.set_base(align_to_tick());
        KesuEventLoop* loop = kesu_event_loop_alloc();
        ObjectFn on_event = [&](KesuEventLoopObject*) { recorder.add("called"); };
        kesu_event_loop_object_subscribe(loop, &fake, &kFakeContract, KesuEventLoopEventIn | KesuEventLoopEventFlagOnce,
                                         &call_object_fn, &on_event);
        fake.notify_in();  // the level went before the loop got to it
        stop_after_ticks(loop, 3);
        kesu_event_loop_run(loop);
        subscribed_after_stale = kesu_event_loop_is_subscribed(loop, &fake);

        // A new base, so the expected tick 2 is counted from this second alignment, not from the
        // first run.
        recorder.set_base(align_to_tick());
        // The level is set before notifying, so this wake-up finds real work and the once
        // subscription fires and ends.
        in_isr_after_ticks(2, [&fake] {
            fake.level_in = true;
            fake.notify_in();
        });
        stop_after_ticks(loop, 5);
        kesu_event_loop_run(loop);
        subscribed_after_call = kesu_event_loop_is_subscribed(loop, &fake);
        kesu_event_loop_free(loop);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_TRUE(subscribed_after_stale);
    EXPECT_EQ(recorder.records(), (std::vector<Record>{{"called", 2}}));
    EXPECT_FALSE(subscribed_after_call);
}

// --- Subscriptions across loops ----------------------------------------------------

TEST_F(EventLoopTest, InInOneLoopAndOutInAnotherServeOneQueue) {
    // The queue holds a single message, so the producer is only offered room after the consumer
    // has taken the previous value. The In and Out subscriptions live in separate loops, which is
    // allowed; the same direction in two loops halts (see the misuse cases).
    Recorder recorder;
    auto outcome = run_kernel([&] {
        recorder.set_base(align_to_tick());
        KesuEventLoop* consumer = kesu_event_loop_alloc();
        KesuMessageQueue* queue = kesu_message_queue_alloc(1, sizeof(uint32_t));

        // Runs in the Producer thread with that thread's own loop. It captures by reference, so
        // the join below must come before this scope ends.
        Fn producer_body = [&] {
            KesuEventLoop* producer = kesu_event_loop_alloc();
            uint32_t next = 0;
            ObjectFn on_room = [&](KesuEventLoopObject* object) {
                // After putting 0, 1 and 2 it ends its own subscription and stops its loop, so
                // that thread's body can free the loop and return.
                if (next == 3) {
                    kesu_event_loop_unsubscribe(producer, object);
                    kesu_event_loop_stop(producer);
                    return;
                }
                EXPECT_EQ(kesu_message_queue_put(queue, &next, 0), KesuStatusOk);
                ++next;
            };
            kesu_event_loop_subscribe_message_queue(producer, queue, KesuEventLoopEventOut, &call_object_fn, &on_room);
            kesu_event_loop_run(producer);
            kesu_event_loop_free(producer);
        };
        ObjectFn on_message = [&](KesuEventLoopObject* object) {
            const uint32_t value = take(object);
            recorder.add("got" + std::to_string(value));
            if (value == 2) {
                kesu_event_loop_stop(consumer);
            }
        };
        kesu_event_loop_subscribe_message_queue(consumer, queue, KesuEventLoopEventIn, &call_object_fn, &on_message);
        KesuThread* producer_thread = start_thread("Producer", &producer_body);
        // The consumer stops itself on value 2; 50 ticks leaves room for the back-and-forth
        // between the threads.
        stop_after_ticks(consumer, 50);
        kesu_event_loop_run(consumer);
        // Joined before the queue is freed, because the producer's loop holds an Out subscription
        // on it until that thread stops.
        kesu_thread_join(producer_thread);
        kesu_thread_free(producer_thread);
        kesu_event_loop_unsubscribe(consumer, queue);
        kesu_event_loop_free(consumer);
        kesu_message_queue_free(queue);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(recorder.names(), ElementsAre("got0", "got1", "got2"));
}

TEST_F(EventLoopTest, ManySubscriptionsReachTheirOwnCallbacksAndGiveTheirMemoryBack) {
    // With capacity 2, each queue's single message from the interrupt fits without waiting.
    constexpr size_t kQueues = 9;
    std::vector<std::string> delivered;
    expect_heap_balanced();
    auto outcome = run_kernel([&] {
        align_to_tick();
        // Taken after align_to_tick, so the heap balance only covers what the rest of the body
        // allocates.
        mark_heap_baseline();
        KesuEventLoop* loop = kesu_event_loop_alloc();
        std::vector<KesuMessageQueue*> queues;
        // Sized once and never resized, so the &handlers[i] pointers given to the loop stay valid
        // for the whole run.
        std::vector<ObjectFn> handlers(kQueues);
        for (size_t i = 0; i < kQueues; ++i) {
            queues.push_back(kesu_message_queue_alloc(2, sizeof(uint32_t)));
        }
        // Subscribed in an order unrelated to their addresses.
        for (size_t step = 0; step < kQueues; ++step) {
            // 4 and 9 share no factor, so the steps visit every index exactly once, in the order
            // 0, 4, 8, 3, 7, 2, 6, 1, 5.
            const size_t i = (step * 4) % kQueues;
            // i is captured by value, so each handler checks that it got its own queue; queues is
            // captured by reference and is complete before the run.
            handlers[i] = [&, i](KesuEventLoopObject* object) {
                EXPECT_EQ(object, queues[i]);
                delivered.push_back("q" + std::to_string(i) + "=" + std::to_string(take(object)));
            };
            kesu_event_loop_subscribe_message_queue(loop, queues[i], KesuEventLoopEventIn, &call_object_fn,
                                                    &handlers[i]);
        }
        in_isr_after_ticks(2, [&] {
            // The puts go from index 8 down to 0 with the values 108 to 100, an order unlike both
            // the subscription order and the queues' addresses.
            for (size_t i = kQueues; i-- > 0;) {
                const uint32_t value = static_cast<uint32_t>(100 + i);
                EXPECT_EQ(kesu_message_queue_put(queues[i], &value, 0), KesuStatusOk);
            }
        });
        stop_after_ticks(loop, 5);
        kesu_event_loop_run(loop);
        for (size_t step = 0; step < kQueues; ++step) {
            // 7 and 9 share no factor, so every queue is unsubscribed once, in yet another order:
            // 0, 7, 5, 3, 1, 8, 6, 4, 2.
            const size_t i = (step * 7) % kQueues;
            EXPECT_TRUE(kesu_event_loop_is_subscribed(loop, queues[i]));
            kesu_event_loop_unsubscribe(loop, queues[i]);
            EXPECT_FALSE(kesu_event_loop_is_subscribed(loop, queues[i]));
        }
        kesu_event_loop_free(loop);
        for (KesuMessageQueue* queue : queues) {
            kesu_message_queue_free(queue);
        }
    });
    EXPECT_FINISHED(outcome);
    // Served in the order the puts notified them.
    EXPECT_THAT(delivered,
                ElementsAre("q8=108", "q7=107", "q6=106", "q5=105", "q4=104", "q3=103", "q2=102", "q1=101", "q0=100"));
}

// --- Deferred callbacks and custom events -------------------------------------------

TEST_F(EventLoopTest, PendingCallbacksRunFirstInFirstOutAndNestedOnesInTheSamePass) {
    Recorder recorder;
    auto outcome = run_kernel([&] {
        recorder.set_base(align_to_tick());
        KesuEventLoop* loop = kesu_event_loop_alloc();
        Fn c = [&] { recorder.add("C"); };
        // A defers C while the pass is already running, and C is expected straight after B, at
        // tick 0 and before "custom".
        Fn a = [&] {
            recorder.add("A");
            kesu_event_loop_pend_callback(loop, &call_fn, &c);
        };
        Fn b = [&] { recorder.add("B"); };
        // Custom events come after the deferred calls in an iteration: a
        // call deferred to the next iteration would show up after them.
        CustomFn on_custom = [&](uint32_t) {
            recorder.add("custom");
            kesu_event_loop_stop(loop);
        };
        kesu_event_loop_pend_callback(loop, &call_fn, &a);
        kesu_event_loop_pend_callback(loop, &call_fn, &b);
        kesu_event_loop_set_custom_event_callback(loop, &call_custom_fn, &on_custom);
        // Raised before the run, so the first wake-up finds both the deferred calls and the custom
        // bit. The custom callback then stops the loop, and the test needs no tick limit.
        kesu_event_loop_set_custom_event(loop, 1);
        kesu_event_loop_run(loop);
        kesu_event_loop_free(loop);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(recorder.records(), (std::vector<Record>{{"A", 0}, {"B", 0}, {"C", 0}, {"custom", 0}}));
}

TEST_F(EventLoopTest, CustomBitsRaisedFromInterruptsArriveTogether) {
    Recorder recorder;
    auto outcome = run_kernel([&] {
        recorder.set_base(align_to_tick());
        KesuEventLoop* loop = kesu_event_loop_alloc();
        CustomFn on_custom = [&](uint32_t events) {
            char text[16];
            std::snprintf(text, sizeof(text), "0x%x", static_cast<unsigned>(events));
            recorder.add(text);
        };
        kesu_event_loop_set_custom_event_callback(loop, &call_custom_fn, &on_custom);
        // Both raises happen before the run, so their bits are OR-ed into the single delivery 0x5
        // at tick 0.
        wren::test::run_in_isr([loop] { kesu_event_loop_set_custom_event(loop, 0x1); });
        wren::test::run_in_isr([loop] { kesu_event_loop_set_custom_event(loop, 0x4); });
        in_isr_after_ticks(5, [loop] {
            // The same bit raised twice gives one 0x2 delivery at tick 5: the bits are merged, not
            // counted.
            kesu_event_loop_set_custom_event(loop, 0x2);
            kesu_event_loop_set_custom_event(loop, 0x2);
        });
        stop_after_ticks(loop, 10);
        kesu_event_loop_run(loop);
        kesu_event_loop_free(loop);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(recorder.records(), (std::vector<Record>{{"0x5", 0}, {"0x2", 5}}));
}

// Bits raised between a wake-up and its delivery go out with that delivery;
// the flag they raised then finds nothing, and nothing is delivered for it.
TEST_F(EventLoopTest, CustomCallbackIsNeverCalledWithoutBits) {
    Recorder recorder;
    auto outcome = run_kernel([&] {
        recorder.set_base(align_to_tick());
        KesuEventLoop* loop = kesu_event_loop_alloc();
        CustomFn on_custom = [&](uint32_t events) { recorder.add("custom" + std::to_string(events)); };
        // Deferred calls run before the custom delivery of the same wake-up.
        Fn raise_more = [&] { kesu_event_loop_set_custom_event(loop, 0x1); };
        kesu_event_loop_set_custom_event_callback(loop, &call_custom_fn, &on_custom);
        kesu_event_loop_set_custom_event(loop, 0x2);
        kesu_event_loop_pend_callback(loop, &call_fn, &raise_more);
        stop_after_ticks(loop, 5);
        kesu_event_loop_run(loop);
        kesu_event_loop_free(loop);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(recorder.records(), (std::vector<Record>{{"custom3", 0}}));
}

TEST_F(EventLoopTest, CustomBitsRaisedBeforeAnyCallbackAreDeliveredOnceOneIsSet) {
    Recorder recorder;
    auto outcome = run_kernel([&] {
        recorder.set_base(align_to_tick());
        KesuEventLoop* loop = kesu_event_loop_alloc();
        KesuMessageQueue* queue = queue_holding(0);
        CustomFn on_custom = [&](uint32_t events) { recorder.add("custom" + std::to_string(events)); };
        ObjectFn on_message = [&](KesuEventLoopObject* object) {
            take(object);
            // The callback is only set during the queue callback at tick 5. The 0x8 raised before
            // the run reaches it in that same wake-up, as "custom8" at tick 5.
            kesu_event_loop_set_custom_event_callback(loop, &call_custom_fn, &on_custom);
        };
        kesu_event_loop_subscribe_message_queue(loop, queue, KesuEventLoopEventIn, &call_object_fn, &on_message);
        kesu_event_loop_set_custom_event(loop, 0x8);  // consumed at tick 0 with nobody to receive it
        in_isr_after_ticks(5, [queue] {
            const uint32_t value = 1;
            EXPECT_EQ(kesu_message_queue_put(queue, &value, 0), KesuStatusOk);
        });
        stop_after_ticks(loop, 10);
        kesu_event_loop_run(loop);
        kesu_event_loop_unsubscribe(loop, queue);
        kesu_event_loop_free(loop);
        kesu_message_queue_free(queue);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(recorder.records(), (std::vector<Record>{{"custom8", 5}}));
}

// --- Stop, signals, periodic tick ---------------------------------------------------

TEST_F(EventLoopTest, StopDropsTheWorkOfItsWakeUpUntilANewNotificationOfItsKind) {
    Recorder recorder;
    std::vector<Record> after_first_run;
    auto outcome = run_kernel([&] {
        recorder.set_base(align_to_tick());
        KesuEventLoop* loop = kesu_event_loop_alloc();
        KesuMessageQueue* queue = queue_holding(0);
        Fn a = [&] { recorder.add("A"); };
        Fn b = [&] { recorder.add("B"); };
        ObjectFn on_message = [&](KesuEventLoopObject* object) {
            recorder.add("q" + std::to_string(take(object)));
            kesu_event_loop_pend_callback(loop, &call_fn, &b);
        };
        kesu_event_loop_subscribe_message_queue(loop, queue, KesuEventLoopEventIn, &call_object_fn, &on_message);
        kesu_event_loop_pend_callback(loop, &call_fn, &a);
        // Stopping before the run makes the run return without calling A. A stays queued and its
        // Pending flag is cleared.
        kesu_event_loop_stop(loop);
        kesu_event_loop_run(loop);  // returns at once
        after_first_run = recorder.records();

        // The put at tick 5 calls on_message, which defers B. That raises Pending again, and the
        // pass then runs A, which was waiting, before B: q9, A, B, all at tick 5.
        in_isr_after_ticks(5, [queue] {
            const uint32_t value = 9;
            EXPECT_EQ(kesu_message_queue_put(queue, &value, 0), KesuStatusOk);
        });
        stop_after_ticks(loop, 10);
        kesu_event_loop_run(loop);
        kesu_event_loop_unsubscribe(loop, queue);
        kesu_event_loop_free(loop);
        kesu_message_queue_free(queue);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_TRUE(after_first_run.empty());
    // The dropped deferred call waits for the next Pending notification.
    EXPECT_EQ(recorder.records(), (std::vector<Record>{{"q9", 5}, {"A", 5}, {"B", 5}}));
}

TEST_F(EventLoopTest, ExitSignalStopsTheLoopThroughTheOwnersSignalCallback) {
    // Every variable starts at the value its assertion rejects, so each check only passes if the
    // body really set it.
    KesuThreadSignalCallback installed = nullptr;
    KesuThreadSignalCallback after_free = &kesu_event_loop_signal_callback;
    bool exit_consumed = false;
    bool other_consumed = true;
    uint32_t run_ticks = 1;
    auto outcome = run_kernel([&] {
        align_to_tick();
        KesuThread* self = kesu_thread_get_current();
        KesuEventLoop* loop = kesu_event_loop_alloc();
        installed = kesu_thread_get_signal_callback(self);
        // Calls the loop's signal callback directly with the loop as context. Both non-exit
        // signals must return false, so they are left to others.
        other_consumed = kesu_event_loop_signal_callback(KesuSignalAboutToExit, nullptr, loop) ||
                         kesu_event_loop_signal_callback(KesuSignalCustom, nullptr, loop);
        // Handling Exit stops the loop before it runs, so run returns at once and run_ticks is 0.
        // The 20-tick stop below only matters if this fails.
        exit_consumed = kesu_event_loop_signal_callback(KesuSignalExit, nullptr, loop);
        const uint32_t start = kesu_get_tick();
        stop_after_ticks(loop, 20);  // only if the signal failed
        kesu_event_loop_run(loop);
        run_ticks = kesu_get_tick() - start;
        kesu_event_loop_free(loop);
        // Read after free: the loop removes the callback it installed, leaving none.
        after_free = kesu_thread_get_signal_callback(self);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(installed, &kesu_event_loop_signal_callback);
    EXPECT_FALSE(other_consumed);
    EXPECT_TRUE(exit_consumed);
    EXPECT_EQ(run_ticks, 0u);
    EXPECT_EQ(after_free, nullptr);
}

// Always claims the signal; the test compares only its address, never its result.
bool own_signal_callback(uint32_t, void*, void*) {
    return true;
}

// The thread installs its own callback before the loop exists; alloc must not replace it, and free
// must not clear it.
TEST_F(EventLoopTest, OwnersOwnSignalCallbackIsLeftInPlace) {
    KesuThreadSignalCallback with_loop = nullptr;
    KesuThreadSignalCallback after_free = nullptr;
    auto outcome = run_kernel([&] {
        KesuThread* self = kesu_thread_get_current();
        kesu_thread_set_signal_callback(self, &own_signal_callback, nullptr);
        KesuEventLoop* loop = kesu_event_loop_alloc();
        with_loop = kesu_thread_get_signal_callback(self);
        kesu_event_loop_free(loop);
        after_free = kesu_thread_get_signal_callback(self);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(with_loop, &own_signal_callback);
    EXPECT_EQ(after_free, &own_signal_callback);
}

TEST_F(EventLoopTest, PeriodicTickKeepsItsPhaseUntilRemoved) {
    Recorder recorder;
    auto outcome = run_kernel([&] {
        recorder.set_base(align_to_tick());
        KesuEventLoop* loop = kesu_event_loop_alloc();
        int calls = 0;
        Fn on_tick = [&] {
            recorder.add("tick");
            if (++calls == 3) {
                // Period 0 with a null callback removes the tick on the third call. With the run
                // lasting 45 ticks, calls at 10, 20 and 30 are expected, none at 40.
                kesu_event_loop_set_tick(loop, 0, nullptr, nullptr);
            }
        };
        kesu_event_loop_set_tick(loop, 10, &call_fn, &on_tick);
        stop_after_ticks(loop, 45);
        kesu_event_loop_run(loop);
        kesu_event_loop_free(loop);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(recorder.records(), (std::vector<Record>{{"tick", 10}, {"tick", 20}, {"tick", 30}}));
}

// --- Free -----------------------------------------------------------------------------

TEST_F(EventLoopTest, FreeDropsDeferredCallsAndLogsTheFlagsNobodyServed) {
    bool called = false;
    auto outcome = run_kernel([&] {
        KesuEventLoop* loop = kesu_event_loop_alloc();
        Fn never = [&] { called = true; };
        // The deferred call is dropped by free, never run, so called stays false.
        kesu_event_loop_pend_callback(loop, &call_fn, &never);  // Pending, 0x08
        kesu_event_loop_set_custom_event(loop, 0x3);            // Custom, 0x10
        kesu_event_loop_free(loop);

        // A second loop with nothing raised, so exactly one "not processed" line is expected
        // across both frees.
        KesuEventLoop* quiet = kesu_event_loop_alloc();  // nothing raised: nothing logged
        kesu_event_loop_free(quiet);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_FALSE(called);
    std::vector<std::string> unserved;
    for (const std::string& line : log_lines()) {
        if (line.find("Some events were not processed") != std::string::npos) {
            unserved.push_back(line);
        }
    }
    ASSERT_EQ(unserved.size(), 1u);
    // 0x18 is the Pending (0x08) and Custom (0x10) flags from the trailing comments above, OR-ed.
    // The line is logged at D level with the KesuEventLoop tag.
    EXPECT_THAT(unserved[0], HasSubstr("[D][KesuEventLoop] \x1b[0mSome events were not processed: 0x18"));
}

// --- Misuse -----------------------------------------------------------------------------

struct MisuseCase {
    std::string name;
    // Runs as the kernel body; it must end in a halt, so nothing it allocates is freed.
    std::function<void()> body;
    // A substring of the halt message; most cases expect "kesu_check failed", and one expects
    // "Fatal Error".
    std::string expected_halt;
};

void PrintTo(const MisuseCase& param, std::ostream* out) {
    *out << param.name;
}

class EventLoopMisuseTest : public KesuTest, public ::testing::WithParamInterface<MisuseCase> {};

// Each case passes only if its body halts the system with its expected text.
TEST_P(EventLoopMisuseTest, StopsTheSystem) {
    auto outcome = run_kernel(GetParam().body);
    EXPECT_HALT(outcome, GetParam().expected_halt);
}

// Callbacks with a null context, for cases that halt before any callback could run.
void ignore_object(KesuEventLoopObject*, void*) {}
void ignore(void*) {}

// Runs `fn` in a second KesuThread and waits for it.
void in_other_thread(std::function<void()> fn) {
    // The function is moved into a local Fn whose address the thread uses. The join below keeps it
    // alive until the thread has finished.
    Fn body = std::move(fn);
    KesuThread* thread = start_thread("Other", &body);
    kesu_thread_join(thread);
    kesu_thread_free(thread);
}

const MisuseCase kMisuseCases[] = {
    {"SameQueueTwiceInOneLoop",
     [] {
         // In and then Out on the same queue in one loop halts: one loop holds one subscription
         // per object, whatever the direction.
         KesuEventLoop* loop = kesu_event_loop_alloc();
         KesuMessageQueue* queue = queue_holding(0);
         kesu_event_loop_subscribe_message_queue(loop, queue, KesuEventLoopEventIn, &ignore_object, nullptr);
         kesu_event_loop_subscribe_message_queue(loop, queue, KesuEventLoopEventOut, &ignore_object, nullptr);
     },
     "kesu_check failed"},
    {"SameDirectionOfAQueueInTwoLoops",
     [] {
         // A second loop, in another thread, subscribing the same direction halts; In and Out in
         // two loops is allowed, as InInOneLoopAndOutInAnotherServeOneQueue shows.
         KesuEventLoop* loop = kesu_event_loop_alloc();
         KesuMessageQueue* queue = queue_holding(0);
         kesu_event_loop_subscribe_message_queue(loop, queue, KesuEventLoopEventIn, &ignore_object, nullptr);
         in_other_thread([queue] {
             KesuEventLoop* other = kesu_event_loop_alloc();
             kesu_event_loop_subscribe_message_queue(other, queue, KesuEventLoopEventIn, &ignore_object, nullptr);
         });
     },
     "kesu_check failed"},
    {"BothDirectionsInOneSubscription",
     [] {
         // One subscription asking for both directions halts with "Fatal Error", not through
         // kesu_check.
         KesuEventLoop* loop = kesu_event_loop_alloc();
         KesuMessageQueue* queue = queue_holding(0);
         kesu_event_loop_subscribe_message_queue(loop, queue, KesuEventLoopEventIn | KesuEventLoopEventOut,
                                                 &ignore_object, nullptr);
     },
     "Fatal Error"},
    {"UnsubscribeObjectNeverSubscribed",
     [] {
         KesuEventLoop* loop = kesu_event_loop_alloc();
         KesuMessageQueue* queue = queue_holding(0);
         // The queue was never subscribed here, which is why the PresentWorkTest teardown checks
         // is_subscribed first.
         kesu_event_loop_unsubscribe(loop, queue);
     },
     "kesu_check failed"},
    {"SubscribeFromAThreadThatDoesNotOwnTheLoop",
     [] {
         KesuEventLoop* loop = kesu_event_loop_alloc();
         KesuMessageQueue* queue = queue_holding(0);
         // The loop belongs to the thread that allocated it; the Other thread subscribing to it
         // halts.
         in_other_thread([loop, queue] {
             kesu_event_loop_subscribe_message_queue(loop, queue, KesuEventLoopEventIn, &ignore_object, nullptr);
         });
     },
     "kesu_check failed"},
    {"PendFromAnInterrupt",
     [] {
         KesuEventLoop* loop = kesu_event_loop_alloc();
         // Deferring a call from an interrupt halts; interrupts reach a loop through custom events
         // instead.
         wren::test::run_in_isr([loop] { kesu_event_loop_pend_callback(loop, &ignore, nullptr); });
     },
     "kesu_check failed"},
    {"PendWithoutCallback",
     [] {
         KesuEventLoop* loop = kesu_event_loop_alloc();
         kesu_event_loop_pend_callback(loop, nullptr, nullptr);
     },
     "kesu_check failed"},
    {"AllocInATaskThatIsNotAKesuThread",
     [] {
         // The task is spawned by wren::test, not as a KesuThread, so the loop allocation inside
         // it halts. The delay gives that task ticks to run.
         wren::test::spawn("Plain", 16, [] { kesu_event_loop_alloc(); });
         kesu_delay_tick(5);
     },
     "kesu_check failed"},
    {"FreeWhileRunning",
     [] {
         KesuEventLoop* loop = kesu_event_loop_alloc();
         static Fn free_it;
         // The deferred call frees the loop from inside its own run, which halts.
         free_it = [loop] { kesu_event_loop_free(loop); };
         kesu_event_loop_pend_callback(loop, &call_fn, &free_it);
         kesu_event_loop_run(loop);
     },
     "kesu_check failed"},
    {"FreeWithASubscriptionLeft",
     [] {
         KesuEventLoop* loop = kesu_event_loop_alloc();
         KesuMessageQueue* queue = queue_holding(0);
         // The queue is empty, so only the subscription itself is left when free runs.
         kesu_event_loop_subscribe_message_queue(loop, queue, KesuEventLoopEventIn, &ignore_object, nullptr);
         kesu_event_loop_free(loop);
     },
     "kesu_check failed"},
    {"FreeWithAWaitingItem",
     [] {
         KesuEventLoop* loop = kesu_event_loop_alloc();
         // The queue already holds a message when subscribed, so free finds an item on the waiting
         // list as well as the subscription.
         KesuMessageQueue* queue = queue_holding(1);
         kesu_event_loop_subscribe_message_queue(loop, queue, KesuEventLoopEventIn, &ignore_object, nullptr);
         kesu_event_loop_free(loop);
     },
     "kesu_check failed"},
    {"FreeAQueueStillSubscribed",
     [] {
         KesuEventLoop* loop = kesu_event_loop_alloc();
         KesuMessageQueue* queue = queue_holding(0);
         kesu_event_loop_subscribe_message_queue(loop, queue, KesuEventLoopEventIn, &ignore_object, nullptr);
         // Freeing the queue while a loop still holds its subscription halts; queues must be
         // unsubscribed first, as the other tests' teardowns do.
         kesu_message_queue_free(queue);
     },
     "kesu_check failed"},
};

// Each case is named by CaseName, which relates to the PrintTo overload above that prints the name
// field.
INSTANTIATE_TEST_SUITE_P(Misuse, EventLoopMisuseTest, ::testing::ValuesIn(kMisuseCases), CaseName());

}  // namespace
}  // namespace event_loop_test
