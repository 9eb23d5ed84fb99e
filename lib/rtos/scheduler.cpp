// The scheduler: ready lists, the tick, context selection, critical
// sections, scheduler suspension, time-outs and the idle task.
#include <bit>

#include "lib/rtos/kernel_internal.h"

namespace rtos {

namespace detail {

KernelState kernel;

unsigned top_ready_priority() {
    RTOS_ASSERT(kernel.ready_priorities != 0 && "no task is ready");
    return 31u - static_cast<unsigned>(std::countl_zero(kernel.ready_priorities));
}

void add_to_ready(Task* task) {
    list_insert_end(&kernel.ready[task->priority], &task->state_item);
    kernel.ready_priorities |= 1u << task->priority;
}

void remove_from_state_list(Task* task) {
    List* owner = task->state_item.owner;
    if (owner == nullptr) {
        return;
    }
    list_remove(&task->state_item);
    if (is_ready_list(owner) && owner->count == 0) {
        kernel.ready_priorities &= ~(1u << static_cast<unsigned>(owner - kernel.ready.data()));
    }
}

void make_ready(Task* task) {
    remove_from_state_list(task);
    if (task->event_item.owner != nullptr) {
        list_remove(&task->event_item);
    }
    add_to_ready(task);
}

bool preempts_current(const Task* task) {
    return kernel.started && kernel.current != nullptr && task->priority > kernel.current->priority;
}

Task* wake_first_waiter(List* waiting) {
    if (waiting->head == nullptr) {
        return nullptr;
    }
    Task* task = waiting->head->task;
    make_ready(task);
    return task;
}

void block_current(List* waiting, Tick timeout) {
    Task* self = kernel.current;
    RTOS_ASSERT(kernel.started && "blocking call before the scheduler started");
    RTOS_ASSERT(self != kernel.idle && "the idle task must never block");
    RTOS_ASSERT(kernel.suspend_depth == 0 && "blocking call with the scheduler suspended");
    // The switch is taken when the caller's critical section ends; an outer
    // critical section would keep this task running while it is on no ready
    // list.
    RTOS_ASSERT(kernel.critical_nesting == 1 && "blocking call inside a critical section");
    self->delay_aborted = 0;
    remove_from_state_list(self);
    if (waiting != nullptr) {
        self->event_item.key = event_key(self->priority);
        list_insert_ordered(waiting, &self->event_item);
    }
    if (timeout == kWaitForever) {
        list_insert_end(&kernel.blocked_forever, &self->state_item);
    } else {
        self->state_item.key = absolute_tick() + timeout;
        list_insert_ordered(&kernel.delayed, &self->state_item);
    }
    port::request_switch();
}

void set_effective_priority(Task* task, unsigned priority) {
    const bool ready = is_ready_list(task->state_item.owner);
    if (ready) {
        remove_from_state_list(task);
    }
    task->priority = priority;
    if (ready) {
        add_to_ready(task);
    }
    // A waiter's place in its waiting list follows its priority.
    if (List* waiting = task->event_item.owner; waiting != nullptr) {
        list_remove(&task->event_item);
        task->event_item.key = event_key(priority);
        list_insert_ordered(waiting, &task->event_item);
    }
}

void check_may_block() {
    RTOS_ASSERT(!port::in_isr() && "blocking call from an interrupt");
}

void check_interrupt_priority() {
    if (port::in_isr()) {
        RTOS_ASSERT(port::current_interrupt_priority() >= kMaxSyscallInterruptPriority &&
                    "kernel call from an interrupt above the syscall priority");
    }
}

namespace {

// One tick of time: wakes the tasks whose time has come and tells whether
// the running task should give way.
bool process_tick() {
    ++kernel.tick;
    if (kernel.tick == 0) {
        ++kernel.overflow_count;
    }
    const uint64_t now = absolute_tick();
    bool switch_needed = false;
    while (kernel.delayed.head != nullptr && kernel.delayed.head->key <= now) {
        Task* task = kernel.delayed.head->task;
        make_ready(task);
        switch_needed = switch_needed || preempts_current(task);
    }
    if (const Task* current = kernel.current; current != nullptr) {
        // Time slicing: another task of the running priority gets the next tick.
        if (kernel.ready[current->priority].count > 1) {
            switch_needed = true;
        }
        // A task made ready by an interrupt whose handler did not ask for the
        // switch still gets the processor within a tick.
        if (top_ready_priority() > current->priority) {
            switch_needed = true;
        }
    }
    return switch_needed || kernel.yield_pending;
}

void reclaim_terminated_tasks() {
    for (;;) {
        Task* task = nullptr;
        {
            CriticalSection cs;
            if (kernel.terminated.head == nullptr) {
                return;
            }
            task = kernel.terminated.head->task;
            list_remove(&task->state_item);
            unlink_task(task);
        }
        // The context is released outside the critical section: the task
        // is on no list any more, so nothing can reach it meanwhile.
        port::task_context_destroy(task);
    }
}

}  // namespace

void idle_task_main(void*) {
    for (;;) {
        reclaim_terminated_tasks();
        if (kernel.idle_hook != nullptr) {
            kernel.idle_hook();
        }
        // Reading the count unlocked is safe: a task made ready right after
        // the read is picked up by the tick's time slicing at the latest.
        if (kernel.ready[kIdlePriority].count > 1) {
            yield();
        } else {
            port::idle_wait_for_interrupt();
        }
    }
}

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------------------
// Critical sections and masks
// ---------------------------------------------------------------------------

void enter_critical() {
    RTOS_ASSERT(!port::in_isr() && "critical section entered from an interrupt");
    port::raise_basepri();
    ++kernel.critical_nesting;
}

void exit_critical() {
    RTOS_ASSERT(kernel.critical_nesting > 0 && "critical section exited more often than entered");
    // The count drops before the mask: a switch taken as BASEPRI falls
    // finds the nesting of the task it switches to, which is zero.
    if (--kernel.critical_nesting == 0) {
        port::set_basepri(0);
    }
}

uint32_t set_interrupt_mask_from_isr() {
    check_interrupt_priority();
    return port::raise_basepri();
}

void clear_interrupt_mask_from_isr(uint32_t previous) {
    port::set_basepri(previous);
}

bool in_isr() {
    return port::in_isr();
}

// ---------------------------------------------------------------------------
// Scheduler
// ---------------------------------------------------------------------------

void scheduler_start() {
    RTOS_ASSERT(!kernel.started && "scheduler started twice");
    timer_queue_init();

    Task* tcb = nullptr;
    uint32_t* stack = nullptr;
    uint32_t depth = 0;
    vApplicationGetIdleTaskMemory(&tcb, &stack, &depth);
    kernel.idle = task_create_static(&idle_task_main, "IDLE", depth, nullptr, kIdlePriority, stack, tcb);

    tcb = nullptr;
    stack = nullptr;
    depth = 0;
    vApplicationGetTimerTaskMemory(&tcb, &stack, &depth);
    kernel.timer = task_create_static(&timer_task_main, "Tmr Svc", depth, nullptr, kTimerTaskPriority, stack, tcb);

    {
        CriticalSection cs;
        kernel.current = kernel.ready[top_ready_priority()].head->task;
        kernel.started = true;
        kernel.last_switch_counter = port::run_time_counter();
    }
    port::start_first_task();
}

SchedulerState scheduler_state() {
    if (!kernel.started) {
        return SchedulerState::NotStarted;
    }
    return kernel.suspend_depth > 0 ? SchedulerState::Suspended : SchedulerState::Running;
}

void scheduler_suspend() {
    RTOS_ASSERT(!port::in_isr() && "scheduler suspended from an interrupt");
    // One word written by the only task that can run: no lock needed.
    ++kernel.suspend_depth;
}

bool scheduler_resume() {
    bool switching = false;
    CriticalSection cs;
    RTOS_ASSERT(kernel.suspend_depth > 0 && "scheduler resumed more often than suspended");
    if (--kernel.suspend_depth == 0 && kernel.started) {
        // The ticks that came while suspended count now, in order, so every
        // delayed task wakes with the tick count it asked for.
        while (kernel.pended_ticks > 0) {
            if (process_tick()) {
                kernel.yield_pending = true;
            }
            --kernel.pended_ticks;
        }
        if (kernel.yield_pending || top_ready_priority() > kernel.current->priority) {
            switching = true;
            port::request_switch();
        }
    }
    // The switch, if any, happens as the critical section ends.
    return switching;
}

void yield() {
    RTOS_ASSERT(!port::in_isr() && "yield from an interrupt");
    if (kernel.started) {
        port::request_switch();
    }
}

void port_yield_from_isr(bool woken) {
    if (woken) {
        port::request_switch();
    }
}

Tick tick_count() {
    // One aligned word: reading it needs no lock.
    return kernel.tick;
}

Tick tick_count_from_isr() {
    check_interrupt_priority();
    return kernel.tick;
}

bool increment_tick() {
    if (kernel.suspend_depth > 0) {
        ++kernel.pended_ticks;
        return false;
    }
    return process_tick();
}

TaskHandle switch_context() {
    if (kernel.suspend_depth > 0) {
        // The running task asked not to be switched out; the switch is owed
        // and is taken when it resumes the scheduler.
        kernel.yield_pending = true;
        return kernel.current;
    }
    kernel.yield_pending = false;

    Task* outgoing = kernel.current;
    const uint32_t now = port::run_time_counter();
    if (outgoing != nullptr) {
        // Unsigned difference: correct across one wrap of the counter.
        outgoing->run_time_counter += now - kernel.last_switch_counter;
    }
    kernel.last_switch_counter = now;

    // A task that is still ready goes behind the others of its priority, so
    // equal priorities take turns.
    if (outgoing != nullptr && outgoing->state_item.owner == &kernel.ready[outgoing->priority]) {
        List* list = &kernel.ready[outgoing->priority];
        list_remove(&outgoing->state_item);
        list_insert_end(list, &outgoing->state_item);
    }

    Task* next = kernel.ready[top_ready_priority()].head->task;
    if (next != outgoing) {
        port::traced_switch(outgoing, next);
    }
    kernel.current = next;
    return next;
}

// ---------------------------------------------------------------------------
// Time-outs
// ---------------------------------------------------------------------------

void set_timeout_state(TimeOut* timeout) {
    RTOS_ASSERT(timeout != nullptr && "null time-out state");
    KernelLock lock;
    timeout->overflow_count = kernel.overflow_count;
    timeout->time_on_entering = kernel.tick;
}

bool check_for_timeout(TimeOut* timeout, Tick* ticks_to_wait) {
    RTOS_ASSERT(timeout != nullptr && ticks_to_wait != nullptr && "null time-out state");
    CriticalSection cs;
    if (Task* self = kernel.current; self != nullptr && self->delay_aborted != 0) {
        self->delay_aborted = 0;
        return true;
    }
    if (*ticks_to_wait == kWaitForever) {
        return false;
    }
    // The overflow count extends both instants to 64 bits, so an interval
    // that crosses the wrap of the tick counter, or spans more than a whole
    // wrap, is measured exactly.
    const uint64_t entered = (static_cast<uint64_t>(timeout->overflow_count) << 32) | timeout->time_on_entering;
    const uint64_t elapsed = absolute_tick() - entered;
    if (elapsed >= *ticks_to_wait) {
        *ticks_to_wait = 0;
        return true;
    }
    *ticks_to_wait -= static_cast<Tick>(elapsed);
    timeout->overflow_count = kernel.overflow_count;
    timeout->time_on_entering = kernel.tick;
    return false;
}

uint32_t run_time_counter_now() {
    return port::run_time_counter();
}

}  // namespace rtos

// The kernel's tick: the SysTick exception (or the HAL's tick handler,
// which measures it) forwards here, in handler mode.
extern "C" void xPortSysTickHandler() {
    const uint32_t saved = rtos::port::raise_basepri();
    const bool switch_needed = rtos::increment_tick();
    rtos::port::set_basepri(saved);
    if (switch_needed) {
        rtos::port::request_switch();
    }
}
