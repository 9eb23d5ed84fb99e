// Kernel internals shared by the kernel's source files. Not part of the API.
//
// Locking discipline. Every kernel list (ready, delayed, blocked, suspended,
// terminated and the objects' waiting lists) is touched only with interrupts
// up to kMaxSyscallInterruptPriority masked: inside a task's critical
// section, inside an interrupt-safe call's mask, or in the port's tick and
// switch handlers, which run masked. On a single core that is enough to make
// every list operation atomic with respect to both interrupts and other
// tasks, so the scheduler-suspended state never has to protect a list: it
// only stops switch_context() from changing the running task.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "lib/rtos/port.h"
#include "lib/rtos/rtos.h"

namespace rtos::detail {

// --- Lists (list.cpp) --------------------------------------------------------

void list_insert_end(List* list, ListItem* item);
// Keeps the list ordered by ascending key; an item goes after those with an
// equal key, so waiters of one priority are served first come, first served.
void list_insert_ordered(List* list, ListItem* item);
void list_remove(ListItem* item);

// --- Kernel state --------------------------------------------------------------

// A call queued for the timer task.
struct PendedCall {
    PendedFunction function;
    void* parameter1;
    uint32_t parameter2;
};

// Notification word states.
inline constexpr uint8_t kNotifyNotWaiting = 0;
inline constexpr uint8_t kNotifyWaiting = 1;
inline constexpr uint8_t kNotifyReceived = 2;

// Everything the kernel keeps between calls, in one object so that a reset
// for a new simulator run cannot miss a piece.
struct KernelState {
    std::array<List, kMaxPriorities> ready{};
    uint32_t ready_priorities = 0;  // bit p set while ready[p] is not empty
    List delayed{};                 // ordered by absolute wake-up tick
    List blocked_forever{};         // blocked with kWaitForever
    List suspended{};
    List terminated{};  // deleted themselves; the idle task reclaims them

    Task* current = nullptr;
    Task* first_task = nullptr;  // all tasks, in creation order
    Task* last_task = nullptr;
    uint32_t task_count = 0;
    uint32_t next_task_number = 1;
    Task* idle = nullptr;
    Task* timer = nullptr;

    Tick tick = 0;
    uint32_t overflow_count = 0;  // times `tick` wrapped
    Tick pended_ticks = 0;        // ticks that came while the scheduler was suspended
    uint32_t suspend_depth = 0;
    uint32_t critical_nesting = 0;
    bool started = false;
    bool yield_pending = false;
    uint32_t last_switch_counter = 0;

    AssertHook assert_hook = nullptr;  // nullptr: halt through the port
    void (*idle_hook)() = nullptr;

    Queue timer_queue{};
    bool timer_queue_ready = false;
    alignas(PendedCall) std::array<uint8_t, kTimerQueueLength * sizeof(PendedCall)> timer_storage{};
};

extern KernelState kernel;

// --- Scheduling primitives (scheduler.cpp). Callers hold the kernel lock. -----

inline uint64_t absolute_tick() {
    return (static_cast<uint64_t>(kernel.overflow_count) << 32) | kernel.tick;
}

inline bool is_ready_list(const List* list) {
    return list >= kernel.ready.data() && list < kernel.ready.data() + kMaxPriorities;
}

inline bool is_blocked(const Task* task) {
    const List* owner = task->state_item.owner;
    return owner == &kernel.delayed || owner == &kernel.blocked_forever;
}

// Priority-ordered waiting lists keep the most urgent waiter at the head.
inline uint64_t event_key(unsigned priority) {
    return kMaxPriorities - 1 - priority;
}

unsigned top_ready_priority();
void add_to_ready(Task* task);
// Takes the task off its ready, delayed, blocked or suspended list.
void remove_from_state_list(Task* task);
// Takes the task off every list it is on and makes it ready.
void make_ready(Task* task);
// True when `task` should run instead of the current task.
bool preempts_current(const Task* task);
// Makes the most urgent waiter of `waiting` ready; returns it (or nullptr).
Task* wake_first_waiter(List* waiting);
// Blocks the running task on `waiting` (may be null) for `timeout` ticks
// (kWaitForever: no limit) and requests the switch, which happens when the
// caller's critical section ends.
void block_current(List* waiting, Tick timeout);
// Changes the task's effective priority, keeping its lists in order.
void set_effective_priority(Task* task, unsigned priority);
// Takes a task out of the all-tasks list (it no longer exists for
// snapshots and counts).
void unlink_task(Task* task);
// Clears a stream buffer's reference to a task that stops waiting on it
// without having run (deleted or suspended).
void forget_stream_wait(Task* task);

void idle_task_main(void* argument);
void timer_task_main(void* argument);
void timer_queue_init();

// Asserts that the caller may block: task context only.
void check_may_block();
// Asserts that an interrupt calling the kernel is not more urgent than the
// kernel's critical sections can hold off.
void check_interrupt_priority();

// --- Locks ---------------------------------------------------------------------

// A task's critical section for the extent of a scope.
class CriticalSection {
public:
    CriticalSection() {
        enter_critical();
    }
    ~CriticalSection() {
        exit_critical();
    }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
};

// The interrupt-safe mask for the extent of a scope (from an interrupt, or
// from a task that must not touch the critical nesting count).
class InterruptMask {
public:
    InterruptMask() : previous_(set_interrupt_mask_from_isr()) {}
    ~InterruptMask() {
        clear_interrupt_mask_from_isr(previous_);
    }
    InterruptMask(const InterruptMask&) = delete;
    InterruptMask& operator=(const InterruptMask&) = delete;

private:
    uint32_t previous_;
};

// For the few calls allowed from both contexts: the interrupt-safe mask in
// an interrupt, a critical section in a task.
class KernelLock {
public:
    KernelLock() : from_isr_(port::in_isr()) {
        if (from_isr_) {
            previous_ = set_interrupt_mask_from_isr();
        } else {
            enter_critical();
        }
    }
    ~KernelLock() {
        if (from_isr_) {
            clear_interrupt_mask_from_isr(previous_);
        } else {
            exit_critical();
        }
    }
    KernelLock(const KernelLock&) = delete;
    KernelLock& operator=(const KernelLock&) = delete;

private:
    bool from_isr_;
    uint32_t previous_ = 0;
};

}  // namespace rtos::detail
