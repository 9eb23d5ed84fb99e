// The parts of the hardware abstraction that the kernel layer calls, as they
// behave on this target (one 156524-byte heap region, no separate pool, no
// heap tracking, no interrupt names), for test binaries built while the
// hardware abstraction is not part of the tree.
#include <cstddef>
#include <cstdint>

#include "targets/wren/kesu_hal/interrupt.h"
#include "targets/wren/kesu_hal/kesu_hal.h"
#include "targets/wren/kesu_hal/memory.h"

namespace {
alignas(8) uint8_t heap_storage[156524];
const KesuHalMemoryRegion heap_region = {heap_storage, sizeof(heap_storage)};
}  // namespace

const KesuHalMemoryRegion* kesu_hal_memory_get_region(KesuHalMemoryRegionId id) {
    return id == KesuHalMemoryRegionIdHeap ? &heap_region : nullptr;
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

const char* kesu_hal_interrupt_get_name(uint32_t /*exception_number*/) {
    return nullptr;
}

void kesu_hal_debug_enable() {}
