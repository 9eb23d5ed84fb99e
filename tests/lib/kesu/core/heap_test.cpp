// The firmware heap: block sizes and splitting, merging, first fit, zeroing,
// the standard-library-level calls, statistics, per-thread accounting and
// the crashes that guard it.
//
// The heap is a static of the process and every test is a process of its
// own, so each test starts from an untouched heap. Within a test, figures
// are taken as differences.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "lib/kesu/core/memmgr.h"
#include "lib/rtos/rtos.h"
#include "lib/rtos/test_hooks.h"
#include "sim/engine/engine.h"
#include "tests/support/case_name.h"
#include "tests/support/sim_test.h"

// The heap poisons its block headers in the sanitized build; this test is not
// instrumented itself, but the runtime still checks its memset. Present only
// when the sanitizer's runtime is linked.
extern "C" [[gnu::weak]] void __asan_unpoison_memory_region(void const volatile* addr, size_t size);

namespace {

using wren::test::HaltCase;
using wren::test::run_in_isr;
using wren::test::SimTest;
using wren::test::spawn;
using wren::test::wait_for;

// Matches the size of the single heap region that kesu_hal_memory_get_region hands out for the
// heap id in the test build. It is not a multiple of 8, which is why kInitialFree is not simply
// this less 8.
constexpr size_t kTotalHeap = 156524;
// The region less the end marker's 8 bytes (the region is 8-aligned).
constexpr size_t kInitialFree = 156512;
// What memmgr_heap_get_thread_memory returns for a thread whose trace is off, before enabling and
// again after disabling.
constexpr size_t kNotTraced = std::numeric_limits<size_t>::max();

// Lets tests do pointer arithmetic in byte units, as block headers and split tails are measured in
// bytes.
uint8_t* bytes(void* block) {
    return static_cast<uint8_t*>(block);
}

// Stops at the first non-zero byte. A size of 0 yields true.
bool all_zero(const void* block, size_t size) {
    const auto* data = static_cast<const uint8_t*>(block);
    for (size_t index = 0; index < size; index++) {
        if (data[index] != 0) {
            return false;
        }
    }
    return true;
}

// Byte i gets seed + 7*i, truncated to 8 bits, so seed 0x31 gives 0x31, 0x38, 0x3F and so on.
// Since 7 and 256 share no factor, any 256 consecutive bytes all differ, so a copy shifted by a
// few bytes fails has_pattern.
void fill_pattern(void* block, size_t size, uint8_t seed) {
    for (size_t index = 0; index < size; index++) {
        bytes(block)[index] = static_cast<uint8_t>(seed + index * 7);
    }
}

// Must be called with the same seed as fill_pattern and checks from offset 0 of the block, so a
// partial copy is checked by passing the copied length as size.
bool has_pattern(const void* block, size_t size, uint8_t seed) {
    const auto* data = static_cast<const uint8_t*>(block);
    for (size_t index = 0; index < size; index++) {
        if (data[index] != static_cast<uint8_t>(seed + index * 7)) {
            return false;
        }
    }
    return true;
}

// Allocates `size` and reports what the heap gave up for it, header and
// rounding included.
void* allocate_measured(size_t size, size_t* cost) {
    // The free figure is read on both sides of the call, so the difference includes the 8-byte
    // header and the round-up to 8, e.g. a request of 9 costs 24.
    const size_t before = memmgr_get_free_heap();
    void* block = pvPortMalloc(size);
    *cost = before - memmgr_get_free_heap();
    return block;
}

// Takes every free block of the heap, so that afterwards the only free
// space is what the test frees itself.
std::vector<void*> take_all_free_blocks() {
    std::vector<void*> taken;
    // Each request is the largest free block less its 8-byte header, so it takes that block whole
    // and the loop ends once the free figure reaches zero.
    while (memmgr_get_free_heap() != 0) {
        taken.push_back(pvPortMalloc(memmgr_heap_get_max_free_block() - 8));
    }
    return taken;
}

void free_all(const std::vector<void*>& blocks) {
    // Frees in vector order. Neighbouring blocks merge as they are freed, so the heap's layout is
    // restored as far as these blocks go.
    for (void* block : blocks) {
        vPortFree(block);
    }
}

// Runs `body` on a fresh chip before any scheduler exists, as the kernel
// layer's start-up does.
wren::sim::Outcome run_before_scheduler(const std::function<void()>& body) {
    // The kernel is reset before the engine is built, and body runs inside chip.run with no task
    // started. Stopping with "done" is what makes the outcome Stopped, which callers assert before
    // reading what body recorded.
    rtos::kernel_reset_for_new_run();
    wren::sim::Engine chip;
    return chip.run([&] {
        body();
        wren::sim::engine().stop("done");
    });
}

// Tests on this fixture run their body through run_firmware and expect it to finish, so heap calls
// happen from a running task.
class HeapTest : public SimTest {};

TEST(HeapBeforeSchedulerTest, FirstAllocationLaysOutTheAlignedRegionLessTheEndMarker) {
    // Starts at 1, not 0, so the zero check below cannot pass if the body never ran.
    size_t free_before_first_call = 1;
    size_t free_with_block = 0;
    size_t free_after_free = 0;
    size_t max_block = 0;
    const auto outcome = run_before_scheduler([&] {
        // Read before any allocation: the heap is only laid out on the first call, so the figure
        // is still 0.
        free_before_first_call = memmgr_get_free_heap();
        void* block = pvPortMalloc(1);
        free_with_block = memmgr_get_free_heap();
        vPortFree(block);
        free_after_free = memmgr_get_free_heap();
        max_block = memmgr_heap_get_max_free_block();
    });
    // If the body halted, the run's message is printed and the figures below are not checked.
    ASSERT_EQ(outcome.kind, wren::sim::Outcome::Kind::Stopped) << outcome.message;
    EXPECT_EQ(free_before_first_call, 0u);
    EXPECT_EQ(memmgr_get_total_heap(), kTotalHeap);
    EXPECT_EQ(xPortGetTotalHeapSize(), kTotalHeap);
    // A 1-byte request costs 16, from 156512 leaves 156496. kInitialFree itself comes from 156524
    // rounded down to 8, giving 156520, less the 8-byte end marker.
    EXPECT_EQ(free_with_block, kInitialFree - 16);
    EXPECT_EQ(free_after_free, kInitialFree);
    EXPECT_EQ(xPortGetFreeHeapSize(), kInitialFree);
    // After the free the one block merges back, so the largest block equals all free space.
    EXPECT_EQ(max_block, kInitialFree);
    // The low point was reached while the 16-byte block was live and is not raised by the free.
    EXPECT_EQ(memmgr_get_minimum_free_heap(), kInitialFree - 16);
    EXPECT_EQ(xPortGetMinimumEverFreeHeapSize(), kInitialFree - 16);
}

TEST_F(HeapTest, RequestTakesHeaderPlusSizeRoundedUpToEightBytes) {
    struct Case {
        size_t request;
        size_t cost;
    };
    // Cost is 8 for the header plus the request rounded up to 8: 1 and 7 give 8+8=16, 9 gives
    // 16+8=24, 17 gives 24+8=32, 4096 gives 4096+8=4104.
    const Case cases[] = {{1, 16}, {7, 16}, {8, 16}, {9, 24}, {16, 24}, {17, 32}, {100, 112}, {4096, 4104}};
    EXPECT_FINISHED(run_firmware([&] {
        for (const Case& c : cases) {
            size_t cost = 0;
            void* block = allocate_measured(c.request, &cost);
            EXPECT_EQ(cost, c.cost) << "request " << c.request;
            // Every returned address is 8-aligned, as the header and rounding keep blocks on
            // 8-byte boundaries.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u) << "request " << c.request;
            vPortFree(block);
        }
    }));
}

TEST_F(HeapTest, BlockIsSplitOnlyWhenMoreThanSixteenBytesWouldRemain) {
    struct Case {
        const char* name;
        size_t hole_request;  // makes a free block of this request's cost
        size_t request;
        size_t cost;
        bool split;
    };
    // Request 16 always needs 24. A hole from request 40 is 48 bytes, leaving 24, so it splits. A
    // hole from 32 is 40 bytes, leaving 16, so the whole 40 is handed out and that is the cost.
    const Case cases[] = {
        {"24 bytes over: split", 40, 16, 24, true},
        {"32 bytes over: split", 48, 16, 24, true},
        {"16 bytes over: handed out whole", 32, 16, 40, false},
        {"8 bytes over: handed out whole", 24, 16, 32, false},
        {"exact fit", 16, 16, 24, false},
    };
    EXPECT_FINISHED(run_firmware([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // The guard sits right after the hole, so the freed hole cannot merge with the free
            // space beyond and is the lowest block that fits.
            void* hole = pvPortMalloc(c.hole_request);
            void* guard = pvPortMalloc(1);
            vPortFree(hole);

            size_t cost = 0;
            void* block = allocate_measured(c.request, &cost);
            EXPECT_EQ(block, hole);
            EXPECT_EQ(cost, c.cost);
            // The split-off tail is a free block of its own, right behind.
            void* next = pvPortMalloc(1);
            EXPECT_EQ(next == bytes(hole) + c.cost, c.split);

            // Freeing all three leaves the heap merged as before, so each case starts from the
            // same layout.
            vPortFree(next);
            vPortFree(block);
            vPortFree(guard);
        }
    }));
}

