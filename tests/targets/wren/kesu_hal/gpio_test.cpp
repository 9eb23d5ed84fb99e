// The pin HAL on the simulated SoC: configuration of the three kinds of pin,
// reading them, and pin interrupts from the board's controls to the
// registered callbacks.
#include "targets/wren/kesu_hal/gpio.h"

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "lib/kesu/core/kernel.h"
#include "sim/board/board.h"
#include "sim/soc/core.h"
#include "sim/soc/gpio.h"
#include "sim/soc/gpio_model.h"
#include "sim/soc/pads.h"
#include "targets/wren/kesu_hal/resources.h"
#include "tests/support/case_name.h"
#include "tests/targets/wren/kesu_hal/hal_test.h"

namespace {

using wren::sim::board::board;
using wren::sim::board::Button;
using wren::sim::board::SwitchPosition;
using wren::sim::soc::gpio_model;
using wren::sim::soc::pad_drive;
using wren::sim::soc::PinKind;
using wren::test::HaltCase;
using wren::test::KesuTest;
using wren::test::now_ns;

// IPSR values below are this plus the interrupt number: interrupt 21 gives 16 + 21 = 37.
constexpr uint32_t kFirstIrqException = 16;

// One callback invocation: its context, the IPSR while it ran, the simulated time, and the pin
// level.
struct Call {
    const void* context;
    uint32_t ipsr;
    uint64_t at_ns;
    bool level;  // the pin's level as the callback read it (when known)
};
// Callbacks are plain function pointers with only a void* context, so they record into globals
// that SetUp clears.
std::vector<Call> g_calls;
// The pin record reads during the callback; left null, the recorded level is false.
const GpioPin* g_read_in_callback = nullptr;

void record(void* context) {
    const bool level = g_read_in_callback != nullptr && kesu_hal_gpio_read(g_read_in_callback);
    g_calls.push_back(Call{context, core_get_ipsr(), now_ns(), level});
}

class GpioTest : public KesuTest {
protected:
    // Resets the globals and releases outside drives so pin levels left by an earlier test do not
    // carry over.
    void SetUp() override {
        g_calls.clear();
        g_read_in_callback = nullptr;
        gpio_model().release_outside_drives();
    }
};

TEST_F(GpioTest, ButtonEdgesReachTheCallbackInInterruptContextAtOnce) {
    int context = 0;
    uint64_t pressed_at = 0;
    uint64_t released_at = 0;
    auto outcome = run_kernel([&] {
        // Puts the board's controls into their reset state before the callback is added.
        board().reset();
        g_read_in_callback = &gpio_sw_ok;
        // RiseFall, so both the press and the release each produce one call.
        kesu_hal_gpio_add_int_callback(&gpio_sw_ok, GpioConditionRiseFall, &record, &context);
        // Timestamps taken just before each board action; equal callback times show that the
        // callback ran without simulated delay.
        pressed_at = now_ns();
        board().press(Button::Ok);
        kesu_delay_tick(5);
        released_at = now_ns();
        board().release(Button::Ok);
        kesu_delay_tick(5);
    });
    EXPECT_FINISHED(outcome);
    ASSERT_EQ(g_calls.size(), 2u);
    for (const Call& call : g_calls) {
        EXPECT_EQ(call.context, &context);
        // Both edges come in through interrupt 21.
        EXPECT_EQ(call.ipsr, kFirstIrqException + 21) << "the always-on block's interrupt";
    }
    EXPECT_EQ(g_calls[0].at_ns, pressed_at);
    // The callback reads the pin during the press, when it is low.
    EXPECT_FALSE(g_calls[0].level) << "pressed reads low";
    EXPECT_EQ(g_calls[1].at_ns, released_at);
    EXPECT_TRUE(g_calls[1].level);
}

TEST_F(GpioTest, EachSwitchPositionReachesItsCallbackThroughItsController) {
    // The positions in the input table's order, each registered for its
    // falling edge as the input service does.
    const GpioPin* pins[] = {&gpio_sw_vyx, &gpio_sw_status, &gpio_sw_off, &gpio_sw_apps, &gpio_sw_settings};
    // A move of the switch: the position, the index in pins of the pin whose callback must run,
    // and the interrupt number added to kFirstIrqException.
    struct Expected {
        SwitchPosition position;
        size_t pin_index;
        uint32_t irq;
    };
    // HP slots in order of registration: Vyx 0, Settings 1.
    const Expected moves[] = {
        {SwitchPosition::Status, 1, 18},   {SwitchPosition::Off, 2, 21}, {SwitchPosition::Apps, 3, 18},
        {SwitchPosition::Settings, 4, 53}, {SwitchPosition::Vyx, 0, 52},
    };
    std::vector<std::vector<Call>> calls_per_move;
    auto outcome = run_kernel([&] {
        board().reset();
        for (const GpioPin* pin : pins) {
            // The pin itself is the context, so each recorded call can be matched back to its pin.
            kesu_hal_gpio_add_int_callback(pin, GpioConditionFall, &record, const_cast<GpioPin*>(pin));
        }
        for (const Expected& move : moves) {
            // Cleared before each move so each snapshot holds only that move's calls.
            g_calls.clear();
            // The old position's pin rises as it is released, which calls nothing because every
            // pin is registered for the falling edge only.
            board().set_switch(move.position);
            kesu_delay_tick(1);
            calls_per_move.push_back(g_calls);
        }
    });
    EXPECT_FINISHED(outcome);
    ASSERT_EQ(calls_per_move.size(), std::size(moves));
    for (size_t i = 0; i < std::size(moves); ++i) {
        SCOPED_TRACE("to " + std::string(wren::sim::board::name_of(moves[i].position)));
        // Exactly one call per move, from the pin of the new position.
        ASSERT_EQ(calls_per_move[i].size(), 1u) << "only the new position's falling edge";
        EXPECT_EQ(calls_per_move[i][0].context, pins[moves[i].pin_index]);
        EXPECT_EQ(calls_per_move[i][0].ipsr, kFirstIrqException + moves[i].irq);
    }
}

struct ConditionCase {
    const char* name;
    GpioCondition cond;
    std::vector<bool> levels;  // the pin's level at each call, for a press then a release
};

void PrintTo(const ConditionCase& c, std::ostream* os) {
    *os << c.name;
}

// Records the level of the pin given as context.
std::vector<std::pair<const GpioPin*, bool>> g_pin_levels;
// The context is the pin itself; its level is read inside the callback, so it is the level at the
// edge that caused the call.
void record_pin_level(void* context) {
    const auto* pin = static_cast<const GpioPin*>(context);
    g_pin_levels.emplace_back(pin, kesu_hal_gpio_read(pin));
}

class GpioConditionTest : public GpioTest, public ::testing::WithParamInterface<ConditionCase> {};

TEST_P(GpioConditionTest, CallbackRunsOnTheEdgesOfItsConditionForEveryKindOfPin) {
    const ConditionCase c = GetParam();
    // One pin of each kind; static, so the addresses used as contexts and stored in g_pin_levels
    // stay valid after the kernel run.
    static const GpioPin kPins[] = {{GpioTypeHp, 30}, {GpioTypeUlp, 4}, {GpioTypeUulp, 2}};
    g_pin_levels.clear();
    auto outcome = run_kernel([&] {
        for (const GpioPin& pin : kPins) {
            // Driven high before the callback is added, so the only edges are the fall and rise of
            // the second loop.
            pad_drive(static_cast<PinKind>(pin.type), pin.pin, true);
            // UULP pins get no pull, since a pull-up on a UULP pin stops the system (the
            // PullUpOnUulpPin case).
            kesu_hal_gpio_init(&pin, GpioModeInput, pin.type == GpioTypeUulp ? GpioPullNo : GpioPullUp, GpioSpeedLow);
            kesu_hal_gpio_add_int_callback(&pin, c.cond, &record_pin_level, const_cast<GpioPin*>(&pin));
        }
        for (const GpioPin& pin : kPins) {
            // Low then high with a tick after each: one falling and one rising edge per pin.
            pad_drive(static_cast<PinKind>(pin.type), pin.pin, false);
            kesu_delay_tick(1);
            pad_drive(static_cast<PinKind>(pin.type), pin.pin, true);
            kesu_delay_tick(1);
        }
    });
    EXPECT_FINISHED(outcome);
    for (const GpioPin& pin : kPins) {
        SCOPED_TRACE("pin type " + std::to_string(pin.type));
        std::vector<bool> levels;
        // Picks this pin's calls out of the shared list, in the order they happened.
        for (const auto& [called_for, level] : g_pin_levels) {
            if (called_for == &pin) {
                levels.push_back(level);
            }
        }
        EXPECT_EQ(levels, c.levels);
    }
}

// Rise sees the pin high, Fall sees it low, and RiseFall sees low then high.
INSTANTIATE_TEST_SUITE_P(Cases, GpioConditionTest,
                         ::testing::Values(ConditionCase{"Rise", GpioConditionRise, {true}},
                                           ConditionCase{"Fall", GpioConditionFall, {false}},
                                           ConditionCase{"RiseFall", GpioConditionRiseFall, {false, true}}),
                         wren::test::CaseName());

TEST_F(GpioTest, EightHpAndEightUlpRegistrationsCoexistEachOnItsOwnSlot) {
    int contexts[16] = {};
    // Static so the pins' addresses stay valid for as long as their registrations.
    static GpioPin hp[8];
    static GpioPin ulp[8];
    auto outcome = run_kernel([&] {
        for (uint8_t i = 0; i < 8; ++i) {
            // HP pins 20 to 27 and ULP pins 0 to 7, each registered for its falling edge with its
            // own context.
            hp[i] = GpioPin{GpioTypeHp, static_cast<uint8_t>(20 + i)};
            ulp[i] = GpioPin{GpioTypeUlp, i};
            kesu_hal_gpio_init(&hp[i], GpioModeInput, GpioPullUp, GpioSpeedLow);
            kesu_hal_gpio_init(&ulp[i], GpioModeInput, GpioPullUp, GpioSpeedLow);
            kesu_hal_gpio_add_int_callback(&hp[i], GpioConditionFall, &record, &contexts[i]);
            kesu_hal_gpio_add_int_callback(&ulp[i], GpioConditionFall, &record, &contexts[8 + i]);
        }
        for (unsigned i = 0; i < 8; ++i) {
            // HP and ULP edges alternate, so even indexes in g_calls are HP calls and odd ones ULP
            // calls.
            pad_drive(PinKind::Hp, 20 + i, false);
            kesu_delay_tick(1);
            pad_drive(PinKind::Ulp, i, false);
            kesu_delay_tick(1);
        }
    });
    EXPECT_FINISHED(outcome);
    ASSERT_EQ(g_calls.size(), 16u);
    for (unsigned i = 0; i < 8; ++i) {
        EXPECT_EQ(g_calls[2 * i].context, &contexts[i]);
        // HP slot i has interrupt 52 + i, so slot 7 runs in exception 16 + 59 = 75; every ULP call
        // comes through interrupt 18.
        EXPECT_EQ(g_calls[2 * i].ipsr, kFirstIrqException + 52 + i) << "HP slot " << i;
        EXPECT_EQ(g_calls[2 * i + 1].context, &contexts[8 + i]);
        EXPECT_EQ(g_calls[2 * i + 1].ipsr, kFirstIrqException + 18);
    }
}

TEST_F(GpioTest, RegisteringAPinTwiceTakesTwoSlotsAndCallsBoth) {
    int first = 0;
    int second = 0;
    static const GpioPin kPin = {GpioTypeHp, 40};
    auto outcome = run_kernel([&] {
        kesu_hal_gpio_init(&kPin, GpioModeInput, GpioPullUp, GpioSpeedLow);
        // The same pin registered twice takes two HP slots, 52 and 53, and one edge calls both in
        // registration order.
        kesu_hal_gpio_add_int_callback(&kPin, GpioConditionFall, &record, &first);
        kesu_hal_gpio_add_int_callback(&kPin, GpioConditionFall, &record, &second);
        pad_drive(PinKind::Hp, 40, false);
        kesu_delay_tick(1);
    });
    EXPECT_FINISHED(outcome);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].context, &first);
    EXPECT_EQ(g_calls[0].ipsr, kFirstIrqException + 52);
    EXPECT_EQ(g_calls[1].context, &second);
    EXPECT_EQ(g_calls[1].ipsr, kFirstIrqException + 53);
}

