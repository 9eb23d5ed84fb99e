// The pin model: what a pad's level is, what each controller sees of it,
// how edges become interrupt status and interrupt lines, and the routing
// between the low-power pads and their SoC-side pins.
#include "sim/soc/gpio_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "sim/soc/clock.h"
#include "sim/soc/gpio.h"
#include "sim/soc/pads.h"
#include "tests/sim/soc/soc_test.h"
#include "tests/support/case_name.h"

namespace wren::sim::soc {
namespace {

using test::expect_stopped;
using test::run_chip;

// Exercises the pin model through the calls firmware uses. soc_pad_write sets pad pulls and
// receivers, egpio_read and egpio_write serve the HP (EGPIO) and ULP (ULP_EGPIO) controllers,
// uulp_gpio_read and uulp_gpio_write serve the UULP pins, and pad_drive drives a pad from outside
// the chip. A pad's level resolves from outside drive, then the pin's own output, then its pull,
// then high. A controller reads a pad only while its receiver is on and latches edges only while
// its clock gate is on. Interrupts show as status registers and as pending core exceptions; IRQ n
// is exception 16 + n.
constexpr unsigned kFirstIrqException = 16;

// Any controller access with these gates off halts the chip, as the misuse cases show.
void gates_on() {
    soc_clock_write(SocClockRegisterM4GateSet3, kSocGate3EgpioClk);
    soc_clock_write(SocClockRegisterUlpGate, kSocUlpGateEgpioClkEn);
}

bool pending(uint32_t irq) {
    return engine().cpu().pending(kFirstIrqException + irq);
}

// Writes the whole HP pad config, so pull and receiver are set together. The receiver defaults on
// so the controller can read the pad.
void hp_pad(unsigned pin, uint32_t pull, bool receiver = true) {
    soc_pad_write(SocPadRegisterHpConfig, pin, pull << kSocPadPullShift | (receiver ? kSocPadReceiverEnable : 0));
}

void hp_pin(unsigned pin, uint32_t function, bool output, bool value = false) {
    egpio_write(EGPIO, EgpioRegisterPinOutput, pin, value ? 1 : 0);
    egpio_write(EGPIO, EgpioRegisterPinConfig, pin,
                function << kEgpioPinModeShift | (output ? kEgpioPinOutputEnable : 0));
}

// Packs a slot's control word: port is pin / 16 and the pin within the port is pin % 16, plus the
// edge enables. For example, pin 50 gives port 3, pin 2.
uint32_t slot_watching(unsigned pin, uint32_t edges) {
    return (pin >> 4) << kEgpioInterruptPortShift | (pin & 15) << kEgpioInterruptPinShift | edges;
}

// Each test starts from a chip off its board: no pad driven from outside.
class GpioModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Outside drives persist across runs and even a chip reset, so without this a previous
        // test's drive would decide a pad's level.
        gpio_model().release_outside_drives();
    }
};

struct LevelCase {
    const char* name;
    uint32_t pull;
    bool output;
    bool output_value;
    std::optional<bool> outside;
    bool level;
};

class PadLevel : public GpioModelTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(PadLevel, OutsideDriveThenOwnOutputThenPullThenHigh) {
    const LevelCase& c = GetParam();
    constexpr unsigned kPin = 20;
    bool level = false;
    bool seen = false;
    expect_stopped(run_chip([&] {
        gates_on();
        hp_pad(kPin, c.pull);
        hp_pin(kPin, /*function=*/0, c.output, c.output_value);
        // std::nullopt leaves the pad undriven from outside, which lets the output and pull cases
        // decide.
        pad_drive(PinKind::Hp, kPin, c.outside);
        level = pad_level(PinKind::Hp, kPin);
        seen = egpio_read(EGPIO, EgpioRegisterPinInput, kPin) != 0;
    }));
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(seen, c.level) << "the controller reads what the pad carries";
}

