// Message queues over the scheduler's queues.
//
// One heap block holds the control block, the event-loop link and the
// message storage right behind them, so a queue is created by one
// allocation that either succeeds whole or crashes, and is released by one
// free.
#include "lib/kesu/core/message_queue.h"

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/kernel.h"
#include "lib/rtos/rtos.h"

struct KesuMessageQueue {
    rtos::Queue container;  // first: the scheduler's handle is the queue itself
    KesuEventLoopLink event_loop_link;
    // The message storage follows (msg_count * msg_size bytes). Messages are
    // copied byte-wise, so it needs no alignment of its own.
};

namespace {

uint8_t* storage_of(KesuMessageQueue* instance) {
    return reinterpret_cast<uint8_t*>(instance + 1);
}

}  // namespace

KesuMessageQueue* kesu_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
    kesu_check(!kesu_kernel_is_irq_or_masked());
    kesu_check(msg_count != 0 && msg_size != 0);
    // Computed in size_t: two 32-bit factors cannot overflow it here, and a
    // size beyond the heap is refused by the heap itself.
    const size_t storage_size = static_cast<size_t>(msg_count) * msg_size;
    auto* instance = new (malloc(sizeof(KesuMessageQueue) + storage_size)) KesuMessageQueue{};
    const rtos::QueueHandle handle =
        rtos::queue_create_static(msg_count, msg_size, storage_of(instance), &instance->container);
    kesu_check(static_cast<void*>(handle) == static_cast<void*>(instance));
    return instance;
}

void kesu_message_queue_free(KesuMessageQueue* instance) {
    kesu_check(!kesu_kernel_is_irq_or_masked());
    kesu_check(instance != nullptr);
    // A subscriber's item would keep pointing into freed memory.
    kesu_check(kesu_event_loop_link_is_empty(&instance->event_loop_link));
    rtos::queue_delete(&instance->container);
    instance->~KesuMessageQueue();
    free(instance);
}

namespace {

// Put and get differ only in the scheduler calls and in the level that
// changes, so both go through one path with one set of result rules.
template <typename Message, bool (*from_thread)(rtos::QueueHandle, Message*, rtos::Tick),
          bool (*from_isr)(rtos::QueueHandle, Message*, bool*)>
KesuStatus transfer(KesuMessageQueue* instance, Message* msg, uint32_t timeout, KesuEventLoopEvent changed) {
    kesu_check(instance != nullptr);
    if (msg == nullptr) {
        return KesuStatusErrorParameter;
    }
    if (kesu_kernel_is_irq_or_masked()) {
        // Nothing may wait here; a time-out is refused before anything moves.
        if (timeout != 0) {
            return KesuStatusErrorParameter;
        }
        bool woken = false;
        if (!from_isr(&instance->container, msg, &woken)) {
            return KesuStatusErrorResource;
        }
        rtos::port_yield_from_isr(woken);
    } else if (!from_thread(&instance->container, msg, timeout)) {
        return timeout != 0 ? KesuStatusErrorTimeout : KesuStatusErrorResource;
    }
    kesu_event_loop_link_notify(&instance->event_loop_link, changed);
    return KesuStatusOk;
}

}  // namespace

KesuStatus kesu_message_queue_put(KesuMessageQueue* instance, const void* msg, uint32_t timeout) {
    return transfer<const void, rtos::queue_send, rtos::queue_send_from_isr>(instance, msg, timeout,
                                                                             KesuEventLoopEventIn);
}

KesuStatus kesu_message_queue_get(KesuMessageQueue* instance, void* msg, uint32_t timeout) {
    return transfer<void, rtos::queue_receive, rtos::queue_receive_from_isr>(instance, msg, timeout,
                                                                             KesuEventLoopEventOut);
}

uint32_t kesu_message_queue_get_count(KesuMessageQueue* instance) {
    kesu_check(instance != nullptr);
    return rtos::queue_messages_waiting(&instance->container);
}

uint32_t kesu_message_queue_get_space(KesuMessageQueue* instance) {
    kesu_check(instance != nullptr);
    return rtos::queue_spaces_available(&instance->container);
}

KesuStatus kesu_message_queue_reset(KesuMessageQueue* instance) {
    kesu_check(instance != nullptr);
    if (kesu_kernel_is_irq_or_masked()) {
        return KesuStatusErrorISR;
    }
    rtos::queue_reset(&instance->container);
    kesu_event_loop_link_notify(&instance->event_loop_link, KesuEventLoopEventOut);
    return KesuStatusOk;
}

namespace {

KesuEventLoopLink* message_queue_get_link(KesuEventLoopObject* object) {
    kesu_assert(object != nullptr);
    return &static_cast<KesuMessageQueue*>(object)->event_loop_link;
}

bool message_queue_get_level(KesuEventLoopObject* object, KesuEventLoopEvent direction) {
    kesu_assert(object != nullptr);
    auto* instance = static_cast<KesuMessageQueue*>(object);
    if (direction == KesuEventLoopEventIn) {
        return kesu_message_queue_get_count(instance) > 0;
    }
    if (direction == KesuEventLoopEventOut) {
        return kesu_message_queue_get_space(instance) > 0;
    }
    kesu_crash(nullptr);
}

}  // namespace

const KesuEventLoopContract kesu_message_queue_contract = {
    .get_link = message_queue_get_link,
    .get_level = message_queue_get_level,
};