TEST_F(GpioTest, DisabledCallbackMissesEdgesUntilEnabledAndRemovalFreesItsSlot) {
    int context = 0;
    static const GpioPin kPin = {GpioTypeUlp, 5};
    static const GpioPin kOthers[8] = {{GpioTypeUlp, 0}, {GpioTypeUlp, 1}, {GpioTypeUlp, 2}, {GpioTypeUlp, 3},
                                       {GpioTypeUlp, 4}, {GpioTypeUlp, 6}, {GpioTypeUlp, 7}, {GpioTypeUlp, 8}};
    auto outcome = run_kernel([&] {
        kesu_hal_gpio_init(&kPin, GpioModeInput, GpioPullUp, GpioSpeedLow);
        kesu_hal_gpio_add_int_callback(&kPin, GpioConditionRiseFall, &record, &context);
        // Disabled straight after it is added, so the falling edge below only latches.
        kesu_hal_gpio_disable_int_callback(&kPin);
        pad_drive(PinKind::Ulp, 5, false);
        kesu_delay_tick(1);
        EXPECT_TRUE(g_calls.empty());
        kesu_hal_gpio_enable_int_callback(&kPin);  // the edge latched meanwhile comes now
        kesu_delay_tick(1);
        EXPECT_EQ(g_calls.size(), 1u);
        // After removal the rising edge calls nothing, although the condition was RiseFall.
        kesu_hal_gpio_remove_int_callback(&kPin);
        pad_drive(PinKind::Ulp, 5, true);
        kesu_delay_tick(1);
        EXPECT_EQ(g_calls.size(), 1u);
        // Its slot is free again: eight more fit.
        for (const GpioPin& pin : kOthers) {
            // The eight other pins fit only because removal freed a slot; had the slot stayed
            // taken, the eighth addition here would exceed the limit and stop the system.
            kesu_hal_gpio_add_int_callback(&pin, GpioConditionFall, &record, nullptr);
        }
    });
    EXPECT_FINISHED(outcome);
}

