#include "targets/wren/kesu_hal/cortex.h"

#include "lib/kesu/core/check.h"
#include "sim/soc/clock.h"
#include "sim/soc/core.h"

namespace {

uint32_t cycles_per_us() {
    const uint32_t cycles = SystemCoreClock / 1'000'000u;
    kesu_check(cycles != 0);
    return cycles;
}

}  // namespace

void kesu_hal_cortex_init_early() {
    core_dwt_enable_cycle_counter();
}

KesuHalCortexTimer kesu_hal_cortex_timer_get(uint32_t timeout_us) {
    const uint32_t per_us = cycles_per_us();
    // The duration must fit the 32-bit counter, or the elapsed count would
    // wrap past it and the timer would never expire (or expire early).
    kesu_check(timeout_us < (uint64_t{1} << 32) / per_us);
    return KesuHalCortexTimer{.start = core_dwt_cycle_count(), .value = timeout_us * per_us};
}

bool kesu_hal_cortex_timer_is_expired(KesuHalCortexTimer timer) {
    // Unsigned subtraction gives the elapsed count across a wrap of the
    // counter as long as less than one wrap has passed.
    return core_dwt_cycle_count() - timer.start >= timer.value;
}

void kesu_hal_cortex_delay_us(uint32_t us) {
    const KesuHalCortexTimer timer = kesu_hal_cortex_timer_get(us);
    // Each read of the counter lets time pass and takes pending interrupts,
    // so this spin ends and does not hold interrupts off.
    while (!kesu_hal_cortex_timer_is_expired(timer)) {
    }
}
