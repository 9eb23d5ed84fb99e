// The RAM regions the firmware manages itself.
//
// This target has one region, the heap (156524 bytes), which the kernel
// layer's allocator manages. It has no separate memory pool: the pool
// functions report an empty one and the allocator falls back to the heap.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum : uint8_t {
    KesuHalMemoryRegionIdHeap = 0,
} KesuHalMemoryRegionId;

typedef struct {
    void* start;  // 8-byte aligned
    size_t size_bytes;
} KesuHalMemoryRegion;

// Heap accounting per thread that the kernel layer applies to new threads.
typedef enum : uint8_t {
    KesuHalMemoryHeapTrackModeNone = 0,
    KesuHalMemoryHeapTrackModeMain = 1,
    KesuHalMemoryHeapTrackModeTree = 2,
    KesuHalMemoryHeapTrackModeAll = 3,
} KesuHalMemoryHeapTrackMode;

// Nothing to do on this target. From kesu_hal_init.
void kesu_hal_memory_init();
// The region with id `id`; any other id than KesuHalMemoryRegionIdHeap is a
// check failure. The memory belongs to the caller that manages it. Any
// context, before the kernel layer starts too.
const KesuHalMemoryRegion* kesu_hal_memory_get_region(KesuHalMemoryRegionId id);
// The never-freed pool: none on this target (null, 0, 0).
void* kesu_hal_memory_alloc(size_t size);
size_t kesu_hal_memory_get_free();
size_t kesu_hal_memory_max_pool_block();
// KesuHalMemoryHeapTrackModeNone on this target.
KesuHalMemoryHeapTrackMode kesu_hal_memory_get_heap_track_mode();