// A pin, the arguments passed to kesu_hal_gpio_init_ex, and the pad and controller settings it
// must leave behind.
struct InitCase {
    const char* name;
    GpioPin pin;
    GpioMode mode;
    GpioPull pull;
    GpioSpeed speed;
    GpioAltFn alt_fn;
    wren::sim::soc::PadSettings pad;
    wren::sim::soc::PinSettings settings;
};

void PrintTo(const InitCase& c, std::ostream* os) {
    *os << c.name;
}

class GpioInitTest : public GpioTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(GpioInitTest, ProgramsThePadAndTheController) {
    const InitCase c = GetParam();
    wren::sim::soc::PadSettings pad;
    wren::sim::soc::PinSettings settings;
    auto outcome = run_kernel([&] {
        const auto kind = static_cast<PinKind>(c.pin.type);
        // Leftovers the configuration must overwrite: full drive strength
        // and an output value of 1.
        if (c.pin.type == GpioTypeHp) {
            soc_pad_write(SocPadRegisterHpConfig, c.pin.pin, kSocPadDriveStrengthMask);
            egpio_write(EGPIO, EgpioRegisterPinOutput, c.pin.pin, 1);
        } else if (c.pin.type == GpioTypeUlp) {
            // ULP pad settings are held per group of four pins, so the group index is pin / 4: ULP
            // 9 is in group 2.
            soc_pad_write(SocPadRegisterUlpGroupConfig, c.pin.pin / 4, kSocPadDriveStrengthMask);
            egpio_write(ULP_EGPIO, EgpioRegisterPinOutput, c.pin.pin, 1);
        } else {
            // For a UULP pin the leftover written is only the output value in its pin control
            // register.
            uulp_gpio_write(UulpGpioRegisterPinControl, c.pin.pin, kUulpGpioPinOutputValue);
        }
        kesu_hal_gpio_init_ex(&c.pin, c.mode, c.pull, c.speed, c.alt_fn);
        pad = gpio_model().pad_settings(kind, c.pin.pin);
        settings = gpio_model().pin_settings(kind, c.pin.pin);
    });
    EXPECT_FINISHED(outcome);
    // Each case expects drive strength 0, so the full-strength leftover must have been
    // overwritten.
    EXPECT_EQ(pad.receiver_enabled, c.pad.receiver_enabled);
    EXPECT_EQ(pad.pull, c.pad.pull);
    EXPECT_EQ(pad.fast_slew, c.pad.fast_slew);
    EXPECT_EQ(pad.drive_strength, c.pad.drive_strength);
    EXPECT_EQ(settings.function, c.settings.function);
    EXPECT_EQ(settings.output_enabled, c.settings.output_enabled);
    EXPECT_EQ(settings.output_value, c.settings.output_value);
}

