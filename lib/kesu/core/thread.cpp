// KesuThread: scheduler tasks created in the thread object's own memory,
// their lifecycle, the reaper, thread flags and per-thread standard streams.
#include "lib/kesu/core/thread.h"

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/log.h"
#include "lib/kesu/core/memmgr.h"
#include "lib/kesu/core/message_queue.h"
#include "lib/kesu/core/string.h"
#include "sim/soc/core.h"
#include "targets/wren/kesu_hal/memory.h"

namespace {

constexpr const char* kTag = "KesuThread";

// The thread-local pointer slot that holds a task's KesuThread.
constexpr unsigned kThreadSlot = 2;
// The notification word of thread flags (word 2 belongs to the event loop).
constexpr unsigned kFlagsNotifyIndex = 1;

// Upper bound enforced by kesu_thread_set_stack_size. Sizes must also be a multiple of 4, so the
// word count handed to task creation never exceeds 16 bits.
constexpr size_t kMaxStackSize = 262140;  // 65535 words
// Up to 8 finished threads can wait in the reaper queue. Another finishing thread then blocks in
// its put, which waits forever, until the reaper takes one.
constexpr uint32_t kReaperQueueLength = 8;
// kesu_thread_join reads the state again every this many ticks.
constexpr uint32_t kJoinPollTicks = 2;
// Pause between a traced thread's callback returning and the reading of its heap balance.
constexpr uint32_t kHeapBalanceSettleMs = 33;

}  // namespace

// Output line buffer. Bytes collect in `buffer` until a newline or a flush. They then go to
// `write_callback`, or to kesu_log_tx when no callback is set.
struct KesuThreadStdout {
    KesuThreadStdoutWriteCallback write_callback;
    KesuString* buffer;
    void* context;
};

// Bytes waiting in `unread_buffer` are handed out by kesu_thread_stdin_read before anything
// `read_callback` delivers.
struct KesuThreadStdin {
    KesuThreadStdinReadCallback read_callback;
    KesuString* unread_buffer;
    void* context;
};

// State moves Stopped to Starting (kesu_thread_start), Running and Stopping (kesu_thread_body, on
// the thread itself), then back to Stopped (the reaper). Setters demand Stopped.
struct KesuThread {
    // First, so that the thread's address is its task handle.
    rtos::Task container;
    // Comes from malloc in kesu_thread_set_stack_size, or from the pool for a service. Null until
    // one of those sets it.
    uint32_t* stack_buffer;
    // Volatile because kesu_thread_join polls it from another task while other tasks write it.
    volatile KesuThreadState state;
    // The callback's return value, stored by kesu_thread_body.
    int32_t ret;
    KesuThreadCallback callback;
    void* context;
    KesuThreadStateCallback state_callback;
    void* state_context;
    KesuThreadSignalCallback signal_callback;
    void* signal_context;
    // Heap copies owned by the thread, replaced through replace_string. kesu_thread_free releases
    // them.
    char* name;
    char* appid;
    KesuThreadPriority priority;
    size_t stack_size;
    // Bytes still allocated under this thread when its callback returned. Only measured when heap
    // tracing is on.
    size_t heap_size;
    KesuThreadStdout output;
    KesuThreadStdin input;
    // Service threads live in pool memory. They may not be freed or joined, and their callback
    // must never return.
    bool is_service;
    bool heap_trace_enabled;
};

// kesu_thread_get_id returns the thread pointer, while kesu_thread_get_current_id and the name and
// stack queries use task handles. These agree only because `container` sits at offset 0.
static_assert(offsetof(KesuThread, container) == 0, "a thread's address must be its task handle");

