// The firmware heap: first fit over one region, address-ordered free list,
// neighbours merged on free.
//
// Block headers are 8 bytes, as on the 32-bit chip, also on a 64-bit host:
// the next-free link is stored as a 32-bit offset from the aligned start of
// the region instead of a pointer, so every size and every free figure is the
// chip's. Headers are read and written by copy (load/store below), never
// through a pointer cast, so the region may be any byte array.
//
// Serialisation is by suspending task switching, not by a lock: a heap call
// never blocks, may run before the scheduler starts, and is refused in
// interrupts, which would otherwise see the free list half-way through a
// change.
#include "lib/kesu/core/memmgr.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "lib/kesu/core/check.h"
#include "lib/rtos/rtos.h"
#include "sim/soc/core.h"
#include "targets/wren/kesu_hal/memory.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __asan_poison_memory_region(void const volatile* addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, size_t size);
extern "C" int __asan_address_is_poisoned(void const volatile* addr);
#endif

namespace {

struct BlockLink {
    uint32_t next_free;  // offset of the next free block's header; kNoBlock while allocated
    uint32_t size;       // whole block, header included; kAllocatedBit set while allocated
};
static_assert(sizeof(BlockLink) == 8, "the header size is part of every heap figure");

constexpr uint32_t kHeaderSize = sizeof(BlockLink);
constexpr uint32_t kAlignment = 8;
constexpr uint32_t kAlignmentMask = kAlignment - 1;
// A remainder of this size or less stays with the allocated block: a free
// block of 16 bytes would hold 8 usable bytes behind its header, which costs
// more in list walking than it gives back.
constexpr uint32_t kMinimumSplitRemainder = 2 * kHeaderSize;
constexpr uint32_t kAllocatedBit = 0x80000000u;
constexpr uint32_t kNoBlock = 0xFFFFFFFFu;
constexpr const char* kAssertMessage = "FreeRTOS Assert";

struct Heap {
    const KesuHalMemoryRegion* region = nullptr;
    uint8_t* base = nullptr;  // region start raised to the alignment
    uint32_t first_free = 0;  // next link of the list head
    uint32_t end_offset = 0;  // end marker's header; the list ends there
    uint32_t free_bytes = 0;
    uint32_t minimum_free_bytes = 0;
};

Heap heap;

// Poisoning for the sanitizer build: every header and all free space are
// off limits to firmware code, so a write past an allocation or through a
// freed pointer is reported where it happens instead of corrupting the list.
void poison(uint32_t offset, uint32_t size) {
#if defined(__SANITIZE_ADDRESS__)
    __asan_poison_memory_region(heap.base + offset, size);
#else
    (void)offset;
    (void)size;
#endif
}

void unpoison(uint32_t offset, uint32_t size) {
#if defined(__SANITIZE_ADDRESS__)
    __asan_unpoison_memory_region(heap.base + offset, size);
#else
    (void)offset;
    (void)size;
#endif
}

// Headers are poisoned between accesses. A header read where a merged
// block left it, which may now lie inside a live allocation, leaves that
// memory as open as it found it.
bool header_open(uint32_t offset) {
#if defined(__SANITIZE_ADDRESS__)
    const bool poisoned = __asan_address_is_poisoned(heap.base + offset) != 0;
    unpoison(offset, kHeaderSize);
    return !poisoned;
#else
    (void)offset;
    return true;
#endif
}

void header_close(uint32_t offset, bool was_open) {
    if (!was_open) {
        poison(offset, kHeaderSize);
    }
}

BlockLink load(uint32_t offset) {
    BlockLink block;
    const bool was_open = header_open(offset);
    std::memcpy(&block, heap.base + offset, kHeaderSize);
    header_close(offset, was_open);
    return block;
}

void store(uint32_t offset, const BlockLink& block) {
    const bool was_open = header_open(offset);
    std::memcpy(heap.base + offset, &block, kHeaderSize);
    header_close(offset, was_open);
}

// `previous` kNoBlock stands for the list head, which lives outside the region.
void set_next(uint32_t previous, uint32_t next) {
    if (previous == kNoBlock) {
        heap.first_free = next;
        return;
    }
    BlockLink block = load(previous);
    block.next_free = next;
    store(previous, block);
}

[[noreturn]] void heap_assert_failed() {
    kesu_crash(kAssertMessage);
}

void heap_init() {
    const KesuHalMemoryRegion* region = kesu_hal_memory_get_region(KesuHalMemoryRegionIdHeap);
    kesu_check(region != nullptr && region->start != nullptr);

    const auto address = reinterpret_cast<uintptr_t>(region->start);
    const size_t skip = ((address + kAlignmentMask) & ~static_cast<uintptr_t>(kAlignmentMask)) - address;
    // Offsets and sizes are 31-bit figures; the region must hold at least one
    // block besides the end marker.
    kesu_check(region->size_bytes > skip);
    const size_t size = region->size_bytes - skip;
    kesu_check(size < kAllocatedBit && size >= size_t{3} * kHeaderSize);

    heap.region = region;
    heap.base = static_cast<uint8_t*>(region->start) + skip;
    heap.end_offset = static_cast<uint32_t>((size - kHeaderSize) & ~static_cast<size_t>(kAlignmentMask));
    poison(0, heap.end_offset + kHeaderSize);

    store(heap.end_offset, BlockLink{kNoBlock, 0});
    store(0, BlockLink{heap.end_offset, heap.end_offset});
    heap.first_free = 0;
    heap.free_bytes = heap.end_offset;
    heap.minimum_free_bytes = heap.end_offset;
}

// Suspends task switching for the life of the object once the scheduler
// runs; before that there is only one context and nothing to hold off.
// Nests: the accounting below allocates from inside an allocation.
class HeapLock {
public:
    HeapLock() : suspended_(rtos::scheduler_state() != rtos::SchedulerState::NotStarted) {
        if (suspended_) {
            rtos::scheduler_suspend();
        }
        if (heap.base == nullptr) {
            heap_init();
        }
    }
    ~HeapLock() {
        if (suspended_) {
            rtos::scheduler_resume();
        }
    }
    HeapLock(const HeapLock&) = delete;
    HeapLock& operator=(const HeapLock&) = delete;

private:
    bool suspended_;
};

void refuse_interrupt_context() {
    if (core_get_ipsr() != 0) {
        kesu_crash("memmgt in ISR");
    }
}

// --- Per-thread accounting ----------------------------------------------------
//
// Dormant on this target, so it favours small code over speed: two
// open-addressing tables with linear probing and deletion by backward shift
// (no tombstones, so a table never fills up with dead slots). Their storage
// comes from this heap with `trace_depth` raised, which keeps the
// accounting's own allocations out of the accounting.

uint32_t trace_depth = 0;

template <typename Key, typename Value>
class FlatMap {
public:
    Value* find(Key key) {
        if (capacity_ == 0) {
            return nullptr;
        }
        for (uint32_t index = home(key);; index = (index + 1) & (capacity_ - 1)) {
            if (!slots_[index].used) {
                return nullptr;
            }
            if (slots_[index].key == key) {
                return &slots_[index].value;
            }
        }
    }