TEST_F(HeapTest, FreeingNeighboursInAnyOrderLeavesOneMergedBlock) {
    struct Case {
        const char* order;             // of the blocks a, b, c (32 bytes each)
        size_t largest_free_after[3];  // after each free
    };
    // Each block is 32 bytes, from 24 plus the header. In "acb", freeing a and then c leaves two
    // 32-byte blocks with b between them. Freeing b then joins all three into 96 at once.
    const Case cases[] = {
        {"abc", {32, 64, 96}}, {"cba", {32, 64, 96}}, {"acb", {32, 32, 96}},  // b joins both neighbours at once
        {"bca", {32, 64, 96}}, {"cab", {32, 32, 96}},
    };
    EXPECT_FINISHED(run_firmware([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.order);
            void* blocks[3] = {pvPortMalloc(24), pvPortMalloc(24), pvPortMalloc(24)};
            // The guard keeps c from merging with the free space after it.
            void* guard = pvPortMalloc(1);
            ASSERT_EQ(bytes(blocks[1]), bytes(blocks[0]) + 32);
            ASSERT_EQ(bytes(blocks[2]), bytes(blocks[1]) + 32);
            // Taken after the guard, so the largest free block reflects only the three test
            // blocks.
            const std::vector<void*> rest = take_all_free_blocks();

            for (int step = 0; step < 3; step++) {
                // The letter at this step, minus 'a', gives the index 0, 1 or 2.
                vPortFree(blocks[c.order[step] - 'a']);
                EXPECT_EQ(memmgr_heap_get_max_free_block(), c.largest_free_after[step]) << "step " << step;
            }
            EXPECT_EQ(memmgr_get_free_heap(), 96u);
            // One block: the whole space comes back as one allocation.
            void* merged = pvPortMalloc(96 - 8);
            EXPECT_EQ(merged, blocks[0]);
            EXPECT_EQ(memmgr_get_free_heap(), 0u);

            vPortFree(merged);
            vPortFree(guard);
            free_all(rest);
        }
    }));
}

