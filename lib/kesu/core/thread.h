// KesuThread: the kernel layer's thread.
//
// A scheduler task created in memory the thread object provides (its control
// block is the object's first field, so a thread's address is also its task
// handle, KesuThreadId), wrapped with a name, an application id, a lifecycle
// with observable states, per-thread standard output and input, thread
// flags and a signal-callback slot.
//
// Lifecycle: Stopped -> (kesu_thread_start) Starting -> (task begins)
// Running -> (callback returns) Stopping -> (the reaper deletes the task)
// Stopped. The state callback runs on every change: in the starting thread
// for Starting, in the thread itself for Running and Stopping, in the
// reaper for Stopped. A stopped thread may be freed or started again.
// Setters work only while the thread is Stopped.
//
// Services are threads whose object and stack come from the never-freed
// pool; their body must never return ("Service threads MUST NOT return").
//
// A finished thread cannot delete its own task: it hands itself to the
// reaper (kesu_thread_scrub), which the bootstrap thread becomes once boot
// is done. kesu_thread_join returns only after the reaper has run.
//
// Misuse (null threads, setters outside Stopped, bad stack sizes, a
// priority above 31, freeing a running thread or a service, joining oneself,
// stdout/stdin from a task without a KesuThread, ...) is a check failure.
// Creation, freeing, starting and joining are thread-context operations
// (the heap refuses interrupts); flags may be set from interrupts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/kesu/core/base.h"
#include "lib/rtos/rtos.h"

typedef struct KesuThread KesuThread;

typedef enum {
    KesuThreadStateStopped = 0,
    KesuThreadStateStopping = 1,
    KesuThreadStateStarting = 2,
    KesuThreadStateRunning = 3,
} KesuThreadState;

typedef enum {
    KesuThreadPriorityIdle = 0,
    KesuThreadPriorityInit = 4,
    KesuThreadPriorityLowest = 14,
    KesuThreadPriorityLow = 15,
    KesuThreadPriorityNormal = 16,  // every new thread
    KesuThreadPriorityHigh = 17,
    KesuThreadPriorityHighest = 18,
    KesuThreadPriorityIsr = 31,  // the highest value allowed
} KesuThreadPriority;

// Thread body; its result is kept in the thread.
typedef int32_t (*KesuThreadCallback)(void* context);
// Called on every state change (see the lifecycle above for the thread it
// runs in).
typedef void (*KesuThreadStateCallback)(KesuThread* thread, KesuThreadState state, void* context);
// Signal handler; returns true when it consumed the signal.
typedef bool (*KesuThreadSignalCallback)(uint32_t signal, void* arg, void* context);
// Receives a piece of the thread's standard output.
typedef void (*KesuThreadStdoutWriteCallback)(const char* data, size_t size, void* context);
// Supplies up to `size` bytes of standard input, waiting up to `timeout`;
// returns how many it wrote.
typedef size_t (*KesuThreadStdinReadCallback)(char* buffer, size_t size, KesuWait timeout, void* context);

// --- Creation and set-up ------------------------------------------------------

// A zeroed thread from the heap: empty output and input buffers, priority
// Normal, application id "driver" before the scheduler starts, else the
// creating thread's (or "unknown" when the creator has none or is not a
// KesuThread).
KesuThread* kesu_thread_alloc();
// kesu_thread_alloc, then name, stack size, callback and context.
KesuThread* kesu_thread_alloc_ex(const char* name, uint32_t stack_size, KesuThreadCallback callback, void* context);
// A service thread: the object and its stack come from the never-freed pool
// and are never given back; `stack_size` is used unchanged.
KesuThread* kesu_thread_alloc_service(const char* name, uint32_t stack_size, KesuThreadCallback callback,
                                      void* context);
// Frees name, application id, stack, the redirection buffers and the object.
// The thread must be stopped and not a service.
void kesu_thread_free(KesuThread* thread);

// Replace the owned copy (null clears it).
void kesu_thread_set_name(KesuThread* thread, const char* name);
void kesu_thread_set_appid(KesuThread* thread, const char* appid);
// Non-zero, at most 262140 (65535 words), a multiple of 4, not a service.
// Frees the old stack and allocates the new one.
void kesu_thread_set_stack_size(KesuThread* thread, size_t stack_size);
void kesu_thread_set_callback(KesuThread* thread, KesuThreadCallback callback);
void kesu_thread_set_context(KesuThread* thread, void* context);
void kesu_thread_set_state_callback(KesuThread* thread, KesuThreadStateCallback callback, void* context);
void kesu_thread_set_priority(KesuThread* thread, KesuThreadPriority priority);  // at most 31
// Allowed while stopped, or at any time by the thread itself.
void kesu_thread_set_signal_callback(KesuThread* thread, KesuThreadSignalCallback callback, void* context);
KesuThreadSignalCallback kesu_thread_get_signal_callback(KesuThread* thread);

