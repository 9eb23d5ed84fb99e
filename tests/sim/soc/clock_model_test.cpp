// The clock manager model: the clocks follow the vendor calls and registers,
// and sequences the hardware could not follow are refused or stop the chip.
#include "sim/soc/clock_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sim/soc/clock.h"
#include "tests/sim/soc/soc_test.h"
#include "tests/support/case_name.h"

namespace wren::sim::soc {
namespace {

using test::expect_stopped;
using test::run_chip;

// Runs firmware-like sequences on a chip under run_chip and checks the clock model's tree, the
// engine's core clock and SystemCoreClock. The sequences use clk_m4_soc_clk_config,
// RSI_CLK_SetSocPllFreq, RSI_CLK_SetIntfPllFreq and raw soc_clock_write. They fall into three
// kinds: some succeed and retime the core, some are refused with a SocClockStatus and leave the
// core clock as it was, and some halt the chip with a "clock:" message. The refused cases show a
// PLL is programmed only once powered, and switched to only once programmed, locked and let
// through the M4 clock control register. With no clock argument, run_chip starts the core on a
// locked 180 MHz SoC PLL; passing kRef starts it on the reference clock.
constexpr uint32_t kRef = kReferenceClockHz;

// Cycles of the core clock that pass in one microsecond of simulated time.
uint64_t cycles_in_one_us() {
    // The count follows the core clock: 180 at 180 MHz and 40 at the 40 MHz reference.
    const uint64_t before = engine().cycles();
    engine().busy_wait_ns(kNanosPerMicro);
    return engine().cycles() - before;
}

// Without the control bits, the SoC PLL cannot be switched to and the interface PLL cannot feed
// QSPI, as the refused and halting cases show.
void power_and_let_plls_through() {
    soc_clock_write(SocClockRegisterAlwaysOnEnable, kSocAlwaysOnPllPower);
    soc_clock_write(SocClockRegisterM4ClockControl, kSocClockControlSocPllToM4 | kSocClockControlIntfPllToM4);
}

// Switching the source while the QSPI clock runs halts the chip, so the gate is closed around the
// change. The divider field is set to 1.
void move_qspi_clock_to(uint32_t source) {
    soc_clock_write(SocClockRegisterM4GateClear3, kSocGate3QspiClkOnehot);
    soc_clock_write(SocClockRegisterQspiClockConfig, source | (1u << kSocQspiClockDividerShift));
    soc_clock_write(SocClockRegisterM4GateSet3, kSocGate3QspiClkOnehot);
}

TEST(ClockModel, PowerOnStateIsTheOneTheEngineClockImplies) {
    expect_stopped(run_chip([] {
        const ClockTree tree = clock_model().tree();
        EXPECT_EQ(tree.m4_source, M4SocClockSourceSocPll);
        EXPECT_TRUE(tree.soc_pll_locked);
        EXPECT_EQ(tree.soc_pll_hz, 180'000'000u);
        EXPECT_FALSE(tree.intf_pll_locked);
        EXPECT_EQ(tree.qspi_source, SocQspiClockSourceReference);
        EXPECT_TRUE(tree.qspi_clock_running);
    }));
    // Started on kRef, the core runs from the reference and the SoC PLL is unlocked.
    expect_stopped(run_chip(
        [] {
            const ClockTree tree = clock_model().tree();
            EXPECT_EQ(tree.m4_source, M4SocClockSourceReference);
            EXPECT_EQ(tree.m4_clock_hz, kRef);
            EXPECT_FALSE(tree.soc_pll_locked);
        },
        kRef));
}

TEST(ClockModel, SwitchingTheM4ClockRetimesTheCoreClockAndSystemCoreClock) {
    expect_stopped(run_chip([] {
        // This is the default 180 MHz start, so 180 cycles.
        EXPECT_EQ(cycles_in_one_us(), 180u);

        ASSERT_EQ(clk_m4_soc_clk_config(M4SocClockSourceReference, 0), SocClockOk);
        EXPECT_EQ(engine().core_clock_hz(), kRef);
        EXPECT_EQ(SystemCoreClock, kRef);
        EXPECT_EQ(cycles_in_one_us(), 40u);

        // The core now runs from the reference, which is why the SoC PLL may be reprogrammed;
        // while the core used it, it was refused as in use.
        power_and_let_plls_through();
        ASSERT_EQ(RSI_CLK_SetSocPllFreq(120'000'000, kRef), SocClockOk);
        // 120 MHz with divider argument 2 gives 60 MHz, so 60 cycles per microsecond.
        ASSERT_EQ(clk_m4_soc_clk_config(M4SocClockSourceSocPll, 2), SocClockOk);
        EXPECT_EQ(SystemCoreClock, 60'000'000u);
        EXPECT_EQ(cycles_in_one_us(), 60u);
    }));
}

// arrange runs first inside the chip, then the status from act is compared with expected.
struct RefusedCase {
    const char* name;
    std::function<void()> arrange;
    std::function<SocClockStatus()> act;
    SocClockStatus expected;
};

class ClockModelRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ClockModelRefuses, WithItsErrorAndLeavesTheCoreClockAlone) {
    const RefusedCase& c = GetParam();
    expect_stopped(run_chip([&] {
        c.arrange();
        // Read after arrange, so only the refused call is held to leaving it unchanged.
        const uint32_t core_hz = engine().core_clock_hz();
        EXPECT_EQ(c.act(), c.expected);
        EXPECT_EQ(engine().core_clock_hz(), core_hz);
        // The model's own M4 frequency must agree with the engine too.
        EXPECT_EQ(clock_model().tree().m4_clock_hz, core_hz);
    }));
}

// Several cases first call boot_on_reference_clock so the SoC PLL is no longer the core's source.
// ReprogramSocPllTheCoreRunsFrom arranges nothing, because by default the core already runs from
// that PLL. CoreAbove180MHz shows a 200 MHz PLL is accepted, and the refusal comes only when the
// core would take it with divider argument 0.
const RefusedCase kRefusedCases[] = {
    {"SwitchToUnprogrammedSocPll",
     [] {
         clock_model().boot_on_reference_clock();
         power_and_let_plls_through();
     },
     [] { return clk_m4_soc_clk_config(M4SocClockSourceSocPll, 0); }, SocClockErrorNotPresent},
    {"SwitchToSocPllNotLetThrough",
     [] {
         clock_model().boot_on_reference_clock();
         soc_clock_write(SocClockRegisterAlwaysOnEnable, kSocAlwaysOnPllPower);
         EXPECT_EQ(RSI_CLK_SetSocPllFreq(180'000'000, kRef), SocClockOk);
     },
     [] { return clk_m4_soc_clk_config(M4SocClockSourceSocPll, 0); }, SocClockErrorNotPresent},
    {"ProgramUnpoweredPll", [] { clock_model().boot_on_reference_clock(); },
     [] { return RSI_CLK_SetSocPllFreq(180'000'000, kRef); }, SocClockErrorPllPowerOff},
    {"ReprogramSocPllTheCoreRunsFrom", [] {}, [] { return RSI_CLK_SetSocPllFreq(160'000'000, kRef); },
     SocClockErrorPllInUse},
    {"ReprogramIntfPllTheQspiClockRunsFrom",
     [] {
         power_and_let_plls_through();
         EXPECT_EQ(RSI_CLK_SetIntfPllFreq(160'000'000, kRef), SocClockOk);
         move_qspi_clock_to(SocQspiClockSourceIntfPll);
     },
     [] { return RSI_CLK_SetIntfPllFreq(100'000'000, kRef); }, SocClockErrorPllInUse},
    {"ReferenceOtherThan40MHz", [] { EXPECT_EQ(clk_m4_soc_clk_config(M4SocClockSourceReference, 0), SocClockOk); },
     [] { return RSI_CLK_SetSocPllFreq(180'000'000, 38'400'000); }, SocClockErrorInvalidParameter},
    {"CoreAbove180MHz",
     [] {
         EXPECT_EQ(clk_m4_soc_clk_config(M4SocClockSourceReference, 0), SocClockOk);
         EXPECT_EQ(RSI_CLK_SetSocPllFreq(200'000'000, kRef), SocClockOk);
     },
     [] { return clk_m4_soc_clk_config(M4SocClockSourceSocPll, 0); }, SocClockErrorInvalidParameter},
    {"UnknownM4Source", [] {}, [] { return clk_m4_soc_clk_config(static_cast<M4SocClockSource>(7), 0); },
     SocClockErrorInvalidParameter},
    {"PllThatDoesNotLock",
     [] {
         clock_model().boot_on_reference_clock();
         power_and_let_plls_through();
         clock_model().fail_pll_lock(Pll::Soc, true);
     },
     [] { return RSI_CLK_SetSocPllFreq(180'000'000, kRef); }, SocClockErrorPllLockTimeout},
    {"SwitchToPllThatDidNotLock",
     [] {
         clock_model().boot_on_reference_clock();
         power_and_let_plls_through();
         clock_model().fail_pll_lock(Pll::Soc, true);
         // The failed lock leaves the PLL unusable, so switching to it is refused as not present.
         EXPECT_NE(RSI_CLK_SetSocPllFreq(180'000'000, kRef), SocClockOk);
     },
     [] { return clk_m4_soc_clk_config(M4SocClockSourceSocPll, 0); }, SocClockErrorNotPresent},
};

INSTANTIATE_TEST_SUITE_P(Cases, ClockModelRefuses, ::testing::ValuesIn(kRefusedCases), wren::test::CaseName());

struct HaltCase {
    const char* name;
    std::function<void()> act;
    const char* message;
};

class ClockModelStopsTheChip : public ::testing::TestWithParam<HaltCase> {};

TEST_P(ClockModelStopsTheChip, WhenASequenceWouldGlitchOrStopAClock) {
    const HaltCase& c = GetParam();
    // No expect_stopped, because these runs must halt with the given message.
    auto outcome = run_chip([&] { c.act(); });
    EXPECT_EQ(outcome.kind, Outcome::Kind::Halted);
    EXPECT_EQ(outcome.message, c.message);
}

// Each act starts from the power-on state, where QSPI runs from the reference and the core from
// the SoC PLL.
const HaltCase kHaltCases[] = {
    {"QspiSourceSwitchedWhileRunning",
     [] { soc_clock_write(SocClockRegisterQspiClockConfig, SocQspiClockSourceM4Soc); },
     "clock: the QSPI clock source was switched while the clock runs"},
    {"QspiSwitchedToAbsentSource",
     [] {
         // The gate is closed first, so the halt comes from the absent source and not from
         // switching a running clock.
         soc_clock_write(SocClockRegisterM4GateClear3, kSocGate3QspiClkOnehot);
         soc_clock_write(SocClockRegisterQspiClockConfig, SocQspiClockSourceModemPll);
     },
     "clock: the QSPI clock was switched to source 1, which does not run"},
    {"QspiGatedOnWhileItsSourceIsGone",
     [] {
         power_and_let_plls_through();
         EXPECT_EQ(RSI_CLK_SetIntfPllFreq(160'000'000, kRef), SocClockOk);
         soc_clock_write(SocClockRegisterM4GateClear3, kSocGate3QspiClkOnehot);
         soc_clock_write(SocClockRegisterQspiClockConfig, SocQspiClockSourceIntfPll);
         // This write drops IntfPllToM4 while QSPI is gated off on the interface PLL, so the next
         // write gates it on with its source gone.
         soc_clock_write(SocClockRegisterM4ClockControl, kSocClockControlSocPllToM4);
         soc_clock_write(SocClockRegisterM4GateSet3, kSocGate3QspiClkOnehot);
     },
     "clock: the QSPI clock was gated on while its source does not run"},
    {"SocPllCutOffFromTheRunningCore", [] { soc_clock_write(SocClockRegisterM4ClockControl, 0); },
     "clock: the M4 clock control write cut off the source the core runs from"},
    {"PllsPoweredOffUnderTheRunningCore", [] { soc_clock_write(SocClockRegisterAlwaysOnEnable, 0); },
     "clock: powering the PLLs off cut off the source the core runs from"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ClockModelStopsTheChip, ::testing::ValuesIn(kHaltCases), wren::test::CaseName());

TEST(ClockModel, GateBanksChangeOnlyTheBitsWritten) {
    expect_stopped(run_chip([] {
        // Bank 2 is read first to prove that writes to bank 1 leave it alone.
        const uint32_t bank2 = clock_model().gates(SocClockRegisterM4GateSet2);
        // Set and clear registers change only the written bits: 0b1101 | 0b0010 = 0b1111, and
        // clearing 0b0100 leaves 0b1011. Both registers then read back that bank state.
        soc_clock_write(SocClockRegisterM4GateSet1, 0b1101);
        soc_clock_write(SocClockRegisterM4GateSet1, 0b0010);
        soc_clock_write(SocClockRegisterM4GateClear1, 0b0100);
        EXPECT_EQ(soc_clock_read(SocClockRegisterM4GateSet1), 0b1011u);
        EXPECT_EQ(soc_clock_read(SocClockRegisterM4GateClear1), 0b1011u);
        EXPECT_EQ(clock_model().gates(SocClockRegisterM4GateSet2), bank2);

        // The ULP gate register is replaced by each write, so 0b0110 then 0b0100 leaves 0b0100.
        soc_clock_write(SocClockRegisterUlpGate, 0b0110);
        soc_clock_write(SocClockRegisterUlpGate, 0b0100);
        EXPECT_EQ(clock_model().gates(SocClockRegisterUlpGate), 0b0100u);
    }));
}

TEST(ClockModel, StatusShowsASourceOnlyWhileItRuns) {
    expect_stopped(run_chip([] {
        // Each source has its own present bit. The reference and M4 SoC sources show from
        // power-on.
        const uint32_t intf_present = soc_clock_status_source_present(SocQspiClockSourceIntfPll);
        const uint32_t always = soc_clock_status_source_present(SocQspiClockSourceReference) |
                                soc_clock_status_source_present(SocQspiClockSourceM4Soc);
        EXPECT_EQ(soc_clock_read(SocClockRegisterStatus) & always, always);
        EXPECT_EQ(soc_clock_read(SocClockRegisterStatus) & intf_present, 0u);

        power_and_let_plls_through();
        ASSERT_EQ(RSI_CLK_SetIntfPllFreq(160'000'000, kRef), SocClockOk);
        EXPECT_EQ(soc_clock_read(SocClockRegisterStatus) & intf_present, intf_present);

        // Dropping IntfPllToM4 hides the interface PLL from the status.
        soc_clock_write(SocClockRegisterM4ClockControl, kSocClockControlSocPllToM4);
        EXPECT_EQ(soc_clock_read(SocClockRegisterStatus) & intf_present, 0u);
        // The modem PLL was never started in this run, so its bit stays clear.
        EXPECT_EQ(soc_clock_read(SocClockRegisterStatus) & soc_clock_status_source_present(SocQspiClockSourceModemPll),
                  0u);
    }));
}

}  // namespace
}  // namespace wren::sim::soc