    // Inserts or overwrites. May allocate; the caller raises trace_depth.
    void put(Key key, Value value) {
        if (Value* existing = find(key)) {
            *existing = value;
            return;
        }
        if ((count_ + 1) * 4 > capacity_ * 3) {
            grow();
        }
        place(key, value);
        count_++;
    }

    void erase(Key key) {
        if (capacity_ == 0) {
            return;
        }
        const uint32_t mask = capacity_ - 1;
        uint32_t hole = home(key);
        while (true) {
            if (!slots_[hole].used) {
                return;
            }
            if (slots_[hole].key == key) {
                break;
            }
            hole = (hole + 1) & mask;
        }
        // Pull back every later entry of the same run whose home position
        // does not lie cyclically between the hole and itself, so that a
        // probe from its home still reaches it.
        for (uint32_t index = (hole + 1) & mask; slots_[index].used; index = (index + 1) & mask) {
            const uint32_t want = home(slots_[index].key);
            const bool stays = ((index - want) & mask) < ((index - hole) & mask);
            if (!stays) {
                slots_[hole] = slots_[index];
                hole = index;
            }
        }
        slots_[hole].used = false;
        count_--;
    }

    template <typename Visit>
    void for_each(Visit visit) const {
        for (uint32_t index = 0; index < capacity_; index++) {
            if (slots_[index].used) {
                visit(slots_[index].key, slots_[index].value);
            }
        }
    }

