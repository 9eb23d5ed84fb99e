// Pipe: a bidirectional byte channel between two parties.
//
// A pipe is two stream buffers, one per direction, and a little shared state
// that tells each end when the other one has gone. Its two ends are the
// sides Alice and Bob; each end is owned and freed on its own, by whoever
// holds it, in any order. Alice's sending buffer is Bob's receiving buffer
// and the other way round; the buffer that carries data towards a side is
// sized with that side's receive settings.
//
// An end can become a thread's standard input and output, and it can be
// attached to an event loop so that data arrival, freed space and breakage
// arrive as callbacks in the loop's thread.
//
// Breakage. Each pipe keeps two single-count semaphores, both full while
// both ends live. Freeing either end takes both, so the survivor sees the
// pipe Broken (pipe_state) and its broken callback, subscribed for "room to
// give" on its own semaphore, fires in its event loop. Each end watches its
// own semaphore, so both ends can be attached to the same event loop.
//
// The event loop reports levels: a data-arrived callback fires again while
// data remains and a broken callback fires again while the pipe stays
// broken. Callbacks must consume the data or detach.
//
// Concurrency. Each direction has one writer and one reader at a time: one
// thread writes an end at a time and one thread reads it. The two pipe_free
// calls may race; the shared mutex makes exactly one of them free the shared
// parts. Thread context only (the heap and the blocking calls refuse
// interrupts). Misuse (null ends, freeing an attached end, attaching twice,
// in/out bits passed to a callback setter) is a check failure.
//
// An event loop subscribes a buffer for one direction only: with both ends
// attached to the same loop, an end cannot watch for room in the buffer
// that the other end watches for data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/kesu/core/base.h"
#include "lib/kesu/core/event_loop.h"

typedef enum {
    PipeRoleAlice = 0,
    PipeRoleBob = 1,
} PipeRole;

typedef enum {
    PipeStateOpen = 0,
    PipeStateBroken = 1,
} PipeState;

// What one side receives: the capacity of the buffer it reads from (bytes)
// and how many bytes must be present before a reader blocked on it wakes
// (0 counts as 1; at most `capacity`).
typedef struct {
    size_t capacity;
    size_t trigger_level;
} PipeSideReceiveSettings;

typedef struct PipeSide PipeSide;

// The two ends of a new pipe.
typedef struct {
    PipeSide* alices_side;
    PipeSide* bobs_side;
} PipeSideBundle;

// Called in the thread of the event loop the end is attached to.
typedef void (*PipeSideDataArrivedCallback)(PipeSide* pipe, void* context);
typedef void (*PipeSideSpaceFreedCallback)(PipeSide* pipe, void* context);
typedef void (*PipeSideBrokenCallback)(PipeSide* pipe, void* context);

// --- Life ---------------------------------------------------------------------

// A new open pipe: the Alice->Bob buffer with `bob`'s settings, the
// Bob->Alice buffer with `alice`'s. Both ends are detached and without
// callbacks.
PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob);
// pipe_alloc_ex with the same settings for both sides.
PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level);

// Frees one end. The end must be detached from its event loop. Freeing the
// first end breaks the pipe for the other one (whose data already in its
// receiving buffer stays readable); freeing the second end frees everything.
void pipe_free(PipeSide* pipe);

// Broken once either end has been freed or pipe_close was called.
PipeState pipe_state(PipeSide* pipe);
PipeRole pipe_role(PipeSide* pipe);
// Marks the pipe broken for both ends without freeing anything. Blocked
// senders and receivers notice it at their next check (within about 100 ms);
// no broken callback fires for it.
void pipe_close(PipeSide* pipe);

// --- Blocking I/O ---------------------------------------------------------------
// Both wait in steps of 100 ms and look at the pipe's state after each step
// that moved nothing, so a peer that goes away unblocks the caller within
// about 100 ms, and the partial count is returned.

// Writes all `length` bytes, waiting for room as long as the pipe is open.
// Returns the bytes written: `length`, or fewer once the pipe is broken.
size_t pipe_send(PipeSide* pipe, const void* data, size_t length);
// Reads until `length` bytes have arrived or the pipe is broken and empty.
// Returns the bytes read. A `length` of 0 returns 0 at once.
size_t pipe_receive(PipeSide* pipe, void* data, size_t length);

// Bytes waiting to be read by this end, and room left for its writes. Any
// thread.
size_t pipe_bytes_available(PipeSide* pipe);
size_t pipe_spaces_available(PipeSide* pipe);

// Makes the end the calling thread's standard output (every write goes
// through pipe_send) and standard input (reads go through pipe_receive and
// wait until the requested bytes arrive or the pipe breaks; the time-out of
// the input layer is not used). The calling thread must be a KesuThread.
// Undo with kesu_thread_set_stdout_callback/kesu_thread_set_stdin_callback
// (null).
void pipe_install_as_stdio(PipeSide* pipe);

// --- Event loop ------------------------------------------------------------------
// All of these run in the loop's owner thread.

// Records `loop`; the end must not be attached already.
void pipe_attach_to_event_loop(PipeSide* pipe, KesuEventLoop* loop);
// The end must be attached. Ends its subscriptions (receiving buffer,
// sending buffer, its breakage semaphore) and forgets the loop. The stored
// callbacks are kept but not called again until a setter subscribes anew.
void pipe_detach_from_event_loop(PipeSide* pipe);

// Context passed to all three callbacks.
void pipe_set_callback_context(PipeSide* pipe, void* context);
// Each setter needs an attached end; `event` may hold only the loop's flags
// (KesuEventLoopEventFlagEdge, KesuEventLoopEventFlagOnce), never the In or
// Out bit. It ends a previous subscription of the same kind, stores the
// callback and, when it is not null, subscribes: data arrived = bytes to
// read, space freed = room to write, broken = the other end freed.
void pipe_set_data_arrived_callback(PipeSide* pipe, PipeSideDataArrivedCallback callback, KesuEventLoopEvent event);
void pipe_set_space_freed_callback(PipeSide* pipe, PipeSideSpaceFreedCallback callback, KesuEventLoopEvent event);
void pipe_set_broken_callback(PipeSide* pipe, PipeSideBrokenCallback callback, KesuEventLoopEvent event);
