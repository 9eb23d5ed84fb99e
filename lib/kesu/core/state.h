// Observable state: a fixed-size value with a lock and subscribers that are
// called with the value whenever a writer releases it.
//
// Subscriber callbacks run in the releasing (or subscribing) thread with the
// state locked: they may read the value but must not acquire, release,
// subscribe or unsubscribe the same state, and should hand work to their own
// thread. A lock that cannot be had within 5000 ms crashes the waiter: a
// state held that long is a stuck writer, not a busy one. Thread context
// only.
#pragma once

#include <cstddef>

typedef void (*KesuStateCallback)(const void* item, void* context);

typedef struct KesuState KesuState;
typedef struct KesuStateSub KesuStateSub;

// The value starts zeroed. A size of 0 is a check failure.
KesuState* kesu_state_alloc(size_t item_size);
// All subscribers must have unsubscribed.
void kesu_state_free(KesuState* state);
// Locks the state; returns the value's address for reading and writing in place.
void* kesu_state_acquire(KesuState* state);
// Calls every subscriber with the value, then unlocks. The caller must hold
// the state (acquired by this thread): a check failure otherwise, before any
// subscriber runs.
void kesu_state_release(KesuState* state);
// Copies the value out under the lock.
void kesu_state_get(KesuState* state, void* item_out);
// Appends a subscriber and calls it once at once with the current value.
KesuStateSub* kesu_state_subscribe(KesuState* state, KesuStateCallback callback, void* context);
void kesu_state_unsubscribe(KesuStateSub* sub);
