// Our preemptive RTOS kernel: tasks, scheduler, queues, semaphores, mutexes,
// event groups, stream buffers, task notifications and the timer task.
//
// Portable C++ over the small port interface in port.h. Every object is
// created statically in memory the caller owns (a control block plus, where
// the object stores data, a storage area); the kernel never allocates.
//
// Contexts. "Task" functions may be called only from a task with the
// scheduler started (some also before it starts, said where). "ISR"
// functions (the *_from_isr ones) may be called from interrupt handlers whose
// priority is not above kMaxSyscallInterruptPriority, and never block; they
// report through `woken` whether they made a task ready whose priority is
// higher than the interrupted task's (they set *woken to true then, and never
// set it to false, so one flag can collect several calls; a null `woken` is
// allowed), and the handler then calls port_yield_from_isr(woken) so that
// the switch happens at interrupt exit.
//
// Misuse (a priority above 31, a blocking call from an interrupt, deleting an
// object a task waits on, a null object, ...) is never silently tolerated:
// it goes through the assertion hook (set_assert_hook), which by default
// halts the chip with the failed condition's text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace rtos {

using Tick = uint32_t;
using BaseType = int32_t;

// Configuration (fixed for this system).
inline constexpr uint32_t kTickRateHz = 1000;
inline constexpr unsigned kMaxPriorities = 32;                 // 0 (idle) .. 31
inline constexpr size_t kMaxTaskNameLength = 31;               // characters, not counting the terminator
inline constexpr unsigned kNotifyWords = 3;                    // notification words per task
inline constexpr unsigned kThreadLocalPointers = 3;            // thread-local pointer slots per task
inline constexpr uint8_t kMaxSyscallInterruptPriority = 0x14;  // BASEPRI value of a critical section
inline constexpr Tick kWaitForever = 0xFFFFFFFFu;
inline constexpr unsigned kIdlePriority = 0;
inline constexpr unsigned kTimerTaskPriority = 31;  // applies deferred work before any task runs on it
inline constexpr unsigned kTimerQueueLength = 16;   // deferred calls that can wait for the timer task

struct Task;
struct StreamBuffer;
using TaskHandle = Task*;
using TaskFunction = void (*)(void* argument);

// ---------------------------------------------------------------------------
// Assertions
// ---------------------------------------------------------------------------

// Called with the failed condition's text, the file and the line. Must not
// return (the default halts the chip with "rtos assert: <condition>").
using AssertHook = void (*)(const char* condition, const char* file, int line);
void set_assert_hook(AssertHook hook);
[[noreturn]] void assert_failed(const char* condition, const char* file, int line);

#define RTOS_ASSERT(cond) ((cond) ? static_cast<void>(0) : ::rtos::assert_failed(#cond, __FILE__, __LINE__))

// ---------------------------------------------------------------------------
// Internal list used by every blocking object. Exposed only because the
// static control blocks embed it; treat as opaque.
// ---------------------------------------------------------------------------
struct ListItem;
struct List {
    ListItem* head = nullptr;
    ListItem* tail = nullptr;
    uint32_t count = 0;
};
struct ListItem {
    ListItem* next = nullptr;
    ListItem* prev = nullptr;
    List* owner = nullptr;
    Task* task = nullptr;
    uint64_t key = 0;  // wake time for delayed lists, inverted priority for event lists
};

// ---------------------------------------------------------------------------
// Tasks
// ---------------------------------------------------------------------------

enum class TaskState : uint8_t { Running, Ready, Blocked, Suspended, Deleted, Invalid };

enum class NotifyAction : uint8_t {
    NoAction,                  // only mark the word pending
    SetBits,                   // value |= bits
    Increment,                 // value += 1
    SetValueWithOverwrite,     // value = v
    SetValueWithoutOverwrite,  // value = v unless a notification is pending (then fails)
};