    [[nodiscard]] bool empty() const {
        return count_ == 0;
    }

    void release() {
        if (slots_ != nullptr) {
            vPortFree(slots_);
        }
        slots_ = nullptr;
        capacity_ = 0;
        count_ = 0;
    }

private:
    struct Slot {
        Key key;
        Value value;
        bool used;
    };

    [[nodiscard]] uint32_t home(Key key) const {
        // Fibonacci hashing: block and task addresses share their low bits,
        // the multiplication spreads the varying middle bits to the top.
        const uint64_t mixed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)) * 0x9E3779B97F4A7C15ull;
        return static_cast<uint32_t>(mixed >> 32) & (capacity_ - 1);
    }

    void place(Key key, Value value) {
        uint32_t index = home(key);
        while (slots_[index].used) {
            index = (index + 1) & (capacity_ - 1);
        }
        slots_[index] = Slot{key, value, true};
    }

    void grow() {
        Slot* old_slots = slots_;
        const uint32_t old_capacity = capacity_;
        capacity_ = old_capacity == 0 ? 8 : old_capacity * 2;
        // Zero-filled by the allocator: every slot starts unused.
        slots_ = static_cast<Slot*>(pvPortMalloc(sizeof(Slot) * capacity_));
        for (uint32_t index = 0; index < old_capacity; index++) {
            if (old_slots[index].used) {
                place(old_slots[index].key, old_slots[index].value);
            }
        }
        if (old_slots != nullptr) {
            vPortFree(old_slots);
        }
    }

    Slot* slots_ = nullptr;
    uint32_t capacity_ = 0;  // zero or a power of two
    uint32_t count_ = 0;
};

// Block user address -> block size, header included.
using BlockMap = FlatMap<const void*, uint32_t>;
// Traced thread -> its blocks (a heap object).
FlatMap<KesuThreadId, BlockMap*> thread_trace;

// The calling thread's block map, when its allocations are to be recorded.
BlockMap* traced_blocks_of_caller() {
    if (trace_depth != 0 || thread_trace.empty()) {
        return nullptr;
    }
    KesuThreadId self = rtos::task_current();
    if (self == nullptr) {
        return nullptr;
    }
    BlockMap** blocks = thread_trace.find(self);
    return blocks == nullptr ? nullptr : *blocks;
}

// --- Free list --------------------------------------------------------------

// Offset of the header of the block holding `ptr`, after checking that it
// is a live block of this heap. The address is checked against the region
// before its header is read, so a foreign pointer cannot make the allocator
// read outside the region; a double free or an overwritten header stops
// here or in locate_free_position below, before anything changes.
uint32_t checked_block_offset(const void* ptr, BlockLink* block) {
    if (heap.base == nullptr) {
        heap_assert_failed();
    }
    const auto address = reinterpret_cast<uintptr_t>(ptr);
    const auto base = reinterpret_cast<uintptr_t>(heap.base);
    if (address < base + kHeaderSize || address >= base + heap.end_offset || (address & kAlignmentMask) != 0) {
        heap_assert_failed();
    }
    const auto offset = static_cast<uint32_t>(address - base - kHeaderSize);
    *block = load(offset);
    if ((block->size & kAllocatedBit) == 0 || block->next_free != kNoBlock) {
        heap_assert_failed();
    }
    const uint32_t size = block->size & ~kAllocatedBit;
    if (size < 2 * kHeaderSize || (size & kAlignmentMask) != 0 || size > heap.end_offset - offset) {
        heap_assert_failed();
    }
    block->size = size;
    return offset;
}