TEST_F(HeapTest, FirstFitTakesTheLowestFreeBlockThatIsLargeEnough) {
    EXPECT_FINISHED(run_firmware([] {
        // Both holes are freed with a guard behind each, so they stay separate. The 32-byte hole
        // is lowest.
        void* small_hole = pvPortMalloc(24);  // 32-byte block
        void* guard1 = pvPortMalloc(1);
        void* large_hole = pvPortMalloc(56);  // 64-byte block
        void* guard2 = pvPortMalloc(1);
        vPortFree(small_hole);
        vPortFree(large_hole);

        // 40 needs 48, which does not fit the 32-byte hole, so it goes to the 64-byte hole. The
        // remaining 16 is not split off.
        void* too_big_for_small = pvPortMalloc(40);
        // 8 needs 16, which fits the 32-byte hole, the lowest that is large enough.
        void* fits_small = pvPortMalloc(8);
        EXPECT_EQ(too_big_for_small, large_hole);
        EXPECT_EQ(fits_small, small_hole);

        vPortFree(fits_small);
        vPortFree(too_big_for_small);
        vPortFree(guard1);
        vPortFree(guard2);
    }));
}

TEST_F(HeapTest, EveryAllocatedByteIsZeroWhateverTheMemoryHeldBefore) {
    EXPECT_FINISHED(run_firmware([] {
        void* used = pvPortMalloc(64);
        // Filling with 0xA5 makes leftover contents visible if reuse did not clear the block.
        std::memset(used, 0xA5, 64);
        vPortFree(used);
        void* again = pvPortMalloc(64);
        EXPECT_EQ(again, used);
        EXPECT_TRUE(all_zero(again, 64));
        vPortFree(again);

        // Two merged blocks leave the second one's header inside the merged
        // block. A 1-byte request takes all 32 bytes (16 would remain), and
        // all 24 usable bytes must be clear, the old header's included: a
        // later realloc copies them.
        void* first = pvPortMalloc(8);
        void* second = pvPortMalloc(8);
        void* guard = pvPortMalloc(1);
        // Each 8-byte request needs 16, so the two blocks are adjacent.
        ASSERT_EQ(bytes(second), bytes(first) + 16);
        vPortFree(second);
        // Freeing second first and then first merges them into one 32-byte block whose middle
        // still holds second's old header.
        vPortFree(first);
        void* whole = pvPortMalloc(1);
        ASSERT_EQ(whole, first);
        EXPECT_TRUE(all_zero(whole, 24));
        // Growing copies the 24 usable bytes and the rest of the new block must be zero as well,
        // so the whole 64 is checked.
        void* grown = kesu_realloc(whole, 64);
        EXPECT_TRUE(all_zero(grown, 64));
        vPortFree(grown);
        vPortFree(guard);
    }));
}

