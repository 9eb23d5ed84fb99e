// The encoder interface model: counting the phases that reach it through
// the pins in each encoding mode, the position status, and the velocity
// windows.
#include "sim/soc/qei_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/soc/clock.h"
#include "sim/soc/gpio.h"
#include "sim/soc/gpio_model.h"
#include "sim/soc/pads.h"
#include "sim/soc/qei.h"
#include "tests/sim/soc/soc_test.h"
#include "tests/support/case_name.h"

namespace wren::sim::soc {
namespace {

using test::expect_stopped;
using test::run_chip;

// On this core, external interrupt 0 is exception 16, and the CPU's pending flags are indexed by
// exception number.
constexpr unsigned kFirstIrqException = 16;

class QeiModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Pad drives from outside belong to the GPIO model rather than to one chip, so each test
        // starts by releasing any a previous test left applied.
        gpio_model().release_outside_drives();
    }
};

// Both phases at rest (high) and routed as the firmware routes
// them: ULP pads 9 and 10 in function 6, their SoC sides 73 and 74 in the
// encoder function.
void wire_encoder(uint32_t mode) {
    // Both GPIO blocks need their clocks before their pin configurations can be written.
    soc_clock_write(SocClockRegisterM4GateSet3, kSocGate3EgpioClk);
    soc_clock_write(SocClockRegisterUlpGate, kSocUlpGateEgpioClkEn);
    // The phases are driven to their rest level before they are routed, so the only edges later
    // seen are the ones full_cycle and the tests make.
    pad_drive(PinKind::Ulp, 9, true);
    pad_drive(PinKind::Ulp, 10, true);
    // Receivers on ULP pads 9 and 10 let their levels reach the SoC side.
    soc_pad_write(SocPadRegisterUlpReceiverEnable, 0, (1u << 9) | (1u << 10));
    egpio_write(ULP_EGPIO, EgpioRegisterPinConfig, 9, 6u << kEgpioPinModeShift);
    egpio_write(ULP_EGPIO, EgpioRegisterPinConfig, 10, 6u << kEgpioPinModeShift);
    for (unsigned pin : {kQeiPhaseAPin, kQeiPhaseBPin}) {
        // Each SoC-side pin needs its receiver on and the encoder function, or the interface sees
        // no phase (NothingIsCounted...).
        soc_pad_write(SocPadRegisterHpConfig, pin, kSocPadReceiverEnable);
        egpio_write(EGPIO, EgpioRegisterPinConfig, pin, kQeiPinFunction << kEgpioPinModeShift);
    }
    // Routing the phases raises them from low to high: the interface, still
    // without its clock, does not count that.
    soc_clock_write(SocClockRegisterM4GateSet2, kSocGate2QeiPclk);
    qei_write(QeiRegisterConfig, mode << kQeiConfigEncodingModeShift);
}

// One full quadrature cycle from rest (both high): clockwise A leads.
void full_cycle(bool clockwise) {
    const unsigned lead = clockwise ? 9 : 10;
    const unsigned lag = clockwise ? 10 : 9;
    // Four edges, one per pad change: lead falls, lag falls, lead rises, lag rises, ending back at
    // rest with both high.
    pad_drive(PinKind::Ulp, lead, false);
    pad_drive(PinKind::Ulp, lag, false);
    pad_drive(PinKind::Ulp, lead, true);
    pad_drive(PinKind::Ulp, lag, true);
}

struct CountCase {
    const char* name;
    uint32_t mode;
    bool clockwise;
    // Signed: counter-clockwise cycles count down.
    int counts;  // per full cycle
};

class QeiCounting : public QeiModelTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(QeiCounting, OneQuadratureCycleGivesTheModesCount) {
    const CountCase& c = GetParam();
    uint32_t position = 0;
    expect_stopped(run_chip([&] {
        wire_encoder(c.mode);
        // Starting at 100 keeps two counter-clockwise cycles, at most 8 counts down, clear of the
        // wrap below 0.
        qei_write(QeiRegisterPositionCounter, 100);
        full_cycle(c.clockwise);
        full_cycle(c.clockwise);
        position = qei_read(QeiRegisterPositionCounter);
    }));
    // X4 counter-clockwise, for example: 100 - 8 = 92, and 92 - 100 = -8 = 2 x -4.
    EXPECT_EQ(static_cast<int>(position) - 100, 2 * c.counts);
}

