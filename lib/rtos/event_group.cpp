// Event groups: 24 bits that tasks wait on, any or all of a set.
//
// Setting bits may release any number of waiters, each with its own
// condition, so the set walks the whole waiting list. That walk happens in a
// critical section; an interrupt therefore never sets or clears bits itself
// (it could not wait for the walk of a task to end) but hands the operation
// to the timer task, whose priority makes it run before any task the
// interrupt returns to.
#include "lib/rtos/kernel_internal.h"

namespace rtos {

using namespace detail;

namespace {

// Control bits stored above the 24 event bits of a waiter's wait word.
constexpr uint32_t kClearOnExit = 0x01000000u;
constexpr uint32_t kUnblockedBySet = 0x02000000u;
constexpr uint32_t kWaitForAll = 0x04000000u;

bool condition_met(uint32_t bits, uint32_t wanted, bool wait_for_all) {
    return wait_for_all ? (bits & wanted) == wanted : (bits & wanted) != 0;
}

void check_bits(uint32_t bits) {
    RTOS_ASSERT((bits & ~kEventBitsMask) == 0 && "event bits above bit 23");
}

void set_bits_deferred(void* group, uint32_t bits) {
    event_group_set_bits(static_cast<EventGroup*>(group), bits);
}

void clear_bits_deferred(void* group, uint32_t bits) {
    event_group_clear_bits(static_cast<EventGroup*>(group), bits);
}

}  // namespace

EventGroupHandle event_group_create_static(EventGroup* group) {
    RTOS_ASSERT(group != nullptr && "null event group control block");
    *group = EventGroup{};
    return group;
}

uint32_t event_group_set_bits(EventGroupHandle group, uint32_t bits) {
    RTOS_ASSERT(group != nullptr && "null event group handle");
    check_bits(bits);
    CriticalSection cs;
    group->bits |= bits;
    // Bits that released a clear-on-exit waiter are cleared only after the
    // walk, so that every waiter is judged against the same value.
    uint32_t to_clear = 0;
    bool switch_needed = false;
    ListItem* item = group->waiting.head;
    while (item != nullptr) {
        ListItem* next = item->next;
        Task* waiter = item->task;
        const uint32_t wanted = waiter->event_wait_bits & kEventBitsMask;
        if (condition_met(group->bits, wanted, (waiter->event_wait_bits & kWaitForAll) != 0)) {
            if ((waiter->event_wait_bits & kClearOnExit) != 0) {
                to_clear |= wanted;
            }
            waiter->event_result = group->bits | kUnblockedBySet;
            make_ready(waiter);
            switch_needed = switch_needed || preempts_current(waiter);
        }
        item = next;
    }
    group->bits &= ~to_clear;
    if (switch_needed) {
        port::request_switch();
    }
    return group->bits;
}

uint32_t event_group_clear_bits(EventGroupHandle group, uint32_t bits) {
    RTOS_ASSERT(group != nullptr && "null event group handle");
    check_bits(bits);
    CriticalSection cs;
    const uint32_t before = group->bits;
    group->bits &= ~bits;
    return before;
}

uint32_t event_group_get_bits(EventGroupHandle group) {
    RTOS_ASSERT(group != nullptr && "null event group handle");
    // One aligned word: readable without a lock from a task or an interrupt.
    return group->bits;
}

uint32_t event_group_wait_bits(EventGroupHandle group, uint32_t bits, bool clear_on_exit, bool wait_for_all,
                               Tick timeout) {
    RTOS_ASSERT(group != nullptr && "null event group handle");
    check_bits(bits);
    RTOS_ASSERT(bits != 0 && "waiting for no event bits");
    check_may_block();
    Task* self = nullptr;
    {
        CriticalSection cs;
        self = kernel.current;
        const uint32_t value = group->bits;
        if (condition_met(value, bits, wait_for_all)) {
            if (clear_on_exit) {
                group->bits &= ~bits;
            }
            return value;
        }
        if (timeout == 0) {
            return value;
        }
        self->event_wait_bits = bits | (clear_on_exit ? kClearOnExit : 0) | (wait_for_all ? kWaitForAll : 0);
        self->event_result = 0;
        block_current(&group->waiting, timeout);
    }

    // Running again: released by a set (which already cleared the bits if
    // asked), or the wait ended without one.
    CriticalSection cs;
    if ((self->event_result & kUnblockedBySet) != 0) {
        return self->event_result & kEventBitsMask;
    }
    const uint32_t value = group->bits;
    // The bits may have come in the same tick the time ran out.
    if (condition_met(value, bits, wait_for_all) && clear_on_exit) {
        group->bits &= ~bits;
    }
    return value;
}

bool event_group_set_bits_from_isr(EventGroupHandle group, uint32_t bits, bool* woken) {
    RTOS_ASSERT(group != nullptr && "null event group handle");
    check_bits(bits);
    return timer_pend_function_call_from_isr(&set_bits_deferred, group, bits, woken);
}

bool event_group_clear_bits_from_isr(EventGroupHandle group, uint32_t bits) {
    RTOS_ASSERT(group != nullptr && "null event group handle");
    check_bits(bits);
    // The clear releases nobody, so whether the timer task preempts is the
    // caller's choice (it may always yield).
    return timer_pend_function_call_from_isr(&clear_bits_deferred, group, bits, nullptr);
}

void event_group_delete(EventGroupHandle group) {
    RTOS_ASSERT(group != nullptr && "null event group handle");
    CriticalSection cs;
    RTOS_ASSERT(group->waiting.count == 0 && "deleting an object that a task waits on");
    *group = EventGroup{};
}

}  // namespace rtos
