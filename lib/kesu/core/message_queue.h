// Message queues: fixed-size messages copied in and out by value, first in,
// first out.
//
// Subscribable by an event loop: In while a message is queued, Out while a
// slot is free.
#pragma once

#include <cstdint>

#include "lib/kesu/core/base.h"
#include "lib/kesu/core/event_loop_link.h"

typedef struct KesuMessageQueue KesuMessageQueue;

// Both non-zero; not from an interrupt or with interrupts masked (check
// failures).
KesuMessageQueue* kesu_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
// Not from an interrupt, not while an event loop subscribes to it.
void kesu_message_queue_free(KesuMessageQueue* instance);

// Copies `msg` (msg_size bytes) to the back. Null `msg` gives
// KesuStatusErrorParameter. In a thread: waits up to `timeout` ticks for a
// free slot; KesuStatusOk, KesuStatusErrorResource (zero time-out) or
// KesuStatusErrorTimeout. In an interrupt or with interrupts masked:
// `timeout` must be 0 (KesuStatusErrorParameter otherwise); a full queue
// gives KesuStatusErrorResource.
KesuStatus kesu_message_queue_put(KesuMessageQueue* instance, const void* msg, uint32_t timeout);
// Copies the front message into `msg` and removes it; the same rules.
KesuStatus kesu_message_queue_get(KesuMessageQueue* instance, void* msg, uint32_t timeout);
// Messages queued, and free slots. Any context.
uint32_t kesu_message_queue_get_count(KesuMessageQueue* instance);
uint32_t kesu_message_queue_get_space(KesuMessageQueue* instance);
// Drops every queued message. KesuStatusErrorISR in an interrupt or with
// interrupts masked.
KesuStatus kesu_message_queue_reset(KesuMessageQueue* instance);

// The message queue's event-loop contract.
extern const KesuEventLoopContract kesu_message_queue_contract;
