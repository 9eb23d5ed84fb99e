// The link watchdog: a one-shot timer in a thread of its own, driven by arm
// and disarm events from the link's receive thread.
//
// The events go through a queue, not straight to the timer, because the
// timer belongs to the watchdog's loop (timers are owner-thread objects) and
// because the stop must not depend on the state of the link's threads: the
// thread that stalls is the one that armed it.
//
// Arming on the first byte of a frame. The receive thread arms only at the
// end of a frame (and again when the next frame has already begun), so a
// frame whose first byte arrives after the watchdog was disarmed, and which
// then stops half-way, is not covered. It is not armed on that first byte
// either: while the receive DMA owns the UART, its FIFO never holds a byte
// long enough to raise a received-data interrupt, and finding the first byte
// otherwise means polling the DMA (stopping and restarting it) on a timer,
// which wakes an idle link for nothing and races the DMA for every frame.
// The host's side notices such a stall on its own (it stops hearing from us)
// and resets this processor, which ends the same way as the stop here.
#include "applications/services/intercom/intercom_watchdog.h"

#include "applications/services/intercom/intercom_i.h"
#include "lib/kesu/core/check.h"
#include "lib/kesu/core/event_loop.h"
#include "lib/kesu/core/event_loop_timer.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/log.h"
#include "lib/kesu/core/message_queue.h"
#include "lib/kesu/core/record.h"

struct IntercomWatchdog {
    KesuEventLoop* event_loop;
    KesuMessageQueue* queue;  // IntercomWatchdogEvent, one byte each
    KesuEventLoopTimer* timer;
};

IntercomWatchdog* intercom_watchdog_alloc();
void intercom_watchdog_message_queue_callback(KesuEventLoopObject* object, void* context);
void intercom_watchdog_timer_callback(void* context);

namespace {

constexpr const char* kTag = "IntercomWatchdog";
constexpr uint32_t kQueueLength = 4;
// Time for the log to drain the stop message and the dump before the halt.
constexpr uint32_t kDrainMs = 100;

void post(IntercomWatchdog* watchdog, IntercomWatchdogEvent event) {
    kesu_check(watchdog != nullptr);
    const uint8_t message = event;
    if (kesu_message_queue_put(watchdog->queue, &message, KesuWaitForever) != KesuStatusOk) {
        kesu_crash("IntercomWatchdog event lost");
    }
}

}  // namespace

void intercom_watchdog_arm(IntercomWatchdog* watchdog) {
    post(watchdog, IntercomWatchdogEventArm);
}

void intercom_watchdog_disarm(IntercomWatchdog* watchdog) {
    post(watchdog, IntercomWatchdogEventDisarm);
}

void intercom_watchdog_timer_callback(void* /*context*/) {
    KESU_LOG_E(kTag, "Stop condition reached");
    auto* intercom = static_cast<Intercom*>(kesu_record_open("intercom"));
    intercom_dump_frame(&intercom->rx_frame);
    kesu_delay_ms(kDrainMs);
    kesu_crash("Stop condition reached");
}

void intercom_watchdog_message_queue_callback(KesuEventLoopObject* object, void* context) {
    auto* watchdog = static_cast<IntercomWatchdog*>(context);
    kesu_assert(watchdog != nullptr);
    kesu_assert(object == watchdog->queue);
    // All of them, in order: the timer requests they post are applied in the
    // same order, so the last event wins.
    uint8_t event = 0;
    while (kesu_message_queue_get(watchdog->queue, &event, 0) == KesuStatusOk) {
        switch (event) {
            case IntercomWatchdogEventArm:
                kesu_event_loop_timer_start(watchdog->timer, INTERCOM_WATCHDOG_TIMEOUT_MS);
                break;
            case IntercomWatchdogEventDisarm:
                kesu_event_loop_timer_stop(watchdog->timer);
                break;
            default:
                kesu_crash("Invalid IntercomWatchdogEvent value");
        }
    }
}

IntercomWatchdog* intercom_watchdog_alloc() {
    auto* watchdog = static_cast<IntercomWatchdog*>(malloc(sizeof(IntercomWatchdog)));
    watchdog->event_loop = kesu_event_loop_alloc();
    watchdog->queue = kesu_message_queue_alloc(kQueueLength, sizeof(uint8_t));
    watchdog->timer = kesu_event_loop_timer_alloc(watchdog->event_loop, &intercom_watchdog_timer_callback,
                                                  KesuEventLoopTimerTypeOnce, nullptr);
    kesu_event_loop_subscribe_message_queue(watchdog->event_loop, watchdog->queue, KesuEventLoopEventIn,
                                            &intercom_watchdog_message_queue_callback, watchdog);
    kesu_record_create("intercom_watchdog", watchdog);
    return watchdog;
}

int32_t intercom_watchdog_srv(void* /*arg*/) {
    IntercomWatchdog* watchdog = intercom_watchdog_alloc();
    kesu_event_loop_run(watchdog->event_loop);
    return 0;
}
