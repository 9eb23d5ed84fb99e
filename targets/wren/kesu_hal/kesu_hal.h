// Start-up of the hardware abstraction.
//
// Two phases. kesu_hal_init_early() runs in main before the scheduler starts
// (the kernel layer and its log are up): the cycle counter, the core clock
// figure, the OS hooks. kesu_hal_init() runs once in the Init thread with the
// scheduler running: the clock tree, the random generator, the interrupt
// manager, and the units of the serial, pin and crypto drivers as they are
// part of the build. Each is called exactly once, in this order.
#pragma once

void kesu_hal_init_early();
void kesu_hal_init();

// Prepares the core for a debugger after a crash; nothing to do on this
// target. Any context.
void kesu_hal_debug_enable();