// Static task control block. Opaque: fields are the kernel's.
struct Task {
    ListItem state_item;         // in a ready, delayed or suspended list
    ListItem event_item;         // in an object's waiting list
    unsigned priority = 0;       // current (may be inherited)
    unsigned base_priority = 0;  // as set by the application
    unsigned mutexes_held = 0;
    uint32_t* stack_buffer = nullptr;  // the caller's stack (firmware figure)
    uint32_t stack_depth_words = 0;
    std::array<char, kMaxTaskNameLength + 1> name{};
    std::array<void*, kThreadLocalPointers> thread_local_pointers{};
    std::array<uint32_t, kNotifyWords> notify_value{};
    std::array<uint8_t, kNotifyWords> notify_state{};
    uint32_t task_number = 0;
    uint32_t run_time_counter = 0;
    uint8_t deleted = 0;
    uint8_t delay_aborted = 0;
    uint8_t waiting_notify_index = 0xFF;
    uint32_t event_wait_bits = 0;            // event group wait: bits and options while blocked
    uint32_t event_result = 0;               // event group wait: group value at wake
    StreamBuffer* waiting_stream = nullptr;  // stream buffer this task blocks on (reader or writer)
    void* port_context = nullptr;            // the port's execution context (fiber)
    Task* next_created = nullptr;            // all-tasks list, for snapshots
    TaskFunction function = nullptr;
    void* argument = nullptr;
};

// Creates a task in caller-provided memory; it is ready at once. `name` is
// copied (truncated to 31 characters). priority must be < kMaxPriorities.
// Task or before the scheduler starts; not from an ISR. Returns `tcb`.
TaskHandle task_create_static(TaskFunction function, const char* name, uint32_t stack_depth_words, void* argument,
                              unsigned priority, uint32_t* stack_buffer, Task* tcb);

// Deletes a task (nullptr: the caller). A task deleting itself does not return;
// its execution context is reclaimed by the idle task. Deleting a task that
// holds a mutex is an assertion failure.
void task_delete(TaskHandle task);

// Blocks the caller for `ticks` (0: yield). Not from an ISR or the idle task.
void task_delay(Tick ticks);
// Blocks until *previous_wake + increment, then advances *previous_wake.
// Returns true if it blocked (false when the time was already past).
bool task_delay_until(Tick* previous_wake, Tick increment);
// Wakes a task blocked with a time-out (delay or object wait) early. The
// task's call then reports a time-out. Returns true if the task was blocked.
bool task_abort_delay(TaskHandle task);

void task_suspend(TaskHandle task);  // nullptr: the caller
void task_resume(TaskHandle task);
bool task_resume_from_isr(TaskHandle task);  // returns whether a switch is needed

unsigned task_priority_get(TaskHandle task);  // nullptr: the caller
unsigned task_priority_get_from_isr(TaskHandle task);
void task_priority_set(TaskHandle task, unsigned priority);

TaskState task_state(TaskHandle task);
TaskHandle task_current();               // the running task (nullptr before the scheduler starts)
const char* task_name(TaskHandle task);  // nullptr: the caller
TaskHandle task_idle_handle();
TaskHandle task_timer_handle();
uint32_t task_count();  // tasks that exist (deleted ones not yet reclaimed included)

// Least free stack ever seen, in 32-bit words (nullptr: the caller).
uint32_t task_stack_high_water_mark(TaskHandle task);

void task_set_thread_local_pointer(TaskHandle task, unsigned index, void* value);
void* task_get_thread_local_pointer(TaskHandle task, unsigned index);

// Snapshot of every task (the all-tasks list, in creation order).
struct TaskStatus {
    TaskHandle handle;
    const char* name;
    uint32_t task_number;
    TaskState state;
    unsigned current_priority;
    unsigned base_priority;
    uint32_t run_time_counter;       // cycles spent running
    uint32_t* stack_base;            // lowest address of the task's stack buffer
    uint32_t stack_high_water_mark;  // words
};
// Fills up to `capacity` entries and returns how many it filled (0 when
// `capacity` is below task_count()). *total_run_time gets the run-time
// counter's current value if not null.
uint32_t task_system_state(TaskStatus* array, uint32_t capacity, uint32_t* total_run_time);