namespace {

// Created by kesu_thread_init; must exist before any thread's callback returns. kesu_thread_body
// puts finished threads here; kesu_thread_scrub takes them.
KesuMessageQueue* reaper_queue = nullptr;

// Running and suspended scheduler states both count as started.
bool scheduler_started() {
    return rtos::scheduler_state() != rtos::SchedulerState::NotStarted;
}

bool in_interrupt() {
    return core_get_ipsr() != 0;
}

// Reads the slot that kesu_thread_body fills and kesu_thread_scrub clears.
KesuThread* thread_of(rtos::TaskHandle task) {
    if (task == nullptr) {
        return nullptr;
    }
    return static_cast<KesuThread*>(rtos::task_get_thread_local_pointer(task, kThreadSlot));
}

// Guard used by the setters: configuration may only change while no task uses the thread.
void check_stopped(const KesuThread* thread) {
    kesu_check(thread != nullptr);
    kesu_check(thread->state == KesuThreadStateStopped);
}

char* copy_or_null(const char* text) {
    return text != nullptr ? strdup(text) : nullptr;
}

// Frees the old copy before storing the new one. A null `text` leaves the field null.
void replace_string(char** field, const char* text) {
    free(*field);
    *field = copy_or_null(text);
}

// The creator's application id travels to the threads it creates, so that
// everything a service starts is counted as that service.
const char* inherited_appid() {
    // Threads created before the scheduler runs count as "driver". A creator with no appid, or no
    // KesuThread at all, yields "unknown".
    if (!scheduler_started()) {
        return "driver";
    }
    const KesuThread* creator = kesu_thread_get_current();
    if (creator != nullptr && creator->appid != nullptr) {
        return creator->appid;
    }
    return "unknown";
}

// Mode All traces every thread. Tree traces only threads created by a traced thread, so tracing
// passes down a creation tree. None and Main give false here.
bool inherited_heap_trace() {
    switch (kesu_hal_memory_get_heap_track_mode()) {
        case KesuHalMemoryHeapTrackModeAll:
            return true;
        case KesuHalMemoryHeapTrackModeTree: {
            const KesuThread* creator = kesu_thread_get_current();
            return creator != nullptr && creator->heap_trace_enabled;
        }
        case KesuHalMemoryHeapTrackModeNone:
        case KesuHalMemoryHeapTrackModeMain:
            break;
    }
    return false;
}

// Runs on the creator's task, so appid and heap tracing are taken from whoever allocates the
// thread.
void common_init(KesuThread* thread) {
    thread->output.buffer = kesu_string_alloc();
    thread->input.unread_buffer = kesu_string_alloc();
    thread->appid = strdup(inherited_appid());
    thread->priority = KesuThreadPriorityNormal;
    thread->heap_trace_enabled = inherited_heap_trace();
}

// The placement new runs on whatever `memory` is.
KesuThread* construct(void* memory) {
    // The heap hands out zeroed memory; constructing in place gives the
    // control block its defined empty state as well.
    return new (memory) KesuThread();
}

// The standard-stream calls crash on a task that has no KesuThread.
KesuThread* current_thread_checked() {
    KesuThread* thread = kesu_thread_get_current();
    kesu_check(thread != nullptr);
    return thread;
}

void deliver_output(KesuThread* thread, const char* data, size_t size) {
    if (thread->output.write_callback != nullptr) {
        thread->output.write_callback(data, size, thread->output.context);
    } else {
        kesu_log_tx(reinterpret_cast<const uint8_t*>(data), size);
    }
}

// An empty buffer is skipped, so a write callback never sees a zero-length call. reset also
// returns the buffer's heap memory.
void flush_output(KesuThread* thread) {
    KesuString* buffer = thread->output.buffer;
    if (kesu_string_empty(buffer)) {
        return;
    }
    deliver_output(thread, kesu_string_get_cstr(buffer), kesu_string_size(buffer));
    kesu_string_reset(buffer);
}

}  // namespace

// --- Creation and set-up ------------------------------------------------------

KesuThread* kesu_thread_alloc() {
    // No stack yet: stack_size stays 0, and kesu_thread_start refuses until
    // kesu_thread_set_stack_size has run.
    KesuThread* thread = construct(malloc(sizeof(KesuThread)));
    common_init(thread);
    return thread;
}

// Order matters only in that every setter needs the new thread still Stopped, which it is.
KesuThread* kesu_thread_alloc_ex(const char* name, uint32_t stack_size, KesuThreadCallback callback, void* context) {
    KesuThread* thread = kesu_thread_alloc();
    kesu_thread_set_name(thread, name);
    kesu_thread_set_stack_size(thread, stack_size);
    kesu_thread_set_callback(thread, callback);
    kesu_thread_set_context(thread, context);
    return thread;
}