TEST_F(HeapTest, ReallocCopiesWhatBothBlocksHoldAndFreesTheOldOne) {
    struct Case {
        const char* name;
        size_t old_size;
        size_t new_size;
        size_t copied;  // the old block's usable size or the new size, whichever is smaller
    };
    // Old size 10 needs 24, so 16 bytes are usable and a grow to 100 copies 16. Old size 100 needs
    // 112 with 104 usable, and a shrink to 10 copies 10. Size 24 needs 32, so 24 bytes are usable
    // and 24 are copied.
    const Case cases[] = {
        {"grow copies the old block's usable bytes", 10, 100, 16},
        {"shrink copies the new size", 100, 10, 10},
        {"same size", 24, 24, 24},
    };
    EXPECT_FINISHED(run_firmware([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            size_t old_cost = 0;
            void* old_block = allocate_measured(c.old_size, &old_cost);
            // Fills all usable bytes, rounding included, as realloc copies the usable size rather
            // than the requested one.
            fill_pattern(old_block, old_cost - 8, 0x31);
            const size_t free_with_old = memmgr_get_free_heap();
            size_t new_cost = 0;
            // Measures the new size's cost by allocating and freeing at once, so the heap is back
            // to free_with_old before the realloc.
            vPortFree(allocate_measured(c.new_size, &new_cost));

            void* fresh = kesu_realloc(old_block, c.new_size);
            EXPECT_TRUE(has_pattern(fresh, c.copied, 0x31));
            // Bytes past the copied part, up to the new block's usable end, must be zero.
            EXPECT_TRUE(all_zero(bytes(fresh) + c.copied, new_cost - 8 - c.copied));
            // The old block's cost comes back and the new block's cost is taken.
            EXPECT_EQ(memmgr_get_free_heap(), free_with_old + old_cost - new_cost);
            vPortFree(fresh);
        }

        const size_t before = memmgr_get_free_heap();
        // A null block makes realloc allocate: 20 rounds to 24, plus 8 gives 32.
        void* from_null = kesu_realloc(nullptr, 20);
        EXPECT_EQ(memmgr_get_free_heap(), before - 32);
        // A size of 0 frees the block and returns null, so the free figure returns to before.
        EXPECT_EQ(kesu_realloc(from_null, 0), nullptr);
        EXPECT_EQ(memmgr_get_free_heap(), before);
    }));
}