// Where a freed block goes in the address-ordered list: between `previous`
// (kNoBlock: the list head) and `next` (the end marker when none follows).
struct FreeListPosition {
    uint32_t previous;
    uint32_t next;
};

// Finds the block's place and checks that it overlaps no free block, which
// a block freed twice, or a header overwritten to look allocated, would.
// Changes nothing, so a failed check leaves the list as it was.
FreeListPosition locate_free_position(uint32_t offset, uint32_t size) {
    FreeListPosition position{kNoBlock, heap.first_free};
    while (position.next < offset) {
        position.previous = position.next;
        position.next = load(position.next).next_free;
    }
    if (position.next < offset + size) {
        heap_assert_failed();
    }
    if (position.previous != kNoBlock && position.previous + load(position.previous).size > offset) {
        heap_assert_failed();
    }
    return position;
}

// Links a freed block in at its position, merging it with a free neighbour
// on either side. The end marker is never merged: nothing lies behind it.
void insert_free_block(uint32_t offset, BlockLink block, FreeListPosition position) {
    // The header keeps saying "free" even where the block disappears into
    // its predecessor below, so that freeing it again is caught.
    block.next_free = kNoBlock;
    store(offset, block);

    bool merged_with_previous = false;
    if (position.previous != kNoBlock) {
        const BlockLink before = load(position.previous);
        if (position.previous + before.size == offset) {
            // The previous block is already linked from its own predecessor.
            block.size += before.size;
            offset = position.previous;
            merged_with_previous = true;
        }
    }
    block.next_free = position.next;
    if (position.next != heap.end_offset && offset + block.size == position.next) {
        const BlockLink after = load(position.next);
        block.size += after.size;
        block.next_free = after.next_free;
    }
    store(offset, block);
    if (!merged_with_previous) {
        set_next(position.previous, offset);
    }
}

// First fit: unlinks the lowest free block of at least `wanted` bytes,
// splits off what it does not need when that is worth a block of its own,
// and marks it allocated. Returns its offset and size, or kNoBlock.
uint32_t take_first_fit(uint32_t wanted, uint32_t* taken_size) {
    uint32_t previous = kNoBlock;
    uint32_t current = heap.first_free;
    BlockLink block{};
    while (true) {
        if (current == heap.end_offset) {
            return kNoBlock;
        }
        block = load(current);
        if (block.size >= wanted) {
            break;
        }
        previous = current;
        current = block.next_free;
    }

    uint32_t next = block.next_free;
    if (block.size - wanted > kMinimumSplitRemainder) {
        // The remainder takes the block's place in the list. It cannot touch
        // a free neighbour: those were merged with this block when freed.
        const uint32_t remainder = current + wanted;
        if ((remainder & kAlignmentMask) != 0) {
            heap_assert_failed();
        }
        store(remainder, BlockLink{next, block.size - wanted});
        next = remainder;
        block.size = wanted;
    }
    set_next(previous, next);

    heap.free_bytes -= block.size;
    if (heap.free_bytes < heap.minimum_free_bytes) {
        heap.minimum_free_bytes = heap.free_bytes;
    }
    store(current, BlockLink{kNoBlock, block.size | kAllocatedBit});
    *taken_size = block.size;
    return current;
}

}  // namespace

