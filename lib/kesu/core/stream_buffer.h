// Stream buffers: a byte stream from one writer to one reader (at most one
// thread writes and one thread reads a given buffer at a time).
//
// Subscribable by an event loop: In while at least one byte is available
// (the trigger level only decides when a send notifies), Out while there is
// room for at least one byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/kesu/core/base.h"
#include "lib/kesu/core/event_loop_link.h"

typedef struct KesuStreamBuffer KesuStreamBuffer;

// Holds up to `size` bytes (non-zero); a reader waiting on an empty buffer
// wakes once `trigger_level` bytes (0 counts as 1; at most `size`) are
// available. Not from an interrupt (check failures).
KesuStreamBuffer* kesu_stream_buffer_alloc(size_t size, size_t trigger_level);
// Not from an interrupt, not while an event loop subscribes to it.
void kesu_stream_buffer_free(KesuStreamBuffer* instance);

// Writes what fits of `data` and returns the bytes written. In a thread it
// first waits up to `timeout` ticks for room for all of it (or for a full
// buffer's worth when `length` exceeds the size); in an interrupt or with
// interrupts masked it never waits.
size_t kesu_stream_buffer_send(KesuStreamBuffer* instance, const void* data, size_t length, uint32_t timeout);
// Reads up to `length` bytes and returns how many. Returns at once when any
// byte is there; otherwise a thread waits up to `timeout` ticks for the
// trigger level; an interrupt never waits.
size_t kesu_stream_buffer_receive(KesuStreamBuffer* instance, void* data, size_t length, uint32_t timeout);
// Bytes ready to read, and room left. Any context.
size_t kesu_stream_buffer_bytes_available(KesuStreamBuffer* instance);
size_t kesu_stream_buffer_spaces_available(KesuStreamBuffer* instance);
// Empties the buffer: KesuStatusOk; KesuStatusError while a thread is
// blocked sending or receiving on it; KesuStatusErrorISR in an interrupt or
// with interrupts masked.
KesuStatus kesu_stream_buffer_reset(KesuStreamBuffer* instance);

// The stream buffer's event-loop contract.
extern const KesuEventLoopContract kesu_stream_buffer_contract;
