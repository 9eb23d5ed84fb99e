/*
 * Holds the clock manager state behind the firmware calls and checks each step against what the
 * hardware could follow. Every public entry first calls power_on_if_needed(), which derives the
 * power-on state from the engine's core clock on first use; reset() clears that so the next use
 * derives it again. Register writes, M4 switches and PLL programming then edit the shared fields,
 * and the presence helpers decide from PLL lock flags and the M4 clock control whether a source
 * runs. A sequence that would cut a running clock off its source halts the engine; bad vendor-call
 * arguments return a status instead.
 */
#include "sim/soc/clock_model.h"

#include <string>

#include "sim/engine/engine.h"

namespace wren::sim::soc {

namespace {

// Divider fields treat 0 like 1, so a zero factor passes the clock through undivided instead of
// dividing by zero: 40 MHz with factor 0 stays 40 MHz.
uint32_t undivided_if_zero(uint32_t factor) {
    return factor == 0 ? 1 : factor;
}

}  // namespace

ClockModel& clock_model() {
    static ClockModel model;
    return model;
}

void ClockModel::power_on_if_needed() {
    if (powered_) {
        return;
    }
    powered_ = true;
    // The lock failures a test set survive power-on: they are saved before the PLL states are
    // rebuilt and put back after, so fail_pll_lock() called before first use still takes effect.
    const bool fail_soc = soc_pll_.fail_lock;
    const bool fail_intf = intf_pll_.fail_lock;
    soc_pll_ = PllState{};
    intf_pll_ = PllState{};
    soc_pll_.fail_lock = fail_soc;
    intf_pll_.fail_lock = fail_intf;
    m4_gates_[0] = m4_gates_[1] = 0;
    // Only the QSPI clock gate starts on, as the image executes from flash; every other gate
    // starts off.
    m4_gates_[2] = kSocGate3QspiClkOnehot;
    ulp_gates_ = 0;
    // QSPI mux on the reference clock with divider 1, giving the flash interface 40 MHz.
    qspi_config_ = SocQspiClockSourceReference | (1u << kSocQspiClockDividerShift);
    m4_division_factor_ = 0;

    const uint32_t engine_hz = engine().core_clock_hz();
    m4_clock_hz_ = engine_hz;
    // Exactly 40 MHz is read as the core on the reference clock with nothing powered; any other
    // rate, say 120 MHz, means the SoC PLL locked at 120 MHz and feeding the M4 mux undivided.
    if (engine_hz == kReferenceClockHz) {
        m4_source_ = M4SocClockSourceReference;
        m4_clock_control_ = 0;
        always_on_ = 0;
    } else {
        // The start-up code left the core on the SoC PLL: it powered the PLL,
        // let it through to the M4 and programmed it to the engine's rate.
        m4_source_ = M4SocClockSourceSocPll;
        soc_pll_.locked = true;
        soc_pll_.hz = engine_hz;
        m4_clock_control_ = kSocClockControlSocPllToM4;
        always_on_ = kSocAlwaysOnPllPower;
    }
}

void ClockModel::reset() {
    // Only the PLL states are cleared here, which also drops fail_lock; the other fields are
    // rebuilt by power_on_if_needed() at next use.
    powered_ = false;
    soc_pll_ = PllState{};
    intf_pll_ = PllState{};
}

void ClockModel::boot_on_reference_clock() {
    // Powering on first keeps a later first use from overwriting the boot state set below.
    power_on_if_needed();
    m4_source_ = M4SocClockSourceReference;
    m4_division_factor_ = 0;
    m4_clock_hz_ = kReferenceClockHz;
    soc_pll_.locked = false;
    soc_pll_.hz = 0;
    intf_pll_.locked = false;
    intf_pll_.hz = 0;
    m4_clock_control_ = 0;
    always_on_ = 0;
    qspi_config_ = SocQspiClockSourceReference | (1u << kSocQspiClockDividerShift);
    // The QSPI gate is forced on and the other bank-3 gates are kept as they are.
    m4_gates_[2] |= kSocGate3QspiClkOnehot;
    // The engine's core clock follows, so SysTick and the cycle counter run at 40 MHz from here.
    engine().set_core_clock_hz(kReferenceClockHz);
}

void ClockModel::fail_pll_lock(Pll pll, bool fail) {
    (pll == Pll::Soc ? soc_pll_ : intf_pll_).fail_lock = fail;
}

// Set and clear registers of one M4 bank share a word; any other register, SocClockRegisterUlpGate
// included, maps to the ULP gates.
uint32_t& ClockModel::bank(SocClockRegister reg) {
    switch (reg) {
        case SocClockRegisterM4GateSet1:
        case SocClockRegisterM4GateClear1:
            return m4_gates_[0];
        case SocClockRegisterM4GateSet2:
        case SocClockRegisterM4GateClear2:
            return m4_gates_[1];
        case SocClockRegisterM4GateSet3:
        case SocClockRegisterM4GateClear3:
            return m4_gates_[2];
        default:
            return ulp_gates_;
    }
}

bool ClockModel::qspi_gate_on() const {
    return (m4_gates_[2] & kSocGate3QspiClkOnehot) != 0;
}

// Reference and M4 SoC clock always run; a PLL runs only when locked and let through by the M4
// clock control; the modem PLL (1) and unknown numbers never run.
bool ClockModel::source_present(uint32_t qspi_source) const {
    switch (qspi_source) {
        case SocQspiClockSourceReference:
        case SocQspiClockSourceM4Soc:
            return true;
        case SocQspiClockSourceIntfPll:
            return intf_pll_.locked && (m4_clock_control_ & kSocClockControlIntfPllToM4) != 0;
        case SocQspiClockSourceSocPll:
            return soc_pll_.locked && (m4_clock_control_ & kSocClockControlSocPllToM4) != 0;
        default:
            return false;
    }
}

// Gives a source's rate without checking presence; a PLL that is off reports 0 Hz.
uint32_t ClockModel::source_hz(uint32_t qspi_source) const {
    switch (qspi_source) {
        case SocQspiClockSourceReference:
            return kReferenceClockHz;
        case SocQspiClockSourceM4Soc:
            return m4_clock_hz_;
        case SocQspiClockSourceIntfPll:
            return intf_pll_.hz;
        case SocQspiClockSourceSocPll:
            return soc_pll_.hz;
        default:
            return 0;
    }
}

// Maps M4 mux numbers onto the QSPI numbering for the presence check, as the two muxes number the
// PLLs differently (interface 1 vs 2, SoC 2 vs 3). `present` must point to a bool.
uint32_t ClockModel::m4_source_hz(uint32_t m4_source, bool* present) const {
    switch (m4_source) {
        case M4SocClockSourceReference:
            *present = true;
            return kReferenceClockHz;
        case M4SocClockSourceIntfPll:
            *present = source_present(SocQspiClockSourceIntfPll);
            return intf_pll_.hz;
        case M4SocClockSourceSocPll:
            *present = source_present(SocQspiClockSourceSocPll);
            return soc_pll_.hz;
        default:
            *present = false;
            return 0;
    }
}

// The core uses a PLL whenever the M4 mux selects it, the QSPI clock only while its gate is on, so
// a gated-off QSPI mux left on the PLL does not block reprogramming.
bool ClockModel::pll_in_use(Pll pll) const {
    const uint32_t m4_user = pll == Pll::Soc ? M4SocClockSourceSocPll : M4SocClockSourceIntfPll;
    const uint32_t qspi_user = pll == Pll::Soc ? SocQspiClockSourceSocPll : SocQspiClockSourceIntfPll;
    return m4_source_ == m4_user || (qspi_gate_on() && (qspi_config_ & kSocQspiClockSourceMask) == qspi_user);
}

// Run after a write that may remove a source: halts, naming `what`, if the core's source or, while
// gated on, the QSPI source no longer runs.
void ClockModel::check_running_muxes_keep_their_source(const char* what) {
    bool m4_present = false;
    m4_source_hz(m4_source_, &m4_present);
    if (!m4_present) {
        engine().halt(std::string("clock: ") + what + " cut off the source the core runs from");
    }
    if (qspi_gate_on() && !source_present(qspi_config_ & kSocQspiClockSourceMask)) {
        engine().halt(std::string("clock: ") + what + " cut off the source the running QSPI clock comes from");
    }
}

uint32_t ClockModel::read(SocClockRegister reg) {
    power_on_if_needed();
    switch (reg) {
        case SocClockRegisterM4GateSet1:
        case SocClockRegisterM4GateClear1:
        case SocClockRegisterM4GateSet2:
        case SocClockRegisterM4GateClear2:
        case SocClockRegisterM4GateSet3:
        case SocClockRegisterM4GateClear3:
        case SocClockRegisterUlpGate:
            return bank(reg);
        case SocClockRegisterM4ClockControl:
            return m4_clock_control_;
        case SocClockRegisterAlwaysOnEnable:
            return always_on_;
        case SocClockRegisterStatus: {
            // A switch of the QSPI mux completes at once in the model, so the
            // done bit always reads set.
            uint32_t status = kSocClockStatusQspiSwitchDone;
            // Covers QSPI sources 0 to 4; after boot_on_reference_clock() only sources 0 and 4
            // run, so the status reads 0x10011 with the done bit.
            for (uint32_t source = 0; source <= SocQspiClockSourceM4Soc; ++source) {
                if (source_present(source)) {
                    status |= soc_clock_status_source_present(source);
                }
            }
            return status;
        }
        case SocClockRegisterQspiClockConfig:
            return qspi_config_;
    }
    engine().halt("clock: read of an unknown register " + std::to_string(reg));
}

void ClockModel::write(SocClockRegister reg, uint32_t value) {
    power_on_if_needed();
    switch (reg) {
        case SocClockRegisterM4GateSet1:
        case SocClockRegisterM4GateSet2:
        case SocClockRegisterM4GateSet3:
            // The bits are set before the check, so a halted chip shows the gate on.
            bank(reg) |= value;
            // Only turning the QSPI gate on is checked: its mux must already select a running
            // source.
            if (reg == SocClockRegisterM4GateSet3 && (value & kSocGate3QspiClkOnehot) != 0 &&
                !source_present(qspi_config_ & kSocQspiClockSourceMask)) {
                engine().halt("clock: the QSPI clock was gated on while its source does not run");
            }
            return;
        case SocClockRegisterM4GateClear1:
        case SocClockRegisterM4GateClear2:
        case SocClockRegisterM4GateClear3:
            // Clears only the bits written: writing 0x200 to clear register 3 gates the QSPI clock
            // off and leaves the rest.
            bank(reg) &= ~value;
            return;
        case SocClockRegisterUlpGate:
            ulp_gates_ = value;
            return;
        case SocClockRegisterM4ClockControl:
            // The whole register is replaced, then checked, so a write that drops the PLL the core
            // or the running QSPI clock uses halts.
            m4_clock_control_ = value;
            check_running_muxes_keep_their_source("the M4 clock control write");
            return;
        case SocClockRegisterAlwaysOnEnable:
            always_on_ = value;
            // Cutting PLL power unlocks both PLLs but keeps their rates; they count as absent
            // until programmed again.
            if ((value & kSocAlwaysOnPllPower) == 0) {
                soc_pll_.locked = false;
                intf_pll_.locked = false;
                check_running_muxes_keep_their_source("powering the PLLs off");
            }
            return;
        case SocClockRegisterStatus:
            return;  // read-only
        case SocClockRegisterQspiClockConfig: {
            // Swallow or odd-divider bits halt the engine whatever the source.
            if ((value & (kSocQspiClockSwallow | kSocQspiClockOddDivider)) != 0) {
                engine().halt("clock: the QSPI clock's swallow and odd dividers are not modelled");
            }
            const uint32_t old_source = qspi_config_ & kSocQspiClockSourceMask;
            const uint32_t new_source = value & kSocQspiClockSourceMask;
            // Only a change of source is checked; a new divider with the same source is accepted
            // while the clock runs.
            if (new_source != old_source) {
                // The mux is not glitch-free: the flash interface would see a
                // runt pulse, so the clock must be gated off around a switch.
                if (qspi_gate_on()) {
                    engine().halt("clock: the QSPI clock source was switched while the clock runs");
                }
                if (!source_present(new_source)) {
                    engine().halt("clock: the QSPI clock was switched to source " + std::to_string(new_source) +
                                  ", which does not run");
                }
            }
            qspi_config_ = value;
            return;
        }
    }
    engine().halt("clock: write to an unknown register " + std::to_string(reg));
}

SocClockStatus ClockModel::configure_m4_clock(uint32_t source, uint32_t division_factor) {
    power_on_if_needed();
    // Unknown sources are refused before any lookup; vendor-call errors come back as a status
    // rather than a halt.
    if (source > M4SocClockSourceSocPll) {
        return SocClockErrorInvalidParameter;
    }
    bool present = false;
    // The SoC PLL at 320 MHz with factor 2 gives 160 MHz and is accepted; factor 1 gives 320 MHz,
    // above 180 MHz, and is refused.
    const uint32_t hz = m4_source_hz(source, &present) / undivided_if_zero(division_factor);
    if (!present) {
        return SocClockErrorNotPresent;
    }
    if (hz == 0 || hz > kM4MaxClockHz) {
        return SocClockErrorInvalidParameter;
    }
    // The factor is stored as given (0 stays 0) while the rate treats it as 1.
    m4_source_ = source;
    m4_division_factor_ = division_factor;
    m4_clock_hz_ = hz;
    // The engine's core clock changes at once, moving SysTick and the cycle counter.
    engine().set_core_clock_hz(hz);
    return SocClockOk;
}

SocClockStatus ClockModel::program_pll(Pll pll, uint32_t pll_hz, uint32_t reference_hz) {
    power_on_if_needed();
    // Checks run in order (parameters, power, use, lock), so an out-of-range rate reports
    // InvalidParameter even with the PLLs unpowered.
    if (reference_hz != kReferenceClockHz || pll_hz < kPllMinHz || pll_hz > kPllMaxHz) {
        return SocClockErrorInvalidParameter;
    }
    if ((always_on_ & kSocAlwaysOnPllPower) == 0) {
        return SocClockErrorPllPowerOff;
    }
    if (pll_in_use(pll)) {
        return SocClockErrorPllInUse;
    }
    PllState& state = pll == Pll::Soc ? soc_pll_ : intf_pll_;
    // A failed lock leaves the PLL off at 0 Hz, dropping any rate programmed earlier.
    if (state.fail_lock) {
        state.locked = false;
        state.hz = 0;
        return SocClockErrorPllLockTimeout;
    }
    state.locked = true;
    state.hz = pll_hz;
    return SocClockOk;
}

uint32_t ClockModel::m4_clock_hz() {
    power_on_if_needed();
    return m4_clock_hz_;
}

ClockTree ClockModel::tree() {
    power_on_if_needed();
    ClockTree t;
    t.m4_source = m4_source_;
    t.m4_division_factor = m4_division_factor_;
    t.m4_clock_hz = m4_clock_hz_;
    t.soc_pll_locked = soc_pll_.locked;
    t.soc_pll_hz = soc_pll_.hz;
    t.intf_pll_locked = intf_pll_.locked;
    t.intf_pll_hz = intf_pll_.hz;
    t.qspi_source = qspi_config_ & kSocQspiClockSourceMask;
    // A config of 0x23 selects the SoC PLL (3) with divider 2, so a 160 MHz PLL gives 80 MHz; the
    // rate is computed even while gated off.
    t.qspi_division_factor = (qspi_config_ & kSocQspiClockDividerMask) >> kSocQspiClockDividerShift;
    t.qspi_clock_running = qspi_gate_on();
    t.qspi_clock_hz = source_hz(t.qspi_source) / undivided_if_zero(t.qspi_division_factor);
    t.m4_clock_control = m4_clock_control_;
    t.always_on_enable = always_on_;
    return t;
}

// Any register is accepted; registers outside the M4 banks map to the ULP gates through bank().
uint32_t ClockModel::gates(SocClockRegister bank_register) {
    power_on_if_needed();
    return bank(bank_register);
}

}  // namespace wren::sim::soc
