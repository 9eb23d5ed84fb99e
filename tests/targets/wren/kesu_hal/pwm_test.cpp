// The LED's PWM outputs: duty values from colour components, the LED the
// board shows as the outputs start and stop, and the set-up done at start.
#include "targets/wren/kesu_hal/pwm.h"

#include <cstdint>
#include <ostream>
#include <vector>

#include "lib/kesu/core/kernel.h"
#include "sim/board/board.h"
#include "sim/soc/gpio_model.h"
#include "sim/soc/pwm.h"
#include "sim/soc/pwm_model.h"
#include "tests/support/case_name.h"
#include "tests/targets/wren/kesu_hal/hal_test.h"

namespace {

using wren::sim::board::board;
using wren::sim::board::LedColor;
using wren::sim::soc::gpio_model;
using wren::sim::soc::PinKind;
using wren::sim::soc::pwm_model;
using wren::test::KesuTest;

// Red, green and blue in that order, as the SetRgb test shows: red 255 lands on channel 0, green 0
// on channel 2 and blue 128 on channel 3. Channel 1 is not used.
constexpr uint32_t kLedChannels[] = {0, 2, 3};
// The HP pins that carry the LED outputs.
constexpr unsigned kLedPins[] = {7, 11, 15};

uint32_t duty(uint32_t channel) {
    // Only the low 16 bits hold the duty; set_rgb leaves the upper half as it was.
    return mcpwm_read(MCPWM, McpwmRegisterDuty, channel) & 0xFFFFu;
}

class PwmTest : public KesuTest {};

struct RgbCase {
    const char* name;
    uint8_t red;
    uint8_t green;
    uint8_t blue;
    uint32_t duties[3];
};

void PrintTo(const RgbCase& c, std::ostream* os) {
    *os << c.name;
}

class PwmRgbTest : public PwmTest, public ::testing::WithParamInterface<RgbCase> {};

TEST_P(PwmRgbTest, DutyIsComponentTimesPeriodOver256) {
    const RgbCase c = GetParam();
    std::vector<uint32_t> duties;
    auto outcome = run_kernel([&] {
        // Duty is component × 60000 / 256, truncated. For example, 128 gives 30000, 1 gives
        // 234.375 → 234, and 255 gives 59765.625 → 59765, so even full white stays below the
        // period.
        kesu_hal_pwm_set_rgb(c.red, c.green, c.blue);
        for (uint32_t channel : kLedChannels) {
            duties.push_back(duty(channel));
        }
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(duties, std::vector<uint32_t>(std::begin(c.duties), std::end(c.duties)));
}

// The period is 60000 ticks at the 180 MHz core clock.
INSTANTIATE_TEST_SUITE_P(Cases, PwmRgbTest,
                         ::testing::Values(RgbCase{"White", 255, 255, 255, {59765, 59765, 59765}},
                                           RgbCase{"Black", 0, 0, 0, {0, 0, 0}},
                                           RgbCase{"Mixed", 128, 1, 64, {30000, 234, 15000}}),
                         wren::test::CaseName());

TEST_F(PwmTest, SetRgbKeepsTheUpperHalfOfTheDutyRegisters) {
    std::vector<uint32_t> registers;
    auto outcome = run_kernel([&] {
        for (uint32_t channel : kLedChannels) {
            // Each upper half gets a marker, and each low half gets the channel number, so a write
            // that skipped the low half or touched the upper half would show.
            mcpwm_write(MCPWM, McpwmRegisterDuty, channel, 0x5A5A'0000u | channel);
        }
        kesu_hal_pwm_set_rgb(255, 0, 128);
        for (uint32_t channel : kLedChannels) {
            registers.push_back(mcpwm_read(MCPWM, McpwmRegisterDuty, channel));
        }
    });
    EXPECT_FINISHED(outcome);
    // Green 0 clears channel 2's low half to zero but leaves its marker intact.
    EXPECT_EQ(registers, (std::vector<uint32_t>{0x5A5A'0000u | 59765, 0x5A5A'0000u, 0x5A5A'0000u | 30000}));
}

TEST_F(PwmTest, InitLeavesThreeChannelsOnChannel0sTimeBaseWithTheOutputsNotDriven) {
    auto outcome = run_kernel([&] {
        EXPECT_TRUE(pwm_model().common_time_base());
        EXPECT_TRUE(pwm_model().polarity_h());
        for (uint32_t channel : kLedChannels) {
            const auto state = pwm_model().channel(channel);
            // 60000 ticks at 180 MHz is a period of about 333 µs.
            EXPECT_EQ(state.period, 60000) << "channel " << channel;
            EXPECT_EQ(state.duty, 0);
            EXPECT_FALSE(state.started);
            // With immediate update off, duty writes take effect only at a period boundary; the
            // LED test below relies on that.
            EXPECT_FALSE(state.immediate_update);
        }
        // Init leaves channel 1 untouched, so its period stays 0.
        EXPECT_EQ(pwm_model().channel(1).period, 0) << "channel 1 is not used";
        for (unsigned pin : kLedPins) {
            // The pins are not routed to the PWM until start.
            EXPECT_FALSE(gpio_model().pwm_channel_on(pin).has_value()) << "HP " << pin;
        }
        EXPECT_FALSE(board().led().lit);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(PwmTest, LedFollowsTheDutiesFromTheNextPeriodAndStopDarkensItAtOnce) {
    LedColor before_period_end;
    LedColor lit;
    LedColor changed;
    LedColor stopped;
    LedColor restarted;
    auto outcome = run_kernel([&] {
        kesu_hal_pwm_set_rgb(255, 128, 0);
        kesu_hal_pwm_start();
        // Read right after start, the first period already uses the duties written before start.
        lit = board().led();
        // Immediate update is off: a new colour shows from the next period.
        kesu_hal_pwm_set_rgb(10, 20, 30);
        // Still the old red, because the period in progress keeps its duty.
        before_period_end = board().led();
        // A tick lets at least one period end, so the new duties are in effect.
        kesu_delay_tick(1);
        changed = board().led();
        kesu_hal_pwm_stop();
        // Stop darkens the LED without waiting for the period to end.
        stopped = board().led();
        kesu_hal_pwm_start();
        kesu_delay_tick(1);
        // Stop does not clear the duty registers, so restarting shows the last colour again.
        restarted = board().led();
    });
    EXPECT_FINISHED(outcome);
    EXPECT_TRUE(lit.lit);
    EXPECT_EQ(lit.red, 255);
    EXPECT_EQ(lit.green, 128);
    EXPECT_EQ(lit.blue, 0);
    EXPECT_EQ(before_period_end.red, 255);
    EXPECT_EQ(changed.red, 10);
    EXPECT_EQ(changed.green, 20);
    EXPECT_EQ(changed.blue, 30);
    EXPECT_FALSE(stopped.lit);
    EXPECT_EQ(stopped.red + stopped.green + stopped.blue, 0);
    EXPECT_EQ(restarted.red, 10);
    EXPECT_EQ(restarted.blue, 30);
}

TEST_F(PwmTest, StartHandsThePinsToThePwmAndStopMakesThemPlainInputs) {
    std::vector<wren::sim::soc::PinSettings> started;
    std::vector<wren::sim::soc::PadSettings> started_pads;
    std::vector<wren::sim::soc::PinSettings> stopped;
    std::vector<bool> counters_held;
    auto outcome = run_kernel([&] {
        kesu_hal_pwm_start();
        for (unsigned pin : kLedPins) {
            started.push_back(gpio_model().pin_settings(PinKind::Hp, pin));
            started_pads.push_back(gpio_model().pad_settings(PinKind::Hp, pin));
        }
        kesu_hal_pwm_stop();
        for (unsigned pin : kLedPins) {
            stopped.push_back(gpio_model().pin_settings(PinKind::Hp, pin));
        }
        for (uint32_t channel : kLedChannels) {
            // Stop holds each channel's counter as well as clearing its started flag.
            counters_held.push_back(pwm_model().channel(channel).counter_held);
            EXPECT_FALSE(pwm_model().channel(channel).started);
        }
    });
    EXPECT_FINISHED(outcome);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("HP " + std::to_string(kLedPins[i]));
        EXPECT_EQ(started[i].function, 10u);
        EXPECT_TRUE(started[i].output_enabled);
        EXPECT_TRUE(started_pads[i].fast_slew);
        EXPECT_EQ(started_pads[i].pull, 0u);
        EXPECT_EQ(stopped[i].function, 0u);
        EXPECT_FALSE(stopped[i].output_enabled);
    }
    EXPECT_EQ(counters_held, (std::vector<bool>{true, true, true}));
}

TEST_F(PwmTest, ChannelAbove3IsACheckFailure) {
    // Channels 0 to 3 are accepted; 4 fails the range check and halts.
    auto outcome = run_kernel([] { kesu_hal_pwm_channel_config(4); });
    EXPECT_HALT(outcome, "kesu_check failed");
}

}  // namespace