// Notifications: kNotifyWords words per task.
bool task_notify(TaskHandle task, unsigned index, uint32_t value, NotifyAction action,
                 uint32_t* previous_value = nullptr);
bool task_notify_from_isr(TaskHandle task, unsigned index, uint32_t value, NotifyAction action,
                          uint32_t* previous_value, bool* woken);
// Increment-notify shorthand ("give").
void task_notify_give_from_isr(TaskHandle task, unsigned index, bool* woken);
// Waits for a pending notification on word `index`: clears `clear_on_entry`
// bits if none is pending yet, waits up to `timeout`, returns the value
// through *value (before the exit clear) and clears `clear_on_exit` bits.
// Returns false on time-out.
bool task_notify_wait(unsigned index, uint32_t clear_on_entry, uint32_t clear_on_exit, uint32_t* value, Tick timeout);
// Counting-semaphore style: waits for a non-zero value, then clears it
// (`clear_on_exit`) or decrements it. Returns the value before that.
uint32_t task_notify_take(unsigned index, bool clear_on_exit, Tick timeout);
bool task_notify_state_clear(TaskHandle task, unsigned index);                     // true if one was pending
uint32_t task_notify_value_clear(TaskHandle task, unsigned index, uint32_t bits);  // returns old

// ---------------------------------------------------------------------------
// Scheduler
// ---------------------------------------------------------------------------

enum class SchedulerState : uint8_t { NotStarted, Running, Suspended };

// Creates the idle and timer tasks (memory from the application hooks
// below) and starts the first task. Does not return unless it fails.
void scheduler_start();
SchedulerState scheduler_state();
// Suspends task switching (nesting); interrupts keep running.
void scheduler_suspend();
// Returns true if resuming caused a switch already.
bool scheduler_resume();

// Yield from a task (not from an ISR).
void yield();
// At the end of an interrupt handler: request a switch if `woken`.
void port_yield_from_isr(bool woken);

// Nesting critical section for tasks: masks interrupts up to
// kMaxSyscallInterruptPriority.
void enter_critical();
void exit_critical();
// Interrupt-safe masking: returns the previous mask to give back.
uint32_t set_interrupt_mask_from_isr();
void clear_interrupt_mask_from_isr(uint32_t previous);
// True while an interrupt handler runs.
bool in_isr();

Tick tick_count();
Tick tick_count_from_isr();
// Called by the port's tick interrupt. Returns true if a switch is needed.
bool increment_tick();
// Called by the port's switch request handler (with interrupts masked):
// selects the task to run next. Returns it.
TaskHandle switch_context();

// Time-out helpers for operations that block in several steps.
struct TimeOut {
    uint32_t overflow_count;
    Tick time_on_entering;
};
void set_timeout_state(TimeOut* timeout);
// Returns true if the time-out expired; otherwise reduces *ticks_to_wait by
// the time already spent.
bool check_for_timeout(TimeOut* timeout, Tick* ticks_to_wait);

// ---------------------------------------------------------------------------
// Queues (also the base of semaphores and mutexes)
// ---------------------------------------------------------------------------

enum class QueueKind : uint8_t { Queue, BinarySemaphore, CountingSemaphore, Mutex, RecursiveMutex };

struct Queue {
    List waiting_to_send;
    List waiting_to_receive;
    uint8_t* storage = nullptr;
    uint32_t length = 0;     // capacity in items (max count for semaphores)
    uint32_t item_size = 0;  // 0 for semaphores and mutexes
    uint32_t waiting = 0;    // items (count) present
    uint32_t read_index = 0;
    uint32_t write_index = 0;
    QueueKind kind = QueueKind::Queue;
    Task* holder = nullptr;        // mutexes
    uint32_t recursion_count = 0;  // recursive mutexes
    uint8_t rx_lock = 0;           // unused by this kernel; kept zero
    uint8_t tx_lock = 0;
};
using QueueHandle = Queue*;

