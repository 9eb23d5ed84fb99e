// Queues, and the semaphores and mutexes built on them.
//
// A queue holds `waiting` items in a ring of `length` slots. Semaphores and
// mutexes are queues of zero-size items whose count is the semaphore's
// value; a mutex is a binary semaphore that starts full and remembers its
// holder.
//
// Blocking calls run a loop: inside one critical section they test the
// queue, and either complete or put the caller on the queue's waiting list
// and on the delayed list, then request the switch, which is taken as the
// critical section ends. A waiter that is woken is only made ready: another
// task may reach the queue first, so every wake-up tests again and, if it
// lost the race, blocks again for the rest of its time.
#include <algorithm>
#include <cstring>

#include "lib/rtos/kernel_internal.h"

namespace rtos {

using namespace detail;

namespace {

enum class Position : uint8_t { Back, Front, Overwrite };

bool is_mutex(const Queue* queue) {
    return queue->kind == QueueKind::Mutex || queue->kind == QueueKind::RecursiveMutex;
}

uint8_t* slot(Queue* queue, uint32_t index) {
    return queue->storage + static_cast<size_t>(index) * queue->item_size;
}

// The holder gives the mutex back. Returns true when this lowered the
// holder's inherited priority, so that a task it held back may run now.
bool release_mutex(Queue* mutex) {
    Task* holder = mutex->holder;
    mutex->holder = nullptr;
    mutex->recursion_count = 0;
    if (holder == nullptr) {
        return false;  // taken before any task existed
    }
    --holder->mutexes_held;
    // Holding another mutex, the task may owe its raised priority to that
    // one's waiters: it keeps the priority until it holds none.
    if (holder->mutexes_held == 0 && holder->priority != holder->base_priority) {
        set_effective_priority(holder, holder->base_priority);
        return true;
    }
    return false;
}

// Places an item (or one count). Returns true when the caller's priority
// dropped as a mutex was given.
bool store(Queue* queue, const void* item, Position position) {
    if (position == Position::Overwrite && queue->waiting == queue->length) {
        // A full one-slot queue: the item replaces the one to be read next.
        if (queue->item_size > 0) {
            std::memcpy(slot(queue, queue->read_index), item, queue->item_size);
        }
        return false;
    }
    bool priority_dropped = false;
    if (queue->item_size == 0) {
        if (is_mutex(queue)) {
            priority_dropped = release_mutex(queue);
        }
    } else if (position == Position::Front) {
        queue->read_index = (queue->read_index == 0 ? queue->length : queue->read_index) - 1;
        std::memcpy(slot(queue, queue->read_index), item, queue->item_size);
    } else {
        std::memcpy(slot(queue, queue->write_index), item, queue->item_size);
        queue->write_index = (queue->write_index + 1) % queue->length;
    }
    ++queue->waiting;
    return priority_dropped;
}

// Copies out the next item; removes it (and takes a mutex) unless peeking.
void fetch(Queue* queue, void* item, bool remove) {
    if (queue->item_size > 0) {
        std::memcpy(item, slot(queue, queue->read_index), queue->item_size);
    }
    if (!remove) {
        return;
    }
    if (queue->item_size > 0) {
        queue->read_index = (queue->read_index + 1) % queue->length;
    }
    --queue->waiting;
    if (is_mutex(queue)) {
        // Before the first task exists there is no holder to record: start-up
        // code may take a mutex (without waiting) and give it back.
        queue->holder = kernel.current;
        queue->recursion_count = 1;
        if (kernel.current != nullptr) {
            ++kernel.current->mutexes_held;
        }
    }
}

// A task about to wait for the mutex lends its priority to the holder, so
// that tasks of priorities in between cannot keep the holder off the
// processor while the waiter waits.
void inherit_priority(Queue* mutex) {
    Task* holder = mutex->holder;
    if (holder != nullptr && holder->priority < kernel.current->priority) {
        set_effective_priority(holder, kernel.current->priority);
    }
}

// A waiter gave up on the mutex: the holder keeps only what the remaining
// waiters lend it. Only done while the holder holds this mutex alone;
// otherwise the priority may be owed to another mutex's waiter and is kept
// until the holder gives its last mutex.
void withdraw_inheritance(Queue* mutex) {
    Task* holder = mutex->holder;
    if (holder == nullptr || holder->mutexes_held != 1) {
        return;
    }
    const ListItem* first_waiter = mutex->waiting_to_receive.head;
    const unsigned lent = first_waiter != nullptr ? first_waiter->task->priority : 0;
    const unsigned target = std::max(holder->base_priority, lent);
    if (holder->priority != target) {
        set_effective_priority(holder, target);
    }
}

bool send(Queue* queue, const void* item, Tick timeout, Position position) {
    RTOS_ASSERT(queue != nullptr && "null queue handle");
    RTOS_ASSERT((item != nullptr || queue->item_size == 0) && "null item for a queue of items");
    check_may_block();
    TimeOut time_out{};
    bool timing = false;
    Tick remaining = timeout;
    for (;;) {
        CriticalSection cs;
        if (is_mutex(queue) && queue->holder != kernel.current) {
            return false;
        }
        if (queue->waiting < queue->length || position == Position::Overwrite) {
            bool switch_needed = store(queue, item, position);
            if (Task* woken = wake_first_waiter(&queue->waiting_to_receive); woken != nullptr) {
                switch_needed = switch_needed || preempts_current(woken);
            }
            if (switch_needed) {
                port::request_switch();
            }
            return true;
        }
        if (remaining == 0) {
            return false;
        }
        if (!timing) {
            set_timeout_state(&time_out);
            timing = true;
        } else if (check_for_timeout(&time_out, &remaining)) {
            return false;
        }
        block_current(&queue->waiting_to_send, remaining);
    }
}

bool receive(Queue* queue, void* item, Tick timeout, bool peek) {
    RTOS_ASSERT(queue != nullptr && "null queue handle");
    RTOS_ASSERT((item != nullptr || queue->item_size == 0) && "null buffer for a queue of items");
    check_may_block();
    TimeOut time_out{};
    bool timing = false;
    Tick remaining = timeout;
    for (;;) {
        CriticalSection cs;
        if (queue->waiting > 0) {
            fetch(queue, item, /*remove=*/!peek);
            // Taking an item makes room for a sender; peeking leaves the item
            // for another receiver.
            Task* woken = wake_first_waiter(peek ? &queue->waiting_to_receive : &queue->waiting_to_send);
            if (woken != nullptr && preempts_current(woken)) {
                port::request_switch();
            }
            return true;
        }
        if (remaining == 0) {
            return false;
        }
        if (!timing) {
            set_timeout_state(&time_out);
            timing = true;
        } else if (check_for_timeout(&time_out, &remaining)) {
            if (is_mutex(queue)) {
                withdraw_inheritance(queue);
            }
            return false;
        }
        if (is_mutex(queue)) {
            inherit_priority(queue);
        }
        block_current(&queue->waiting_to_receive, remaining);
    }
}

bool send_from_isr(Queue* queue, const void* item, Position position, bool* woken) {
    RTOS_ASSERT(queue != nullptr && "null queue handle");
    RTOS_ASSERT((item != nullptr || queue->item_size == 0) && "null item for a queue of items");
    RTOS_ASSERT(!is_mutex(queue) && "mutex used from an interrupt");
    InterruptMask mask;
    if (queue->waiting >= queue->length && position != Position::Overwrite) {
        return false;
    }
    store(queue, item, position);
    Task* ready = wake_first_waiter(&queue->waiting_to_receive);
    if (ready != nullptr && preempts_current(ready) && woken != nullptr) {
        *woken = true;
    }
    return true;
}

bool receive_from_isr(Queue* queue, void* item, bool* woken) {
    RTOS_ASSERT(queue != nullptr && "null queue handle");
    RTOS_ASSERT((item != nullptr || queue->item_size == 0) && "null buffer for a queue of items");
    RTOS_ASSERT(!is_mutex(queue) && "mutex used from an interrupt");
    InterruptMask mask;
    if (queue->waiting == 0) {
        return false;
    }
    fetch(queue, item, /*remove=*/true);
    Task* ready = wake_first_waiter(&queue->waiting_to_send);
    if (ready != nullptr && preempts_current(ready) && woken != nullptr) {
        *woken = true;
    }
    return true;
}

Queue* init_queue(Queue* queue, QueueKind kind, uint32_t length, uint32_t item_size, uint8_t* storage) {
    RTOS_ASSERT(queue != nullptr && "null queue control block");
    RTOS_ASSERT(length > 0 && "queue of no length");
    RTOS_ASSERT((item_size == 0 || storage != nullptr) && "queue without storage");
    *queue = Queue{};
    queue->kind = kind;
    queue->length = length;
    queue->item_size = item_size;
    queue->storage = item_size > 0 ? storage : nullptr;
    return queue;
}

}  // namespace

QueueHandle queue_create_static(uint32_t length, uint32_t item_size, uint8_t* storage, Queue* queue) {
    return init_queue(queue, QueueKind::Queue, length, item_size, storage);
}

bool queue_send(QueueHandle queue, const void* item, Tick timeout) {
    return send(queue, item, timeout, Position::Back);
}

bool queue_send_to_front(QueueHandle queue, const void* item, Tick timeout) {
    return send(queue, item, timeout, Position::Front);
}

bool queue_overwrite(QueueHandle queue, const void* item) {
    RTOS_ASSERT(queue != nullptr && "null queue handle");
    RTOS_ASSERT(queue->length == 1 && "overwrite on a queue longer than one item");
    return send(queue, item, 0, Position::Overwrite);
}

bool queue_send_from_isr(QueueHandle queue, const void* item, bool* woken) {
    return send_from_isr(queue, item, Position::Back, woken);
}

bool queue_send_to_front_from_isr(QueueHandle queue, const void* item, bool* woken) {
    return send_from_isr(queue, item, Position::Front, woken);
}

bool queue_receive(QueueHandle queue, void* item, Tick timeout) {
    return receive(queue, item, timeout, /*peek=*/false);
}

bool queue_receive_from_isr(QueueHandle queue, void* item, bool* woken) {
    return receive_from_isr(queue, item, woken);
}

bool queue_peek(QueueHandle queue, void* item, Tick timeout) {
    return receive(queue, item, timeout, /*peek=*/true);
}

uint32_t queue_messages_waiting(QueueHandle queue) {
    RTOS_ASSERT(queue != nullptr && "null queue handle");
    // One aligned word: a read needs no lock, from a task or an interrupt.
    return queue->waiting;
}

uint32_t queue_spaces_available(QueueHandle queue) {
    RTOS_ASSERT(queue != nullptr && "null queue handle");
    // `length` never changes, so one read of `waiting` gives a consistent answer.
    return queue->length - queue->waiting;
}

bool queue_reset(QueueHandle queue) {
    RTOS_ASSERT(queue != nullptr && "null queue handle");
    RTOS_ASSERT(!is_mutex(queue) && "resetting a mutex");
    CriticalSection cs;
    queue->waiting = 0;
    queue->read_index = 0;
    queue->write_index = 0;
    // Every sender may find room now; each one tests again when it runs and
    // waits again if others filled the queue first.
    bool switch_needed = false;
    while (Task* woken = wake_first_waiter(&queue->waiting_to_send)) {
        switch_needed = switch_needed || preempts_current(woken);
    }
    if (switch_needed) {
        port::request_switch();
    }
    return true;
}

void queue_delete(QueueHandle queue) {
    RTOS_ASSERT(queue != nullptr && "null queue handle");
    CriticalSection cs;
    RTOS_ASSERT(queue->waiting_to_receive.count == 0 && queue->waiting_to_send.count == 0 &&
                "deleting an object that a task waits on");
    if (is_mutex(queue) && queue->holder != nullptr) {
        // Nobody waits (checked above), so nobody lends the holder a priority
        // through this mutex; it only stops counting as held.
        release_mutex(queue);
    }
    *queue = Queue{};
}

QueueHandle semaphore_create_binary_static(Queue* queue) {
    return init_queue(queue, QueueKind::BinarySemaphore, 1, 0, nullptr);
}

QueueHandle semaphore_create_counting_static(uint32_t max_count, uint32_t initial_count, Queue* queue) {
    RTOS_ASSERT(max_count > 0 && initial_count <= max_count && "semaphore count out of range");
    init_queue(queue, QueueKind::CountingSemaphore, max_count, 0, nullptr);
    queue->waiting = initial_count;
    return queue;
}

QueueHandle mutex_create_static(Queue* queue) {
    init_queue(queue, QueueKind::Mutex, 1, 0, nullptr);
    queue->waiting = 1;
    return queue;
}

QueueHandle recursive_mutex_create_static(Queue* queue) {
    init_queue(queue, QueueKind::RecursiveMutex, 1, 0, nullptr);
    queue->waiting = 1;
    return queue;
}

bool semaphore_take(QueueHandle sem, Tick timeout) {
    RTOS_ASSERT(sem != nullptr && "null semaphore handle");
    if (sem->kind == QueueKind::RecursiveMutex) {
        return mutex_take_recursive(sem, timeout);
    }
    return receive(sem, nullptr, timeout, /*peek=*/false);
}

bool semaphore_give(QueueHandle sem) {
    RTOS_ASSERT(sem != nullptr && "null semaphore handle");
    if (sem->kind == QueueKind::RecursiveMutex) {
        return mutex_give_recursive(sem);
    }
    return send(sem, nullptr, 0, Position::Back);
}

bool semaphore_take_from_isr(QueueHandle sem, bool* woken) {
    return receive_from_isr(sem, nullptr, woken);
}

bool semaphore_give_from_isr(QueueHandle sem, bool* woken) {
    return send_from_isr(sem, nullptr, Position::Back, woken);
}

bool mutex_take_recursive(QueueHandle mutex, Tick timeout) {
    RTOS_ASSERT(mutex != nullptr && "null mutex handle");
    RTOS_ASSERT(mutex->kind == QueueKind::RecursiveMutex && "recursive take of a mutex that is not recursive");
    check_may_block();
    {
        CriticalSection cs;
        // Held means taken (no count left) by this task; the holder test alone
        // would match a free mutex while no task exists yet.
        if (mutex->waiting == 0 && mutex->holder == kernel.current) {
            ++mutex->recursion_count;
            return true;
        }
    }
    return receive(mutex, nullptr, timeout, /*peek=*/false);
}

bool mutex_give_recursive(QueueHandle mutex) {
    RTOS_ASSERT(mutex != nullptr && "null mutex handle");
    RTOS_ASSERT(mutex->kind == QueueKind::RecursiveMutex && "recursive give of a mutex that is not recursive");
    check_may_block();
    {
        CriticalSection cs;
        if (mutex->waiting != 0 || mutex->holder != kernel.current) {
            return false;
        }
        if (mutex->recursion_count > 1) {
            --mutex->recursion_count;
            return true;
        }
    }
    // Only the holder changes the holder, and it is running here, so the
    // mutex is still held by this task when the give below locks again.
    return send(mutex, nullptr, 0, Position::Back);
}

TaskHandle mutex_holder(QueueHandle mutex) {
    RTOS_ASSERT(mutex != nullptr && "null mutex handle");
    return mutex->holder;
}

uint32_t semaphore_count(QueueHandle sem) {
    RTOS_ASSERT(sem != nullptr && "null semaphore handle");
    return sem->waiting;
}

}  // namespace rtos
