// Tasks: creation, deletion, delays, suspension, priorities, state queries
// and the system snapshot.
#include <algorithm>
#include <cstring>

#include "lib/rtos/kernel_internal.h"

namespace rtos {

namespace detail {

// Walks the creation list through a pointer to each link, so unlinking the head needs no special
// case. previous trails one node behind so that the tail can be moved back.
void unlink_task(Task* task) {
    Task** link = &kernel.first_task;
    Task* previous = nullptr;
    while (*link != nullptr && *link != task) {
        previous = *link;
        link = &(*link)->next_created;
    }
    // A task not in the list changes nothing, and task_count is left untouched.
    if (*link == nullptr) {
        return;
    }
    *link = task->next_created;
    // When the only task is removed, previous is null, and first_task has already become null
    // through the link.
    if (kernel.last_task == task) {
        kernel.last_task = previous;
    }
    task->next_created = nullptr;
    --kernel.task_count;
}

}  // namespace detail

using namespace detail;

namespace {

// A null handle stands for the calling task.
Task* resolve(TaskHandle task) {
    Task* resolved = task != nullptr ? task : kernel.current;
    RTOS_ASSERT(resolved != nullptr && "null task handle");
    return resolved;
}

// Linear scan of the creation list.
bool task_exists(const Task* task) {
    for (const Task* t = kernel.first_task; t != nullptr; t = t->next_created) {
        if (t == task) {
            return true;
        }
    }
    return false;
}

// A task leaves whatever it waits on without having run: the object's
// waiting list, a pending notification wait, a stream buffer's slot.
void detach_from_waits(Task* task) {
    // An owner means the task sits on some object's waiting list.
    if (task->event_item.owner != nullptr) {
        list_remove(&task->event_item);
    }
    // Only pending notification waits are cancelled. Received notification states stay as they
    // are.
    for (auto& state : task->notify_state) {
        if (state == kNotifyWaiting) {
            state = kNotifyNotWaiting;
        }
    }
    forget_stream_wait(task);
}

}  // namespace

// The control block is checked for reuse, filled outside the critical section, then appended to
// the creation list and made ready under a single critical section. This lets it preempt the
// caller at once.
TaskHandle task_create_static(TaskFunction function, const char* name, uint32_t stack_depth_words, void* argument,
                              unsigned priority, uint32_t* stack_buffer, Task* tcb) {
    RTOS_ASSERT(priority < kMaxPriorities && "task priority out of range");
    RTOS_ASSERT(function != nullptr && "task without a function");
    RTOS_ASSERT(tcb != nullptr && "null task control block");
    RTOS_ASSERT(stack_buffer != nullptr && "null task stack");
    {
        CriticalSection cs;
        RTOS_ASSERT(!task_exists(tcb) && "task control block already in use");
    }

    *tcb = Task{};
    // Each list item points back to its task, so a walk over a state or event list can find the
    // owning task.
    tcb->state_item.task = tcb;
    tcb->event_item.task = tcb;
    tcb->priority = priority;
    tcb->base_priority = priority;
    tcb->stack_buffer = stack_buffer;
    tcb->stack_depth_words = stack_depth_words;
    if (name != nullptr) {
        // Longer names are truncated to kMaxTaskNameLength characters and always terminated.
        const size_t length = std::min(std::strlen(name), kMaxTaskNameLength);
        std::memcpy(tcb->name.data(), name, length);
        tcb->name[length] = '\0';
    }
    tcb->function = function;
    tcb->argument = argument;
    port::task_context_create(tcb);

    CriticalSection cs;
    // Tasks are numbered in creation order.
    tcb->task_number = kernel.next_task_number++;
    if (kernel.last_task != nullptr) {
        kernel.last_task->next_created = tcb;
    } else {
        kernel.first_task = tcb;
    }
    kernel.last_task = tcb;
    ++kernel.task_count;
    add_to_ready(tcb);
    if (preempts_current(tcb)) {
        port::request_switch();
    }
    return tcb;
}

// A task deleting itself while running is parked on the terminated list. Any other task is
// unlinked here, and its context is released once the critical section has ended.
void task_delete(TaskHandle task) {
    Task* victim = nullptr;
    bool destroy_now = false;
    {
        CriticalSection cs;
        victim = resolve(task);
        RTOS_ASSERT(victim->mutexes_held == 0 && "deleting a task that holds a mutex");
        RTOS_ASSERT(victim != kernel.idle && victim != kernel.timer && "deleting a kernel task");
        RTOS_ASSERT(victim->deleted == 0 && "deleting a task twice");
        // The task is detached from waits before leaving its state list, so no object can wake a
        // task that is being deleted.
        detach_from_waits(victim);
        remove_from_state_list(victim);
        victim->deleted = 1;
        if (victim == kernel.current && kernel.started) {
            // The task still runs on its own context, which cannot be
            // released under it: the idle task does that later. The switch
            // requested here is taken as the critical section ends, and
            // nothing brings the task back.
            RTOS_ASSERT(kernel.suspend_depth == 0 && "a task deleted itself with the scheduler suspended");
            list_insert_end(&kernel.terminated, &victim->state_item);
            port::request_switch();
        } else {
            unlink_task(victim);
            destroy_now = true;
        }
    }
    if (destroy_now) {
        port::task_context_destroy(victim);
    }
}

// Zero ticks yields to tasks of equal priority instead of blocking.
void task_delay(Tick ticks) {
    check_may_block();
    if (ticks == 0) {
        yield();
        return;
    }
    CriticalSection cs;
    block_current(nullptr, ticks);
}

// Example: previous 100, increment 10. At now 105 the call blocks 5 ticks until 110. At now 112 it
// returns false without blocking but still sets previous to 110, so the next period keeps the
// original cadence instead of drifting to now.
bool task_delay_until(Tick* previous_wake, Tick increment) {
    RTOS_ASSERT(previous_wake != nullptr && "null previous wake time");
    RTOS_ASSERT(increment > 0 && "periodic delay of no ticks");
    check_may_block();
    CriticalSection cs;
    const Tick now = kernel.tick;
    const Tick wake = *previous_wake + increment;
    // Modular arithmetic: the wake time is still ahead when it lies within
    // `increment` ticks after the previous wake and the present has not
    // reached it yet, wherever the counter wraps.
    const bool ahead = static_cast<Tick>(now - *previous_wake) < increment;
    *previous_wake = wake;
    if (!ahead) {
        return false;
    }
    block_current(nullptr, wake - now);
    return true;
}

// Only a blocked task is affected. The flag is set after the task is made ready, inside the same
// critical section.
bool task_abort_delay(TaskHandle task) {
    RTOS_ASSERT(task != nullptr && "null task handle");
    CriticalSection cs;
    if (!is_blocked(task)) {
        return false;
    }
    make_ready(task);
    // The task's own call finds this flag and reports a time-out.
    task->delay_aborted = 1;
    if (preempts_current(task)) {
        port::request_switch();
    }
    return true;
}

void task_suspend(TaskHandle task) {
    CriticalSection cs;
    Task* target = resolve(task);
    RTOS_ASSERT(target != kernel.idle && "suspending the idle task");
    RTOS_ASSERT(target->deleted == 0 && "suspending a deleted task");
    // Suspension does not nest: a second suspend is a no-op, and one resume undoes it.
    if (target->state_item.owner == &kernel.suspended) {
        return;
    }
    // A suspended task drops whatever it waited on, so resuming it makes it ready rather than
    // blocked again.
    detach_from_waits(target);
    remove_from_state_list(target);
    list_insert_end(&kernel.suspended, &target->state_item);
    if (target == kernel.current && kernel.started) {
        RTOS_ASSERT(kernel.suspend_depth == 0 && "the running task suspended itself with the scheduler suspended");
        port::request_switch();
    }
}

// A task that is not suspended, whether ready or blocked, is left as it is.
void task_resume(TaskHandle task) {
    RTOS_ASSERT(task != nullptr && "null task handle");
    CriticalSection cs;
    if (task->state_item.owner != &kernel.suspended) {
        return;
    }
    make_ready(task);
    if (preempts_current(task)) {
        port::request_switch();
    }
}

// Returns whether the resumed task outranks the interrupted one. The caller decides on the switch,
// because none is requested here.
bool task_resume_from_isr(TaskHandle task) {
    RTOS_ASSERT(task != nullptr && "null task handle");
    InterruptMask mask;
    if (task->state_item.owner != &kernel.suspended) {
        return false;
    }
    make_ready(task);
    return preempts_current(task);
}

unsigned task_priority_get(TaskHandle task) {
    return resolve(task)->priority;
}

unsigned task_priority_get_from_isr(TaskHandle task) {
    check_interrupt_priority();
    return resolve(task)->priority;
}

// Example: base 2, inherited priority 5. Setting 3 leaves it running at 5 with base 3. Setting 6
// raises it to 6. Without inheritance the effective priority always follows the new value.
void task_priority_set(TaskHandle task, unsigned priority) {
    RTOS_ASSERT(priority < kMaxPriorities && "task priority out of range");
    CriticalSection cs;
    Task* target = resolve(task);
    const unsigned old_priority = target->priority;
    // While the task runs on a priority inherited through a mutex, only its
    // base moves, unless the new base is the higher of the two.
    const bool inheriting = target->priority != target->base_priority;
    target->base_priority = priority;
    if (!inheriting || priority > target->priority) {
        set_effective_priority(target, priority);
    }
    if (!kernel.started) {
        return;
    }
    // Lowering the running task, or raising another task above it, may change which task should
    // run. Before the scheduler starts no switch is requested.
    const bool lowered_self = target == kernel.current && target->priority < old_priority;
    if (lowered_self || (target != kernel.current && preempts_current(target))) {
        port::request_switch();
    }
}

TaskState task_state(TaskHandle task) {
    RTOS_ASSERT(task != nullptr && "null task handle");
    KernelLock lock;
    const List* owner = task->state_item.owner;
    // The deleted flag is tested before Running, because a task that deleted itself stays current
    // until the switch is taken.
    if (task->deleted != 0) {
        return TaskState::Deleted;
    }
    if (task == kernel.current && kernel.started) {
        return TaskState::Running;
    }
    if (is_ready_list(owner)) {
        return TaskState::Ready;
    }
    if (owner == &kernel.delayed || owner == &kernel.blocked_forever) {
        return TaskState::Blocked;
    }
    if (owner == &kernel.suspended) {
        return TaskState::Suspended;
    }
    // The task's state item is on none of the recognised lists.
    return TaskState::Invalid;
}

TaskHandle task_current() {
    return kernel.current;
}

const char* task_name(TaskHandle task) {
    return resolve(task)->name.data();
}

TaskHandle task_idle_handle() {
    return kernel.idle;
}

TaskHandle task_timer_handle() {
    return kernel.timer;
}

uint32_t task_count() {
    return kernel.task_count;
}

uint32_t task_stack_high_water_mark(TaskHandle task) {
    // The port's minimum free byte count is converted to whole stack words, rounding down.
    return static_cast<uint32_t>(port::task_stack_free_min_bytes(resolve(task)) / sizeof(uint32_t));
}

void task_set_thread_local_pointer(TaskHandle task, unsigned index, void* value) {
    RTOS_ASSERT(index < kThreadLocalPointers && "thread-local pointer index out of range");
    resolve(task)->thread_local_pointers[index] = value;
}

void* task_get_thread_local_pointer(TaskHandle task, unsigned index) {
    RTOS_ASSERT(index < kThreadLocalPointers && "thread-local pointer index out of range");
    return resolve(task)->thread_local_pointers[index];
}

// The entries are copied under one critical section, in creation order, so the snapshot is
// consistent.
uint32_t task_system_state(TaskStatus* array, uint32_t capacity, uint32_t* total_run_time) {
    RTOS_ASSERT((array != nullptr || capacity == 0) && "null task status array");
    uint32_t filled = 0;
    {
        CriticalSection cs;
        // When capacity is too small, nothing is written, not even the total run time, and 0 is
        // returned.
        if (capacity < kernel.task_count) {
            return 0;
        }
        for (Task* task = kernel.first_task; task != nullptr; task = task->next_created) {
            TaskStatus& status = array[filled++];
            status.handle = task;
            status.name = task->name.data();
            status.task_number = task->task_number;
            status.state = task_state(task);
            status.current_priority = task->priority;
            status.base_priority = task->base_priority;
            status.run_time_counter = task->run_time_counter;
            status.stack_base = task->stack_buffer;
            status.stack_high_water_mark = task_stack_high_water_mark(task);
        }
    }
    if (total_run_time != nullptr) {
        *total_run_time = port::run_time_counter();
    }
    return filled;
}

}  // namespace rtos
