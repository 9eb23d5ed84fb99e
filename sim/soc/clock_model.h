// The SoC's clock manager model, host side: the state behind the registers
// and vendor calls of clock.h, and the test-side view of it (the clocks as
// they run, the gate banks, a boot state to start from, a PLL that fails to
// lock).
//
// The model belongs to the simulated chip of this process. It takes its
// power-on state from the engine the first time it is used: a core clock of
// 40 MHz means the start-up code left the M4 on the reference clock; any
// other rate means it left the M4 on the SoC PLL, programmed to that rate.
// Either way the interface PLL is off and the QSPI clock runs from the
// reference clock with its gate on (the image executes from flash).
#pragma once

#include <cstdint>

#include "sim/soc/clock.h"

namespace wren::sim::soc {

inline constexpr uint32_t kReferenceClockHz = 40'000'000;
inline constexpr uint32_t kM4MaxClockHz = 180'000'000;
inline constexpr uint32_t kPllMinHz = 1'000'000;
inline constexpr uint32_t kPllMaxHz = 320'000'000;

enum class Pll { Soc, Interface };

// The clocks as they run now.
struct ClockTree {
    uint32_t m4_source = 0;  // M4SocClockSource
    uint32_t m4_division_factor = 0;
    uint32_t m4_clock_hz = 0;
    bool soc_pll_locked = false;
    uint32_t soc_pll_hz = 0;
    bool intf_pll_locked = false;
    uint32_t intf_pll_hz = 0;
    uint32_t qspi_source = 0;  // SocQspiClockSource
    uint32_t qspi_division_factor = 0;
    bool qspi_clock_running = false;
    uint32_t qspi_clock_hz = 0;  // what the flash interface gets while running
    uint32_t m4_clock_control = 0;
    uint32_t always_on_enable = 0;
};

class ClockModel {
public:
    // --- Firmware side (clock.h forwards here) ---------------------------------
    uint32_t read(SocClockRegister reg);
    void write(SocClockRegister reg, uint32_t value);
    SocClockStatus configure_m4_clock(uint32_t source, uint32_t division_factor);
    SocClockStatus program_pll(Pll pll, uint32_t pll_hz, uint32_t reference_hz);
    uint32_t m4_clock_hz();

    // --- Test side -----------------------------------------------------------------
    ClockTree tree();
    // Gates of one bank: any of the M4 bank registers (set or clear) or
    // SocClockRegisterUlpGate.
    uint32_t gates(SocClockRegister bank);
    // Puts the clock tree in the state a start-up code leaves when it keeps
    // the M4 on the reference clock: core at 40 MHz, both PLLs off and
    // unpowered, nothing let through to the M4 muxes.
    void boot_on_reference_clock();
    // From now on, programming `pll` ends without lock (the call reports
    // SocClockErrorPllLockTimeout and the PLL stays off).
    void fail_pll_lock(Pll pll, bool fail);
    // Back to the power-on state (taken again from the engine at next use).
    void reset();

private:
    struct PllState {
        bool locked = false;
        uint32_t hz = 0;
        bool fail_lock = false;
    };

    void power_on_if_needed();
    uint32_t& bank(SocClockRegister reg);
    bool qspi_gate_on() const;
    bool source_present(uint32_t qspi_source) const;
    uint32_t source_hz(uint32_t qspi_source) const;
    uint32_t m4_source_hz(uint32_t m4_source, bool* present) const;
    bool pll_in_use(Pll pll) const;
    void check_running_muxes_keep_their_source(const char* what);

    bool powered_ = false;
    uint32_t m4_source_ = 0;
    uint32_t m4_division_factor_ = 0;
    uint32_t m4_clock_hz_ = 0;
    PllState soc_pll_;
    PllState intf_pll_;
    uint32_t m4_clock_control_ = 0;
    uint32_t always_on_ = 0;
    uint32_t qspi_config_ = 0;
    uint32_t m4_gates_[3] = {};
    uint32_t ulp_gates_ = 0;
};

// The clock manager of this process's chip.
ClockModel& clock_model();

}  // namespace wren::sim::soc