// Storage must hold length * item_size bytes.
QueueHandle queue_create_static(uint32_t length, uint32_t item_size, uint8_t* storage, Queue* queue);
bool queue_send(QueueHandle queue, const void* item, Tick timeout);  // to back
bool queue_send_to_front(QueueHandle queue, const void* item, Tick timeout);
bool queue_overwrite(QueueHandle queue, const void* item);  // length-1 queues
bool queue_send_from_isr(QueueHandle queue, const void* item, bool* woken);
bool queue_send_to_front_from_isr(QueueHandle queue, const void* item, bool* woken);
bool queue_receive(QueueHandle queue, void* item, Tick timeout);
bool queue_receive_from_isr(QueueHandle queue, void* item, bool* woken);
bool queue_peek(QueueHandle queue, void* item, Tick timeout);
uint32_t queue_messages_waiting(QueueHandle queue);  // task or ISR
uint32_t queue_spaces_available(QueueHandle queue);  // task or ISR
// Empties the queue; tasks waiting to send are woken. Returns true.
bool queue_reset(QueueHandle queue);
// Deleting a queue a task still waits on is an assertion failure.
void queue_delete(QueueHandle queue);

// Semaphores and mutexes are queues of zero-size items.
QueueHandle semaphore_create_binary_static(Queue* queue);  // created empty
QueueHandle semaphore_create_counting_static(uint32_t max_count, uint32_t initial_count, Queue* queue);
QueueHandle mutex_create_static(Queue* queue);
QueueHandle recursive_mutex_create_static(Queue* queue);
// Take/give: semaphores and normal mutexes. A mutex given by a task that
// does not hold it fails. Mutex holders inherit the priority of a
// higher-priority task that blocks on the mutex, and drop back when they
// give it (or when that waiter times out).
bool semaphore_take(QueueHandle sem, Tick timeout);
bool semaphore_give(QueueHandle sem);
bool semaphore_take_from_isr(QueueHandle sem, bool* woken);  // not for mutexes
bool semaphore_give_from_isr(QueueHandle sem, bool* woken);  // not for mutexes
bool mutex_take_recursive(QueueHandle mutex, Tick timeout);
bool mutex_give_recursive(QueueHandle mutex);  // fails unless the caller holds it
TaskHandle mutex_holder(QueueHandle mutex);    // task or ISR
uint32_t semaphore_count(QueueHandle sem);     // task or ISR

// ---------------------------------------------------------------------------
// Event groups (24 usable bits)
// ---------------------------------------------------------------------------

inline constexpr uint32_t kEventBitsMask = 0x00FFFFFFu;

struct EventGroup {
    List waiting;
    uint32_t bits = 0;
};
using EventGroupHandle = EventGroup*;

EventGroupHandle event_group_create_static(EventGroup* group);
// Returns the bits after the set (bits that woke a task with clear-on-exit
// may already be cleared again).
uint32_t event_group_set_bits(EventGroupHandle group, uint32_t bits);
// Returns the bits before the clear.
uint32_t event_group_clear_bits(EventGroupHandle group, uint32_t bits);
uint32_t event_group_get_bits(EventGroupHandle group);  // task or ISR
// Waits until any (or all) of `bits` are set; clears them on success when
// `clear_on_exit`. Returns the group's bits at the moment the condition was
// met or the wait timed out (the caller tests them).
uint32_t event_group_wait_bits(EventGroupHandle group, uint32_t bits, bool clear_on_exit, bool wait_for_all,
                               Tick timeout);
