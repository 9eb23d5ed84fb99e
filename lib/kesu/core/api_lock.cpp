/*
 * Wraps an event flag as a lock: unlock sets one bit, and wait blocks for that bit with no
 * time-out, crashing on any flag error.
 */
#include "lib/kesu/core/api_lock.h"

#include "lib/kesu/core/base.h"
#include "lib/kesu/core/check.h"

KesuApiLock kesu_api_lock_alloc() {
    return kesu_event_flag_alloc();
}

void kesu_api_lock_wait(KesuApiLock lock) {
    kesu_check(lock != nullptr);
    // Wait-any without KesuFlagNoClear clears the bit on return, which locks the lock again.
    const uint32_t flags = kesu_event_flag_wait(lock, KESU_API_LOCK_EVENT, KesuFlagWaitAny, KesuWaitForever);
    // Without a time-out the wait ends only with the bit set.
    kesu_check((flags & KesuFlagError) == 0 && (flags & KESU_API_LOCK_EVENT) != 0);
}

void kesu_api_lock_unlock(KesuApiLock lock) {
    kesu_check(lock != nullptr);
    kesu_event_flag_set(lock, KESU_API_LOCK_EVENT);
}

void kesu_api_lock_free(KesuApiLock lock) {
    kesu_check(lock != nullptr);
    kesu_event_flag_free(lock);
}