const CountCase kCountCases[] = {
    {"X1Clockwise", kQeiEncodingModeX1, true, 1}, {"X1CounterClockwise", kQeiEncodingModeX1, false, -1},
    {"X2Clockwise", kQeiEncodingModeX2, true, 2}, {"X2CounterClockwise", kQeiEncodingModeX2, false, -2},
    {"X4Clockwise", kQeiEncodingModeX4, true, 4}, {"X4CounterClockwise", kQeiEncodingModeX4, false, -4},
};

INSTANTIATE_TEST_SUITE_P(Cases, QeiCounting, ::testing::ValuesIn(kCountCases), wren::test::CaseName());

TEST_F(QeiModelTest, NothingIsCountedWithoutTheClockGateOrTheEncoderFunction) {
    uint32_t without_gate = 1;
    uint32_t without_function = 1;
    expect_stopped(run_chip([&] {
        wire_encoder(kQeiEncodingModeX4);
        // Gate off before the cycle, so the interface misses all four edges.
        soc_clock_write(SocClockRegisterM4GateClear2, kSocGate2QeiPclk);
        full_cycle(true);
        // Back on before the read, since a register read with the gate off halts the chip (last
        // test).
        soc_clock_write(SocClockRegisterM4GateSet2, kSocGate2QeiPclk);
        without_gate = qei_read(QeiRegisterPositionCounter);

        // Function 0 takes both pins away from the encoder while their receivers stay on.
        egpio_write(EGPIO, EgpioRegisterPinConfig, kQeiPhaseAPin, 0);
        egpio_write(EGPIO, EgpioRegisterPinConfig, kQeiPhaseBPin, 0);
        const uint32_t before = qei_read(QeiRegisterPositionCounter);
        full_cycle(true);
        // The difference is taken from a read before the cycle, so the counter need not be 0 here.
        without_function = qei_read(QeiRegisterPositionCounter) - before;
    }));
    EXPECT_EQ(without_gate, 0u);
    EXPECT_EQ(without_function, 0u);
}

