// Task notifications: kNotifyWords words per task, each with its own value
// and state, so one word can serve as a lightweight semaphore while another
// carries event bits without either seeing the other's traffic.
//
// A wait takes two critical sections: the first marks the word as waited on
// and blocks; the second, after the task runs again, reads the outcome. A
// notification that lands between the two (from an interrupt, or when the
// wait did not block at all) finds the word marked and the task not
// blocked, so it only records itself and the second section sees it.
#include "lib/rtos/kernel_internal.h"

namespace rtos {

using namespace detail;

namespace {

void check_index(unsigned index) {
    RTOS_ASSERT(index < kNotifyWords && "notification index out of range");
}

// Applies the action to the word; returns false only for a refused write
// without overwrite. Reports whether the task was waiting on this word.
bool apply(Task* task, unsigned index, uint32_t value, NotifyAction action, uint32_t* previous_value,
           bool* was_waiting) {
    if (previous_value != nullptr) {
        *previous_value = task->notify_value[index];
    }
    const uint8_t old_state = task->notify_state[index];
    *was_waiting = old_state == kNotifyWaiting;
    uint32_t& word = task->notify_value[index];
    switch (action) {
        case NotifyAction::NoAction:
            break;
        case NotifyAction::SetBits:
            word |= value;
            break;
        case NotifyAction::Increment:
            ++word;
            break;
        case NotifyAction::SetValueWithOverwrite:
            word = value;
            break;
        case NotifyAction::SetValueWithoutOverwrite:
            if (old_state == kNotifyReceived) {
                return false;
            }
            word = value;
            break;
    }
    task->notify_state[index] = kNotifyReceived;
    return true;
}

// Marks word `index` of the running task as waited on and blocks when
// `timeout` allows. Runs in the caller's first critical section.
void wait_on_word(Task* self, unsigned index, Tick timeout) {
    self->notify_state[index] = kNotifyWaiting;
    self->waiting_notify_index = static_cast<uint8_t>(index);
    if (timeout > 0) {
        block_current(nullptr, timeout);
    }
}

void end_wait(Task* self, unsigned index) {
    self->notify_state[index] = kNotifyNotWaiting;
    self->waiting_notify_index = 0xFF;
}

}  // namespace

bool task_notify(TaskHandle task, unsigned index, uint32_t value, NotifyAction action, uint32_t* previous_value) {
    RTOS_ASSERT(task != nullptr && "null task handle");
    check_index(index);
    CriticalSection cs;
    bool was_waiting = false;
    const bool done = apply(task, index, value, action, previous_value, &was_waiting);
    if (was_waiting && is_blocked(task)) {
        make_ready(task);
        if (preempts_current(task)) {
            port::request_switch();
        }
    }
    return done;
}

bool task_notify_from_isr(TaskHandle task, unsigned index, uint32_t value, NotifyAction action,
                          uint32_t* previous_value, bool* woken) {
    RTOS_ASSERT(task != nullptr && "null task handle");
    check_index(index);
    InterruptMask mask;
    bool was_waiting = false;
    const bool done = apply(task, index, value, action, previous_value, &was_waiting);
    if (was_waiting && is_blocked(task)) {
        make_ready(task);
        if (preempts_current(task) && woken != nullptr) {
            *woken = true;
        }
    }
    return done;
}

void task_notify_give_from_isr(TaskHandle task, unsigned index, bool* woken) {
    task_notify_from_isr(task, index, 0, NotifyAction::Increment, nullptr, woken);
}

bool task_notify_wait(unsigned index, uint32_t clear_on_entry, uint32_t clear_on_exit, uint32_t* value, Tick timeout) {
    check_index(index);
    check_may_block();
    Task* self = nullptr;
    {
        CriticalSection cs;
        self = kernel.current;
        if (self->notify_state[index] != kNotifyReceived) {
            self->notify_value[index] &= ~clear_on_entry;
            wait_on_word(self, index, timeout);
        }
    }
    CriticalSection cs;
    if (value != nullptr) {
        *value = self->notify_value[index];
    }
    const bool received = self->notify_state[index] == kNotifyReceived;
    if (received) {
        self->notify_value[index] &= ~clear_on_exit;
    }
    end_wait(self, index);
    return received;
}

uint32_t task_notify_take(unsigned index, bool clear_on_exit, Tick timeout) {
    check_index(index);
    check_may_block();
    Task* self = nullptr;
    {
        CriticalSection cs;
        self = kernel.current;
        if (self->notify_value[index] == 0) {
            wait_on_word(self, index, timeout);
        }
    }
    CriticalSection cs;
    const uint32_t value = self->notify_value[index];
    if (value != 0) {
        self->notify_value[index] = clear_on_exit ? 0 : value - 1;
    }
    end_wait(self, index);
    return value;
}

bool task_notify_state_clear(TaskHandle task, unsigned index) {
    check_index(index);
    CriticalSection cs;
    Task* target = task != nullptr ? task : kernel.current;
    RTOS_ASSERT(target != nullptr && "null task handle");
    if (target->notify_state[index] != kNotifyReceived) {
        return false;
    }
    target->notify_state[index] = kNotifyNotWaiting;
    return true;
}

uint32_t task_notify_value_clear(TaskHandle task, unsigned index, uint32_t bits) {
    check_index(index);
    CriticalSection cs;
    Task* target = task != nullptr ? task : kernel.current;
    RTOS_ASSERT(target != nullptr && "null task handle");
    const uint32_t before = target->notify_value[index];
    target->notify_value[index] &= ~bits;
    return before;
}

}  // namespace rtos
