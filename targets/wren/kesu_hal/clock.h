// The processor and peripheral clock tree.
//
// The bring-up takes the core from whatever the start-up code left to
// 180 MHz on the SoC PLL (from the 40 MHz reference clock), the system tick
// to 1 kHz on it, and the QSPI flash interface to the 160 MHz interface PLL.
// Every failed step stops the system (check failure).
#pragma once

#include <cstdint>

inline constexpr uint32_t kKesuHalClockCoreHz = 180'000'000;
inline constexpr uint32_t kKesuHalClockIntfPllHz = 160'000'000;

// Recomputes SystemCoreClock from the hardware. From kesu_hal_init_early.
void kesu_hal_clock_init_early();
// The bring-up; logs "Init OK". Once, from kesu_hal_init. Changes the core
// clock under running code: every cycle-counter timer taken before it is
// wrong afterwards.
void kesu_hal_clock_init();

// The vendor's QSPI clock switch, in a copy of our own that runs from RAM
// (the flash's clock changes under it): checks that `source` runs (a missing
// source returns 0x1701 and changes nothing), gates the QSPI clock off,
// selects the source, waits for the switch, sets the divider fields and
// gates the clock on again. Returns 0 on success.
uint32_t kesu_hal_qspi_flash_clk_config(uint32_t source, bool swallow, bool odd_divider, uint32_t division_factor);