// Stack size is stored directly, because kesu_thread_set_stack_size refuses services. Its size,
// alignment and range checks therefore do not apply here.
KesuThread* kesu_thread_alloc_service(const char* name, uint32_t stack_size, KesuThreadCallback callback,
                                      void* context) {
    KesuThread* thread = construct(memmgr_alloc_from_pool(sizeof(KesuThread)));
    common_init(thread);
    thread->stack_buffer = static_cast<uint32_t*>(memmgr_alloc_from_pool(stack_size));
    thread->stack_size = stack_size;
    thread->is_service = true;
    kesu_thread_set_name(thread, name);
    kesu_thread_set_callback(thread, callback);
    kesu_thread_set_context(thread, context);
    return thread;
}

// Only a Stopped, non-service thread; join first if it has run.
void kesu_thread_free(KesuThread* thread) {
    check_stopped(thread);
    kesu_check(!thread->is_service);
    free(thread->name);
    free(thread->appid);
    free(thread->stack_buffer);
    kesu_string_free(thread->output.buffer);
    kesu_string_free(thread->input.unread_buffer);
    free(thread);
}

void kesu_thread_set_name(KesuThread* thread, const char* name) {
    check_stopped(thread);
    replace_string(&thread->name, name);
}

void kesu_thread_set_appid(KesuThread* thread, const char* appid) {
    check_stopped(thread);
    replace_string(&thread->appid, appid);
}

// Each call drops the previous stack. Example: 4096 bytes passes all checks and becomes 1024 words
// when the task is created.
void kesu_thread_set_stack_size(KesuThread* thread, size_t stack_size) {
    check_stopped(thread);
    kesu_check(stack_size > 0);
    kesu_check(stack_size <= kMaxStackSize);
    kesu_check(stack_size % sizeof(uint32_t) == 0);
    kesu_check(!thread->is_service);
    free(thread->stack_buffer);
    thread->stack_buffer = static_cast<uint32_t*>(malloc(stack_size));
    thread->stack_size = stack_size;
}

void kesu_thread_set_callback(KesuThread* thread, KesuThreadCallback callback) {
    check_stopped(thread);
    thread->callback = callback;
}

void kesu_thread_set_context(KesuThread* thread, void* context) {
    check_stopped(thread);
    thread->context = context;
}

void kesu_thread_set_state_callback(KesuThread* thread, KesuThreadStateCallback callback, void* context) {
    check_stopped(thread);
    thread->state_callback = callback;
    thread->state_context = context;
}

void kesu_thread_set_priority(KesuThread* thread, KesuThreadPriority priority) {
    check_stopped(thread);
    // Priorities above KesuThreadPriorityIsr are rejected.
    kesu_check(static_cast<uint32_t>(priority) <= KesuThreadPriorityIsr);
    thread->priority = priority;
}

void kesu_thread_set_signal_callback(KesuThread* thread, KesuThreadSignalCallback callback, void* context) {
    kesu_check(thread != nullptr);
    // Unlike the other setters, the thread may change its own signal handler while running.
    kesu_check(thread->state == KesuThreadStateStopped || thread == kesu_thread_get_current());
    thread->signal_callback = callback;
    thread->signal_context = context;
}

KesuThreadSignalCallback kesu_thread_get_signal_callback(KesuThread* thread) {
    kesu_check(thread != nullptr);
    return thread->signal_callback;
}

// --- Running ----------------------------------------------------------------

void kesu_thread_set_state(KesuThread* thread, KesuThreadState state) {
    // The callback runs on the caller's task. For Starting that is the starter; for Running and
    // Stopping the thread itself; for Stopped the reaper.
    kesu_check(thread != nullptr);
    thread->state = state;
    if (thread->state_callback != nullptr) {
        thread->state_callback(thread, state, thread->state_context);
    }
}

