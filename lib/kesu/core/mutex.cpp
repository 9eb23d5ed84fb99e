// Mutexes over the scheduler's mutexes, which give priority inheritance.
//
// The control block and the event-loop link share one heap block, so a
// mutex is created by one allocation that either succeeds whole or crashes.
#include "lib/kesu/core/mutex.h"

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/event_loop_link.h"
#include "lib/kesu/core/kernel.h"
#include "lib/rtos/rtos.h"

struct KesuMutex {
    rtos::Queue container;  // first: the scheduler's handle is the mutex itself
    KesuEventLoopLink event_loop_link;
};

namespace {

bool is_recursive(const KesuMutex* instance) {
    return instance->container.kind == rtos::QueueKind::RecursiveMutex;
}

}  // namespace

KesuMutex* kesu_mutex_alloc(KesuMutexType type) {
    kesu_check(!kesu_kernel_is_irq_or_masked());
    if (type != KesuMutexTypeNormal && type != KesuMutexTypeRecursive) {
        kesu_crash(nullptr);
    }
    auto* instance = new (malloc(sizeof(KesuMutex))) KesuMutex{};
    const rtos::QueueHandle handle = type == KesuMutexTypeRecursive
                                         ? rtos::recursive_mutex_create_static(&instance->container)
                                         : rtos::mutex_create_static(&instance->container);
    kesu_check(static_cast<void*>(handle) == static_cast<void*>(instance));
    return instance;
}

void kesu_mutex_free(KesuMutex* instance) {
    kesu_check(!kesu_kernel_is_irq_or_masked());
    kesu_check(instance != nullptr);
    // A subscriber's item would keep pointing into freed memory.
    kesu_check(kesu_event_loop_link_is_empty(&instance->event_loop_link));
    rtos::queue_delete(&instance->container);
    instance->~KesuMutex();
    free(instance);
}

KesuStatus kesu_mutex_acquire(KesuMutex* instance, uint32_t timeout) {
    kesu_check(instance != nullptr);
    // An interrupt has no task to record as the holder or to lend a
    // priority to, and a thread with interrupts masked cannot block.
    if (kesu_kernel_is_irq_or_masked()) {
        return KesuStatusErrorISR;
    }
    const bool taken = is_recursive(instance) ? rtos::mutex_take_recursive(&instance->container, timeout)
                                              : rtos::semaphore_take(&instance->container, timeout);
    if (!taken) {
        return timeout != 0 ? KesuStatusErrorTimeout : KesuStatusErrorResource;
    }
    kesu_event_loop_link_notify(&instance->event_loop_link, KesuEventLoopEventOut);
    return KesuStatusOk;
}

KesuStatus kesu_mutex_release(KesuMutex* instance) {
    kesu_check(instance != nullptr);
    if (kesu_kernel_is_irq_or_masked()) {
        return KesuStatusErrorISR;
    }
    // The scheduler refuses a give by anyone but the holder (a free mutex
    // has no holder), which is what the caller learns here.
    const bool given = is_recursive(instance) ? rtos::mutex_give_recursive(&instance->container)
                                              : rtos::semaphore_give(&instance->container);
    if (!given) {
        return KesuStatusErrorResource;
    }
    kesu_event_loop_link_notify(&instance->event_loop_link, KesuEventLoopEventIn);
    return KesuStatusOk;
}

KesuThreadId kesu_mutex_get_owner(KesuMutex* instance) {
    kesu_check(instance != nullptr);
    // One word read: safe from an interrupt as well.
    return static_cast<KesuThreadId>(rtos::mutex_holder(&instance->container));
}