// Each case traces the priority. For example, OutsideLowBeatsOutputHigh has the pin driving high
// and the outside driving low, and the pad reads low.
const LevelCase kLevelCases[] = {
    {"UndrivenWithoutPullIsHigh", kSocPadPullNone, false, false, std::nullopt, true},
    {"UndrivenWithPullDownIsLow", kSocPadPullDown, false, false, std::nullopt, false},
    {"OutputLowBeatsPullUp", kSocPadPullUp, true, false, std::nullopt, false},
    {"OutputHighBeatsPullDown", kSocPadPullDown, true, true, std::nullopt, true},
    {"OutsideLowBeatsOutputHigh", kSocPadPullNone, true, true, false, false},
    {"OutsideHighBeatsPullDown", kSocPadPullDown, false, false, true, true},
    {"ReleasedOpenDrainFollowsPullUp", kSocPadPullUp, false, false, std::nullopt, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, PadLevel, ::testing::ValuesIn(kLevelCases), wren::test::CaseName());

// Each controller has its own receiver switch: a bit in the HP pad config, a mask with one bit per
// ULP pad, and a bit in the UULP pin control.
TEST_F(GpioModelTest, ControllersReadLowWhileThePadReceiverIsOff) {
    expect_stopped(run_chip([&] {
        gates_on();
        pad_drive(PinKind::Hp, 30, true);
        pad_drive(PinKind::Ulp, 5, true);
        pad_drive(PinKind::Uulp, 2, true);
        EXPECT_EQ(egpio_read(EGPIO, EgpioRegisterPinInput, 30), 0u);
        EXPECT_EQ(egpio_read(ULP_EGPIO, EgpioRegisterPinInput, 5), 0u);
        EXPECT_EQ(uulp_gpio_read(UulpGpioRegisterInput, 0), 0u);

        hp_pad(30, kSocPadPullNone);
        soc_pad_write(SocPadRegisterUlpReceiverEnable, 0, 1u << 5);
        uulp_gpio_write(UulpGpioRegisterPinControl, 2, kUulpGpioPinReceiverEnable);
        EXPECT_EQ(egpio_read(EGPIO, EgpioRegisterPinInput, 30), 1u);
        EXPECT_EQ(egpio_read(ULP_EGPIO, EgpioRegisterPinInput, 5), 1u);
        // The UULP input register has one bit per pin, so pin 2 reads 1 << 2.
        EXPECT_EQ(uulp_gpio_read(UulpGpioRegisterInput, 0), 1u << 2);
    }));
}

struct EdgeCase {
    const char* name;
    uint32_t edges;
    bool to_high;  // the edge driven: low -> high or high -> low
    uint32_t status;
};

class HpSlotEdge : public GpioModelTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(HpSlotEdge, SetsTheSlotStatusAndRaisesItsLineOnlyForEnabledEdges) {
    const EdgeCase& c = GetParam();
    constexpr unsigned kPin = 50;  // port 3, pin 2
    constexpr unsigned kSlot = 3;
    expect_stopped(run_chip([&] {
        gates_on();
        hp_pad(kPin, kSocPadPullNone);
        // The start level is driven before the slot is armed. An undriven pad without pull is
        // high, so arming first could latch a fall from this drive.
        pad_drive(PinKind::Hp, kPin, !c.to_high);
        egpio_write(EGPIO, EgpioRegisterInterruptControl, kSlot, slot_watching(kPin, c.edges));
        // A slot watching another pin of the same number in another port
        // stays quiet.
        egpio_write(EGPIO, EgpioRegisterInterruptControl, 4,
                    slot_watching(kPin - 16, kEgpioInterruptRiseEnable | kEgpioInterruptFallEnable));
        // Slot 4 watches kPin - 16, which is pin 34 (port 2, pin 2), the same pin number one port
        // down, so it must see nothing.
        pad_drive(PinKind::Hp, kPin, c.to_high);
        EXPECT_EQ(egpio_read(EGPIO, EgpioRegisterInterruptStatus, kSlot), c.status);
        // Each HP slot has its own line, kEgpioHpFirstPinIrq + slot.
        EXPECT_EQ(pending(kEgpioHpFirstPinIrq + kSlot), c.status != 0);
        EXPECT_EQ(egpio_read(EGPIO, EgpioRegisterInterruptStatus, 4), 0u);
        EXPECT_FALSE(pending(kEgpioHpFirstPinIrq + 4));
    }));
}

// Status holds the interrupt bit plus the direction of the edge seen, and stays 0 for an edge that
// is not enabled.
const EdgeCase kEdgeCases[] = {
    {"RiseOnRise", kEgpioInterruptRiseEnable, true, kEgpioInterruptStatusInterrupt | kEgpioInterruptStatusRise},
    {"RiseIgnoresFall", kEgpioInterruptRiseEnable, false, 0},
    {"FallOnFall", kEgpioInterruptFallEnable, false, kEgpioInterruptStatusInterrupt | kEgpioInterruptStatusFall},
    {"FallIgnoresRise", kEgpioInterruptFallEnable, true, 0},
    {"BothOnRise", kEgpioInterruptRiseEnable | kEgpioInterruptFallEnable, true,
     kEgpioInterruptStatusInterrupt | kEgpioInterruptStatusRise},
    {"BothOnFall", kEgpioInterruptRiseEnable | kEgpioInterruptFallEnable, false,
     kEgpioInterruptStatusInterrupt | kEgpioInterruptStatusFall},
};

INSTANTIATE_TEST_SUITE_P(Cases, HpSlotEdge, ::testing::ValuesIn(kEdgeCases), wren::test::CaseName());

TEST_F(GpioModelTest, MaskedSlotLatchesItsEdgeAndRaisesTheLineWhenUnmasked) {
    expect_stopped(run_chip([&] {
        gates_on();
        hp_pad(40, kSocPadPullNone);
        const uint32_t control = slot_watching(40, kEgpioInterruptFallEnable);
        // While masked, the edge still lands in status but the line stays low.
        egpio_write(EGPIO, EgpioRegisterInterruptControl, 0, control | kEgpioInterruptMask);
        pad_drive(PinKind::Hp, 40, false);
        EXPECT_NE(egpio_read(EGPIO, EgpioRegisterInterruptStatus, 0), 0u);
        EXPECT_FALSE(pending(kEgpioHpFirstPinIrq));
        // Rewriting control without the mask raises the line from the status already latched.
        egpio_write(EGPIO, EgpioRegisterInterruptControl, 0, control);
        EXPECT_TRUE(pending(kEgpioHpFirstPinIrq));
        // Clearing the status takes the request back: the line is level
        // sensitive.
        egpio_write(EGPIO, EgpioRegisterInterruptStatus, 0,
                    kEgpioInterruptStatusInterrupt | kEgpioInterruptStatusRise | kEgpioInterruptStatusFall);
        EXPECT_EQ(egpio_read(EGPIO, EgpioRegisterInterruptStatus, 0), 0u);
        EXPECT_FALSE(pending(kEgpioHpFirstPinIrq));
    }));
}

// Unlike HP slots, every ULP slot drives the single kEgpioUlpPinIrq line.
TEST_F(GpioModelTest, UlpSlotsShareOneLineThatStaysRaisedUntilEverySlotIsCleared) {
    expect_stopped(run_chip([&] {
        gates_on();
        // One mask with a bit per ULP pad turns on the receivers of pads 6 and 7.
        soc_pad_write(SocPadRegisterUlpReceiverEnable, 0, (1u << 6) | (1u << 7));
        egpio_write(ULP_EGPIO, EgpioRegisterInterruptControl, 2, slot_watching(6, kEgpioInterruptFallEnable));
        egpio_write(ULP_EGPIO, EgpioRegisterInterruptControl, 5, slot_watching(7, kEgpioInterruptFallEnable));
        pad_drive(PinKind::Ulp, 6, false);
        pad_drive(PinKind::Ulp, 7, false);
        EXPECT_TRUE(pending(kEgpioUlpPinIrq));
        // As a handler does: the line is taken (its request cleared), then
        // each slot's status is cleared.
        engine().cpu().clear_pending(kFirstIrqException + kEgpioUlpPinIrq);
        egpio_write(ULP_EGPIO, EgpioRegisterInterruptStatus, 2, kEgpioInterruptStatusInterrupt);
        EXPECT_TRUE(pending(kEgpioUlpPinIrq)) << "slot 5 still asks";
        egpio_write(ULP_EGPIO, EgpioRegisterInterruptStatus, 5, kEgpioInterruptStatusInterrupt);
        EXPECT_FALSE(pending(kEgpioUlpPinIrq));
    }));
}

TEST_F(GpioModelTest, UulpEdgeSetsStatusBitPinPlusOneAndRaisesLine21WhileUnmasked) {
    expect_stopped(run_chip([&] {
        uulp_gpio_write(UulpGpioRegisterPinControl, 1, kUulpGpioPinReceiverEnable);
        // Falling-edge enables sit at bit pin + 8 of the config register.
        uulp_gpio_write(UulpGpioRegisterInterruptConfig, 0, 1u << (1 + 8));  // pin 1 falling
        pad_drive(PinKind::Uulp, 1, false);
        // The status bit is pin + 1, so pin 1 sets bit 2.
        EXPECT_EQ(uulp_gpio_read(UulpGpioRegisterInterruptStatus, 0), 1u << 2);
        EXPECT_FALSE(pending(kUulpGpioIrq)) << "masked at power-on";
        uulp_gpio_write(UulpGpioRegisterInterruptUnmask, 0, 1u << 2);
        EXPECT_TRUE(pending(kUulpGpioIrq));
        // Writing the bit back clears it and drops the line.
        uulp_gpio_write(UulpGpioRegisterInterruptStatus, 0, 1u << 2);
        EXPECT_FALSE(pending(kUulpGpioIrq));
        // A rising edge is not enabled.
        pad_drive(PinKind::Uulp, 1, true);
        EXPECT_EQ(uulp_gpio_read(UulpGpioRegisterInterruptStatus, 0), 0u);
        // The fifth input's bit stays masked.
        gpio_model().inject_uulp_status(1u << 5);
        // inject_uulp_status sets bit 5 directly. Bit 5 was never unmasked, so only the status
        // shows it.
        EXPECT_FALSE(pending(kUulpGpioIrq));
        EXPECT_EQ(uulp_gpio_read(UulpGpioRegisterInterruptStatus, 0), 1u << 5);
    }));
}

TEST_F(GpioModelTest, EdgesAreNotLatchedWhileTheControllerClockIsOff) {
    expect_stopped(run_chip([&] {
        gates_on();
        hp_pad(40, kSocPadPullNone);
        egpio_write(EGPIO, EgpioRegisterInterruptControl, 0, slot_watching(40, kEgpioInterruptFallEnable));
        soc_clock_write(SocClockRegisterM4GateClear3, kSocGate3EgpioClk);
        // The fall happens with EGPIO's gate off; turning the gate back on does not recover the
        // edge.
        pad_drive(PinKind::Hp, 40, false);
        EXPECT_FALSE(pending(kEgpioHpFirstPinIrq));
        soc_clock_write(SocClockRegisterM4GateSet3, kSocGate3EgpioClk);
        EXPECT_EQ(egpio_read(EGPIO, EgpioRegisterInterruptStatus, 0), 0u);
    }));
}

TEST_F(GpioModelTest, SocSideOfAUlpPadSeesItOnlyInFunction6) {
    expect_stopped(run_chip([&] {
        gates_on();
        // HP pin 73 is the SoC side of ULP pad 9. Until pad 9's ULP pin is set to mode 6, the HP
        // controller reads 0 even with the pad high.
        soc_pad_write(SocPadRegisterUlpReceiverEnable, 0, 1u << 9);
        hp_pad(73, kSocPadPullNone);
        pad_drive(PinKind::Ulp, 9, true);
        EXPECT_EQ(egpio_read(EGPIO, EgpioRegisterPinInput, 73), 0u) << "not routed yet";
        egpio_write(ULP_EGPIO, EgpioRegisterPinConfig, 9, 6u << kEgpioPinModeShift);
        EXPECT_EQ(egpio_read(EGPIO, EgpioRegisterPinInput, 73), 1u);
        pad_drive(PinKind::Ulp, 9, false);
        EXPECT_EQ(egpio_read(EGPIO, EgpioRegisterPinInput, 73), 0u);
        EXPECT_FALSE(pad_level(PinKind::Hp, 73));

        // The other way: the SoC pin, an output, drives the ULP pad.
        egpio_write(ULP_EGPIO, EgpioRegisterPinConfig, 11, 6u << kEgpioPinModeShift);
        // The pull-down reaches pad 11 through group 2, which holds it low until the routed HP
        // output drives it.
        soc_pad_write(SocPadRegisterUlpGroupConfig, 2, kSocPadPullDown << kSocPadPullShift);
        EXPECT_FALSE(pad_level(PinKind::Ulp, 11));
        hp_pin(75, /*function=*/0, /*output=*/true, /*value=*/true);
        EXPECT_TRUE(pad_level(PinKind::Ulp, 11));
    }));
}

TEST_F(GpioModelTest, UlpPadSettingsBelongToGroupsOfFour) {
    expect_stopped(run_chip([&] {
        // Settings are written in one run and read from the model after it stops.
        soc_pad_write(SocPadRegisterUlpGroupConfig, 2,
                      kSocPadPullUp << kSocPadPullShift | kSocPadSlewRateFast | 2u << kSocPadDriveStrengthShift);
    }));
    // Group 2 covers ULP pads 8 and up. Those take pull-up, fast slew and drive strength 2, while
    // the lower pads keep no pull, slow slew and strength 0.
    for (unsigned pin = 0; pin < kSocUlpPinCount; ++pin) {
        SCOPED_TRACE("ULP pin " + std::to_string(pin));
        const PadSettings settings = gpio_model().pad_settings(PinKind::Ulp, pin);
        const bool in_group = pin >= 8;
        EXPECT_EQ(settings.pull, in_group ? kSocPadPullUp : kSocPadPullNone);
        EXPECT_EQ(settings.fast_slew, in_group);
        EXPECT_EQ(settings.drive_strength, in_group ? 2u : 0u);
    }
}

TEST_F(GpioModelTest, OutsideDrivesSurviveAResetOfTheChip) {
    expect_stopped(run_chip([&] { pad_drive(PinKind::Ulp, 4, false); }));
    // Resetting the models keeps the outside drive and the level it forces.
    soc_models_reset();
    EXPECT_EQ(gpio_model().outside_drive(PinKind::Ulp, 4), std::optional<bool>(false));
    EXPECT_FALSE(pad_level(PinKind::Ulp, 4));
}

struct MisuseCase {
    const char* name;
    std::function<void()> act;
    const char* message;
};

class GpioModelStopsTheChip : public GpioModelTest, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(GpioModelStopsTheChip, OnAnAccessTheHardwareWouldNotServe) {
    const MisuseCase& c = GetParam();
    // No expect_stopped, because these runs must halt with the given message.
    auto outcome = run_chip([&] { c.act(); });
    EXPECT_EQ(outcome.kind, Outcome::Kind::Halted);
    EXPECT_EQ(outcome.message, c.message);
}

// Only the last case turns the gates on, so its halt comes from pin 12 being past the ULP
// controller's pins. ReservedPull halts on the pull value itself, because soc_pad_write does not
// depend on the EGPIO gates.
const MisuseCase kMisuseCases[] = {
    {"HpControllerWithItsGateOff", [] { egpio_read(EGPIO, EgpioRegisterPinInput, 1); },
     "gpio: read of the HP controller with its clock gate (EGPIO_CLK) off"},
    {"UlpControllerWithItsGateOff", [] { egpio_write(ULP_EGPIO, EgpioRegisterPinConfig, 1, 0); },
     "gpio: write of the ULP controller with its clock gate (UlpEGPIO_CLK_EN) off"},
    {"DrivingAPinWithoutAPad", [] { pad_drive(PinKind::Hp, 73, true); },
     "gpio: HP pin 73 has no pad to drive (it is the SoC side of ULP pad 9)"},
    {"ReservedPull", [] { soc_pad_write(SocPadRegisterHpConfig, 3, 3u << kSocPadPullShift); },
     "gpio: the reserved pull setting 3 was written to a pad"},
    {"PinBeyondTheController",
     [] {
         gates_on();
         egpio_read(ULP_EGPIO, EgpioRegisterPinConfig, 12);
     },
     "gpio: no ULP controller pin 12"},
};

INSTANTIATE_TEST_SUITE_P(Cases, GpioModelStopsTheChip, ::testing::ValuesIn(kMisuseCases), wren::test::CaseName());

}  // namespace
}  // namespace wren::sim::soc
