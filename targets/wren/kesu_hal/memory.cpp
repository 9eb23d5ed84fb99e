/*
 * Backs this target's one managed region with a static 8-byte-aligned array and hands it out
 * through a one-entry table indexed by region id. The pool and heap-tracking functions return
 * fixed empty answers.
 */
#include "targets/wren/kesu_hal/memory.h"

#include "lib/kesu/core/check.h"

namespace {

// Stands for the linker's heap section: the RAM behind the static data.
constexpr size_t kHeapBytes = 156524;
alignas(8) uint8_t heap_section[kHeapBytes];

const KesuHalMemoryRegion memory_regions[] = {
    {.start = heap_section, .size_bytes = kHeapBytes},
};

}  // namespace

void kesu_hal_memory_init() {}

const KesuHalMemoryRegion* kesu_hal_memory_get_region(KesuHalMemoryRegionId id) {
    // The bound is the table's entry count, 1, so only id 0 (the heap) passes.
    kesu_check(static_cast<size_t>(id) < sizeof memory_regions / sizeof memory_regions[0]);
    return &memory_regions[id];
}

void* kesu_hal_memory_alloc(size_t /*size*/) {
    return nullptr;
}

size_t kesu_hal_memory_get_free() {
    return 0;
}

size_t kesu_hal_memory_max_pool_block() {
    return 0;
}

KesuHalMemoryHeapTrackMode kesu_hal_memory_get_heap_track_mode() {
    return KesuHalMemoryHeapTrackModeNone;
}
