// The board's pins and their set-up during HAL start-up: the clocks and pads
// the pins need, the eight control inputs, and the pin interrupt lines.
#include "targets/wren/kesu_hal/resources.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/soc/clock.h"
#include "sim/soc/clock_model.h"
#include "sim/soc/gpio.h"
#include "sim/soc/gpio_model.h"
#include "tests/support/case_name.h"
#include "tests/targets/wren/kesu_hal/hal_test.h"

namespace {

using wren::sim::board::board;
using wren::sim::board::Button;
using wren::sim::board::SwitchPosition;
using wren::sim::soc::clock_model;
using wren::sim::soc::gpio_model;
using wren::sim::soc::PinKind;
using wren::test::KesuTest;
using wren::test::KesuTestOptions;
using wren::test::hal::chip;
using wren::test::hal::nvic_register;
using wren::test::hal::tagged;

constexpr uint32_t kFirstIrqException = 16;

class ResourcesTest : public KesuTest {};

TEST_F(ResourcesTest, EarlyStartUpTurnsOnBothControllersAndSelectsTheApplicationPads) {
    uint32_t m4_gates = 0;
    uint32_t ulp_gates = 0;
    KesuTestOptions options;
    options.hal_init = false;
    // With HAL init off and the reads taken before the scheduler starts, the state seen is the
    // work of early start-up alone.
    options.before_scheduler = [&] {
        m4_gates = clock_model().gates(SocClockRegisterM4GateSet3);
        ulp_gates = clock_model().gates(SocClockRegisterUlpGate);
    };
    auto outcome = run_kernel([] {}, options);
    EXPECT_FINISHED(outcome);
    EXPECT_NE(m4_gates & kSocGate3EgpioClk, 0u);
    EXPECT_NE(ulp_gates & kSocUlpGateEgpioClkEn, 0u);
    // Exact masks for both pad-selection registers, so a pad selected or dropped by mistake
    // changes the value.
    EXPECT_EQ(gpio_model().pad_selection(0), 0x3FFDFEu);
    EXPECT_EQ(gpio_model().pad_selection(1), 0xFCEu);
}

// pull is the pad pull setting expected for that control's pin.
struct InputCase {
    const char* name;
    const GpioPin* pin;
    uint32_t pull;
};

void PrintTo(const InputCase& c, std::ostream* os) {
    *os << c.name;
}

class InputPinsTest : public ResourcesTest, public ::testing::WithParamInterface<InputCase> {};

TEST_P(InputPinsTest, AreInputsWithPullUpExceptTheAlwaysOnPins) {
    const InputCase c = GetParam();
    wren::sim::soc::PadSettings pad;
    wren::sim::soc::PinSettings settings;
    KesuTestOptions options;
    options.hal_init = false;
    options.before_scheduler = [&] {
        // GpioPin's type value is used directly as the model's pin kind.
        const auto kind = static_cast<PinKind>(c.pin->type);
        pad = gpio_model().pad_settings(kind, c.pin->pin);
        settings = gpio_model().pin_settings(kind, c.pin->pin);
    };
    auto outcome = run_kernel([] {}, options);
    EXPECT_FINISHED(outcome);
    // The receiver must be on, or reads of the input would not follow the pin.
    EXPECT_TRUE(pad.receiver_enabled);
    EXPECT_EQ(pad.pull, c.pull);
    EXPECT_FALSE(pad.fast_slew);
    EXPECT_EQ(settings.function, 0u);
    EXPECT_FALSE(settings.output_enabled);
}

// Ok, Back, StartPause and Off expect no pull; Vyx, Status, Apps and Settings expect a pull-up.
INSTANTIATE_TEST_SUITE_P(Cases, InputPinsTest,
                         ::testing::Values(InputCase{"Ok", &gpio_sw_ok, kSocPadPullNone},
                                           InputCase{"Back", &gpio_sw_back, kSocPadPullNone},
                                           InputCase{"StartPause", &gpio_sw_start_pause, kSocPadPullNone},
                                           InputCase{"Vyx", &gpio_sw_vyx, kSocPadPullUp},
                                           InputCase{"Status", &gpio_sw_status, kSocPadPullUp},
                                           InputCase{"Off", &gpio_sw_off, kSocPadPullNone},
                                           InputCase{"Apps", &gpio_sw_apps, kSocPadPullUp},
                                           InputCase{"Settings", &gpio_sw_settings, kSocPadPullUp}),
                         wren::test::CaseName());

TEST_F(ResourcesTest, InitGivesThePinLinesLevel5AndEnablesOnlyThem) {
    auto outcome = run_kernel([] {
        for (uint32_t irq : {52u, 53u, 54u, 55u, 56u, 57u, 58u, 59u, 18u, 21u}) {
            SCOPED_TRACE("line " + std::to_string(irq));
            EXPECT_EQ(chip().cpu().priority(kFirstIrqException + irq), nvic_register(5));
            EXPECT_TRUE(chip().cpu().irq_enabled(irq));
        }
        for (uint32_t irq : {50u, 51u, 19u}) {
            EXPECT_FALSE(chip().cpu().irq_enabled(irq)) << "group line " << irq;
        }
    });
    EXPECT_FINISHED(outcome);
    EXPECT_NE(log_text().find(tagged("I", "KesuHalResources", "Init OK")), std::string::npos);
}

// The board's wiring and the firmware's pin names are written down twice,
// once on each side: every control must reach the pin named after it, and
// no other.
TEST_F(ResourcesTest, EveryBoardControlReachesThePinNamedForIt) {
    struct Control {
        const char* name;
        std::function<void()> activate;
        // The pins expected to read low after reset and activate; every other pin must read high.
        std::vector<const GpioPin*> low;  // from a board at rest: the switch at Vyx
    };
    const std::vector<Control> controls = {
        {"Ok", [] { board().press(Button::Ok); }, {&gpio_sw_ok, &gpio_sw_vyx}},
        {"Back", [] { board().press(Button::Back); }, {&gpio_sw_back, &gpio_sw_vyx}},
        {"Start/Pause", [] { board().press(Button::StartPause); }, {&gpio_sw_start_pause, &gpio_sw_vyx}},
        {"Status", [] { board().set_switch(SwitchPosition::Status); }, {&gpio_sw_status}},
        {"Off", [] { board().set_switch(SwitchPosition::Off); }, {&gpio_sw_off}},
        {"Apps", [] { board().set_switch(SwitchPosition::Apps); }, {&gpio_sw_apps}},
        {"Settings", [] { board().set_switch(SwitchPosition::Settings); }, {&gpio_sw_settings}},
        {"Vyx",
         [] {
             // The reset board already has the switch at Vyx, so moving it to Off and back makes
             // this case drive the switch through a real change.
             board().set_switch(SwitchPosition::Off);
             board().set_switch(SwitchPosition::Vyx);
         },
         {&gpio_sw_vyx}},
    };
    const GpioPin* all[] = {&gpio_sw_ok,     &gpio_sw_back, &gpio_sw_start_pause, &gpio_sw_vyx,
                            &gpio_sw_status, &gpio_sw_off,  &gpio_sw_apps,        &gpio_sw_settings};
    std::vector<std::string> wrong;
    auto outcome = run_kernel([&] {
        for (const Control& control : controls) {
            // Resetting before each control keeps an earlier press or switch position from
            // carrying over.
            board().reset();
            control.activate();
            for (const GpioPin* pin : all) {
                // A low pin is an active control, matching the low lists above.
                const bool low = !kesu_hal_gpio_read(pin);
                const bool expected_low = std::find(control.low.begin(), control.low.end(), pin) != control.low.end();
                if (low != expected_low) {
                    // Mismatches are collected rather than failing at once, so one run lists every
                    // miswired pin, each with its type and number.
                    wrong.push_back(std::string(control.name) + ": pin of type " + std::to_string(pin->type) +
                                    " number " + std::to_string(pin->pin) + (low ? " low" : " high"));
                }
            }
        }
    });
    EXPECT_FINISHED(outcome);
    EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

}  // namespace