void kesu_thread_start(KesuThread* thread) {
    kesu_check(thread != nullptr);
    kesu_check(thread->callback != nullptr);
    kesu_check(thread->state == KesuThreadStateStopped);
    kesu_check(thread->stack_size != 0);

    // Set before the task exists, so kesu_thread_body's Starting check holds even if the new task
    // runs at once.
    kesu_thread_set_state(thread, KesuThreadStateStarting);

    // The stack size goes in 4-byte words. The thread itself is the task parameter, and
    // `container` serves as the task's control block, so no allocation happens here.
    const rtos::TaskHandle handle = rtos::task_create_static(
        &kesu_thread_body, thread->name, static_cast<uint32_t>(thread->stack_size / sizeof(uint32_t)), thread,
        thread->priority, thread->stack_buffer, &thread->container);
    kesu_check(handle == &thread->container);
}

// Always returns true. It may wait forever if the thread never finishes.
bool kesu_thread_join(KesuThread* thread) {
    kesu_check(thread != nullptr);
    kesu_check(!thread->is_service);
    kesu_check(thread != kesu_thread_get_current());
    // The state has a single writer per transition and is read here without
    // a lock; Stopped is written by the reaper after the task is gone.
    while (thread->state != KesuThreadStateStopped) {
        kesu_delay_tick(kJoinPollTicks);
    }
    return true;
}

KesuThreadState kesu_thread_get_state(KesuThread* thread) {
    kesu_check(thread != nullptr);
    return thread->state;
}

KesuThreadId kesu_thread_get_id(KesuThread* thread) {
    // Same value as the task handle, because `container` is the first member.
    return thread;
}

KesuThreadId kesu_thread_get_current_id() {
    return rtos::task_current();
}

KesuThread* kesu_thread_get_current() {
    return thread_of(rtos::task_current());
}

const char* kesu_thread_get_name(KesuThreadId thread_id) {
    if (thread_id == nullptr) {
        return nullptr;
    }
    return rtos::task_name(static_cast<rtos::TaskHandle>(thread_id));
}

void kesu_thread_yield() {
    kesu_check(!in_interrupt());
    rtos::yield();
}

// Takes a task handle and does not change the thread's state.
void kesu_thread_suspend(KesuThreadId thread_id) {
    kesu_check(thread_id != nullptr);
    rtos::task_suspend(static_cast<rtos::TaskHandle>(thread_id));
}

const char* kesu_thread_get_appid(KesuThreadId thread_id) {
    // Interrupt context, a null id or a task without a KesuThread all report "system".
    if (in_interrupt() || thread_id == nullptr) {
        return "system";
    }
    const KesuThread* thread = thread_of(static_cast<rtos::TaskHandle>(thread_id));
    if (thread == nullptr) {
        return "system";
    }
    return thread->appid;
}

uint32_t kesu_thread_get_stack_space(KesuThreadId thread_id) {
    if (in_interrupt() || thread_id == nullptr) {
        return 0;
    }
    // High-water mark in words times 4 gives bytes. Example: 50 words never touched reports 200.
    // Returns 0 in an interrupt or for a null id.
    return rtos::task_stack_high_water_mark(static_cast<rtos::TaskHandle>(thread_id)) * sizeof(uint32_t);
}

const char* kesu_thread_state_name(rtos::TaskState state) {
    switch (state) {
        case rtos::TaskState::Running:
            return "Running";
        case rtos::TaskState::Ready:
            return "Ready";
        case rtos::TaskState::Blocked:
            return "Blocked";
        case rtos::TaskState::Suspended:
            return "Suspended";
        case rtos::TaskState::Deleted:
            return "Deleted";
        case rtos::TaskState::Invalid:
            return "Invalid";
    }
    return "?";
}

// --- Flags ------------------------------------------------------------------

uint32_t kesu_thread_flags_set(KesuThreadId thread_id, uint32_t flags) {
    // Results share one value space with the error codes, so flags carrying the error bit are
    // refused.
    if (thread_id == nullptr || (flags & KesuFlagError) != 0) {
        return KesuFlagErrorParameter;
    }
    auto* task = static_cast<rtos::TaskHandle>(thread_id);
    uint32_t previous = 0;
    if (in_interrupt()) {
        bool woken = false;
        rtos::task_notify_from_isr(task, kFlagsNotifyIndex, flags, rtos::NotifyAction::SetBits, &previous, &woken);
        // Switches on interrupt exit if the notification woke a higher-priority task.
        rtos::port_yield_from_isr(woken);
    } else {
        rtos::task_notify(task, kFlagsNotifyIndex, flags, rtos::NotifyAction::SetBits, &previous);
    }
    // A waiter clears its bits only when it runs, so the word right after
    // this set is the previous value with the new bits.
    return previous | flags;
}