void* pvPortMalloc(size_t size) {
    refuse_interrupt_context();

    uint32_t offset = kNoBlock;
    uint32_t block_size = 0;
    {
        HeapLock lock;
        // A request with bit 31 set could never be satisfied and would wrap
        // the size arithmetic, on the chip as well.
        if (size != 0 && size < kAllocatedBit) {
            const size_t wanted = (size + kHeaderSize + kAlignmentMask) & ~static_cast<size_t>(kAlignmentMask);
            if (wanted <= heap.free_bytes) {
                offset = take_first_fit(static_cast<uint32_t>(wanted), &block_size);
            }
        }
        if (offset != kNoBlock) {
            if (BlockMap* blocks = traced_blocks_of_caller()) {
                trace_depth++;
                blocks->put(heap.base + offset + kHeaderSize, block_size);
                trace_depth--;
            }
        }
    }

    if (offset == kNoBlock) {
        kesu_crash(size == 0 ? "malloc(0)" : "out of memory");
    }
    uint8_t* data = heap.base + offset + kHeaderSize;
    if ((reinterpret_cast<uintptr_t>(data) & kAlignmentMask) != 0) {
        heap_assert_failed();
    }
    // The whole usable part is cleared, not only the bytes asked for: the
    // rounding slack may hold a header left behind by a merge, and realloc
    // copies the old block's full usable size, which would carry those bytes
    // into memory that the caller expects to be zero.
    unpoison(offset + kHeaderSize, block_size - kHeaderSize);
    std::memset(data, 0, block_size - kHeaderSize);
    return data;
}

void vPortFree(void* ptr) {
    refuse_interrupt_context();
    if (ptr == nullptr) {
        return;
    }

    HeapLock lock;
    // Checked under the lock: two tasks freeing the same block at once must
    // not both see it allocated.
    BlockLink block{};
    const uint32_t offset = checked_block_offset(ptr, &block);
    const FreeListPosition position = locate_free_position(offset, block.size);

    heap.free_bytes += block.size;
    if (BlockMap* blocks = traced_blocks_of_caller()) {
        blocks->erase(ptr);
    }
    std::memset(ptr, 0, block.size - kHeaderSize);
    poison(offset + kHeaderSize, block.size - kHeaderSize);
    insert_free_block(offset, block, position);
}

// --- Standard library level ---------------------------------------------------

void* malloc(size_t size) {
    return pvPortMalloc(size);
}

void free(void* ptr) {
    vPortFree(ptr);
}

void* calloc(size_t count, size_t size) {
    uint32_t total = 0;
    if (__builtin_mul_overflow(count, size, &total)) {
        // The chip computes this in 32 bits; a wrapped product would hand out
        // a block far smaller than the caller goes on to use.
        refuse_interrupt_context();
        kesu_crash("out of memory");
    }
    return pvPortMalloc(total);
}

void* realloc(void* ptr, size_t size) {
    if (size == 0) {
        vPortFree(ptr);
        return nullptr;
    }
    size_t old_usable = 0;
    if (ptr != nullptr) {
        refuse_interrupt_context();
        HeapLock lock;
        BlockLink block{};
        checked_block_offset(ptr, &block);
        old_usable = block.size - kHeaderSize;
    }
    void* fresh = pvPortMalloc(size);
    if (ptr != nullptr) {
        std::memcpy(fresh, ptr, old_usable < size ? old_usable : size);
        vPortFree(ptr);
    }
    return fresh;
}

char* strdup(const char* s) {
    kesu_check(s != nullptr);
    const size_t size = std::strlen(s) + 1;
    auto* copy = static_cast<char*>(pvPortMalloc(size));
    std::memcpy(copy, s, size);
    return copy;
}

// --- Statistics -----------------------------------------------------------------

size_t memmgr_get_total_heap() {
    const KesuHalMemoryRegion* region =
        heap.region != nullptr ? heap.region : kesu_hal_memory_get_region(KesuHalMemoryRegionIdHeap);
    return region == nullptr ? 0 : region->size_bytes;
}

size_t memmgr_get_free_heap() {
    return heap.free_bytes;
}

size_t memmgr_get_minimum_free_heap() {
    return heap.minimum_free_bytes;
}

size_t memmgr_heap_get_max_free_block() {
    const auto largest_free_block = [] {
        uint32_t largest = 0;
        for (uint32_t offset = heap.first_free; offset != heap.end_offset;) {
            const BlockLink block = load(offset);
            largest = block.size > largest ? block.size : largest;
            offset = block.next_free;
        }
        return largest;
    };
    // A crash report may ask from a handler, where task switching cannot be
    // suspended; it need not be either, as no task runs until the handler
    // returns, and a crashing one never does.
    if (core_get_ipsr() != 0) {
        return heap.base == nullptr ? 0 : largest_free_block();
    }
    HeapLock lock;
    return largest_free_block();
}