TEST_F(HeapTest, StandardLevelCallsTakeTheirBlocksFromTheHeap) {
    EXPECT_FINISHED(run_firmware([] {
        size_t before = memmgr_get_free_heap();
        // The product 15 rounds to 16, plus 8 gives 24. All 16 usable bytes are zero.
        void* product = kesu_calloc(3, 5);
        EXPECT_EQ(memmgr_get_free_heap(), before - 24);
        EXPECT_TRUE(all_zero(product, 16));
        kesu_free(product);
        // Freeing null changes nothing, as the free figure check below shows.
        kesu_free(nullptr);
        EXPECT_EQ(memmgr_get_free_heap(), before);

        // 19 characters plus the terminator is 20, rounded to 24 plus 8, giving 32.
        char* copy = kesu_strdup("a 19-byte text here");
        EXPECT_STREQ(copy, "a 19-byte text here");
        EXPECT_EQ(memmgr_get_free_heap(), before - 32);
        kesu_free(copy);

        void* plain = kesu_malloc(40);
        EXPECT_EQ(memmgr_get_free_heap(), before - 48);
        kesu_free(plain);

        // This target has no separate pool: pool requests come from the heap.
        void* pooled = memmgr_alloc_from_pool(100);
        EXPECT_EQ(memmgr_get_free_heap(), before - 112);
        EXPECT_EQ(memmgr_pool_get_free(), 0u);
        EXPECT_EQ(memmgr_pool_get_max_block(), 0u);
        kesu_free(pooled);
        EXPECT_EQ(memmgr_get_free_heap(), before);
    }));
}

TEST_F(HeapTest, LeastFreeFigureRecordsTheLowPointAndNeverRises) {
    EXPECT_FINISHED(run_firmware([] {
        const size_t before = memmgr_get_free_heap();
        // 10000 is already a multiple of 8, so the cost is 10008, and the low point keeps it after
        // the free.
        void* big = pvPortMalloc(10000);
        vPortFree(big);
        EXPECT_EQ(memmgr_get_free_heap(), before);
        EXPECT_EQ(memmgr_get_minimum_free_heap(), before - 10008);
        // A later, smaller allocation stays above the recorded low point, which keeps its value.
        vPortFree(pvPortMalloc(16));
        EXPECT_EQ(memmgr_get_minimum_free_heap(), before - 10008);
    }));
}

TEST_F(HeapTest, WorksInsideASectionThatSuspendedTaskSwitchingAndLeavesItSuspended) {
    EXPECT_FINISHED(run_firmware([] {
        // The heap calls must neither resume nor fail inside a suspended section. The state is
        // checked before resume.
        rtos::scheduler_suspend();
        void* block = pvPortMalloc(100);
        vPortFree(block);
        EXPECT_EQ(rtos::scheduler_state(), rtos::SchedulerState::Suspended);
        rtos::scheduler_resume();
        EXPECT_EQ(rtos::scheduler_state(), rtos::SchedulerState::Running);
    }));
}

