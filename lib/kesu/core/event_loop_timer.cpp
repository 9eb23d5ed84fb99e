// Event-loop timers.
//
// A timer never changes under the caller's hands: start, stop and free are
// posted as requests on the loop's queue (one pending request per timer, the
// latest one winning) and applied by the loop at its next iteration. Only
// the loop touches its sorted list of active timers, so the list needs no
// lock beyond the short critical section of the scheduling walk.
//
// Times are 32-bit tick counts. Remaining time is derived from the elapsed
// time since the period began (now - start_time, modular), never from an
// absolute deadline, so the wrap of the tick count changes nothing.
#include "lib/kesu/core/event_loop_timer.h"

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/event_loop_i.h"
#include "lib/kesu/core/kernel.h"

struct KesuEventLoopTimer {
    KesuEventLoop* owner;
    KesuEventLoopTimerCallback callback;
    void* context;
    uint32_t interval;
    uint32_t start_time;
    uint32_t next_interval;
    KesuListNode TimerList;
    KesuListNode TimerQueue;
    KesuEventLoopTimerRequest request;
    bool active;
    bool periodic;
};

namespace {

KesuEventLoopTimer* timer_of_list_node(KesuListNode* node) {
    return kesu_list_entry<KesuEventLoopTimer>(node, offsetof(KesuEventLoopTimer, TimerList));
}

KesuEventLoopTimer* timer_of_queue_node(KesuListNode* node) {
    return kesu_list_entry<KesuEventLoopTimer>(node, offsetof(KesuEventLoopTimer, TimerQueue));
}

void check_timer(const KesuEventLoopTimer* timer) {
    kesu_check(timer != nullptr);
    kesu_event_loop_check_owner(timer->owner);
}

}  // namespace

namespace {

uint32_t remaining_time_at(const KesuEventLoopTimer* timer, uint32_t now) {
    const uint32_t elapsed = now - timer->start_time;
    return timer->interval > elapsed ? timer->interval - elapsed : 0;
}

}  // namespace

uint32_t kesu_event_loop_timer_get_remaining_time_private(const KesuEventLoopTimer* timer) {
    return remaining_time_at(timer, kesu_get_tick());
}

void kesu_event_loop_timer_enqueue_request(KesuEventLoopTimer* timer, KesuEventLoopTimerRequest request) {
    // A freed timer is gone as soon as the loop gets to it.
    kesu_check(timer->request != KesuEventLoopTimerRequestFree);
    KesuEventLoop* loop = timer->owner;
    if (timer->request != KesuEventLoopTimerRequestNone) {
        kesu_list_remove(&timer->TimerQueue);
    }
    timer->request = request;
    kesu_list_push_back(&loop->timer_queue, &timer->TimerQueue);
    kesu_event_loop_notify(loop, KesuEventLoopFlagTimer);
}

// Timers of equal remaining time keep the order in which they were
// scheduled: the walk from the back stops at the first one that is not
// later, and the new timer goes after it.
void kesu_event_loop_schedule_timer(KesuEventLoop* loop, KesuEventLoopTimer* timer) {
    KesuCriticalScope critical;
    // One instant for the whole walk: every timer is compared as of now.
    const uint32_t now = kesu_get_tick();
    const uint32_t remaining = remaining_time_at(timer, now);
    KesuListNode* position = loop->timer_list.prev;
    while (position != &loop->timer_list && remaining_time_at(timer_of_list_node(position), now) > remaining) {
        position = position->prev;
    }
    kesu_list_insert_after(position, &timer->TimerList);
}

namespace {

void unschedule_timer(KesuEventLoopTimer* timer) {
    KesuCriticalScope critical;
    kesu_list_remove(&timer->TimerList);
}

}  // namespace

// --- Public operations ---------------------------------------------------------------