INSTANTIATE_TEST_SUITE_P(Cases, GpioInitTest,
                         ::testing::Values(InitCase{"HpPushPullFastPullDownPwm",
                                                    {GpioTypeHp, 7},
                                                    GpioModeOutputPushPull,
                                                    GpioPullDown,
                                                    GpioSpeedHigh,
                                                    GpioAltFn10PWM_0H,
                                                    {true, kSocPadPullDown, true, 0},
                                                    {10, true, true}},
                                           InitCase{"HpInputSlowPullUpUart",
                                                    {GpioTypeHp, 56},
                                                    GpioModeInput,
                                                    GpioPullUp,
                                                    GpioSpeedLow,
                                                    GpioAltFn2USART0_CTS,
                                                    {true, kSocPadPullUp, false, 0},
                                                    {2, false, true}},
                                           InitCase{"HpOpenDrainStartsReleasedWithValue0",
                                                    {GpioTypeHp, 12},
                                                    GpioModeOutputOpenDrain,
                                                    GpioPullNo,
                                                    GpioSpeedLow,
                                                    GpioAltFnUnused,
                                                    {true, kSocPadPullNone, false, 0},
                                                    {0, false, false}},
                                           InitCase{"UlpInputPullUpFastFunction6",
                                                    {GpioTypeUlp, 9},
                                                    GpioModeInput,
                                                    GpioPullUp,
                                                    GpioSpeedHigh,
                                                    GpioAltFn6SOCPERH_ON_ULP_GPIO_9,
                                                    {true, kSocPadPullUp, true, 0},
                                                    {6, false, true}},
                                           InitCase{"UulpPushPull",
                                                    {GpioTypeUulp, 3},
                                                    GpioModeOutputPushPull,
                                                    GpioPullNo,
                                                    GpioSpeedLow,
                                                    GpioAltFnUnused,
                                                    {true, kSocPadPullNone, false, 0},
                                                    {0, true, true}},
                                           InitCase{"UulpOpenDrainReleasedWithValue0",
                                                    {GpioTypeUulp, 0},
                                                    GpioModeOutputOpenDrain,
                                                    GpioPullNo,
                                                    GpioSpeedLow,
                                                    GpioAltFnUnused,
                                                    {true, kSocPadPullNone, false, 0},
                                                    {0, false, false}}),
                         wren::test::CaseName());

