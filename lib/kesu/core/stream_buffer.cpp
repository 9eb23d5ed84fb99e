// Stream buffers over the scheduler's stream buffers.
//
// One heap block holds the control block, the event-loop link and the byte
// storage right behind them. The scheduler's ring keeps one byte free to
// tell full from empty, so the storage is one byte larger than the size the
// caller asked to hold.
#include "lib/kesu/core/stream_buffer.h"

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/kernel.h"
#include "lib/rtos/rtos.h"

struct KesuStreamBuffer {
    rtos::StreamBuffer container;  // first: the scheduler's handle is the buffer itself
    KesuEventLoopLink event_loop_link;
    // The byte storage follows (size + 1 bytes).
};

namespace {

uint8_t* storage_of(KesuStreamBuffer* instance) {
    return reinterpret_cast<uint8_t*>(instance + 1);
}

}  // namespace

KesuStreamBuffer* kesu_stream_buffer_alloc(size_t size, size_t trigger_level) {
    kesu_check(!kesu_kernel_is_irq_or_masked());
    kesu_check(size != 0);
    // A level the buffer can never reach would leave a reader asleep for good.
    kesu_check(trigger_level <= size);
    auto* instance = new (malloc(sizeof(KesuStreamBuffer) + size + 1)) KesuStreamBuffer{};
    const rtos::StreamBufferHandle handle =
        rtos::stream_buffer_create_static(size + 1, trigger_level, storage_of(instance), &instance->container);
    kesu_check(static_cast<void*>(handle) == static_cast<void*>(instance));
    return instance;
}

void kesu_stream_buffer_free(KesuStreamBuffer* instance) {
    kesu_check(!kesu_kernel_is_irq_or_masked());
    kesu_check(instance != nullptr);
    // A subscriber's item would keep pointing into freed memory.
    kesu_check(kesu_event_loop_link_is_empty(&instance->event_loop_link));
    rtos::stream_buffer_delete(&instance->container);
    instance->~KesuStreamBuffer();
    free(instance);
}

size_t kesu_stream_buffer_send(KesuStreamBuffer* instance, const void* data, size_t length, uint32_t timeout) {
    kesu_check(instance != nullptr);
    size_t written = 0;
    if (kesu_kernel_is_irq_or_masked()) {
        bool woken = false;
        written = rtos::stream_buffer_send_from_isr(&instance->container, data, length, &woken);
        rtos::port_yield_from_isr(woken);
    } else {
        written = rtos::stream_buffer_send(&instance->container, data, length, timeout);
    }
    // Below the trigger level a blocked reader stays asleep, and so does a
    // subscriber: both are told about the same amount of data.
    if (written > 0 && rtos::stream_buffer_bytes_available(&instance->container) >= instance->container.trigger_level) {
        kesu_event_loop_link_notify(&instance->event_loop_link, KesuEventLoopEventIn);
    }
    return written;
}

size_t kesu_stream_buffer_receive(KesuStreamBuffer* instance, void* data, size_t length, uint32_t timeout) {
    kesu_check(instance != nullptr);
    size_t read = 0;
    if (kesu_kernel_is_irq_or_masked()) {
        bool woken = false;
        read = rtos::stream_buffer_receive_from_isr(&instance->container, data, length, &woken);
        rtos::port_yield_from_isr(woken);
    } else {
        read = rtos::stream_buffer_receive(&instance->container, data, length, timeout);
    }
    if (read > 0) {
        kesu_event_loop_link_notify(&instance->event_loop_link, KesuEventLoopEventOut);
    }
    return read;
}

size_t kesu_stream_buffer_bytes_available(KesuStreamBuffer* instance) {
    kesu_check(instance != nullptr);
    return rtos::stream_buffer_bytes_available(&instance->container);
}

size_t kesu_stream_buffer_spaces_available(KesuStreamBuffer* instance) {
    kesu_check(instance != nullptr);
    return rtos::stream_buffer_spaces_available(&instance->container);
}

KesuStatus kesu_stream_buffer_reset(KesuStreamBuffer* instance) {
    kesu_check(instance != nullptr);
    // The scheduler empties a buffer only inside a task's critical section.
    if (kesu_kernel_is_irq_or_masked()) {
        return KesuStatusErrorISR;
    }
    // Refused while a thread waits on the buffer: emptying it under that
    // thread would break what it waits for.
    if (!rtos::stream_buffer_reset(&instance->container)) {
        return KesuStatusError;
    }
    kesu_event_loop_link_notify(&instance->event_loop_link, KesuEventLoopEventOut);
    return KesuStatusOk;
}

namespace {

KesuEventLoopLink* stream_buffer_get_link(KesuEventLoopObject* object) {
    kesu_assert(object != nullptr);
    return &static_cast<KesuStreamBuffer*>(object)->event_loop_link;
}

bool stream_buffer_get_level(KesuEventLoopObject* object, KesuEventLoopEvent direction) {
    kesu_assert(object != nullptr);
    auto* instance = static_cast<KesuStreamBuffer*>(object);
    if (direction == KesuEventLoopEventIn) {
        return kesu_stream_buffer_bytes_available(instance) > 0;
    }
    if (direction == KesuEventLoopEventOut) {
        return kesu_stream_buffer_spaces_available(instance) > 0;
    }
    kesu_crash(nullptr);
}

}  // namespace

const KesuEventLoopContract kesu_stream_buffer_contract = {
    .get_link = stream_buffer_get_link,
    .get_level = stream_buffer_get_level,
};
