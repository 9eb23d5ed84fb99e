// The clock bring-up: where it leaves the core, the tick and the flash
// clock, and how it stops when a step fails.
#include "sim/soc/clock.h"

#include <ostream>
#include <string>

#include "lib/kesu/core/kernel.h"
#include "sim/soc/clock_model.h"
#include "targets/wren/kesu_hal/clock.h"
#include "tests/support/case_name.h"
#include "tests/targets/wren/kesu_hal/hal_test.h"

namespace {

using ::testing::HasSubstr;
using wren::sim::soc::clock_model;
using wren::sim::soc::ClockTree;
using wren::sim::soc::Pll;
using wren::test::KesuTest;
using wren::test::KesuTestOptions;
using wren::test::now_ns;
using wren::test::hal::chip;
using wren::test::hal::nvic_register;
using wren::test::hal::tagged;

// Nanoseconds per millisecond, for the bounds on the measured delay.
constexpr uint64_t kMs = 1'000'000;
// On Cortex-M, SysTick is exception number 15; its priority is read through this number.
constexpr uint32_t kSysTickException = 15;

// These options turn off the fixture's HAL initialisation, so each test drives the clock bring-up
// itself.
KesuTestOptions without_hal_init() {
    KesuTestOptions options;
    options.hal_init = false;
    return options;
}

struct BootCase {
    const char* name;
    bool start_on_reference_clock;  // else on the SoC PLL, as the engine's clock implies
};

void PrintTo(const BootCase& c, std::ostream* os) {
    *os << c.name;
}

class ClockBringUpTest : public KesuTest, public ::testing::WithParamInterface<BootCase> {};

TEST_P(ClockBringUpTest, LeavesTheCoreAt180MHzTheTickAt1kHzAndTheFlashOnTheInterfacePll) {
    const BootCase c = GetParam();
    // `tree`, `wraps` and `elapsed_ns` are captured inside the kernel and checked after the run
    // has finished.
    ClockTree tree;
    uint64_t wraps = 0;
    uint64_t elapsed_ns = 0;
    KesuTestOptions options = without_hal_init();
    if (c.start_on_reference_clock) {
        // As a start-up code that left the core on the reference clock: the
        // scheduler then starts the tick for 1 kHz at 40 MHz, which would
        // come every 0.22 ms at 180 MHz unless the bring-up programs it again.
        options.before_scheduler = [] {
            // This runs before the scheduler starts: the core is put on the reference clock, then
            // the early clock step runs, as boot code would.
            clock_model().boot_on_reference_clock();
            kesu_hal_clock_init_early();
        };
    }
    auto outcome = run_kernel(
        [&] {
            if (c.start_on_reference_clock) {
                // 39'999 = 40 MHz / 1 kHz − 1, because SysTick counts reload + 1 cycles per tick.
                EXPECT_EQ(chip().systick().read_reload(), 39'999u);
            }
            // The bring-up must raise the core clock and also reprogram the tick that the
            // scheduler started at the old clock.
            kesu_hal_clock_init();
            tree = clock_model().tree();

            // Aligning to a tick boundary first makes the next delay span exactly 100 tick
            // periods.
            kesu_delay_tick(1);  // start on a tick boundary
            const uint64_t wraps_before = chip().systick().wraps();
            const uint64_t start = now_ns();
            kesu_delay_tick(100);
            wraps = chip().systick().wraps() - wraps_before;
            elapsed_ns = now_ns() - start;

            EXPECT_EQ(SystemCoreClock, 180'000'000u);
            EXPECT_EQ(chip().core_clock_hz(), 180'000'000u);
            // 179'999 = 180 MHz / 1 kHz − 1, so the tick stays at 1 kHz after the switch.
            EXPECT_EQ(chip().systick().read_reload(), 179'999u);
            EXPECT_EQ(chip().cpu().priority(kSysTickException), nvic_register(15));
        },
        options);
    EXPECT_FINISHED(outcome);

    EXPECT_EQ(wraps, 100u);
    // Started on a boundary, 100 ticks take no more than 100 ms but more than 99 ms.
    EXPECT_GT(elapsed_ns, 99 * kMs);
    EXPECT_LE(elapsed_ns, 100 * kMs);

    EXPECT_EQ(tree.m4_source, M4SocClockSourceSocPll);
    EXPECT_TRUE(tree.soc_pll_locked);
    EXPECT_EQ(tree.soc_pll_hz, 180'000'000u);
    EXPECT_TRUE(tree.intf_pll_locked);
    // The interface PLL at 160 MHz feeds the QSPI flash clock at the same 160 MHz, as the next
    // three checks require.
    EXPECT_EQ(tree.intf_pll_hz, 160'000'000u);
    EXPECT_EQ(tree.qspi_source, SocQspiClockSourceIntfPll);
    EXPECT_TRUE(tree.qspi_clock_running);
    EXPECT_EQ(tree.qspi_clock_hz, 160'000'000u);
    // A mask test: only the SoC-to-ULP bit must be set, whatever the other always-on bits hold.
    EXPECT_EQ(tree.always_on_enable & kSocAlwaysOnSocClockToUlp, kSocAlwaysOnSocClockToUlp);
    // This log line comes only from a bring-up that went through to the end.
    EXPECT_THAT(log_text(), HasSubstr(tagged("I", "KesuHalClock", "Init OK\r\n")));
}

INSTANTIATE_TEST_SUITE_P(Boots, ClockBringUpTest,
                         ::testing::Values(BootCase{"FromReferenceClock", true}, BootCase{"FromSocPll", false}),
                         wren::test::CaseName());

class ClockPllFailureTest : public KesuTest, public ::testing::WithParamInterface<Pll> {};

TEST_P(ClockPllFailureTest, PllThatDoesNotLockStopsTheBringUp) {
    const Pll pll = GetParam();
    auto outcome = run_kernel(
        [&] {
            // The chosen PLL never reports lock, so the bring-up must halt on a failed check
            // instead of waiting for it or going on.
            clock_model().fail_pll_lock(pll, true);
            kesu_hal_clock_init();
        },
        without_hal_init());
    EXPECT_HALT(outcome, "kesu_check failed");
    // No line tagged for the clock may appear, not even the "Init OK" line.
    EXPECT_THAT(log_text(), ::testing::Not(HasSubstr("KesuHalClock")));
}

INSTANTIATE_TEST_SUITE_P(Plls, ClockPllFailureTest, ::testing::Values(Pll::Soc, Pll::Interface),
                         [](const auto& param_info) {
                             return std::string(param_info.param == Pll::Soc ? "SocPll" : "InterfacePll");
                         });

class QspiClockTest : public KesuTest {};

TEST_F(QspiClockTest, MissingSourceReturns0x1701AndLeavesTheFlashClockAsItWas) {
    auto outcome = run_kernel(
        [] {
            const ClockTree before = clock_model().tree();
            // Without the HAL initialisation the interface PLL is not locked, so that source is
            // missing; the modem PLL and the unknown value 9 are refused the same way.
            ASSERT_FALSE(before.intf_pll_locked);
            for (uint32_t source :
                 {uint32_t{SocQspiClockSourceIntfPll}, uint32_t{SocQspiClockSourceModemPll}, uint32_t{9}}) {
                SCOPED_TRACE("source " + std::to_string(source));
                EXPECT_EQ(kesu_hal_qspi_flash_clk_config(source, false, false, 1), 0x1701u);
                const ClockTree after = clock_model().tree();
                EXPECT_EQ(after.qspi_source, before.qspi_source);
                // After each refusal the flash clock is still on its old source and still running.
                EXPECT_TRUE(after.qspi_clock_running);
            }
        },
        without_hal_init());
    EXPECT_FINISHED(outcome);
}

TEST_F(QspiClockTest, SwitchToARunningSourceSetsItsDivider) {
    auto outcome = run_kernel(
        [] {
            // The M4 SoC clock is already running, so a divider of 4 gives 45 MHz, a quarter of
            // 180 MHz.
            EXPECT_EQ(kesu_hal_qspi_flash_clk_config(SocQspiClockSourceM4Soc, false, false, 4), 0u);
            const ClockTree tree = clock_model().tree();
            EXPECT_EQ(tree.qspi_source, SocQspiClockSourceM4Soc);
            EXPECT_TRUE(tree.qspi_clock_running);
            EXPECT_EQ(tree.qspi_clock_hz, 45'000'000u);
        },
        without_hal_init());
    EXPECT_FINISHED(outcome);
}

}  // namespace
