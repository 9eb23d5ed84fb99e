/*
 * Forwards each firmware clock call to the process's single ClockModel and keeps SystemCoreClock
 * in step with it. An M4 clock switch updates the figure only when it succeeds, and
 * SystemCoreClockUpdate() reloads it from the model. PLL programming leaves the figure alone.
 */
#include "sim/soc/clock.h"

#include "sim/soc/clock_model.h"

namespace {

using wren::sim::soc::clock_model;
using wren::sim::soc::Pll;

}  // namespace

// The rate the start-up code leaves the core on; SystemCoreClockUpdate()
// replaces it with what the hardware runs.
uint32_t SystemCoreClock = 180'000'000;

uint32_t soc_clock_read(SocClockRegister reg) {
    return clock_model().read(reg);
}

void soc_clock_write(SocClockRegister reg, uint32_t value) {
    clock_model().write(reg, value);
}

SocClockStatus clk_m4_soc_clk_config(M4SocClockSource source, uint32_t division_factor) {
    const SocClockStatus status = clock_model().configure_m4_clock(source, division_factor);
    // On an error the model keeps its old source and rate, so the figure is left unchanged and
    // still matches the hardware.
    if (status == SocClockOk) {
        SystemCoreClock = clock_model().m4_clock_hz();
    }
    return status;
}

SocClockStatus RSI_CLK_SetSocPllFreq(uint32_t pll_hz, uint32_t reference_hz) {
    return clock_model().program_pll(Pll::Soc, pll_hz, reference_hz);
}

SocClockStatus RSI_CLK_SetIntfPllFreq(uint32_t pll_hz, uint32_t reference_hz) {
    return clock_model().program_pll(Pll::Interface, pll_hz, reference_hz);
}

void SystemCoreClockUpdate() {
    SystemCoreClock = clock_model().m4_clock_hz();
}
