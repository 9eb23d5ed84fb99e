// Hooks for tests and benchmarks that run the kernel on the simulator: not
// part of the kernel's interface, and never called by firmware.
#pragma once

#include "lib/rtos/rtos.h"

namespace rtos {

// Puts the kernel back to its state before any task existed (the assertion
// hook and the hooks below included). Only legal when no simulated CPU is
// running (between two runs of the simulator in one process).
void kernel_reset_for_new_run();

// Moves the tick count forward to the next moment its value is `tick` (the
// wrap-around counter advances if that passes 0xFFFFFFFF). No tick is
// processed: tasks whose wake-up time is skipped wake at the next tick. Task
// or ISR.
void kernel_set_tick_for_test(Tick tick);

// The idle task calls `hook` (nullptr: none) once per pass of its loop, in
// the idle task's context.
void kernel_set_idle_hook_for_test(void (*hook)());

}  // namespace rtos
