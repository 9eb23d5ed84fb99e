// The Cortex-M4 core's cycle counter as the time base of short waits and
// time-outs (below one scheduler tick, or where the scheduler may not run).
//
// The counter is 32 bits wide and counts core clock cycles, so one wait can
// last at most one wrap of it: a time-out must stay below 2^32 / (core clock
// in MHz) microseconds, 23 860 929 us at 180 MHz; a longer one is a check
// failure. Any context.
#pragma once

#include <cstdint>

typedef struct {
    uint32_t start;  // cycle count when the timer was taken
    uint32_t value;  // duration in cycles
} KesuHalCortexTimer;

// Turns on the core's trace unit and its cycle counter, counting from 0.
// Before anything else of the HAL runs.
void kesu_hal_cortex_init_early();

// A timer that expires `timeout_us` microseconds from now.
KesuHalCortexTimer kesu_hal_cortex_timer_get(uint32_t timeout_us);
// True once the timer's duration has passed; correct across a wrap of the
// counter.
bool kesu_hal_cortex_timer_is_expired(KesuHalCortexTimer timer);
// Spins for `us` microseconds on the cycle counter (interrupts are taken
// meanwhile as the masks allow).
void kesu_hal_cortex_delay_us(uint32_t us);
