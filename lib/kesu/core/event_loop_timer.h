// One-shot and periodic timers that fire inside an event loop, in its owner
// thread, instead of in a timer task.
//
// Every change (start, stop, free) is posted as a request and applied by the
// loop itself at its next iteration, so the loop's sorted list of active
// timers is only ever touched by the loop's own processing. Until then the
// timer is unchanged: kesu_event_loop_timer_is_running() right after the
// first start is still false, and right after a stop still true.
//
// The loop sleeps no longer than the nearest expiry and fires at most one
// timer per iteration, in expiry order (equal expiries in the order the
// timers were started). A periodic timer stays locked to the phase of its
// start: periods missed while the loop was busy elsewhere are skipped, not
// made up. Tick arithmetic is 32-bit and survives the wrap of the tick
// count.
//
// All operations are for the loop's owner thread only and take non-null
// arguments (check failures otherwise). Every timer must be stopped or freed
// before its loop is freed.
#pragma once

#include <cstdint>

#include "lib/kesu/core/event_loop.h"

typedef struct KesuEventLoopTimer KesuEventLoopTimer;

typedef enum {
    KesuEventLoopTimerTypeOnce = 0,
    KesuEventLoopTimerTypePeriodic = 1,
} KesuEventLoopTimerType;

// The request a timer carries until its loop applies it.
typedef enum : uint8_t {
    KesuEventLoopTimerRequestNone = 0,
    KesuEventLoopTimerRequestStart = 1,
    KesuEventLoopTimerRequestStop = 2,
    KesuEventLoopTimerRequestFree = 3,
} KesuEventLoopTimerRequest;

typedef void (*KesuEventLoopTimerCallback)(void* context);

// A new, inactive timer of `loop`; the callback must not be null and the
// type must be one of the two.
KesuEventLoopTimer* kesu_event_loop_timer_alloc(KesuEventLoop* loop, KesuEventLoopTimerCallback callback,
                                                KesuEventLoopTimerType type, void* context);
// Posts a start with `interval` ticks. Starting a running timer restarts it
// from the moment the loop applies the request, with the new interval. A
// periodic timer needs a non-zero interval.
void kesu_event_loop_timer_start(KesuEventLoopTimer* timer, uint32_t interval);
// Posts a stop. A stop applied before an expired timer fires prevents its
// callback.
void kesu_event_loop_timer_stop(KesuEventLoopTimer* timer);
// Posts the release of the timer. The object stays valid until the loop
// applies it, but the caller must not use it any more: any further request
// is a check failure.
void kesu_event_loop_timer_free(KesuEventLoopTimer* timer);
// Whether the timer runs, as of the requests the loop has applied.
bool kesu_event_loop_timer_is_running(const KesuEventLoopTimer* timer);
