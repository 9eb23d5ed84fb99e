// The firmware heap: a first-fit allocator over the heap region the HAL
// describes (156524 bytes), with an address-ordered free list that merges
// neighbours, zero-filled allocations, wiped frees, and no null returns:
// exhaustion crashes ("out of memory"). Never from an interrupt ("memmgt in
// ISR"). Serialises itself by suspending task switching, so it may be
// called from any thread and before the scheduler starts.
//
// Firmware code reaches it through the standard allocation calls (malloc,
// free, calloc, realloc, strdup), which the firmware prelude maps here; the
// simulator and host code keep the host's own heap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/kesu/core/base.h"

void* pvPortMalloc(size_t size);
void vPortFree(void* ptr);

// Standard-library-level entry points of firmware code.
void* kesu_malloc(size_t size);
void kesu_free(void* ptr);
void* kesu_calloc(size_t count, size_t size);
void* kesu_realloc(void* ptr, size_t size);
char* kesu_strdup(const char* s);

size_t memmgr_get_total_heap();
size_t memmgr_get_free_heap();
size_t memmgr_get_minimum_free_heap();
size_t memmgr_heap_get_max_free_block();
void memmgr_heap_printf_free_blocks();
size_t xPortGetTotalHeapSize();
size_t xPortGetFreeHeapSize();
size_t xPortGetMinimumEverFreeHeapSize();

// Never-freed pool memory (falls back to the heap on this target).
void* memmgr_alloc_from_pool(size_t size);
size_t memmgr_pool_get_free();
size_t memmgr_pool_get_max_block();

// Per-thread accounting of live allocations (dormant on this target).
void memmgr_heap_enable_thread_trace(KesuThreadId thread_id);
void memmgr_heap_disable_thread_trace(KesuThreadId thread_id);
// Bytes the thread holds, or SIZE_MAX when it is not traced.
size_t memmgr_heap_get_thread_memory(KesuThreadId thread_id);
