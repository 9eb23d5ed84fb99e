// Counting semaphores (a maximum of 1 makes a single-count one). Released
// from threads and interrupts; acquired without waiting from interrupts.
//
// Subscribable by an event loop: In while the count is above 0, Out while it
// is below the maximum.
#pragma once

#include <cstdint>

#include "lib/kesu/core/base.h"
#include "lib/kesu/core/event_loop_link.h"

typedef struct KesuSemaphore KesuSemaphore;

// `max_count` at least 1 and not below `initial_count`; not from an
// interrupt (check failures).
KesuSemaphore* kesu_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
// Not from an interrupt, not while an event loop subscribes to it.
void kesu_semaphore_free(KesuSemaphore* instance);

// Takes one count. In a thread: waits up to `timeout` ticks; KesuStatusOk,
// KesuStatusErrorResource (zero time-out, count 0) or KesuStatusErrorTimeout.
// In an interrupt or with interrupts masked: `timeout` must be 0
// (KesuStatusErrorParameter otherwise, the count untouched); a count of 0
// gives KesuStatusErrorResource.
KesuStatus kesu_semaphore_acquire(KesuSemaphore* instance, uint32_t timeout);
// Gives one count back; KesuStatusErrorResource when already at the maximum.
// Any context.
KesuStatus kesu_semaphore_release(KesuSemaphore* instance);
// Current count, and room left below the maximum. Any context.
uint32_t kesu_semaphore_get_count(KesuSemaphore* instance);
uint32_t kesu_semaphore_get_space(KesuSemaphore* instance);

// The semaphore's event-loop contract.
extern const KesuEventLoopContract kesu_semaphore_contract;
