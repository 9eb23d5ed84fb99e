// The SoC's clock manager as firmware sees it: the registers that the clock
// bring-up and the clock-gate driver write and read, the vendor calls that
// program the PLLs and the M4 clock multiplexer, and the core clock figure
// the firmware keeps (`SystemCoreClock`).
//
// This is the firmware-facing half of the clock model (the host-facing half,
// with the test-side view, is clock_model.h). A build for the chip implements
// the same functions with the chip's registers and its vendor library.
//
// Clock tree of the model:
//
//   reference clock 40 MHz ──┬── SoC PLL ───────┐
//                            ├── interface PLL ─┤  (each reaches the M4
//                            │                  │   subsystem's muxes only
//                            │                  │   while let through by the
//                            │                  │   M4 clock control)
//                            ▼                  ▼
//                M4 SoC clock mux (+ divider) ──► core clock, SysTick, cycle counter
//                QSPI clock mux (+ divider, gate) ──► flash interface
//
// Every function may be called from any context and returns at once; a
// sequence the hardware could not follow (switching the QSPI source while
// its clock runs, cutting a PLL off from a mux that uses it) stops the
// simulated chip with a message naming the mistake.
#pragma once

#include <cstdint>

// --- Registers ---------------------------------------------------------------

typedef enum : uint32_t {
    // Peripheral clock gates of the M4 subsystem, three banks. Writing ones
    // to a bank's set (clear) register turns those gates on (off) and leaves
    // the others as they are, so drivers need no read-modify-write; reading
    // either register returns the bank's gates.
    SocClockRegisterM4GateSet1,
    SocClockRegisterM4GateClear1,
    SocClockRegisterM4GateSet2,
    SocClockRegisterM4GateClear2,
    SocClockRegisterM4GateSet3,
    SocClockRegisterM4GateClear3,
    // Gates of the ULP (low-power) domain: one plain register, changed by
    // read-modify-write.
    SocClockRegisterUlpGate,
    // M4 subsystem clock control: which PLL outputs reach the M4 subsystem's
    // clock muxes (the M4 SoC clock mux and the QSPI clock mux).
    SocClockRegisterM4ClockControl,
    // Always-on domain clock and power enables.
    SocClockRegisterAlwaysOnEnable,
    // Read-only: which clock sources are present, whether the QSPI mux has
    // finished its last switch. Writes are ignored.
    SocClockRegisterStatus,
    // The QSPI flash interface clock: source select and divider.
    SocClockRegisterQspiClockConfig,
} SocClockRegister;

uint32_t soc_clock_read(SocClockRegister reg);
void soc_clock_write(SocClockRegister reg, uint32_t value);

// SocClockRegisterM4ClockControl
inline constexpr uint32_t kSocClockControlSocPllToM4 = 1u << 0;
inline constexpr uint32_t kSocClockControlIntfPllToM4 = 1u << 1;

// SocClockRegisterAlwaysOnEnable
inline constexpr uint32_t kSocAlwaysOnPllPower = 1u << 0;       // powers both PLLs
inline constexpr uint32_t kSocAlwaysOnSocClockToUlp = 1u << 1;  // the SoC clock reaches the ULP peripherals

// Sources of the QSPI clock mux (SocClockRegisterQspiClockConfig field).
typedef enum : uint32_t {
    SocQspiClockSourceReference = 0,
    SocQspiClockSourceModemPll = 1,  // owned by the network processor: never present here
    SocQspiClockSourceIntfPll = 2,
    SocQspiClockSourceSocPll = 3,
    SocQspiClockSourceM4Soc = 4,
} SocQspiClockSource;

// SocClockRegisterStatus: bit n is set while QSPI mux source n runs.
inline constexpr uint32_t soc_clock_status_source_present(uint32_t source) {
    return source < 16 ? 1u << source : 0;
}
inline constexpr uint32_t kSocClockStatusQspiSwitchDone = 1u << 16;

// SocClockRegisterQspiClockConfig
inline constexpr uint32_t kSocQspiClockSourceMask = 0x7u;
inline constexpr uint32_t kSocQspiClockDividerShift = 4;  // 0 and 1 both mean undivided
inline constexpr uint32_t kSocQspiClockDividerMask = 0xFFu << kSocQspiClockDividerShift;
inline constexpr uint32_t kSocQspiClockSwallow = 1u << 12;
inline constexpr uint32_t kSocQspiClockOddDivider = 1u << 13;

// Gates the model itself depends on. Bank bits are numbered in the order of
// the bank's gates (bank 1: USART1_PCLK is bit 0, ...).
inline constexpr uint32_t kSocGate1HwrngPclk = 1u << 19;     // the random generator's registers
inline constexpr uint32_t kSocGate3QspiClkOnehot = 1u << 9;  // the QSPI clock after its mux

// --- Vendor calls --------------------------------------------------------------

// Results of the clock calls.
typedef enum : uint32_t {
    SocClockOk = 0,
    SocClockErrorNotPresent = 0x1701,        // the selected source does not run
    SocClockErrorInvalidParameter = 0x1702,  // unknown source, frequency out of range
    SocClockErrorPllInUse = 0x1703,          // reprogramming a PLL that clocks a running mux
    SocClockErrorPllPowerOff = 0x1704,       // the always-on domain does not power the PLLs
    SocClockErrorPllLockTimeout = 0x1705,    // the PLL did not lock
} SocClockStatus;

// Sources of the M4 SoC clock mux.
typedef enum : uint32_t {
    M4SocClockSourceReference = 0,
    M4SocClockSourceIntfPll = 1,
    M4SocClockSourceSocPll = 2,
} M4SocClockSource;

// Switches the M4 SoC clock (the core clock) to `source`, divided by
// `division_factor` (0 and 1: undivided). The source must run; the result may
// not exceed 180 MHz. On success SysTick and the cycle counter run at the new
// rate from this instant and SystemCoreClock holds it.
SocClockStatus clk_m4_soc_clk_config(M4SocClockSource source, uint32_t division_factor);
// Programs the SoC PLL (interface PLL) to `pll_hz` from the reference clock
// `reference_hz` and waits for it to lock. Needs the PLL power of the
// always-on domain; refused while a running mux uses the PLL.
SocClockStatus RSI_CLK_SetSocPllFreq(uint32_t pll_hz, uint32_t reference_hz);
SocClockStatus RSI_CLK_SetIntfPllFreq(uint32_t pll_hz, uint32_t reference_hz);

// --- Core clock figure -------------------------------------------------------------

// The core clock in Hz as the firmware knows it: kept by the calls above,
// recomputed from the hardware by SystemCoreClockUpdate().
extern uint32_t SystemCoreClock;
void SystemCoreClockUpdate();