// From an ISR the operation is deferred to the timer task (it runs with task
// semantics there). Returns false if the timer task's queue is full.
// event_group_set_bits_from_isr sets *woken when the timer task must run.
bool event_group_set_bits_from_isr(EventGroupHandle group, uint32_t bits, bool* woken);
bool event_group_clear_bits_from_isr(EventGroupHandle group, uint32_t bits);
// Deleting a group that a task still waits on is an assertion failure.
void event_group_delete(EventGroupHandle group);

// ---------------------------------------------------------------------------
// Stream buffers (one writer, one reader)
// ---------------------------------------------------------------------------

struct StreamBuffer {
    uint8_t* storage = nullptr;
    size_t length = 0;         // storage size; holds at most length - 1 bytes
    size_t head = 0;           // next write
    size_t tail = 0;           // next read
    size_t trigger_level = 1;  // bytes that wake a blocked reader
    Task* waiting_reader = nullptr;
    Task* waiting_writer = nullptr;
};
using StreamBufferHandle = StreamBuffer*;

// `storage` holds `length` bytes; the buffer carries length - 1 bytes at most.
// A trigger level of 0 means 1; above the capacity is an assertion failure.
StreamBufferHandle stream_buffer_create_static(size_t length, size_t trigger_level, uint8_t* storage,
                                               StreamBuffer* buffer);
// Writes as much as fits, waiting up to `timeout` for room for the whole
// of `size` (then writes what fits). Returns the bytes written.
size_t stream_buffer_send(StreamBufferHandle buffer, const void* data, size_t size, Tick timeout);
size_t stream_buffer_send_from_isr(StreamBufferHandle buffer, const void* data, size_t size, bool* woken);
// Reads up to `size` bytes. Returns at once with what there is when the
// buffer holds any byte; an empty buffer makes the caller wait up to
// `timeout` until a writer brings the bytes available up to the trigger
// level, and a wait that times out returns what is there (possibly 0).
size_t stream_buffer_receive(StreamBufferHandle buffer, void* data, size_t size, Tick timeout);
size_t stream_buffer_receive_from_isr(StreamBufferHandle buffer, void* data, size_t size, bool* woken);
size_t stream_buffer_bytes_available(StreamBufferHandle buffer);
size_t stream_buffer_spaces_available(StreamBufferHandle buffer);
bool stream_buffer_set_trigger_level(StreamBufferHandle buffer, size_t trigger_level);
// Empties the buffer; refused (false) while a task is blocked on it.
bool stream_buffer_reset(StreamBufferHandle buffer);
// Deleting a buffer a task waits on is an assertion failure.
void stream_buffer_delete(StreamBufferHandle buffer);

// ---------------------------------------------------------------------------
// Timer task: deferred calls
// ---------------------------------------------------------------------------

using PendedFunction = void (*)(void* parameter1, uint32_t parameter2);
// Queue a call for the timer task. From a task: waits up to `timeout` for
// room. From an ISR: never waits; *woken tells whether the timer task should
// run at interrupt exit. Returns false when the queue is full.
bool timer_pend_function_call(PendedFunction function, void* parameter1, uint32_t parameter2, Tick timeout);
bool timer_pend_function_call_from_isr(PendedFunction function, void* parameter1, uint32_t parameter2, bool* woken);

// ---------------------------------------------------------------------------
// Run-time statistics
// ---------------------------------------------------------------------------

// Cycle counter value the run-time counters are measured against.
uint32_t run_time_counter_now();

}  // namespace rtos

// Application hooks: memory for the idle and timer tasks. The application
// (the kernel layer) defines these; the scheduler calls them once each from
// scheduler_start().
extern "C" void vApplicationGetIdleTaskMemory(rtos::Task** tcb, uint32_t** stack, uint32_t* stack_depth_words);
extern "C" void vApplicationGetTimerTaskMemory(rtos::Task** tcb, uint32_t** stack, uint32_t* stack_depth_words);