TEST_F(GpioTest, UlpPadSettingsOfOnePinApplyToItsGroupOfFour) {
    std::vector<wren::sim::soc::PadSettings> pads;
    auto outcome = run_kernel([&] {
        // ULP 8 first gets no pull and low speed; then its group's register is given full drive
        // strength.
        kesu_hal_gpio_init(&gpio_uart1_rx, GpioModeInput, GpioPullNo, GpioSpeedLow);  // ULP 8
        soc_pad_write(SocPadRegisterUlpGroupConfig, 2, kSocPadDriveStrengthMask);
        // ULP 9 is in the same group 2 as ULP 8, so its pull-up and high speed replace ULP 8's
        // settings and clear the drive strength for all of pins 8 to 11.
        kesu_hal_gpio_init(&gpio_encoder_a, GpioModeInput, GpioPullUp, GpioSpeedHigh);  // ULP 9
        // Pins 7 to 11: index 0 is ULP 7 in group 1, indexes 1 to 4 are group 2.
        for (unsigned pin = 7; pin <= 11; ++pin) {
            pads.push_back(gpio_model().pad_settings(PinKind::Ulp, pin));
        }
    });
    EXPECT_FINISHED(outcome);
    ASSERT_EQ(pads.size(), 5u);
    for (unsigned i = 1; i < 5; ++i) {
        SCOPED_TRACE("ULP " + std::to_string(7 + i));
        EXPECT_EQ(pads[i].pull, kSocPadPullUp);
        EXPECT_TRUE(pads[i].fast_slew);
        EXPECT_EQ(pads[i].drive_strength, 0u);
    }
    EXPECT_EQ(pads[0].pull, kSocPadPullUp) << "ULP 7, the Status position, has its own group's pull-up";
    EXPECT_FALSE(pads[0].fast_slew) << "ULP 7 is in the group of 4-7";
}

