// Mutexes: normal and recursive, with priority inheritance from the
// scheduler. Taken and released by threads only; an interrupt may ask who
// holds one.
#pragma once

#include <cstdint>

#include "lib/kesu/core/base.h"

typedef enum {
    KesuMutexTypeNormal = 0,
    KesuMutexTypeRecursive = 1,  // its holder may take it again; each take needs a release
} KesuMutexType;

typedef struct KesuMutex KesuMutex;

// Not from an interrupt (check failure); an unknown type crashes.
KesuMutex* kesu_mutex_alloc(KesuMutexType type);
// Not from an interrupt, and not while an event loop subscribes to it
// (check failures).
void kesu_mutex_free(KesuMutex* instance);

// Waits up to `timeout` ticks (KesuWaitForever: no limit). KesuStatusOk;
// KesuStatusErrorResource when a zero time-out finds it taken;
// KesuStatusErrorTimeout when a non-zero one expires; KesuStatusErrorISR in
// an interrupt or with interrupts masked.
KesuStatus kesu_mutex_acquire(KesuMutex* instance, uint32_t timeout);
// KesuStatusOk; KesuStatusErrorResource when the caller does not hold it;
// KesuStatusErrorISR in an interrupt or with interrupts masked.
KesuStatus kesu_mutex_release(KesuMutex* instance);
// The holding thread, or null when free. Any context.
KesuThreadId kesu_mutex_get_owner(KesuMutex* instance);
