#include "sim/engine/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace wren::sim {

FiberStackPool::FiberStackPool(size_t stack_bytes)
    : stack_bytes_(stack_bytes), page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    stack_bytes_ = (stack_bytes_ + page_ - 1) / page_ * page_;
}

FiberStackPool::~FiberStackPool() {
    for (void* bottom : all_) {
        munmap(static_cast<char*>(bottom) - page_, stack_bytes_ + page_);
    }
}

namespace {

// Fibers of a halted chip are abandoned mid-call, never unwound, so the
// sanitizer's shadow of their frames stays poisoned after the memory is
// unmapped; a stack handed out again (or mapped again at the same address)
// starts clean.
void* fresh(void* bottom, size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
    __asan_unpoison_memory_region(bottom, bytes);
#else
    (void)bytes;
#endif
    return bottom;
}

}  // namespace

void* FiberStackPool::take() {
    if (!free_.empty()) {
        void* bottom = free_.back();
        free_.pop_back();
        // Give the pages back to the kernel: they read as zero again and are
        // committed anew only where the next task writes.
        madvise(bottom, stack_bytes_, MADV_DONTNEED);
        return fresh(bottom, stack_bytes_);
    }
    void* block =
        mmap(nullptr, stack_bytes_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (block == MAP_FAILED) {
        std::fprintf(stderr, "wren-sim: cannot map a task stack of %zu bytes\n", stack_bytes_);
        std::abort();
    }
    // The guard page turns a host stack overflow into an immediate fault
    // instead of silent corruption of the neighbouring stack.
    mprotect(block, page_, PROT_NONE);
    void* bottom = static_cast<char*>(block) + page_;
    all_.push_back(bottom);
    return fresh(bottom, stack_bytes_);
}

void FiberStackPool::give_back(void* bottom) {
    free_.push_back(bottom);
}

// Reads stacks of suspended fibers, whose frames AddressSanitizer may still
// have poisoned: the scan is not a use of their data.
__attribute__((no_sanitize("address"))) size_t FiberStackPool::untouched_bytes(const void* bottom) const {
    const auto* base = static_cast<const unsigned char*>(bottom);
    const size_t pages = stack_bytes_ / page_;
    std::vector<unsigned char> resident(pages);
    if (mincore(const_cast<unsigned char*>(base), stack_bytes_, resident.data()) != 0) {
        resident.assign(pages, 1);
    }
    for (size_t p = 0; p < pages; ++p) {
        if ((resident[p] & 1) == 0) {
            continue;  // never touched: still the kernel's zero page
        }
        const auto* words = reinterpret_cast<const uint64_t*>(base + p * page_);
        for (size_t w = 0; w < page_ / sizeof(uint64_t); ++w) {
            if (words[w] != 0) {
                return p * page_ + w * sizeof(uint64_t);
            }
        }
    }
    return stack_bytes_;
}

}  // namespace wren::sim