TEST_F(GpioTest, ReadGivesThePinLevelOfEachKind) {
    static const GpioPin kPins[] = {{GpioTypeHp, 50}, {GpioTypeUlp, 7}, {GpioTypeUulp, 0}};
    std::vector<bool> levels;
    auto outcome = run_kernel([&] {
        for (const GpioPin& pin : kPins) {
            const auto kind = static_cast<PinKind>(pin.type);
            pad_drive(kind, pin.pin, false);
            levels.push_back(kesu_hal_gpio_read(&pin));
            pad_drive(kind, pin.pin, true);
            levels.push_back(kesu_hal_gpio_read(&pin));
        }
    });
    EXPECT_FINISHED(outcome);
    // Low then high for the HP, ULP and UULP pin in turn.
    EXPECT_EQ(levels, (std::vector<bool>{false, true, false, true, false, true}));
}

TEST_F(GpioTest, EnableUlpOnHpWritesTheRoutingFieldOfThatUlpPin) {
    auto outcome = run_kernel([&] {
        kesu_hal_gpio_enable_ulp_on_hp(&gpio_ulp_2, GpioAltFn3ULP_UART_RX);
        kesu_hal_gpio_enable_ulp_on_hp(&gpio_ulp_i_3, GpioAltFn3ULP_UART_TX);
    });
    EXPECT_FINISHED(outcome);
    // ULP pins 2 and 3 get routing value 3 from their alternate function, and ULP 4, not routed,
    // stays at 0.
    EXPECT_EQ(gpio_model().ulp_to_soc_mode(2), 3u);
    EXPECT_EQ(gpio_model().ulp_to_soc_mode(3), 3u);
    EXPECT_EQ(gpio_model().ulp_to_soc_mode(4), 0u);
}

