// KesuEventLoop: the single-threaded dispatcher a service runs in its thread.
//
// The loop sleeps until something happens, then calls the callbacks its
// thread registered, one at a time and always in that thread, so a service
// needs no lock for state that only its callbacks touch. It wakes for:
// - objects that became readable (In) or writable (Out): message queues,
//   stream buffers and semaphores, through the link each of them embeds;
// - its timers (event_loop_timer.h);
// - callbacks the owner deferred to the next iteration;
// - custom event bits that any thread or interrupt may raise.
//
// The loop belongs to the thread that allocated it. Its wake-up uses the
// owner's notification word 2 (word 1 carries the thread flags), so a thread
// runs at most one loop at a time.
//
// Subscriptions. Level (the default): the callback is called once per loop
// iteration for as long as the object keeps its level, taking turns with the
// other objects that have work. Edge (KesuEventLoopEventFlagEdge): once per
// batch of notifications. Once (KesuEventLoopEventFlagOnce): the subscription
// ends before the callback is called, so the callback may subscribe again.
// An object carries at most one In and one Out subscriber in the whole
// system, and one loop subscribes an object for one direction only.
//
// Each iteration does bounded work: at most one object's callback, all timer
// requests, all deferred callbacks, one custom delivery and at most one timer
// expiry (or one periodic tick), so an object that is always ready cannot
// starve the timers or the other objects.
//
// Misuse (null arguments, calls from a thread that does not own the loop, a
// second subscription of an object, unsubscribing an object that is not
// subscribed, freeing a running loop or one that still has timers or
// subscriptions) is a check failure.
#pragma once

#include <cstdint>

#include "lib/kesu/core/base.h"
#include "lib/kesu/core/event_loop_link.h"
#include "lib/kesu/core/message_queue.h"
#include "lib/kesu/core/semaphore.h"
#include "lib/kesu/core/stream_buffer.h"

typedef struct KesuEventLoop KesuEventLoop;

typedef enum {
    KesuEventLoopStateStopped = 0,
    KesuEventLoopStateRunning = 1,
} KesuEventLoopState;

// Wake-up flags in the owner's notification word 2; all are cleared each
// time the loop wakes.
typedef enum : uint32_t {
    KesuEventLoopFlagEvent = 0x01u,    // the waiting list has an item
    KesuEventLoopFlagStop = 0x02u,     // return from kesu_event_loop_run
    KesuEventLoopFlagTimer = 0x04u,    // a timer request was posted
    KesuEventLoopFlagPending = 0x08u,  // a callback was deferred
    KesuEventLoopFlagCustom = 0x10u,   // custom bits were raised
    KesuEventLoopFlagAll = 0x1Fu,
} KesuEventLoopFlag;

// Outcome of serving one waiting item.
typedef enum {
    KesuEventLoopProcessStatusComplete = 0,
    KesuEventLoopProcessStatusIncomplete = 1,  // the level still holds: serve it again
    KesuEventLoopProcessStatusFreeLater = 2,   // unsubscribed during its own callback
} KesuEventLoopProcessStatus;

// Thread signals. The loop installs a signal callback on its owner that
// stops it on KesuSignalExit.
typedef enum : uint32_t {
    KesuSignalExit = 0,
    KesuSignalAboutToExit = 1,
    KesuSignalCustom = 100,
} KesuSignal;

// Called with the subscribed object when it has work for its direction.
typedef void (*KesuEventLoopEventCallback)(KesuEventLoopObject* object, void* context);
// A deferred call.
typedef void (*KesuEventLoopPendingCallback)(void* context);
// Receives the custom bits raised since the previous delivery.
typedef void (*KesuEventLoopCustomCallback)(uint32_t events, void* context);
// The periodic tick.
typedef void (*KesuEventLoopTickCallback)(void* context);

// --- Owner-thread operations ------------------------------------------------

// The caller must be a KesuThread; it becomes the owner. Clears the owner's
// notification word 2, and installs the loop's signal callback when the
// thread has none.
KesuEventLoop* kesu_event_loop_alloc();
// Only a stopped loop without active timers or subscriptions may be freed.
// Applies the timer requests still posted (timers freed but not applied are
// released), drops the deferred callbacks without calling them and logs the
// wake-up flags nobody served.
void kesu_event_loop_free(KesuEventLoop* loop);
// Serves events until the loop is stopped; may be called again after it
// returns. Subscriptions, timers, deferred callbacks and custom bits survive
// a stop, but the other flags of the wake-up that carried the stop are
// dropped: work already signalled is served once a new notification of its
// kind arrives.
void kesu_event_loop_run(KesuEventLoop* loop);

// Subscribe `object` for `event`: exactly one of KesuEventLoopEventIn and
// KesuEventLoopEventOut, optionally with KesuEventLoopEventFlagEdge and
// KesuEventLoopEventFlagOnce. A level subscription to an object that already
// has its level is served at once, without a new notification.
void kesu_event_loop_subscribe_message_queue(KesuEventLoop* loop, KesuMessageQueue* queue, KesuEventLoopEvent event,
                                             KesuEventLoopEventCallback callback, void* context);
void kesu_event_loop_subscribe_stream_buffer(KesuEventLoop* loop, KesuStreamBuffer* stream_buffer,
                                             KesuEventLoopEvent event, KesuEventLoopEventCallback callback,
                                             void* context);
void kesu_event_loop_subscribe_semaphore(KesuEventLoop* loop, KesuSemaphore* semaphore, KesuEventLoopEvent event,
                                         KesuEventLoopEventCallback callback, void* context);
// The common path of the three above, for any object with a contract.
void kesu_event_loop_object_subscribe(KesuEventLoop* loop, KesuEventLoopObject* object,
                                      const KesuEventLoopContract* contract, KesuEventLoopEvent event,
                                      KesuEventLoopEventCallback callback, void* context);
// Ends the subscription of `object` (check failure if there is none). Allowed
// from inside any callback of the loop, the object's own included: that
// callback runs to its end and is not called again.
void kesu_event_loop_unsubscribe(KesuEventLoop* loop, KesuEventLoopObject* object);
bool kesu_event_loop_is_subscribed(KesuEventLoop* loop, KesuEventLoopObject* object);

// Defers a call to the next iteration. Deferred calls run first in, first
// out; one deferred from inside a deferred call runs in the same pass.
void kesu_event_loop_pend_callback(KesuEventLoop* loop, KesuEventLoopPendingCallback callback, void* context);

// Installs the receiver of custom bits; bits raised before it existed are
// delivered at the next iteration.
void kesu_event_loop_set_custom_event_callback(KesuEventLoop* loop, KesuEventLoopCustomCallback callback,
                                               void* context);

// A periodic call every `interval` ticks (non-zero), phase-locked to the
// moment it is set (or to the start of kesu_event_loop_run); one call per
// iteration at most, and only in an iteration where no timer fired. A null
// callback removes the tick.
void kesu_event_loop_set_tick(KesuEventLoop* loop, uint32_t interval, KesuEventLoopTickCallback callback,
                              void* context);

// --- Any context (threads and interrupts) -------------------------------------

// Makes kesu_event_loop_run return at its next wake-up.
void kesu_event_loop_stop(KesuEventLoop* loop);
// ORs `events` into the pending custom bits; bits raised several times
// before the loop delivers them arrive once.
void kesu_event_loop_set_custom_event(KesuEventLoop* loop, uint32_t events);

// The signal callback the loop installs on its owner: KesuSignalExit stops
// the loop (`context`) and is consumed; other signals are not.
bool kesu_event_loop_signal_callback(uint32_t signal, void* arg, void* context);