TEST_F(HeapTest, LargestFreeBlockCanBeReadFromAnInterrupt) {
    EXPECT_FINISHED(run_firmware([] {
        // The 5000 request makes a 5008-byte block and the guard keeps it apart from the free
        // space after it.
        void* hole = pvPortMalloc(5000);
        void* guard = pvPortMalloc(1);
        vPortFree(hole);
        std::vector<void*> rest;
        // Takes larger free blocks whole until the hole is the largest left. Blocks of 5008 or
        // less stay free.
        while (memmgr_heap_get_max_free_block() > 5008) {
            rest.push_back(pvPortMalloc(memmgr_heap_get_max_free_block() - 8));
        }
        size_t from_isr = 0;
        // Reading the largest block works from an interrupt, unlike malloc and free, which halt
        // there.
        run_in_isr([&] { from_isr = memmgr_heap_get_max_free_block(); });
        EXPECT_EQ(from_isr, 5008u);
        free_all(rest);
        vPortFree(guard);
    }));
}

// Random allocations and frees against a record of what should be there:
// every block keeps its contents, the free figure always equals the heap less
// the live blocks, and once everything is freed the heap is one block again.
TEST_F(HeapTest, RandomAllocationsKeepContentsAndFiguresAndMergeBackCompletely) {
    EXPECT_FINISHED(run_firmware([] {
        struct Live {
            void* block;
            size_t size;
            size_t cost;
            uint8_t seed;
        };
        // The fixed seed makes every run take the same steps, so a failing step number repeats.
        std::mt19937 random(20240917);
        std::vector<Live> live;
        const size_t start_free = memmgr_get_free_heap();
        const size_t start_largest = memmgr_heap_get_max_free_block();
        size_t live_cost = 0;
        for (int step = 0; step < 4000; step++) {
            // Allocation is forced while nothing is live, otherwise 55 percent.
            const bool allocate = live.empty() || (random() % 100) < 55;
            // Once live blocks cost 100000 or more, an allocation turn frees a block instead,
            // keeping well below kInitialFree so no request runs out of memory.
            if (allocate && live_cost < 100000) {
                // One time in eight a request runs up to 3000 bytes, otherwise up to 200. The
                // minimum of 1 keeps away from the malloc(0) halt.
                const size_t size = 1 + random() % (random() % 8 == 0 ? 3000 : 200);
                Live entry{nullptr, size, 0, static_cast<uint8_t>(random())};
                entry.block = allocate_measured(size, &entry.cost);
                ASSERT_TRUE(all_zero(entry.block, size));
                fill_pattern(entry.block, size, entry.seed);
                live_cost += entry.cost;
                live.push_back(entry);
            } else if (!live.empty()) {
                const size_t index = random() % live.size();
                ASSERT_TRUE(has_pattern(live[index].block, live[index].size, live[index].seed)) << "step " << step;
                vPortFree(live[index].block);
                live_cost -= live[index].cost;
                // Moving the last entry into the freed slot removes it without shifting, and the
                // order of live blocks carries no meaning.
                live[index] = live.back();
                live.pop_back();
            }
            // Checked after every step, so the first step where the figures drift is reported.
            ASSERT_EQ(memmgr_get_free_heap(), start_free - live_cost) << "step " << step;
        }
        for (const Live& entry : live) {
            ASSERT_TRUE(has_pattern(entry.block, entry.size, entry.seed));
            vPortFree(entry.block);
        }
        EXPECT_EQ(memmgr_get_free_heap(), start_free);
        // The largest block equals its starting size only if every freed neighbour merged back.
        EXPECT_EQ(memmgr_heap_get_max_free_block(), start_largest);
    }));
}