TEST_F(GpioTest, OpenDrainPinPullsLowAndReleases) {
    static const GpioPin kPin = {GpioTypeHp, 33};
    std::vector<bool> levels;
    auto outcome = run_kernel([&] {
        // Open drain with a pull-up: released, the pad reads high through the pull.
        kesu_hal_gpio_init(&kPin, GpioModeOutputOpenDrain, GpioPullUp, GpioSpeedLow);
        levels.push_back(wren::sim::soc::pad_level(PinKind::Hp, 33));
        // Writing false drives the pad low; writing true releases it and the pull brings it back
        // high.
        kesu_hal_gpio_write_open_drain(&kPin, false);
        levels.push_back(wren::sim::soc::pad_level(PinKind::Hp, 33));
        kesu_hal_gpio_write_open_drain(&kPin, true);
        levels.push_back(wren::sim::soc::pad_level(PinKind::Hp, 33));
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(levels, (std::vector<bool>{true, false, true}));
}

class GpioFailureTest : public GpioTest, public ::testing::WithParamInterface<HaltCase> {};

TEST_P(GpioFailureTest, StopsTheSystem) {
    const HaltCase c = GetParam();
    auto outcome = run_kernel([&] { c.action(); });
    EXPECT_HALT(outcome, c.message);
}

// A callback that does nothing, for cases where only the registration matters.
void noop(void* /*context*/) {}

const GpioPin kHp20 = {GpioTypeHp, 20};
const GpioPin kUulp4 = {GpioTypeUulp, 4};
// Type value 3 lies outside GpioType, for the case that halts with Fatal Error.
const GpioPin kType3 = {static_cast<GpioType>(3), 0};

// Bad arguments end in kesu_check or kesu_assert failures, values outside their enumeration in
// Fatal Error, and group interrupts with no handler in Not implemented.
INSTANTIATE_TEST_SUITE_P(
    Cases, GpioFailureTest,
    ::testing::Values(
        HaltCase{"PullUpOnUulpPin", [] { kesu_hal_gpio_init(&gpio_sw_ok, GpioModeInput, GpioPullUp, GpioSpeedLow); },
                 "kesu_check failed"},
        HaltCase{"NullPin", [] { kesu_hal_gpio_init_simple(nullptr, GpioModeInput); }, "kesu_check failed"},
        HaltCase{"NullCallback", [] { kesu_hal_gpio_add_int_callback(&kHp20, GpioConditionFall, nullptr, nullptr); },
                 "kesu_check failed"},
        HaltCase{"NullPinForCallback",
                 [] { kesu_hal_gpio_add_int_callback(nullptr, GpioConditionFall, &noop, nullptr); },
                 "kesu_check failed"},
        HaltCase{"HpPinRoutedAsUlp", [] { kesu_hal_gpio_enable_ulp_on_hp(&kHp20, GpioAltFn3ULP_UART_RX); },
                 "kesu_check failed"},
        HaltCase{"UulpPinBeyond3", [] { kesu_hal_gpio_add_int_callback(&kUulp4, GpioConditionFall, &noop, nullptr); },
                 "kesu_assert failed"},
        HaltCase{"TypeOutsideItsEnumeration", [] { kesu_hal_gpio_init_simple(&kType3, GpioModeInput); }, "Fatal Error"},
        HaltCase{"ModeOutsideItsEnumeration", [] { kesu_hal_gpio_init_simple(&kHp20, static_cast<GpioMode>(3)); },
                 "Fatal Error"},
        HaltCase{"ConditionOutsideItsEnumeration",
                 [] { kesu_hal_gpio_add_int_callback(&kHp20, static_cast<GpioCondition>(3), &noop, nullptr); },
                 "Fatal Error"},
        HaltCase{"NinthHpRegistration",
                 [] {
                     // Each registration of the same pin takes a new slot, so the ninth one
                     // exceeds the eight HP slots.
                     for (int i = 0; i < 9; ++i) {
                         kesu_hal_gpio_add_int_callback(&kHp20, GpioConditionFall, &noop, nullptr);
                     }
                 },
                 "Maximum HP/ULP interrupt count exceeded"},
        HaltCase{"HpGroupInterrupt0",
                 [] {
                     // Interrupts 50 and 51 are the HP group interrupts and 19 the ULP one; made
                     // pending, their handlers stop the system.
                     core_nvic_enable(50);
                     core_nvic_set_pending(50);
                 },
                 "Not implemented"},
        HaltCase{"HpGroupInterrupt1",
                 [] {
                     core_nvic_enable(51);
                     core_nvic_set_pending(51);
                 },
                 "Not implemented"},
        HaltCase{"UlpGroupInterrupt",
                 [] {
                     core_nvic_enable(19);
                     core_nvic_set_pending(19);
                 },
                 "Not implemented"},
        HaltCase{"StatusOfTheFifthUulpInput",
                 [] {
                     kesu_hal_gpio_add_int_callback(&gpio_sw_back, GpioConditionFall, &noop, nullptr);
                     // An injected status bit for a UULP input past those the handler serves; the
                     // falling edge on UULP 3 then runs the handler, which stops with Not present.
                     gpio_model().inject_uulp_status(1u << 5);
                     pad_drive(PinKind::Uulp, 3, false);
                     kesu_delay_tick(1);
                 },
                 "Not present"}),
    wren::test::CaseName());

}  // namespace