TEST_F(QeiModelTest, ReachingTheMatchValueOrWrappingSetsStatusAndRaisesTheUnmaskedLine) {
    expect_stopped(run_chip([&] {
        wire_encoder(kQeiEncodingModeX2);
        // Match at 1, and only the match status unmasked, so the first count raises the interrupt
        // line.
        qei_write(QeiRegisterPositionMatch, 1);
        qei_write(QeiRegisterInterruptUnmask, kQeiStatusPositionMatch);
        // With B resting high, A falling is A leading: one count up in X2, from 0 to the match
        // value.
        pad_drive(PinKind::Ulp, 9, false);  // +1
        EXPECT_EQ(qei_read(QeiRegisterInterruptStatus), kQeiStatusPositionMatch);
        EXPECT_TRUE(engine().cpu().pending(kFirstIrqException + kQeiIrq));
        // Acknowledging the status drops the pending line.
        qei_write(QeiRegisterInterruptAck, kQeiStatusPositionMatch);
        EXPECT_FALSE(engine().cpu().pending(kFirstIrqException + kQeiIrq));

        // Back past 0: the counter wraps to its maximum, with the reset
        // status, which is still masked.
        pad_drive(PinKind::Ulp, 9, true);    // -1: at 0
        pad_drive(PinKind::Ulp, 10, false);  // B leads now
        pad_drive(PinKind::Ulp, 9, false);   // -1: wraps
        // One count down from 0 gives 0xFFFF'FFFF, not a negative value.
        EXPECT_EQ(qei_read(QeiRegisterPositionCounter), 0xFFFF'FFFFu);
        EXPECT_EQ(qei_read(QeiRegisterInterruptStatus), kQeiStatusPositionCounterReset);
        EXPECT_FALSE(engine().cpu().pending(kFirstIrqException + kQeiIrq));
        qei_write(QeiRegisterInterruptUnmask, kQeiStatusPositionCounterReset);
        // Unmasking a status that is already set raises the line at once, without a new count.
        EXPECT_TRUE(engine().cpu().pending(kFirstIrqException + kQeiIrq));
    }));
}

TEST_F(QeiModelTest, BothPhasesChangingAtOnceIsAPositionErrorNotACount) {
    expect_stopped(run_chip([&] {
        wire_encoder(kQeiEncodingModeX4);
        // Both phases left undriven, so only the pad pull decides their levels.
        pad_drive(PinKind::Ulp, 9, std::nullopt);
        pad_drive(PinKind::Ulp, 10, std::nullopt);
        // One pull change takes both undriven phases low together.
        soc_pad_write(SocPadRegisterUlpGroupConfig, 2, kSocPadPullDown << kSocPadPullShift);
        // The simultaneous change is reported as an error and the counter stays at 0.
        EXPECT_EQ(qei_read(QeiRegisterInterruptStatus), kQeiStatusPositionError);
        EXPECT_EQ(qei_read(QeiRegisterPositionCounter), 0u);
    }));
}

TEST_F(QeiModelTest, VelocityWindowLastsDeltaTimesClockFrequencyPlusOneCycles) {
    std::vector<uint32_t> velocities;
    Nanos window = 0;
    expect_stopped(run_chip([&] {
        wire_encoder(kQeiEncodingModeX2);
        // Together with the delta time, this sets the window length: 10000 x (511 + 1) = 5,120,000
        // core cycles.
        qei_write(QeiRegisterClockFrequency, 511);
        qei_write(QeiRegisterDeltaTime, 10000);
        qei_write(QeiRegisterVelocityCompare, 1);
        // A match value far above the few counts made keeps the match status out of the status
        // checks.
        qei_write(QeiRegisterPositionMatch, 1000);
        window = qei_model().window_ns();
        const Nanos start = engine().now();
        // The window starts counting from this write, which is why start is taken just before it.
        qei_write(QeiRegisterControlSet, kQeiControlVelocityStart);

        // Three counts (either way) in the first window.
        pad_drive(PinKind::Ulp, 9, false);
        pad_drive(PinKind::Ulp, 9, true);
        pad_drive(PinKind::Ulp, 9, false);
        // One nanosecond before the window ends, no velocity status may be set yet.
        engine().busy_wait_ns(start + window - 1 - engine().now());
        EXPECT_EQ(qei_read(QeiRegisterInterruptStatus) & kQeiStatusVelocityOver, 0u) << "just before the end";
        engine().busy_wait_ns(1);
        // At the window end the velocity register holds the window's three counts; 3 is not below
        // the compare value 1, so only the Over status is set.
        EXPECT_EQ(qei_read(QeiRegisterInterruptStatus), kQeiStatusVelocityOver);
        velocities.push_back(qei_read(QeiRegisterVelocity));
        qei_write(QeiRegisterInterruptAck, kQeiStatusAll);

        // None in the second: velocity below the compare value.
        engine().busy_wait_ns(window);
        // The empty window gives velocity 0, below the compare value 1, which adds the Less
        // status.
        EXPECT_EQ(qei_read(QeiRegisterInterruptStatus), kQeiStatusVelocityOver | kQeiStatusVelocityLess);
        velocities.push_back(qei_read(QeiRegisterVelocity));
        qei_write(QeiRegisterInterruptAck, kQeiStatusAll);

        // Stopped: no more windows.
        qei_write(QeiRegisterControlReset, kQeiControlVelocityStart);
        const uint64_t ended = qei_model().windows_ended();
        engine().busy_wait_ns(3 * window);
        // After the stop no window ends, even over three window lengths.
        EXPECT_EQ(qei_model().windows_ended(), ended);
        EXPECT_EQ(qei_read(QeiRegisterInterruptStatus), 0u);
    }));
    // 10000 x 512 cycles at 180 MHz.
    EXPECT_EQ(window, 28'444'445u);
    EXPECT_EQ(velocities, (std::vector<uint32_t>{3, 0}));
}

TEST_F(QeiModelTest, RegisterAccessWithTheClockGateOffStopsTheChip) {
    // No wire_encoder, so the interface's gate is still off at the read.
    auto outcome = run_chip([] { qei_read(QeiRegisterPositionCounter); });
    EXPECT_EQ(outcome.kind, Outcome::Kind::Halted);
    EXPECT_EQ(outcome.message, "qei: register read with the interface's clock gate (QEI_PCLK) off");
}

}  // namespace
}  // namespace wren::sim::soc