TEST_F(HeapTest, ThreadAccountingSumsTheTracedThreadsLiveBlocksOnly) {
    EXPECT_FINISHED(run_firmware([] {
        const KesuThreadId self = rtos::task_current();
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), kNotTraced);
        const size_t baseline = memmgr_get_free_heap();

        memmgr_heap_enable_thread_trace(self);
        // Enabling starts the count at 0, even though earlier allocations exist.
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 0u);
        // Enough blocks to make the accounting grow its own tables several
        // times. Those tables are live now, but they are not the thread's.
        std::vector<void*> mine;
        for (int index = 0; index < 40; index++) {
            mine.push_back(pvPortMalloc(24));
        }
        // Only a lower bound: while the tables grow, the free figure moves by more than the
        // blocks, so exact costs cannot be measured in this round.
        EXPECT_GE(memmgr_heap_get_thread_memory(self), 40u * 32);
        free_all(mine);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 0u);

        // With the tables grown, the free figure shows each block's cost,
        // which is what the accounting must sum (a 24-byte request may take
        // more than 32 bytes where splitting does not pay).
        mine.clear();
        std::vector<size_t> costs;
        size_t expected = 0;
        // The tables were grown by the first round and freeing the blocks did not shrink them, so
        // the differences are now exact block costs.
        for (int index = 0; index < 40; index++) {
            size_t cost = 0;
            mine.push_back(allocate_measured(24, &cost));
            costs.push_back(cost);
            expected += cost;
        }
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), expected);

        bool other_done = false;
        void* others = nullptr;
        // The block is allocated and the other block freed on another thread, so the count must
        // follow the allocating thread and drop when a counted block is freed anywhere.
        spawn("Other", 17, [&] {
            others = pvPortMalloc(500);  // another thread's block: not counted
            vPortFree(mine[0]);          // ours, freed elsewhere: no longer live
            other_done = true;
        });
        ASSERT_TRUE(wait_for([&] { return other_done; }, 10));
        // mine[0] was freed by the other thread, so its cost leaves the count.
        expected -= costs[0];
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), expected);

        for (int index = 1; index < 11; index++) {
            vPortFree(mine[index]);
            expected -= costs[index];
        }
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), expected);

        // Disabling turns the count back into kNotTraced.
        memmgr_heap_disable_thread_trace(self);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), kNotTraced);
        for (int index = 11; index < 40; index++) {
            vPortFree(mine[index]);
        }
        vPortFree(others);
        // The accounting gave back everything it took.
        EXPECT_EQ(memmgr_get_free_heap(), baseline);
    }));
}

// Scribbles over the header of `block`, as a buffer overrun of the block
// before it would.
void overwrite_header(uint8_t* block) {
    // The weak symbol is null unless the sanitizer runtime is linked, so the call only happens in
    // the sanitized build.
    if (__asan_unpoison_memory_region != nullptr) {
        __asan_unpoison_memory_region(block - 8, 8);
    }
    // Writes 0x5A over the first 4 of the header's 8 bytes, which sit just before the block's
    // address.
    std::memset(block - 8, 0x5A, 4);
}

// Each parameter carries a name, an action run as firmware and the message the halt must contain.
class HeapMisuseTest : public SimTest, public ::testing::WithParamInterface<HaltCase> {};

TEST_P(HeapMisuseTest, CrashesWithItsMessage) {
    EXPECT_HALT(run_firmware(GetParam().action), GetParam().message);
}

