// Stream buffers: a byte ring for one writer and one reader.
//
// The ring keeps one slot free, so `head == tail` always means empty and no
// count has to be shared between the two sides. With a single writer and a
// single reader, each side has at most one task to wake, kept in the buffer
// itself instead of a waiting list.
#include <algorithm>
#include <cstring>

#include "lib/rtos/kernel_internal.h"

namespace rtos {

namespace detail {

void forget_stream_wait(Task* task) {
    StreamBuffer* buffer = task->waiting_stream;
    if (buffer == nullptr) {
        return;
    }
    if (buffer->waiting_reader == task) {
        buffer->waiting_reader = nullptr;
    }
    if (buffer->waiting_writer == task) {
        buffer->waiting_writer = nullptr;
    }
    task->waiting_stream = nullptr;
}

}  // namespace detail

using namespace detail;

namespace {

size_t available(const StreamBuffer* buffer) {
    return buffer->head >= buffer->tail ? buffer->head - buffer->tail : buffer->length - buffer->tail + buffer->head;
}

size_t space(const StreamBuffer* buffer) {
    return buffer->length - 1 - available(buffer);
}

size_t write_bytes(StreamBuffer* buffer, const void* data, size_t size) {
    const size_t count = std::min(size, space(buffer));
    if (count == 0) {
        return 0;  // `data` may be null for an empty write
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    const size_t first = std::min(count, buffer->length - buffer->head);
    std::memcpy(buffer->storage + buffer->head, bytes, first);
    std::memcpy(buffer->storage, bytes + first, count - first);
    buffer->head = (buffer->head + count) % buffer->length;
    return count;
}

size_t read_bytes(StreamBuffer* buffer, void* data, size_t size) {
    const size_t count = std::min(size, available(buffer));
    if (count == 0) {
        return 0;  // `data` may be null for an empty read
    }
    auto* bytes = static_cast<uint8_t*>(data);
    const size_t first = std::min(count, buffer->length - buffer->tail);
    std::memcpy(bytes, buffer->storage + buffer->tail, first);
    std::memcpy(bytes + first, buffer->storage, count - first);
    buffer->tail = (buffer->tail + count) % buffer->length;
    return count;
}

// The waiting task, if it still waits (it may have been woken by its time-out
// and not yet run to withdraw).
Task* blocked_side(Task* task) {
    return task != nullptr && is_blocked(task) ? task : nullptr;
}

// After a write: wakes the reader once the trigger level is reached.
Task* wake_reader(StreamBuffer* buffer, size_t written) {
    Task* reader = blocked_side(buffer->waiting_reader);
    if (written == 0 || reader == nullptr || available(buffer) < buffer->trigger_level) {
        return nullptr;
    }
    make_ready(reader);
    return reader;
}

// After a read: any room may be what the writer waits for; it measures.
Task* wake_writer(StreamBuffer* buffer, size_t read) {
    Task* writer = blocked_side(buffer->waiting_writer);
    if (read == 0 || writer == nullptr) {
        return nullptr;
    }
    make_ready(writer);
    return writer;
}

void withdraw(StreamBuffer* buffer, Task* self) {
    if (self->waiting_stream == buffer) {
        forget_stream_wait(self);
    }
}

}  // namespace

StreamBufferHandle stream_buffer_create_static(size_t length, size_t trigger_level, uint8_t* storage,
                                               StreamBuffer* buffer) {
    RTOS_ASSERT(buffer != nullptr && "null stream buffer control block");
    RTOS_ASSERT(storage != nullptr && "stream buffer without storage");
    RTOS_ASSERT(length >= 2 && "stream buffer without room for one byte");
    RTOS_ASSERT(trigger_level <= length - 1 && "trigger level above the stream buffer's capacity");
    *buffer = StreamBuffer{};
    buffer->storage = storage;
    buffer->length = length;
    buffer->trigger_level = std::max<size_t>(trigger_level, 1);
    return buffer;
}

size_t stream_buffer_send(StreamBufferHandle buffer, const void* data, size_t size, Tick timeout) {
    RTOS_ASSERT(buffer != nullptr && "null stream buffer handle");
    RTOS_ASSERT((data != nullptr || size == 0) && "null data for a stream buffer");
    check_may_block();
    // More than the capacity can never fit at once: waiting for a full
    // buffer's worth of room is the most that can be asked.
    const size_t wanted = std::min(size, buffer->length - 1);
    TimeOut time_out{};
    bool timing = false;
    Tick remaining = timeout;
    for (;;) {
        CriticalSection cs;
        Task* self = kernel.current;
        withdraw(buffer, self);
        if (space(buffer) >= wanted || remaining == 0 || (timing && check_for_timeout(&time_out, &remaining))) {
            const size_t written = write_bytes(buffer, data, size);
            if (Task* reader = wake_reader(buffer, written); reader != nullptr && preempts_current(reader)) {
                port::request_switch();
            }
            return written;
        }
        if (!timing) {
            set_timeout_state(&time_out);
            timing = true;
        }
        RTOS_ASSERT(blocked_side(buffer->waiting_writer) == nullptr && "two tasks wait to send on one stream buffer");
        buffer->waiting_writer = self;
        self->waiting_stream = buffer;
        block_current(nullptr, remaining);
    }
}

size_t stream_buffer_receive(StreamBufferHandle buffer, void* data, size_t size, Tick timeout) {
    RTOS_ASSERT(buffer != nullptr && "null stream buffer handle");
    RTOS_ASSERT((data != nullptr || size == 0) && "null data for a stream buffer");
    check_may_block();
    TimeOut time_out{};
    bool timing = false;
    Tick remaining = timeout;
    for (;;) {
        CriticalSection cs;
        Task* self = kernel.current;
        withdraw(buffer, self);
        // A non-empty buffer is read at once; the trigger level only decides
        // when a writer wakes a reader that found it empty.
        if (available(buffer) > 0 || remaining == 0 || (timing && check_for_timeout(&time_out, &remaining))) {
            const size_t read = read_bytes(buffer, data, size);
            if (Task* writer = wake_writer(buffer, read); writer != nullptr && preempts_current(writer)) {
                port::request_switch();
            }
            return read;
        }
        if (!timing) {
            set_timeout_state(&time_out);
            timing = true;
        }
        RTOS_ASSERT(blocked_side(buffer->waiting_reader) == nullptr &&
                    "two tasks wait to receive on one stream buffer");
        buffer->waiting_reader = self;
        self->waiting_stream = buffer;
        block_current(nullptr, remaining);
    }
}

size_t stream_buffer_send_from_isr(StreamBufferHandle buffer, const void* data, size_t size, bool* woken) {
    RTOS_ASSERT(buffer != nullptr && "null stream buffer handle");
    RTOS_ASSERT((data != nullptr || size == 0) && "null data for a stream buffer");
    InterruptMask mask;
    const size_t written = write_bytes(buffer, data, size);
    if (Task* reader = wake_reader(buffer, written);
        reader != nullptr && preempts_current(reader) && woken != nullptr) {
        *woken = true;
    }
    return written;
}

size_t stream_buffer_receive_from_isr(StreamBufferHandle buffer, void* data, size_t size, bool* woken) {
    RTOS_ASSERT(buffer != nullptr && "null stream buffer handle");
    RTOS_ASSERT((data != nullptr || size == 0) && "null data for a stream buffer");
    InterruptMask mask;
    const size_t read = read_bytes(buffer, data, size);
    if (Task* writer = wake_writer(buffer, read); writer != nullptr && preempts_current(writer) && woken != nullptr) {
        *woken = true;
    }
    return read;
}

size_t stream_buffer_bytes_available(StreamBufferHandle buffer) {
    RTOS_ASSERT(buffer != nullptr && "null stream buffer handle");
    KernelLock lock;
    return available(buffer);
}

size_t stream_buffer_spaces_available(StreamBufferHandle buffer) {
    RTOS_ASSERT(buffer != nullptr && "null stream buffer handle");
    KernelLock lock;
    return space(buffer);
}

bool stream_buffer_set_trigger_level(StreamBufferHandle buffer, size_t trigger_level) {
    RTOS_ASSERT(buffer != nullptr && "null stream buffer handle");
    KernelLock lock;
    if (trigger_level > buffer->length - 1) {
        return false;
    }
    buffer->trigger_level = std::max<size_t>(trigger_level, 1);
    return true;
}

bool stream_buffer_reset(StreamBufferHandle buffer) {
    RTOS_ASSERT(buffer != nullptr && "null stream buffer handle");
    CriticalSection cs;
    // A waiting task holds a view of the buffer's state (the room or bytes it
    // waits for); emptying the buffer under it would break that view.
    if (blocked_side(buffer->waiting_reader) != nullptr || blocked_side(buffer->waiting_writer) != nullptr) {
        return false;
    }
    buffer->head = 0;
    buffer->tail = 0;
    return true;
}

void stream_buffer_delete(StreamBufferHandle buffer) {
    RTOS_ASSERT(buffer != nullptr && "null stream buffer handle");
    CriticalSection cs;
    RTOS_ASSERT(blocked_side(buffer->waiting_reader) == nullptr && blocked_side(buffer->waiting_writer) == nullptr &&
                "deleting an object that a task waits on");
    // A task woken by its time-out that has not run yet still points here;
    // it must not find a stale buffer when it withdraws.
    for (Task* side : {buffer->waiting_reader, buffer->waiting_writer}) {
        if (side != nullptr && side->waiting_stream == buffer) {
            side->waiting_stream = nullptr;
        }
    }
    *buffer = StreamBuffer{};
}

}  // namespace rtos