uint32_t kesu_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout) {
    if (in_interrupt()) {
        return KesuFlagErrorISR;
    }
    if ((flags & KesuFlagError) != 0) {
        return KesuFlagErrorParameter;
    }
    // Without NoClear, the notify wait clears the requested bits from the word as it returns them.
    const uint32_t clear_on_exit = (options & KesuFlagNoClear) != 0 ? 0 : flags;
    const bool wait_all = (options & KesuFlagWaitAll) != 0;
    const uint32_t start = kesu_get_tick();
    uint32_t remaining = timeout;
    uint32_t result = 0;
    for (;;) {
        uint32_t received = 0;
        // A failed wait with `timeout` 0 was a poll, reported as Resource; any other timeout
        // reports Timeout.
        if (!rtos::task_notify_wait(kFlagsNotifyIndex, 0, clear_on_exit, &received, remaining)) {
            return timeout != 0 ? KesuFlagErrorTimeout : KesuFlagErrorResource;
        }
        // Bits are cleared as they arrive, so earlier ones are kept across wake-ups. Example:
        // WaitAll on 0b11 gets 0b01, waits again, gets 0b10, and returns 0b11.
        result = (result & flags) | received;
        const bool done = wait_all ? (result & flags) == flags : (result & flags) != 0;
        if (done) {
            return result;
        }
        // A poll that found only some of the bits.
        if (timeout == 0) {
            return KesuFlagErrorResource;
        }
        // The time left is measured from the start of the whole wait, so a
        // series of partial wake-ups never shortens it below `timeout`, and
        // a wait without limit stays without limit.
        if (timeout != KesuWaitForever) {
            // Unsigned subtraction survives tick wrap-around. Example: timeout 100, start 1000,
            // now 1030: remaining becomes 70.
            const uint32_t elapsed = kesu_get_tick() - start;
            remaining = elapsed >= timeout ? 0 : timeout - elapsed;
        }
    }
}

// --- Standard output and input --------------------------------------------------

void kesu_thread_set_stdout_callback(KesuThreadStdoutWriteCallback callback, void* context) {
    KesuThread* thread = current_thread_checked();
    // Flushed first, so text buffered so far goes to the old destination.
    flush_output(thread);
    thread->output.write_callback = callback;
    thread->output.context = context;
}

void kesu_thread_set_stdin_callback(KesuThreadStdinReadCallback callback, void* context) {
    KesuThread* thread = current_thread_checked();
    thread->input.read_callback = callback;
    thread->input.context = context;
}

namespace {

// Copies byte by byte and flushes at each newline. Example: "ab\ncd" delivers "ab\n" and leaves
// "cd" buffered.
size_t append_output(KesuThread* thread, const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        kesu_string_push_back(thread->output.buffer, data[i]);
        if (data[i] == '\n') {
            flush_output(thread);
        }
    }
    return size;
}

}  // namespace

size_t kesu_thread_stdout_write(const char* data, size_t size) {
    KesuThread* thread = current_thread_checked();
    // A null or empty write acts as a flush.
    if (data == nullptr || size == 0) {
        flush_output(thread);
        return 0;
    }
    // Only the last byte is tested; earlier newlines in the same data go out with it in one
    // delivery.
    if (data[size - 1] == '\n') {
        // A complete line (or several) goes out in one write, behind what
        // was buffered before it.
        flush_output(thread);
        deliver_output(thread, data, size);
        return size;
    }
    return append_output(thread, data, size);
}

// Unlike kesu_thread_stdout_write, this always passes through the buffer, and zero size writes
// nothing.
size_t kesu_thread_stdout_append(const char* data, size_t size) {
    KesuThread* thread = current_thread_checked();
    if (data == nullptr) {
        return 0;
    }
    return append_output(thread, data, size);
}

int32_t kesu_thread_stdout_flush() {
    flush_output(current_thread_checked());
    return 0;
}