// Requesting all free bytes fails because the header's 8 bytes do not fit. 0x10000 times 0x10001
// is 0x100010000, which exceeds 32 bits. 2 times 0x80000000 wraps to exactly 0. Both must be
// refused, not served as small blocks. Freeing even null from an interrupt halts, so the interrupt
// check comes before any null test.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeapMisuseTest,
    ::testing::Values(
        HaltCase{"ZeroSizeRequest", [] { pvPortMalloc(0); }, "malloc(0)"},
        HaltCase{"RequestOfAllFreeBytesItsHeaderDoesNotFit", [] { pvPortMalloc(memmgr_get_free_heap()); },
                 "out of memory"},
        HaltCase{"RequestWithBit31Set", [] { pvPortMalloc(0x80000000u); }, "out of memory"},
        HaltCase{"EnoughFreeBytesButNoBlockLargeEnough",
                 [] {
                     void* hole = pvPortMalloc(64);
                     // Acts as a guard: it keeps the freed 64-byte hole apart from the free space
                     // after it.
                     pvPortMalloc(1);
                     vPortFree(hole);
                     // The largest free block cannot hold its own size plus an 8-byte header, even
                     // though free bytes remain.
                     pvPortMalloc(memmgr_heap_get_max_free_block());
                 },
                 "out of memory"},
        HaltCase{"CallocProductBeyond32Bits", [] { kesu_calloc(0x10000, 0x10001); }, "out of memory"},
        HaltCase{"CallocProductWrappingToZero", [] { kesu_calloc(2, 0x80000000u); }, "out of memory"},
        HaltCase{"DoubleFree",
                 [] {
                     void* block = pvPortMalloc(8);
                     vPortFree(block);
                     vPortFree(block);
                 },
                 "FreeRTOS Assert"},
        HaltCase{"FreeOfABlockMergedIntoItsFreeNeighbour",
                 [] {
                     void* first = pvPortMalloc(8);
                     void* second = pvPortMalloc(8);
                     pvPortMalloc(1);
                     vPortFree(first);
                     // Freeing second merges it into first, so its header now lies inside a free
                     // block and the repeated free is caught.
                     vPortFree(second);
                     vPortFree(second);
                 },
                 "FreeRTOS Assert"},
        HaltCase{"FreeOfAStackAddress",
                 [] {
                     uint64_t local = 0;
                     // An address outside the heap region is refused.
                     vPortFree(&local);
                 },
                 "FreeRTOS Assert"},
        HaltCase{"FreeOfAnAddressInsideABlock", [] { vPortFree(bytes(pvPortMalloc(64)) + 16); }, "FreeRTOS Assert"},
        HaltCase{"FreeOfAMisalignedAddress", [] { vPortFree(bytes(pvPortMalloc(64)) + 1); }, "FreeRTOS Assert"},
        HaltCase{"FreeOfABlockWhoseHeaderWasOverwritten",
                 [] {
                     uint8_t* block = bytes(pvPortMalloc(8));
                     overwrite_header(block);
                     vPortFree(block);
                 },
                 "FreeRTOS Assert"},
        HaltCase{"ReallocOfAFreedBlock",
                 [] {
                     void* block = pvPortMalloc(8);
                     vPortFree(block);
                     // Realloc checks that the block is live before it copies anything.
                     kesu_realloc(block, 100);
                 },
                 "FreeRTOS Assert"},
        HaltCase{"StrdupOfNull", [] { kesu_strdup(nullptr); }, "kesu_check failed"},
        HaltCase{"UntracingAThreadThatIsNotTraced", [] { memmgr_heap_disable_thread_trace(rtos::task_current()); },
                 "kesu_check failed"},
        HaltCase{"TracingAThreadTwice",
                 [] {
                     memmgr_heap_enable_thread_trace(rtos::task_current());
                     // A thread that is already traced cannot be enabled again.
                     memmgr_heap_enable_thread_trace(rtos::task_current());
                 },
                 "kesu_check failed"},
        HaltCase{"MallocInAnInterrupt", [] { run_in_isr([] { pvPortMalloc(8); }); }, "memmgt in ISR"},
        HaltCase{"CallocInAnInterrupt", [] { run_in_isr([] { kesu_calloc(1, 8); }); }, "memmgt in ISR"},
        HaltCase{"FreeInAnInterrupt",
                 [] {
                     void* block = pvPortMalloc(8);
                     // The block is allocated on the task, so only the free happens in the
                     // interrupt.
                     run_in_isr([block] { vPortFree(block); });
                 },
                 "memmgt in ISR"},
        HaltCase{"FreeOfNullInAnInterrupt", [] { run_in_isr([] { kesu_free(nullptr); }); }, "memmgt in ISR"},
        HaltCase{"ReallocInAnInterrupt",
                 [] {
                     void* block = pvPortMalloc(8);
                     // Realloc halts in an interrupt too, like the calls it is built on.
                     run_in_isr([block] { kesu_realloc(block, 16); });
                 },
                 "memmgt in ISR"}),
    wren::test::CaseName());

}  // namespace
