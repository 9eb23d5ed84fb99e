// Event flags over the scheduler's event groups.
//
// Set and clear run inside the kernel layer's critical section, with the
// link notification in the same section, so a subscriber never sees a
// notification out of order with the change it reports. From an interrupt
// the scheduler cannot walk the group's waiters (that walk is done in a
// task's critical section); the operation is handed to the timer task and
// the caller gets an immediate answer that describes the request, not the
// group.
#include "lib/kesu/core/event_flag.h"

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/event_loop_link.h"
#include "lib/kesu/core/kernel.h"
#include "lib/rtos/rtos.h"

static_assert(KESU_EVENT_FLAG_MASK == rtos::kEventBitsMask);

struct KesuEventFlag {
    rtos::EventGroup container;  // first: the scheduler's handle is the group itself
    KesuEventLoopLink event_loop_link;
};

namespace {

bool is_error(uint32_t result) {
    return (result & KesuFlagError) != 0;
}

}  // namespace

KesuEventFlag* kesu_event_flag_alloc() {
    kesu_check(!kesu_kernel_is_irq_or_masked());
    auto* instance = new (malloc(sizeof(KesuEventFlag))) KesuEventFlag{};
    const rtos::EventGroupHandle handle = rtos::event_group_create_static(&instance->container);
    kesu_check(static_cast<void*>(handle) == static_cast<void*>(instance));
    return instance;
}

void kesu_event_flag_free(KesuEventFlag* instance) {
    kesu_check(!kesu_kernel_is_irq_or_masked());
    kesu_check(instance != nullptr);
    kesu_check(kesu_event_loop_link_is_empty(&instance->event_loop_link));
    rtos::event_group_delete(&instance->container);
    instance->~KesuEventFlag();
    free(instance);
}

uint32_t kesu_event_flag_set(KesuEventFlag* instance, uint32_t flags) {
    kesu_check(instance != nullptr);
    kesu_check((flags & ~KESU_EVENT_FLAG_MASK) == 0);
    // Decided before entering: the critical section itself masks interrupts
    // when the scheduler is not running, which would read as an interrupt.
    const bool from_isr = kesu_kernel_is_irq_or_masked();
    KesuCriticalScope critical;
    uint32_t result = 0;
    if (from_isr) {
        bool woken = false;
        if (rtos::event_group_set_bits_from_isr(&instance->container, flags, &woken)) {
            result = flags;
            rtos::port_yield_from_isr(woken);
        } else {
            result = KesuFlagErrorResource;
        }
    } else {
        result = rtos::event_group_set_bits(&instance->container, flags);
    }
    // An error code has every high bit set and would pass for a change.
    if (!is_error(result) && (result & flags) != 0) {
        kesu_event_loop_link_notify(&instance->event_loop_link, KesuEventLoopEventIn);
    }
    return result;
}

uint32_t kesu_event_flag_clear(KesuEventFlag* instance, uint32_t flags) {
    kesu_check(instance != nullptr);
    kesu_check((flags & ~KESU_EVENT_FLAG_MASK) == 0);
    const bool from_isr = kesu_kernel_is_irq_or_masked();
    KesuCriticalScope critical;
    uint32_t result = 0;
    if (from_isr) {
        // What the group holds now is what the deferred clear will start
        // from, unless more requests are queued ahead of it.
        result = rtos::event_group_get_bits(&instance->container);
        if (!rtos::event_group_clear_bits_from_isr(&instance->container, flags)) {
            result = KesuFlagErrorResource;
        }
        // A clear releases nobody, so the scheduler cannot tell whether the
        // timer task should run before the interrupted task: let it.
        rtos::port_yield_from_isr(true);
    } else {
        result = rtos::event_group_clear_bits(&instance->container, flags);
    }
    if (!is_error(result) && (result & flags) != 0) {
        kesu_event_loop_link_notify(&instance->event_loop_link, KesuEventLoopEventOut);
    }
    return result;
}

uint32_t kesu_event_flag_wait(KesuEventFlag* instance, uint32_t flags, uint32_t options, uint32_t timeout) {
    kesu_check(instance != nullptr);
    kesu_check(!kesu_kernel_is_irq_or_masked());
    kesu_check(flags != 0 && (flags & ~KESU_EVENT_FLAG_MASK) == 0);
    const bool wait_all = (options & KesuFlagWaitAll) != 0;
    const bool clear = (options & KesuFlagNoClear) == 0;
    const uint32_t bits = rtos::event_group_wait_bits(&instance->container, flags, clear, wait_all, timeout);
    // The scheduler returns the bits in either case; the condition tells.
    const bool met = wait_all ? (bits & flags) == flags : (bits & flags) != 0;
    if (!met) {
        return timeout != 0 ? KesuFlagErrorTimeout : KesuFlagErrorResource;
    }
    kesu_event_loop_link_notify(&instance->event_loop_link, KesuEventLoopEventOut);
    return bits;
}