size_t kesu_thread_stdin_read(char* buffer, size_t size, KesuWait timeout) {
    KesuThread* thread = current_thread_checked();
    KesuString* unread = thread->input.unread_buffer;
    // Example: size 10 with 4 unread bytes. buffered is 4, the callback is asked for 6 bytes at
    // buffer + 4, and the 4 unread bytes are then copied to the front.
    const size_t buffered = std::min(size, kesu_string_size(unread));
    size_t received = 0;
    if (thread->input.read_callback != nullptr) {
        // Asked even when the unread bytes already satisfy the request (then
        // for 0 bytes), so that a reader always sees the call.
        received = thread->input.read_callback(buffer + buffered, size - buffered, timeout, thread->input.context);
    }
    memcpy(buffer, kesu_string_get_cstr(unread), buffered);
    // Consumed bytes leave the unread buffer; the remainder stays for the next read.
    kesu_string_right(unread, buffered);
    return buffered + received;
}

// --- Life support -------------------------------------------------------------

void kesu_thread_init() {
    reaper_queue = kesu_message_queue_alloc(kReaperQueueLength, sizeof(KesuThread*));
}

// Entry point of every task made by kesu_thread_start.
void kesu_thread_body(void* context) {
    auto* thread = static_cast<KesuThread*>(context);
    kesu_check(thread != nullptr);
    // The slot must be empty. The reaper clears it after deleting a task, before marking its
    // thread Stopped.
    kesu_check(rtos::task_get_thread_local_pointer(nullptr, kThreadSlot) == nullptr);
    rtos::task_set_thread_local_pointer(nullptr, kThreadSlot, thread);

    kesu_check(thread->state == KesuThreadStateStarting);
    kesu_thread_set_state(thread, KesuThreadStateRunning);

    if (thread->heap_trace_enabled) {
        memmgr_heap_enable_thread_trace(thread);
    }

    thread->ret = thread->callback(thread->context);

    if (thread->is_service) {
        // Services are pool memory the reaper path never handles.
        kesu_crash("Service threads MUST NOT return");
    }

    if (thread->heap_trace_enabled) {
        // Give the threads this one talked to a moment to free what they
        // hold on its behalf before the balance is read.
        kesu_delay_ms(kHeapBalanceSettleMs);
        thread->heap_size = memmgr_heap_get_thread_memory(thread);
        // A nonzero balance is logged as an error, zero as info.
        kesu_log_print_format(thread->heap_size != 0 ? KesuLogLevelError : KesuLogLevelInfo, kTag,
                              "%s allocation balance: %zu", thread->name != nullptr ? thread->name : "Thread",
                              thread->heap_size);
        memmgr_heap_disable_thread_trace(thread);
    }

    kesu_check(thread->state == KesuThreadStateRunning);
    // Flushes while the thread is still Running, so the last partial line reaches its write
    // callback.
    kesu_thread_stdout_flush();
    kesu_thread_set_state(thread, KesuThreadStateStopping);

    // A task cannot free the stack it runs on: the reaper deletes it. If the
    // reaper runs first (a higher priority), it deletes this task while it
    // is merely ready, which is as good as suspended.
    kesu_check(kesu_message_queue_put(reaper_queue, &thread, KesuWaitForever) == KesuStatusOk);
    rtos::task_suspend(nullptr);
    // Reached only if something resumes the task before the reaper deletes it.
    kesu_thread_catch();
}

void kesu_thread_catch() {
    kesu_crash("You are doing it wrong");
}

// Reaper loop; runs on its own task and never returns.
void kesu_thread_scrub() {
    for (;;) {
        KesuThread* thread = nullptr;
        kesu_check(kesu_message_queue_get(reaper_queue, &thread, KesuWaitForever) == KesuStatusOk);
        rtos::task_delete(&thread->container);
        // The control block outlives its task (it is the thread's memory), so
        // the slot can still be read and cleared here.
        kesu_check(rtos::task_get_thread_local_pointer(&thread->container, kThreadSlot) == thread);
        // Cleared so the slot is empty should the same control block run again.
        rtos::task_set_thread_local_pointer(&thread->container, kThreadSlot, nullptr);
        // Written last: once kesu_thread_join sees Stopped, the task is deleted and the slot
        // cleared, so kesu_thread_free or a restart may follow.
        kesu_thread_set_state(thread, KesuThreadStateStopped);
    }
}