KesuEventLoopTimer* kesu_event_loop_timer_alloc(KesuEventLoop* loop, KesuEventLoopTimerCallback callback,
                                                KesuEventLoopTimerType type, void* context) {
    kesu_event_loop_check_owner(loop);
    kesu_check(callback != nullptr);
    kesu_check(type == KesuEventLoopTimerTypeOnce || type == KesuEventLoopTimerTypePeriodic);
    auto* timer = new (malloc(sizeof(KesuEventLoopTimer))) KesuEventLoopTimer{};
    timer->owner = loop;
    timer->callback = callback;
    timer->context = context;
    timer->request = KesuEventLoopTimerRequestNone;
    timer->periodic = type == KesuEventLoopTimerTypePeriodic;
    return timer;
}

void kesu_event_loop_timer_start(KesuEventLoopTimer* timer, uint32_t interval) {
    check_timer(timer);
    // A period of 0 would expire again at every iteration and keep its
    // loop from ever sleeping.
    kesu_check(!timer->periodic || interval != 0);
    timer->next_interval = interval;
    kesu_event_loop_timer_enqueue_request(timer, KesuEventLoopTimerRequestStart);
}

void kesu_event_loop_timer_stop(KesuEventLoopTimer* timer) {
    check_timer(timer);
    kesu_event_loop_timer_enqueue_request(timer, KesuEventLoopTimerRequestStop);
}

void kesu_event_loop_timer_free(KesuEventLoopTimer* timer) {
    check_timer(timer);
    kesu_event_loop_timer_enqueue_request(timer, KesuEventLoopTimerRequestFree);
}

bool kesu_event_loop_timer_is_running(const KesuEventLoopTimer* timer) {
    check_timer(timer);
    return timer->active;
}

// --- Served by the loop ---------------------------------------------------------------

uint32_t kesu_event_loop_get_timer_wait_time(KesuEventLoop* loop) {
    if (kesu_list_is_empty(&loop->timer_list)) {
        return KesuWaitForever;
    }
    return kesu_event_loop_timer_get_remaining_time_private(timer_of_list_node(loop->timer_list.next));
}

bool kesu_event_loop_has_active_timers(const KesuEventLoop* loop) {
    return !kesu_list_is_empty(&loop->timer_list);
}

void kesu_event_loop_process_timer_queue(KesuEventLoop* loop) {
    while (!kesu_list_is_empty(&loop->timer_queue)) {
        KesuEventLoopTimer* timer = timer_of_queue_node(loop->timer_queue.next);
        kesu_list_remove(&timer->TimerQueue);
        if (timer->active) {
            unschedule_timer(timer);
        }
        switch (timer->request) {
            case KesuEventLoopTimerRequestStart:
                timer->active = true;
                timer->interval = timer->next_interval;
                timer->start_time = kesu_get_tick();
                timer->request = KesuEventLoopTimerRequestNone;
                kesu_event_loop_schedule_timer(loop, timer);
                break;
            case KesuEventLoopTimerRequestStop:
                timer->active = false;
                timer->request = KesuEventLoopTimerRequestNone;
                break;
            case KesuEventLoopTimerRequestFree:
                timer->~KesuEventLoopTimer();
                free(timer);
                break;
            default:
                kesu_crash(nullptr);
        }
    }
}

bool kesu_event_loop_process_expired_timers(KesuEventLoop* loop) {
    if (kesu_list_is_empty(&loop->timer_list)) {
        return false;
    }
    KesuEventLoopTimer* timer = timer_of_list_node(loop->timer_list.next);
    if (kesu_event_loop_timer_get_remaining_time_private(timer) != 0) {
        return false;
    }
    // A stop or free posted after the expiry but before the loop got here
    // wins: the owner no longer wants the callback.
    if (timer->request == KesuEventLoopTimerRequestStop || timer->request == KesuEventLoopTimerRequestFree) {
        return false;
    }
    unschedule_timer(timer);
    if (timer->periodic) {
        // Locked to the phase of the start: whole periods missed while the
        // loop was busy are skipped, not made up in a burst.
        const uint32_t elapsed = kesu_get_tick() - timer->start_time;
        timer->start_time += (elapsed / timer->interval) * timer->interval;
        kesu_event_loop_schedule_timer(loop, timer);
    } else {
        timer->active = false;
    }
    timer->callback(timer->context);
    return true;
}
