// A one-shot handshake between a thread that hands a request to a worker
// thread and the worker: the caller allocates the lock, passes it with the
// request and waits; the worker unlocks it once the request is handled.
//
//   KesuApiLock lock = kesu_api_lock_alloc();
//   post_request(..., lock);        // the worker calls kesu_api_lock_unlock(lock)
//   kesu_api_lock_wait(lock);
//   kesu_api_lock_free(lock);
//
// The lock is an event flag: an unlock that comes before the wait is kept,
// so the order of the two does not matter.
#pragma once

#include "lib/kesu/core/event_flag.h"

typedef KesuEventFlag* KesuApiLock;

// The bit of the event flag that means "unlocked".
#define KESU_API_LOCK_EVENT (1u << 0)

// A new lock, locked. Thread context (not from an interrupt).
KesuApiLock kesu_api_lock_alloc();
// Waits without time-out until the lock is unlocked, and locks it again.
// Thread context.
void kesu_api_lock_wait(KesuApiLock lock);
// Unlocks the lock, waking its waiter. Any context.
void kesu_api_lock_unlock(KesuApiLock lock);
// Thread context; nobody may wait on the lock any more.
void kesu_api_lock_free(KesuApiLock lock);