void memmgr_heap_printf_free_blocks() {
    // Printing may allocate (the thread's output buffer), which changes the
    // list under the walk. So the list is copied a few blocks at a time with
    // task switching suspended and printed from the copy; the next batch
    // starts behind the last block printed, wherever the list has moved.
    struct Entry {
        uint32_t offset;
        uint32_t size;
    };
    constexpr size_t kBatch = 8;
    uint32_t resume_after = 0;
    bool first_batch = true;
    while (true) {
        Entry batch[kBatch];
        size_t count = 0;
        {
            HeapLock lock;
            for (uint32_t offset = heap.first_free; offset != heap.end_offset && count < kBatch;) {
                const BlockLink block = load(offset);
                if (first_batch || offset > resume_after) {
                    batch[count++] = Entry{offset, block.size};
                }
                offset = block.next_free;
            }
        }
        for (size_t index = 0; index < count; index++) {
            printf("A %p S %lu\r\n", static_cast<void*>(heap.base + batch[index].offset),
                   static_cast<unsigned long>(batch[index].size));
        }
        if (count < kBatch) {
            return;
        }
        first_batch = false;
        resume_after = batch[count - 1].offset;
    }
}

size_t xPortGetTotalHeapSize() {
    return memmgr_get_total_heap();
}

size_t xPortGetFreeHeapSize() {
    return memmgr_get_free_heap();
}

size_t xPortGetMinimumEverFreeHeapSize() {
    return memmgr_get_minimum_free_heap();
}

// --- Pool ---------------------------------------------------------------------

void* memmgr_alloc_from_pool(size_t size) {
    void* block = kesu_hal_memory_alloc(size);
    if (block == nullptr) {
        block = malloc(size);
    }
    return block;
}

size_t memmgr_pool_get_free() {
    return kesu_hal_memory_get_free();
}

size_t memmgr_pool_get_max_block() {
    return kesu_hal_memory_max_pool_block();
}

// --- Per-thread accounting ------------------------------------------------------

void memmgr_heap_enable_thread_trace(KesuThreadId thread_id) {
    refuse_interrupt_context();
    HeapLock lock;
    trace_depth++;
    kesu_check(thread_trace.find(thread_id) == nullptr);
    auto* blocks = static_cast<BlockMap*>(pvPortMalloc(sizeof(BlockMap)));
    new (blocks) BlockMap();
    thread_trace.put(thread_id, blocks);
    trace_depth--;
}

void memmgr_heap_disable_thread_trace(KesuThreadId thread_id) {
    refuse_interrupt_context();
    HeapLock lock;
    trace_depth++;
    BlockMap** blocks = thread_trace.find(thread_id);
    kesu_check(blocks != nullptr);
    BlockMap* map = *blocks;
    thread_trace.erase(thread_id);
    map->release();
    map->~BlockMap();
    vPortFree(map);
    // Without traced threads the accounting holds no heap at all.
    if (thread_trace.empty()) {
        thread_trace.release();
    }
    trace_depth--;
}

size_t memmgr_heap_get_thread_memory(KesuThreadId thread_id) {
    refuse_interrupt_context();
    HeapLock lock;
    BlockMap** blocks = thread_trace.find(thread_id);
    if (blocks == nullptr) {
        return std::numeric_limits<size_t>::max();
    }
    size_t total = 0;
    // A block freed by another thread stays in the map; its header tells.
    (*blocks)->for_each([&total](const void* block, uint32_t size) {
        const BlockLink header =
            load(static_cast<uint32_t>(static_cast<const uint8_t*>(block) - heap.base) - kHeaderSize);
        if ((header.size & kAllocatedBit) != 0) {
            total += size;
        }
    });
    return total;
}
