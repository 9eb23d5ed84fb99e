// Semaphores over the scheduler's single-count and counting semaphores.
//
// The control block and the event-loop link share one heap block, so a
// semaphore is created by one allocation that either succeeds whole or
// crashes.
#include "lib/kesu/core/semaphore.h"

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/kernel.h"
#include "lib/rtos/rtos.h"

struct KesuSemaphore {
    rtos::Queue container;  // first: the scheduler's handle is the semaphore itself
    KesuEventLoopLink event_loop_link;
};

KesuSemaphore* kesu_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
    kesu_check(!kesu_kernel_is_irq_or_masked());
    kesu_check(max_count >= 1);
    kesu_check(max_count >= initial_count);
    auto* instance = new (malloc(sizeof(KesuSemaphore))) KesuSemaphore{};
    rtos::QueueHandle handle = nullptr;
    if (max_count == 1) {
        // A single-count semaphore is created empty; giving it once is what
        // makes it start available.
        handle = rtos::semaphore_create_binary_static(&instance->container);
        if (initial_count == 1) {
            const bool given = rtos::semaphore_give(handle);
            kesu_check(given);
        }
    } else {
        handle = rtos::semaphore_create_counting_static(max_count, initial_count, &instance->container);
    }
    kesu_check(static_cast<void*>(handle) == static_cast<void*>(instance));
    return instance;
}

void kesu_semaphore_free(KesuSemaphore* instance) {
    kesu_check(instance != nullptr);
    kesu_check(!kesu_kernel_is_irq_or_masked());
    // A subscriber's item would keep pointing into freed memory.
    kesu_check(kesu_event_loop_link_is_empty(&instance->event_loop_link));
    rtos::queue_delete(&instance->container);
    instance->~KesuSemaphore();
    free(instance);
}

KesuStatus kesu_semaphore_acquire(KesuSemaphore* instance, uint32_t timeout) {
    kesu_check(instance != nullptr);
    if (kesu_kernel_is_irq_or_masked()) {
        // Nothing may wait here: a time-out asks for what cannot be given,
        // and is refused before the count is touched.
        if (timeout != 0) {
            return KesuStatusErrorParameter;
        }
        bool woken = false;
        if (!rtos::semaphore_take_from_isr(&instance->container, &woken)) {
            return KesuStatusErrorResource;
        }
        rtos::port_yield_from_isr(woken);
    } else if (!rtos::semaphore_take(&instance->container, timeout)) {
        return timeout != 0 ? KesuStatusErrorTimeout : KesuStatusErrorResource;
    }
    kesu_event_loop_link_notify(&instance->event_loop_link, KesuEventLoopEventOut);
    return KesuStatusOk;
}

KesuStatus kesu_semaphore_release(KesuSemaphore* instance) {
    kesu_check(instance != nullptr);
    if (kesu_kernel_is_irq_or_masked()) {
        bool woken = false;
        if (!rtos::semaphore_give_from_isr(&instance->container, &woken)) {
            return KesuStatusErrorResource;
        }
        rtos::port_yield_from_isr(woken);
    } else if (!rtos::semaphore_give(&instance->container)) {
        return KesuStatusErrorResource;
    }
    kesu_event_loop_link_notify(&instance->event_loop_link, KesuEventLoopEventIn);
    return KesuStatusOk;
}

uint32_t kesu_semaphore_get_count(KesuSemaphore* instance) {
    kesu_check(instance != nullptr);
    // One word read: consistent in any context.
    return rtos::semaphore_count(&instance->container);
}

uint32_t kesu_semaphore_get_space(KesuSemaphore* instance) {
    kesu_check(instance != nullptr);
    if (kesu_kernel_is_irq_or_masked()) {
        // The scheduler's critical section is not for interrupts: hold off
        // the interrupts that may use the kernel with the mask instead.
        const uint32_t mask = rtos::set_interrupt_mask_from_isr();
        const uint32_t space = rtos::queue_spaces_available(&instance->container);
        rtos::clear_interrupt_mask_from_isr(mask);
        return space;
    }
    return rtos::queue_spaces_available(&instance->container);
}

namespace {

KesuEventLoopLink* semaphore_get_link(KesuEventLoopObject* object) {
    kesu_assert(object != nullptr);
    return &static_cast<KesuSemaphore*>(object)->event_loop_link;
}

bool semaphore_get_level(KesuEventLoopObject* object, KesuEventLoopEvent direction) {
    kesu_assert(object != nullptr);
    auto* instance = static_cast<KesuSemaphore*>(object);
    if (direction == KesuEventLoopEventIn) {
        return kesu_semaphore_get_count(instance) > 0;
    }
    if (direction == KesuEventLoopEventOut) {
        return kesu_semaphore_get_space(instance) > 0;
    }
    kesu_crash(nullptr);
}

}  // namespace

const KesuEventLoopContract kesu_semaphore_contract = {
    .get_link = semaphore_get_link,
    .get_level = semaphore_get_level,
};
