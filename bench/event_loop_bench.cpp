// Host cost of the event loop, measured on the simulated chip with the
// kernel layer booted as the firmware boots it.
//
//   EventDispatch/SameThread: a level subscriber of a message queue takes
//   each message and puts the next one, so every event is one put, one
//   wake-up of the loop and one dispatch, without a context switch.
//   EventDispatch/FromLowerTask: a lower-priority thread puts the messages;
//   each put wakes the loop's thread, which preempts the producer, takes the
//   message and sleeps again (two context switches per event).
//   TimerStartStop/<active>: the custom event callback starts and then stops
//   one timer while <active> other timers run; each request is applied by
//   the loop's next iteration, so a pair is two iterations, two requests and
//   one sorted insertion in the middle of the active timers.
// Items are events (dispatch) or start/stop pairs (timers): the time per
// item is the host cost.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "lib/kesu/core/event_loop.h"
#include "lib/kesu/core/event_loop_timer.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/message_queue.h"
#include "lib/kesu/core/semaphore.h"
#include "lib/kesu/core/thread.h"
#include "lib/rtos/rtos.h"
#include "lib/rtos/test_hooks.h"
#include "sim/engine/engine.h"
#include "targets/wren/kesu_hal/kesu_hal.h"

namespace {

constexpr uint32_t kBatch = 1000;

// --- Event dispatch -------------------------------------------------------------

struct Dispatch {
    KesuEventLoop* loop = nullptr;
    KesuMessageQueue* queue = nullptr;
    uint32_t received = 0;
    bool put_back = false;  // the subscriber itself puts the next message
};

void on_message(KesuEventLoopObject* object, void* context) {
    auto* dispatch = static_cast<Dispatch*>(context);
    uint32_t value = 0;
    kesu_message_queue_get(static_cast<KesuMessageQueue*>(object), &value, 0);
    if (++dispatch->received == kBatch) {
        kesu_event_loop_stop(dispatch->loop);
    } else if (dispatch->put_back) {
        kesu_message_queue_put(dispatch->queue, &value, 0);
    }
}

void BM_EventDispatchSameThread(benchmark::State& state) {
    Dispatch dispatch;
    dispatch.loop = kesu_event_loop_alloc();
    dispatch.queue = kesu_message_queue_alloc(4, sizeof(uint32_t));
    dispatch.put_back = true;
    kesu_event_loop_subscribe_message_queue(dispatch.loop, dispatch.queue, KesuEventLoopEventIn, &on_message,
                                            &dispatch);
    for (auto _ : state) {
        dispatch.received = 0;
        const uint32_t value = 0;
        kesu_message_queue_put(dispatch.queue, &value, 0);
        kesu_event_loop_run(dispatch.loop);
    }
    kesu_event_loop_unsubscribe(dispatch.loop, dispatch.queue);
    kesu_event_loop_free(dispatch.loop);
    kesu_message_queue_free(dispatch.queue);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_EventDispatchSameThread)->Name("EventDispatch/SameThread");

struct Producer {
    KesuSemaphore* go = nullptr;
    KesuMessageQueue* queue = nullptr;
};

int32_t producer_body(void* context) {
    auto* producer = static_cast<Producer*>(context);
    for (;;) {
        kesu_semaphore_acquire(producer->go, KesuWaitForever);
        for (uint32_t i = 0; i < kBatch; ++i) {
            kesu_message_queue_put(producer->queue, &i, KesuWaitForever);
        }
    }
}

void BM_EventDispatchFromLowerTask(benchmark::State& state) {
    Dispatch dispatch;
    dispatch.loop = kesu_event_loop_alloc();
    dispatch.queue = kesu_message_queue_alloc(4, sizeof(uint32_t));
    kesu_event_loop_subscribe_message_queue(dispatch.loop, dispatch.queue, KesuEventLoopEventIn, &on_message,
                                            &dispatch);
    // Lives for the rest of the run: a thread that never ends cannot be
    // freed, and the process ends with the chip.
    static Producer producer;
    static KesuThread* thread = nullptr;
    if (thread == nullptr) {
        producer.go = kesu_semaphore_alloc(1, 0);
        thread = kesu_thread_alloc_ex("Producer", 4096, &producer_body, &producer);
        kesu_thread_set_priority(thread, KesuThreadPriorityLow);
        kesu_thread_start(thread);
    }
    producer.queue = dispatch.queue;
    for (auto _ : state) {
        dispatch.received = 0;
        kesu_semaphore_release(producer.go);
        kesu_event_loop_run(dispatch.loop);
    }
    kesu_event_loop_unsubscribe(dispatch.loop, dispatch.queue);
    kesu_event_loop_free(dispatch.loop);
    kesu_message_queue_free(dispatch.queue);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_EventDispatchFromLowerTask)->Name("EventDispatch/FromLowerTask");

// --- Timers ---------------------------------------------------------------------------

struct TimerChurn {
    KesuEventLoop* loop = nullptr;
    KesuEventLoopTimer* timer = nullptr;
    uint32_t pairs = 0;
    bool started = false;
};

void never(void*) {}

// Custom events drive the churn: a custom event raised during its own
// delivery is delivered at the next iteration, after that iteration has
// applied the timer request (a deferred call would run in the same pass,
// before the loop applies anything).
void churn_step(uint32_t /*events*/, void* context) {
    auto* churn = static_cast<TimerChurn*>(context);
    if (!churn->started) {
        // Lands in the middle of the active timers' deadlines.
        kesu_event_loop_timer_start(churn->timer, 500'005);
        churn->started = true;
    } else {
        kesu_event_loop_timer_stop(churn->timer);
        churn->started = false;
        if (++churn->pairs == kBatch) {
            kesu_event_loop_stop(churn->loop);
            return;
        }
    }
    kesu_event_loop_set_custom_event(churn->loop, 1);
}

void BM_TimerStartStop(benchmark::State& state) {
    const auto active = static_cast<uint32_t>(state.range(0));
    TimerChurn churn;
    churn.loop = kesu_event_loop_alloc();
    std::vector<KesuEventLoopTimer*> others;
    for (uint32_t i = 0; i < active; ++i) {
        others.push_back(kesu_event_loop_timer_alloc(churn.loop, &never, KesuEventLoopTimerTypeOnce, nullptr));
        // Deadlines far away and spread, so nothing fires while measuring.
        kesu_event_loop_timer_start(others.back(), 10'000 + i * 10'000);
    }
    churn.timer = kesu_event_loop_timer_alloc(churn.loop, &never, KesuEventLoopTimerTypeOnce, nullptr);
    kesu_event_loop_set_custom_event_callback(churn.loop, &churn_step, &churn);
    for (auto _ : state) {
        churn.pairs = 0;
        kesu_event_loop_set_custom_event(churn.loop, 1);
        kesu_event_loop_run(churn.loop);
    }
    for (KesuEventLoopTimer* timer : others) {
        kesu_event_loop_timer_free(timer);
    }
    kesu_event_loop_timer_free(churn.timer);
    kesu_event_loop_free(churn.loop);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_TimerStartStop)->Name("TimerStartStop")->Arg(0)->Arg(100);

// --- Boot -------------------------------------------------------------------------------

int32_t bench_body(void*) {
    benchmark::RunSpecifiedBenchmarks();
    wren::sim::engine().stop("done");
}

int32_t init_body(void*) {
    kesu_hal_init();
    KesuThread* bench = kesu_thread_alloc_ex("Bench", 16384, &bench_body, nullptr);
    kesu_thread_start(bench);
    kesu_background();
}

}  // namespace

// One chip for all benchmarks: the loop needs a KesuThread as its owner, so
// the kernel layer boots as main boots it and the benchmarks run in a
// thread of their own.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    rtos::kernel_reset_for_new_run();
    wren::sim::EngineConfig config;
    // Simulated time stands still while the loops run flat out; that is the
    // measurement, not a hang.
    config.stall_limit_seconds = 3600.0;
    wren::sim::Engine chip(config);
    const wren::sim::Outcome outcome = chip.run([] {
        kesu_init();
        kesu_hal_init_early();
        KesuThread* init = kesu_thread_alloc_ex("Init", 4096, &init_body, nullptr);
        kesu_thread_start(init);
        kesu_run();
    });
    benchmark::Shutdown();
    if (outcome.kind == wren::sim::Outcome::Kind::Halted) {
        std::fprintf(stderr, "the chip halted: %s\n", outcome.message.c_str());
        return 1;
    }
    return 0;
}
