// The PWM model: time bases counting on the core clock, outputs from the
// counter and the duty value, duty values loaded at period ends, the common
// time base, and the calls' refusals.
#include "sim/soc/pwm_model.h"

#include <gtest/gtest.h>

#include <functional>

#include "sim/soc/clock.h"
#include "sim/soc/pwm.h"
#include "tests/sim/soc/soc_test.h"
#include "tests/support/case_name.h"

namespace wren::sim::soc {
namespace {

using test::expect_stopped;
using test::run_chip;

// Every channel run_channel starts uses this period, so a counter read after any wait is expected
// modulo 1000.
constexpr uint16_t kPeriod = 1000;  // ticks, 180 per microsecond at the default core clock

// Every MCPWM call needs the block's bus clock: CallWithTheClockGateOffStopsTheChip shows a call
// without it halts the chip, so each body starts here.
void gate_on() {
    soc_clock_write(SocClockRegisterM4GateSet2, kSocGate2McpwmPclk);
}

// Channel `channel` counting from 0 with period kPeriod.
void run_channel(uint32_t channel, uint32_t prescale = 0) {
    // The period comes first because mcpwm_start refuses a channel that has none (the
    // StartWithoutPeriod case).
    ASSERT_EQ(mcpwm_set_time_period(MCPWM, channel, kPeriod, 0), McpwmOk);
    // The prescale sets how many core cycles make one tick; the first test expects prescale 2 to
    // advance the counter once every four cycles.
    ASSERT_EQ(mcpwm_period_control_config(MCPWM, 0, prescale, channel), McpwmOk);
    ASSERT_EQ(mcpwm_start(MCPWM, channel), McpwmOk);
    // Starting alone leaves the counter held in reset (see
    // CounterHeldInResetDoesNotCountUntilReleased); writing 0 to the period control releases it
    // and leaves the immediate-update bit clear.
    mcpwm_write(MCPWM, McpwmRegisterTimePeriodControl, channel, 0);
}

// Asks the engine for the time of the target cycle rather than waiting a number of nanoseconds, so
// counter checks land on exact tick counts even though a 180 MHz cycle is not a whole nanosecond.
void wait_cycles(uint64_t cycles) {
    engine().busy_wait_ns(engine().time_of_cycle(engine().cycles() + cycles) - engine().now());
}

TEST(PwmModel, CounterAdvancesOnePerPrescaledCycleAndWrapsAtThePeriod) {
    expect_stopped(run_chip([&] {
        gate_on();
        run_channel(0);
        run_channel(1, /*prescale=*/2);
        // The counters are read after setup because the setup calls themselves take cycles; the
        // checks compare against these start values, not against 0.
        const uint32_t start0 = mcpwm_read(MCPWM, McpwmRegisterCounter, 0);
        const uint32_t start1 = mcpwm_read(MCPWM, McpwmRegisterCounter, 1);
        // 3400 cycles: channel 0 advances 3400 ticks, which is 400 modulo 1000; channel 1 advances
        // 3400 / 4 = 850 ticks.
        wait_cycles(3 * kPeriod + 400);
        EXPECT_EQ(mcpwm_read(MCPWM, McpwmRegisterCounter, 0), (start0 + 400) % kPeriod);
        EXPECT_EQ(mcpwm_read(MCPWM, McpwmRegisterCounter, 1), (start1 + (3 * kPeriod + 400) / 4) % kPeriod);
    }));
}

TEST(PwmModel, HOutputIsHighWhileTheCounterIsBelowTheDuty) {
    int high = 0;
    int samples = 0;
    expect_stopped(run_chip([&] {
        gate_on();
        mcpwm_write(MCPWM, McpwmRegisterDuty, 0, 250);
        run_channel(0);
        // 4000 samples 7 cycles apart span 28000 cycles, or 28 periods; 7 shares no factor with
        // 1000, so the samples fall on every counter value in turn and the high fraction
        // approaches 250/1000.
        for (int i = 0; i < 4000; ++i) {
            const uint32_t counter = mcpwm_read(MCPWM, McpwmRegisterCounter, 0);
            const bool level = pwm_model().h_output_high(0);
            EXPECT_EQ(level, counter < 250) << "counter " << counter;
            high += level ? 1 : 0;
            ++samples;
            wait_cycles(7);
        }
        // Active-low polarity inverts it.
        ASSERT_EQ(mcpwm_set_output_polarity(MCPWM, 1, 0), McpwmOk);
        // The counter is read right before the level so both see the same tick.
        const uint32_t counter = mcpwm_read(MCPWM, McpwmRegisterCounter, 0);
        EXPECT_EQ(pwm_model().h_output_high(0), counter >= 250);
    }));
    EXPECT_NEAR(static_cast<double>(high) / samples, 0.25, 0.01);
}

TEST(PwmModel, DutyWrittenWhileCountingTakesEffectWhenTheNextPeriodStarts) {
    expect_stopped(run_chip([&] {
        gate_on();
        mcpwm_write(MCPWM, McpwmRegisterDuty, 0, 100);
        run_channel(0);
        wait_cycles(300);
        const uint32_t counter = mcpwm_read(MCPWM, McpwmRegisterCounter, 0);
        // The register keeps all 32 bits on readback, but the model's duty takes only the low 16,
        // so 0xABCD'0300 loads as 0x300.
        mcpwm_write(MCPWM, McpwmRegisterDuty, 0, 0xABCD'0200);
        mcpwm_write(MCPWM, McpwmRegisterDuty, 0, 0xABCD'0300);  // the last write of the period wins
        EXPECT_EQ(mcpwm_read(MCPWM, McpwmRegisterDuty, 0), 0xABCD'0300u);
        // From counter value c, waiting 1000 - c - 1 cycles leaves the counter at 999, the last
        // tick of the period.
        wait_cycles(kPeriod - counter - 1);
        EXPECT_EQ(pwm_model().channel(0).duty, 100) << "one tick before the period ends";
        // The wrap to 0 starts the next period and loads the pending duty.
        wait_cycles(1);
        EXPECT_EQ(pwm_model().channel(0).duty, 0x300);

        // With the immediate-update bit, at once.
        mcpwm_write(MCPWM, McpwmRegisterTimePeriodControl, 0, kMcpwmTimePeriodImmediateUpdate);
        // With the immediate-update bit set, the write reaches the model's duty without waiting
        // for the wrap.
        mcpwm_write(MCPWM, McpwmRegisterDuty, 0, 0x10);
        EXPECT_EQ(pwm_model().channel(0).duty, 0x10);
    }));
}

TEST(PwmModel, DutyWrittenWhileStoppedTakesEffectAtOnce) {
    expect_stopped(run_chip([&] {
        gate_on();
        // Channel 2 gets a period but is never started, so it is stopped when its duty is written.
        ASSERT_EQ(mcpwm_set_time_period(MCPWM, 2, kPeriod, 0), McpwmOk);
        mcpwm_write(MCPWM, McpwmRegisterDuty, 2, 600);
        EXPECT_EQ(pwm_model().channel(2).duty, 600);
        EXPECT_FALSE(pwm_model().output_running(2));
        EXPECT_FALSE(pwm_model().h_output_high(2)) << "inactive level of an active-high output";
    }));
}

TEST(PwmModel, CounterHeldInResetDoesNotCountUntilReleased) {
    expect_stopped(run_chip([&] {
        gate_on();
        // An initial value of 10 lets the checks tell counting from 0 apart from counting from the
        // initial value.
        ASSERT_EQ(mcpwm_set_time_period(MCPWM, 0, kPeriod, 10), McpwmOk);
        ASSERT_EQ(mcpwm_start(MCPWM, 0), McpwmOk);
        EXPECT_TRUE(pwm_model().channel(0).counter_held) << "power-on state";
        wait_cycles(500);
        EXPECT_FALSE(pwm_model().output_running(0));
        // Held in reset, the counter stays at its initial value through 500 cycles.
        EXPECT_EQ(mcpwm_read(MCPWM, McpwmRegisterCounter, 0), 10u);

        mcpwm_write(MCPWM, McpwmRegisterTimePeriodControl, 0, 0);
        EXPECT_TRUE(pwm_model().output_running(0));
        wait_cycles(500);
        // Released, it counts one per cycle from 10: 10 + 500 = 510.
        EXPECT_EQ(mcpwm_read(MCPWM, McpwmRegisterCounter, 0), 510u);

        ASSERT_EQ(mcpwm_stop(MCPWM, 0), McpwmOk);
        wait_cycles(100);
        EXPECT_EQ(mcpwm_read(MCPWM, McpwmRegisterCounter, 0), 510u) << "a stopped counter keeps its value";
        ASSERT_EQ(mcpwm_counter_reset(MCPWM, 0), McpwmOk);
        // The reset returns the counter to the initial value given with the period, not to 0.
        EXPECT_EQ(mcpwm_read(MCPWM, McpwmRegisterCounter, 0), 10u);
        ASSERT_EQ(mcpwm_start(MCPWM, 0), McpwmOk);
        EXPECT_FALSE(pwm_model().output_running(0)) << "held again by the reset";
    }));
}

TEST(PwmModel, CommonTimeBaseRunsEveryChannelFromChannel0) {
    expect_stopped(run_chip([&] {
        gate_on();
        ASSERT_EQ(mcpwm_set_time_period(MCPWM, 0, kPeriod, 0), McpwmOk);
        // Channel 3's own period of 77 only exists to show that the common time base replaces it
        // with channel 0's.
        ASSERT_EQ(mcpwm_set_time_period(MCPWM, 3, 77, 0), McpwmOk);
        mcpwm_write(MCPWM, McpwmRegisterCommonControl, 0, kMcpwmCommonTimeBaseFromChannel0);
        mcpwm_write(MCPWM, McpwmRegisterTimePeriodControl, 3, 0);
        ASSERT_EQ(mcpwm_start(MCPWM, 3), McpwmOk);
        // Starting channel 3 is not enough: with the common time base it runs only while channel 0
        // counts.
        EXPECT_FALSE(pwm_model().output_running(3)) << "channel 0's time base is not counting";
        EXPECT_EQ(pwm_model().period_of(3), kPeriod);
        run_channel(0);
        EXPECT_TRUE(pwm_model().output_running(3));
        mcpwm_write(MCPWM, McpwmRegisterTimePeriodControl, 3, kMcpwmTimePeriodImmediateUpdate);
        mcpwm_write(MCPWM, McpwmRegisterDuty, 3, 500);
        const uint32_t counter = mcpwm_read(MCPWM, McpwmRegisterCounter, 0);
        // The output compares channel 3's duty against channel 0's counter.
        EXPECT_EQ(pwm_model().h_output_high(3), counter < 500);
    }));
}

// One call with an argument out of range, and the status it must return instead of McpwmOk.
struct RefusedCase {
    const char* name;
    std::function<McpwmStatus()> call;
    McpwmStatus status;
};

class PwmModelRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(PwmModelRefuses, ArgumentsOutOfRange) {
    const RefusedCase& c = GetParam();
    McpwmStatus status = McpwmOk;
    expect_stopped(run_chip([&] {
        gate_on();
        // The gate is on, so the status comes from the argument checks and not from the gate halt
        // of the last test.
        status = c.call();
    }));
    EXPECT_EQ(status, c.status);
}

// Channels 0 to 3 are accepted, so 4 is the first refused; the initial value must be below the
// period, so 10 with period 10 is refused; StartWithoutPeriod uses a fresh chip where channel 1
// has no period.
const RefusedCase kRefusedCases[] = {
    {"ChannelFour", [] { return mcpwm_start(MCPWM, 4); }, McpwmErrorInvalidChannel},
    {"PeriodZero", [] { return mcpwm_set_time_period(MCPWM, 0, 0, 0); }, McpwmErrorInvalidParameter},
    {"InitialValueAtPeriod", [] { return mcpwm_set_time_period(MCPWM, 0, 10, 10); }, McpwmErrorInvalidParameter},
    {"PrescaleSeven", [] { return mcpwm_period_control_config(MCPWM, 0, 7, 0); }, McpwmErrorInvalidParameter},
    {"PolarityTwo", [] { return mcpwm_set_output_polarity(MCPWM, 2, 1); }, McpwmErrorInvalidParameter},
    {"OutputModeTwo", [] { return mcpwm_set_output_mode(MCPWM, 2, 0); }, McpwmErrorInvalidParameter},
    {"StartWithoutPeriod", [] { return mcpwm_start(MCPWM, 1); }, McpwmErrorInvalidParameter},
};

INSTANTIATE_TEST_SUITE_P(Cases, PwmModelRefuses, ::testing::ValuesIn(kRefusedCases), wren::test::CaseName());

TEST(PwmModel, CallWithTheClockGateOffStopsTheChip) {
    // No gate_on, so the first call finds the block's clock gate off.
    auto outcome = run_chip([] { mcpwm_start(MCPWM, 0); });
    EXPECT_EQ(outcome.kind, Outcome::Kind::Halted);
    EXPECT_EQ(outcome.message, "mcpwm: mcpwm_start with the block's clock gate (MCPWM_PCLK) off");
}

}  // namespace
}  // namespace wren::sim::soc
