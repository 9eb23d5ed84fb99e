// The board: which pad each control drives, the slide switch's single
// selected position, the encoder's timed phase edges, the LED read from the
// PWM, and the names of the controls.
#include "sim/board/board.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/engine/engine.h"
#include "sim/soc/clock.h"
#include "sim/soc/gpio.h"
#include "sim/soc/gpio_model.h"
#include "sim/soc/pads.h"
#include "sim/soc/pwm.h"
#include "sim/soc/soc_models.h"
#include "tests/support/case_name.h"
#include "tests/support/chip.h"

namespace wren::sim::board {
namespace {

using soc::pad_level;
using soc::PinKind;

// A fresh chip on the board, the board at rest.
Outcome run_board(const std::function<void()>& body) {
    // Models are reset before the chip exists and the board inside the body, on the chip, so every
    // test starts with buttons released, the switch at its power-on position and no encoder edges
    // pending, whatever an earlier test left behind.
    soc::soc_models_reset();
    return wren::test::run_chip([&] {
        board().reset();
        body();
    });
}

// A body that runs to its end gives Stopped; anything else, such as a halt, prints the outcome's
// message so the cause shows in the failure.
void expect_stopped(const Outcome& outcome) {
    EXPECT_EQ(outcome.kind, Outcome::Kind::Stopped) << "halted: " << outcome.message;
}

// A pad named by its kind and number, the pair pad_level reads.
struct Pin {
    PinKind kind;
    unsigned pin;
};

struct ButtonCase {
    const char* name;
    Button button;
    Pin pin;
};

class ButtonWiring : public ::testing::TestWithParam<ButtonCase> {};

// Buttons idle high and a press pulls the pad low; pressed() must agree with the pad after each
// step.
TEST_P(ButtonWiring, PressPullsItsPadLowAndReleaseLetsItGoHigh) {
    const ButtonCase& c = GetParam();
    expect_stopped(run_board([&] {
        EXPECT_TRUE(pad_level(c.pin.kind, c.pin.pin));
        board().press(c.button);
        EXPECT_FALSE(pad_level(c.pin.kind, c.pin.pin));
        EXPECT_TRUE(board().pressed(c.button));
        board().release(c.button);
        EXPECT_TRUE(pad_level(c.pin.kind, c.pin.pin));
        EXPECT_FALSE(board().pressed(c.button));
    }));
}

// All three buttons sit on UULP pads, and not in enum order: StartPause is pad 2 and Back pad 3.
const ButtonCase kButtonCases[] = {
    {"Ok", Button::Ok, {PinKind::Uulp, 1}},
    {"Back", Button::Back, {PinKind::Uulp, 3}},
    {"StartPause", Button::StartPause, {PinKind::Uulp, 2}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ButtonWiring, ::testing::ValuesIn(kButtonCases), wren::test::CaseName());

// Indexed by SwitchPosition's value: Vyx HP 50, Status ULP 7, Off UULP 0, Apps ULP 6, Settings HP
// 51. The tests below index this with static_cast<size_t>(position), so the enum must count 0 to 4
// in that order.
constexpr Pin kSwitchPins[] = {
    {PinKind::Hp, 50}, {PinKind::Ulp, 7}, {PinKind::Uulp, 0}, {PinKind::Ulp, 6}, {PinKind::Hp, 51},
};

// Levels come out in kSwitchPins order, so index i is the pad of position i.
std::vector<bool> switch_levels() {
    std::vector<bool> levels;
    for (const Pin& pin : kSwitchPins) {
        levels.push_back(pad_level(pin.kind, pin.pin));
    }
    return levels;
}

TEST(Board, SwitchHoldsExactlyTheSelectedPositionLowFromEveryPositionToEveryOther) {
    constexpr SwitchPosition kPositions[] = {SwitchPosition::Vyx, SwitchPosition::Status, SwitchPosition::Off,
                                             SwitchPosition::Apps, SwitchPosition::Settings};
    expect_stopped(run_board([&] {
        EXPECT_EQ(board().switch_position(), SwitchPosition::Vyx) << "power-on position";
        // All 25 from/to pairs, including from == to; setting `from` first makes each move start
        // from a known position, so a pad left low by the previous position would show.
        for (SwitchPosition from : kPositions) {
            for (SwitchPosition to : kPositions) {
                board().set_switch(from);
                board().set_switch(to);
                // Five highs with only the target's pad low, e.g. to = Apps gives {high, high,
                // high, low, high}.
                std::vector<bool> expected(5, true);
                expected[static_cast<size_t>(to)] = false;
                EXPECT_EQ(switch_levels(), expected) << "from " << name_of(from) << " to " << name_of(to);
                EXPECT_EQ(board().switch_position(), to);
            }
        }
    }));
}

// a is ULP 9 and b ULP 10; the defaulted == lets whole sample vectors be compared.
struct Phases {
    bool a;
    bool b;
    bool operator==(const Phases&) const = default;
};

// The phases sampled in the middle of each edge interval, from now on.
std::vector<Phases> sample_phases(size_t count) {
    std::vector<Phases> samples;
    // The half-interval lead puts each sample midway between edge times, so a sample never races
    // an edge.
    engine().busy_wait_ns(kEncoderEdgeIntervalNs / 2);
    for (size_t i = 0; i < count; ++i) {
        samples.push_back({pad_level(PinKind::Ulp, 9), pad_level(PinKind::Ulp, 10)});
        engine().busy_wait_ns(kEncoderEdgeIntervalNs);
    }
    return samples;
}

TEST(Board, ClockwiseStepMovesPhaseAThenBAndCounterClockwiseBThenA) {
    std::vector<Phases> clockwise;
    std::vector<Phases> back;
    expect_stopped(run_board([&] {
        board().turn_encoder(2);
        clockwise = sample_phases(5);
        board().turn_encoder(-1);
        back = sample_phases(3);
    }));
    // One step is two edges, one per interval: from rest (both high) step one lowers A then B,
    // step two raises A then B, and the fifth sample shows the pads staying both high once the
    // edges run out.
    EXPECT_EQ(clockwise,
              (std::vector<Phases>{{false, true}, {false, false}, {true, false}, {true, true}, {true, true}}));
    // From both high, one counter-clockwise step lowers B before A and leaves both low, where they
    // stay until another step.
    EXPECT_EQ(back, (std::vector<Phases>{{true, false}, {false, false}, {false, false}}));
}

TEST(Board, TurnsQueueBehindTheEdgesStillToCome) {
    Nanos last_edge = 0;
    expect_stopped(run_board([&] {
        const Nanos start = engine().now();
        board().turn_encoder(1);
        board().turn_encoder(1);  // starts after the first step's two edges
        const std::vector<Phases> samples = sample_phases(4);
        // The second step continues from both low (A rises, then B) instead of starting over from
        // both high, so it ran behind the first step's edges rather than replacing them.
        EXPECT_EQ(samples, (std::vector<Phases>{{false, true}, {false, false}, {true, false}, {true, true}}));
        last_edge = engine().now() - start;
    }));
    // Elapsed virtual time is exactly the waits in sample_phases: half an interval, then one full
    // interval after each of the four samples, 4.5 intervals.
    EXPECT_EQ(last_edge, 4 * kEncoderEdgeIntervalNs + kEncoderEdgeIntervalNs / 2);
}

TEST(Board, ResetDropsPendingEncoderEdgesAndRestsEverything) {
    expect_stopped(run_board([&] {
        board().press(Button::Back);
        board().set_switch(SwitchPosition::Apps);
        board().turn_encoder(3);
        // Half an interval in, the first edge of six has already fallen, so the reset lands
        // mid-step with edges still queued.
        engine().busy_wait_ns(kEncoderEdgeIntervalNs / 2);
        board().reset();
        // Ten intervals outlast every edge of the three steps, so any edge the reset failed to
        // drop would have moved a phase by now.
        engine().busy_wait_ns(10 * kEncoderEdgeIntervalNs);
        EXPECT_TRUE(pad_level(PinKind::Ulp, 9));
        EXPECT_TRUE(pad_level(PinKind::Ulp, 10));
        EXPECT_FALSE(board().pressed(Button::Back));
        EXPECT_TRUE(pad_level(PinKind::Uulp, 3));
        // The reset returns the switch to Vyx, the power-on position, the only pad low.
        EXPECT_EQ(switch_levels(), (std::vector<bool>{false, true, true, true, true}));
    }));
}

// --- The LED ---------------------------------------------------------------------

constexpr uint16_t kPeriod = 60000;

// PWM channels 0, 2 and 3 counting on channel 0's time base with the given
// duty values, and the LED pins (HP 7, 11, 15) in the PWM function when
// `pins_driving`.
void light(uint16_t red, uint16_t green, uint16_t blue, bool pins_driving = true) {
    // Clock gates for the MCPWM and the EGPIO are opened before their registers are written.
    soc_clock_write(SocClockRegisterM4GateSet2, kSocGate2McpwmPclk);
    soc_clock_write(SocClockRegisterM4GateSet3, kSocGate3EgpioClk);
    // Channels 2 and 3 count on channel 0's timer, so stopping channel 0 stops all three, as the
    // dark-LED test relies on.
    mcpwm_write(MCPWM, McpwmRegisterCommonControl, 0, kMcpwmCommonTimeBaseFromChannel0);
    const uint16_t duties[] = {red, green, blue};
    const uint32_t channels[] = {0, 2, 3};
    // Duty values first: once channel 0's time base counts, a duty value
    // waits for its next period.
    for (size_t i = 0; i < 3; ++i) {
        // Every channel gets the same period, 60000, which is what the board scales each duty
        // against.
        ASSERT_EQ(mcpwm_set_time_period(MCPWM, channels[i], kPeriod, 0), McpwmOk);
        mcpwm_write(MCPWM, McpwmRegisterDuty, channels[i], duties[i]);
    }
    for (uint32_t channel : channels) {
        mcpwm_write(MCPWM, McpwmRegisterTimePeriodControl, channel, 0);
        ASSERT_EQ(mcpwm_start(MCPWM, channel), McpwmOk);
    }
    if (pins_driving) {
        for (unsigned pin : {7u, 11u, 15u}) {
            egpio_write(EGPIO, EgpioRegisterPinConfig, pin, 10u << kEgpioPinModeShift | kEgpioPinOutputEnable);
        }
    }
}

TEST(Board, LedComponentsAreTheDutiesScaledTo256ths) {
    LedColor color;
    expect_stopped(run_board([&] {
        // (c x 60000) >> 8 for c = 255, 128, 1.
        light(59765, 30000, 234);
        color = board().led();
    }));
    EXPECT_EQ(color.red, 255);
    EXPECT_EQ(color.green, 128);
    EXPECT_EQ(color.blue, 1);
    EXPECT_TRUE(color.lit);
    // Brightness is the mean duty over the period, unscaled: (59765 + 30000 + 234) / 3 / 60000 ≈
    // 0.49999.
    EXPECT_NEAR(color.brightness, (59765.0 + 30000.0 + 234.0) / 3 / kPeriod, 1e-9);
}

TEST(Board, LedIsDarkWhilePinsAreNotDrivenByThePwm) {
    LedColor not_routed;
    LedColor stopped;
    expect_stopped(run_board([&] {
        // Duties are counting but the pins are not in the PWM function, so nothing reaches the
        // LED.
        light(30000, 30000, 30000, /*pins_driving=*/false);
        not_routed = board().led();
        for (unsigned pin : {7u, 11u, 15u}) {
            egpio_write(EGPIO, EgpioRegisterPinConfig, pin, 10u << kEgpioPinModeShift | kEgpioPinOutputEnable);
        }
        EXPECT_TRUE(board().led().lit);
        // Only channel 0 is stopped, yet the LED goes dark because it is the time base all three
        // count on.
        ASSERT_EQ(mcpwm_stop(MCPWM, 0), McpwmOk);  // the common time base
        stopped = board().led();
    }));
    EXPECT_FALSE(not_routed.lit);
    EXPECT_EQ(not_routed.red + not_routed.green + not_routed.blue, 0);
    EXPECT_FALSE(stopped.lit);
    EXPECT_EQ(stopped.brightness, 0);
}

// --- Names ---------------------------------------------------------------------------

TEST(BoardNames, EveryControlNameRoundTripsIgnoringCase) {
    // Names round-trip both as given and in upper case, so lookup ignores case.
    for (Button button : {Button::Ok, Button::Back, Button::StartPause}) {
        EXPECT_EQ(button_from_name(name_of(button)), button);
        std::string upper(name_of(button));
        for (char& ch : upper) {
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        EXPECT_EQ(button_from_name(upper), button);
    }
    for (SwitchPosition position : {SwitchPosition::Vyx, SwitchPosition::Status, SwitchPosition::Off,
                                    SwitchPosition::Apps, SwitchPosition::Settings}) {
        EXPECT_EQ(switch_position_from_name(name_of(position)), position);
    }
    EXPECT_EQ(name_of(Button::StartPause), "start_pause");
    // "Start/Pause" is a second accepted spelling besides name_of's "start_pause".
    EXPECT_EQ(button_from_name("Start/Pause"), Button::StartPause);
    EXPECT_EQ(name_of(SwitchPosition::Settings), "settings");
}

// Lookup does not trim ("vyx " fails), refuses an empty name, and keeps buttons and switch
// positions apart: a button name is no position.
TEST(BoardNames, UnknownNamesAreRefused) {
    EXPECT_EQ(button_from_name("okay"), std::nullopt);
    EXPECT_EQ(button_from_name(""), std::nullopt);
    EXPECT_EQ(switch_position_from_name("vyx "), std::nullopt);
    EXPECT_EQ(switch_position_from_name("start_pause"), std::nullopt);
}

}  // namespace
}  // namespace wren::sim::board
