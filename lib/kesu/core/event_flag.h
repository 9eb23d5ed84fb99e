// Event flags: a group of 24 bits that threads wait on, any or all of a set.
// Setting and clearing from an interrupt is handed to the scheduler's timer
// task and takes effect when that task runs (before the interrupted task
// resumes, as the timer task has the top priority).
#pragma once

#include <cstdint>

#include "lib/kesu/core/base.h"

typedef struct KesuEventFlag KesuEventFlag;

// Bits an event flag group can hold: 0 .. 2^24 - 1.
#define KESU_EVENT_FLAG_MASK 0x00FFFFFFu

// Not from an interrupt (check failures).
KesuEventFlag* kesu_event_flag_alloc();
// Not from an interrupt, not while an event loop subscribes to it.
void kesu_event_flag_free(KesuEventFlag* instance);

// Sets `flags` (a check failure above 24 bits). From a thread: returns the
// group's bits after the set (bits consumed at once by a clearing waiter are
// already gone again). From an interrupt or with interrupts masked: the set
// is deferred; returns `flags`, or KesuFlagErrorResource when the timer
// task's queue is full.
uint32_t kesu_event_flag_set(KesuEventFlag* instance, uint32_t flags);
// Clears `flags` (a check failure above 24 bits) and returns the bits before
// the clear. From an interrupt or with interrupts masked: the clear is
// deferred; returns the bits as they are now, or KesuFlagErrorResource when
// the timer task's queue is full.
uint32_t kesu_event_flag_clear(KesuEventFlag* instance, uint32_t flags);
// Waits up to `timeout` ticks until any of `flags` (KesuFlagWaitAll: all of
// them) are set; they are cleared on success unless `options` has
// KesuFlagNoClear. Returns the group's bits at the moment of waking, or
// KesuFlagErrorResource (zero time-out) / KesuFlagErrorTimeout. Threads
// only; `flags` non-zero and within 24 bits (check failures).
uint32_t kesu_event_flag_wait(KesuEventFlag* instance, uint32_t flags, uint32_t options, uint32_t timeout);
