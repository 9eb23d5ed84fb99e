// Execution contexts of the simulated core: one per RTOS task plus the
// reset context (the main stack) and the host thread's own.
//
// A fiber has its own stack in memory we own: a guard page below it, zero
// pages above that are committed only when touched, so the lowest byte
// ever written gives an exact high-water mark. Switching is a user-space
// register swap (no kernel call, no signal), annotated for
// AddressSanitizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wren::sim {

struct Fiber;

class FiberStackPool {
public:
    explicit FiberStackPool(size_t stack_bytes);
    ~FiberStackPool();
    FiberStackPool(const FiberStackPool&) = delete;
    FiberStackPool& operator=(const FiberStackPool&) = delete;

    // Returns a zeroed stack of stack_bytes() (the usable part, above the guard).
    void* take();
    void give_back(void* bottom);
    size_t stack_bytes() const {
        return stack_bytes_;
    }
    // Least number of bytes never touched, from the bottom of the stack.
    size_t untouched_bytes(const void* bottom) const;

private:
    size_t stack_bytes_;
    size_t page_;
    std::vector<void*> free_;
    std::vector<void*> all_;
};

struct Fiber {
    void* context = nullptr;       // saved registers (while not running)
    void* stack_bottom = nullptr;  // lowest usable address; nullptr for the host thread
    size_t stack_size = 0;
    void (*entry)(void*) = nullptr;
    void* argument = nullptr;
    const char* name = "";
    void* asan_fake_stack = nullptr;
    const void* asan_bottom = nullptr;  // host thread's stack as AddressSanitizer reported it
    size_t asan_size = 0;

    // Stack use of the code watched on this fiber (Engine::watch_stack):
    // frame addresses, so lower is deeper. 0: not watched / nothing seen.
    uintptr_t watch_base = 0;
    uintptr_t watch_deepest = 0;
    size_t watch_limit = 0;  // bytes below watch_base allowed; 0: no limit
    bool watch_reported = false;
};

}  // namespace wren::sim