// --- Running ----------------------------------------------------------------

// Starts the task: the state becomes Starting (the state callback runs here),
// then the task is created from the thread's own control block and stack.
// Null thread, no callback, a state other than Stopped or a zero stack size
// are check failures.
void kesu_thread_start(KesuThread* thread);
// Polls every 2 ticks until the thread is Stopped; returns true. A service,
// or the calling thread itself, is a check failure.
bool kesu_thread_join(KesuThread* thread);

KesuThreadState kesu_thread_get_state(KesuThread* thread);
// The thread itself as a task handle.
KesuThreadId kesu_thread_get_id(KesuThread* thread);
// The running task's handle (null before the scheduler starts).
KesuThreadId kesu_thread_get_current_id();
// The running task's KesuThread, or null for a task without one.
KesuThread* kesu_thread_get_current();
// The task name of a thread (null when it has none).
const char* kesu_thread_get_name(KesuThreadId thread_id);
// Requests a context switch; check failure in an interrupt.
void kesu_thread_yield();
// Suspends that task for good (there is no resume); null is a check failure.
void kesu_thread_suspend(KesuThreadId thread_id);
// "system" in an interrupt, for a null id or for a task without a
// KesuThread; otherwise the thread's application id (null if it has none).
const char* kesu_thread_get_appid(KesuThreadId thread_id);
// Least-ever free stack in bytes; 0 in an interrupt or for a null id.
uint32_t kesu_thread_get_stack_space(KesuThreadId thread_id);
// "Running", "Ready", "Blocked", "Suspended", "Deleted", "Invalid" or "?".
const char* kesu_thread_state_name(rtos::TaskState state);

// --- Flags (32 bits per thread, bit 31 excluded) ----------------------------

// ORs `flags` into the thread's flags and returns their value after the
// update; KesuFlagErrorParameter for a null id or bit 31. Thread or
// interrupt.
uint32_t kesu_thread_flags_set(KesuThreadId thread_id, uint32_t flags);
// Waits on the calling thread's own flags for any (KesuFlagWaitAny) or all
// (KesuFlagWaitAll) of `flags`, clearing them on success unless
// KesuFlagNoClear. Returns the flags seen (further set bits included), or
// KesuFlagErrorResource (timeout 0, not met), KesuFlagErrorTimeout (a
// non-zero timeout expired), KesuFlagErrorParameter (bit 31),
// KesuFlagErrorISR (interrupt).
uint32_t kesu_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout);

// --- Standard output and input of the current thread --------------------------
// Each is a check failure from a task without a KesuThread.

// Flushes what is buffered, then installs `callback` (null: the default,
// the log outputs).
void kesu_thread_set_stdout_callback(KesuThreadStdoutWriteCallback callback, void* context);
void kesu_thread_set_stdin_callback(KesuThreadStdinReadCallback callback, void* context);
// Line-buffered: data ending in a line feed flushes the buffer and goes
// straight through; otherwise bytes are buffered and flushed after every
// line feed. Null or empty data flushes. Returns `size` (0 for the flush).
size_t kesu_thread_stdout_write(const char* data, size_t size);
// Appends to the buffer and delivers each line it completes together with
// what was buffered before it, in one write: the path of the C library's
// character and line calls, which build a line piece by piece (the text,
// then its line feed). Returns `size`.
size_t kesu_thread_stdout_append(const char* data, size_t size);
// Delivers the buffer as one piece and empties it; returns 0.
int32_t kesu_thread_stdout_flush();
// Up to `size` bytes: first from the thread's unread buffer, then from the
// stdin callback. Returns the total.
size_t kesu_thread_stdin_read(char* buffer, size_t size, KesuWait timeout);

// --- Life support -------------------------------------------------------------

// Creates the reaper queue (8 entries). Called by kesu_init.
void kesu_thread_init();
// The reaper: deletes the tasks of finished threads and marks them Stopped.
// Never returns.
[[noreturn]] void kesu_thread_scrub();
// The task function of every KesuThread.
void kesu_thread_body(void* context);
// Reached only if a finished thread's task is ever resumed: crashes.
[[noreturn]] void kesu_thread_catch();
// Sets the state and runs the state callback in the calling context.
void kesu_thread_set_state(KesuThread* thread, KesuThreadState state);
