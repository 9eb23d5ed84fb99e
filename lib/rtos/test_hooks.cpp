/*
 * Test-only entry points that reach into the shared kernel state: wiping it between simulator
 * runs, moving the tick count forward, and installing the idle hook.
 */
#include "lib/rtos/test_hooks.h"

#include "lib/rtos/kernel_internal.h"

namespace rtos {

using namespace detail;

void kernel_reset_for_new_run() {
    kernel = KernelState{};
}

void kernel_set_tick_for_test(Tick tick) {
    KernelLock lock;
    // The forward distance is taken modulo the tick width, so the count only moves ahead: from
    // tick 0xFFFFFFF0 to 0x10 it adds 0x20, and the carry lands in overflow_count.
    const uint64_t target = absolute_tick() + static_cast<Tick>(tick - kernel.tick);
    kernel.overflow_count = static_cast<uint32_t>(target >> 32);
    kernel.tick = static_cast<Tick>(target);
}

void kernel_set_idle_hook_for_test(void (*hook)()) {
    kernel.idle_hook = hook;
}

}  // namespace rtos
