// The UART model through its registers: byte timing from the divisor,
// FIFOs, automatic RTS/CTS, overrun, line errors, interrupts, clock gates,
// and the bytes still in the transmitter when the chip halts.
#include "sim/soc/uart_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "sim/engine/engine.h"
#include "sim/soc/clock.h"
#include "sim/soc/soc_models.h"
#include "sim/soc/uart.h"
#include "tests/sim/soc/soc_test.h"
#include "tests/support/case_name.h"

namespace wren::sim::soc {
namespace {

using test::expect_stopped;
using test::run_chip;

// The same core clock that run_chip gives the chip by default, so divisors computed from it match
// the chip's.
constexpr uint32_t kCoreHz = 180'000'000;
// The line status bits that report a receive error; the tests mask with it to check exactly one,
// or none, is set.
constexpr uint32_t kLineErrorBits = kSocUartLsrOverrun | kSocUartLsrParity | kSocUartLsrFraming | kSocUartLsrBreak;

// The outside end of a UART: each byte it receives with the engine time it arrived, and each RTS
// level and baud rate the UART announces to it.
struct Recorder : UartEndpoint {
    std::vector<uint8_t> bytes;
    std::vector<Nanos> times;
    std::vector<bool> rts;
    std::vector<uint32_t> bauds;
    void on_byte(uint8_t byte) override {
        bytes.push_back(byte);
        // Bytes can still arrive once no engine exists, as soc_models_flush delivers them after a
        // halt; those are recorded with time 0.
        times.push_back(engine_exists() ? engine().now() : 0);
    }
    void on_rts(bool high) override {
        rts.push_back(high);
    }
    void on_baud_rate(uint32_t baud) override {
        bauds.push_back(baud);
    }
};

// Clocks on, the serial clock on the core clock, as the driver does.
void power_up(SocUartId id) {
    // Each UART has its own gate bits and clock source; the ULP UART's second gate lives in the
    // ULP gate register, which is read and rewritten so its other gates stay as they were.
    switch (id) {
        case SocUartUsart0:
            soc_clock_write(SocClockRegisterM4GateSet1, 0x3);
            soc_uart_clock_select(id, kSocUsartClockSourceSocPll);
            break;
        case SocUartUart1:
            soc_clock_write(SocClockRegisterM4GateSet1, 0xC);
            soc_uart_clock_select(id, kSocUsartClockSourceSocPll);
            break;
        default:
            soc_clock_write(SocClockRegisterM4GateSet1, 1u << 28);
            soc_clock_write(SocClockRegisterUlpGate, soc_clock_read(SocClockRegisterUlpGate) | (3u << 19));
            soc_uart_clock_select(id, kSocUlpUartClockSourceSocClock);
            break;
    }
    // The clock switch completes some time after the selection, and the divisor must not be
    // programmed before it has.
    while (!soc_uart_clock_switch_done(id)) {
    }
}

void program(SocUartRegs* uart, uint32_t divisor_64, uint32_t fcr = kSocUartFcrFifoEnable) {
    // With the divisor latch open, the data and interrupt-enable addresses reach the divisor's low
    // and high bytes.
    soc_uart_write(uart, SocUartRegisterLcr, kSocUartLcrDlab);
    // divisor_64 counts in 64ths of the divisor: bits 6 to 13 form the low byte, bits 14 and up
    // the high byte, bits 0 to 5 the fraction.
    soc_uart_write(uart, SocUartRegisterData, (divisor_64 >> 6) & 0xFF);
    soc_uart_write(uart, SocUartRegisterIer, divisor_64 >> 14);
    soc_uart_write(uart, SocUartRegisterDlf, divisor_64 & 0x3F);
    // Closing the latch with the 8-bit frame setting is what applies the divisor and announces the
    // rate (OutsideEndLearnsTheRate...).
    soc_uart_write(uart, SocUartRegisterLcr, kSocUartLcr8Data);
    soc_uart_write(uart, SocUartRegisterIirFcr, fcr);
}

SocUartRegs* bring_up(SocUartId id, uint32_t baud, uint32_t fcr = kSocUartFcrFifoEnable) {
    power_up(id);
    SocUartRegs* uart = soc_uart(id);
    // The rate is clock x 4 / divisor_64; at 230400 baud that gives 720,000,000 / 230,400 = 3125,
    // so low byte 48, high byte 0, fraction 53. The product 720,000,000 still fits in 32 bits.
    program(uart, kCoreHz * 4 / baud, fcr);
    return uart;
}

void wait_ns(Nanos ns) {
    engine().busy_wait_ns(ns);
}

uint32_t reg(SocUartRegs* uart, SocUartRegister r) {
    return soc_uart_read(uart, r);
}

void send(SocUartId id, const std::string& text) {
    // Bytes go from the outside end into this UART's receiver, arriving one byte time apart.
    uart_model(id).send({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// --- Timing ------------------------------------------------------------------

struct RateCase {
    const char* name;
    uint32_t baud;
    // One start bit, eight data bits and one stop bit at the rate, rounded up to whole
    // nanoseconds: 10 / 230,400 s is 43,402.8 ns, so 43,403.
    uint64_t byte_time_ns;  // 10 bits
};

// Lets googletest print the case by its name rather than its bytes.
void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.name;
}

class UartRateTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(UartRateTest, BytesLeaveOneByteTimeApartAtTheProgrammedRate) {
    const RateCase c = GetParam();
    Recorder wire;
    uart_model(SocUartUsart0).attach(&wire);
    Nanos written_at = 0;
    expect_stopped(run_chip([&] {
        SocUartRegs* uart = bring_up(SocUartUsart0, c.baud);
        // Taken before the first write, which goes straight to the shift register and reaches the
        // wire one byte time later.
        written_at = engine().now();
        for (uint8_t byte : {0x55, 0xAA, 0x0F}) {
            soc_uart_write(uart, SocUartRegisterData, byte);
        }
        // Four byte times cover the three bytes with one to spare.
        wait_ns(4 * c.byte_time_ns);
    }));
    EXPECT_EQ(uart_model(SocUartUsart0).baud_rate(), c.baud);
    EXPECT_EQ(uart_model(SocUartUsart0).byte_time_ns(), c.byte_time_ns);
    EXPECT_EQ(wire.bauds, std::vector<uint32_t>{c.baud});
    ASSERT_EQ(wire.bytes, (std::vector<uint8_t>{0x55, 0xAA, 0x0F}));
    EXPECT_EQ(wire.times[0] - written_at, c.byte_time_ns);
    EXPECT_EQ(wire.times[1] - wire.times[0], c.byte_time_ns);
    EXPECT_EQ(wire.times[2] - wire.times[1], c.byte_time_ns);
}

INSTANTIATE_TEST_SUITE_P(Rates, UartRateTest,
                         ::testing::Values(RateCase{"Link11250000", 11'250'000, 889},
                                           RateCase{"Log230400", 230'400, 43'403},
                                           RateCase{"Slowest9600", 9'600, 1'041'667}),
                         wren::test::CaseName());

TEST(UartModel, WithoutAClockSourceTheUartRunsFromTheReferenceClock) {
    expect_stopped(run_chip([&] {
        // Bus and serial gates on, but no clock source selected.
        soc_clock_write(SocClockRegisterM4GateSet1, 0x3);
        // divisor_64 of 64 is a divisor of exactly 1.
        program(soc_uart(SocUartUsart0), 64);
    }));
    // 40 MHz x 4 / 64: the rate a driver that forgets the clock selection gets.
    EXPECT_EQ(uart_model(SocUartUsart0).baud_rate(), 2'500'000u);
}

TEST(UartModel, OutsideEndLearnsTheRateOnlyOnceTheDivisorLatchCloses) {
    Recorder wire;
    uart_model(SocUartUart1).attach(&wire);
    std::vector<uint32_t> seen_with_latch_open;
    expect_stopped(run_chip([&] {
        power_up(SocUartUart1);
        SocUartRegs* uart = soc_uart(SocUartUart1);
        soc_uart_write(uart, SocUartRegisterLcr, kSocUartLcrDlab);
        soc_uart_write(uart, SocUartRegisterData, 0x12);
        soc_uart_write(uart, SocUartRegisterIer, 0x01);
        soc_uart_write(uart, SocUartRegisterDlf, 0x20);
        // Copied while the latch is still open, to show the outside end has not been told any rate
        // yet.
        seen_with_latch_open = wire.bauds;
        soc_uart_write(uart, SocUartRegisterLcr, kSocUartLcr8Data);
    }));
    EXPECT_TRUE(seen_with_latch_open.empty());
    // 16384 + 1152 + 32 = 17568, and 720,000,000 / 17568 truncates to 40983 baud.
    const uint32_t divisor_64 = (0x01u << 14) | (0x12u << 6) | 0x20u;
    EXPECT_EQ(wire.bauds, std::vector<uint32_t>{static_cast<uint32_t>(uint64_t{kCoreHz} * 4 / divisor_64)});
}

TEST(UartModel, PollingTheStatusLetsTheTransmitFifoDrain) {
    Nanos drained_after = 0;
    uint64_t byte_time = 0;
    expect_stopped(run_chip([&] {
        SocUartRegs* uart = bring_up(SocUartUsart0, 230'400);
        byte_time = uart_model(SocUartUsart0).byte_time_ns();
        // One byte for the shift register, then a full FIFO.
        for (size_t i = 0; i < kUartFifoDepth + 1; ++i) {
            soc_uart_write(uart, SocUartRegisterData, 'x');
        }
        EXPECT_EQ(reg(uart, SocUartRegisterUsr) & kSocUartUsrTxFifoNotFull, 0u);
        const Nanos start = engine().now();
        while ((reg(uart, SocUartRegisterUsr) & kSocUartUsrTxFifoEmpty) == 0) {
        }
        drained_after = engine().now() - start;
        // The last byte is still being shifted out.
        EXPECT_EQ(reg(uart, SocUartRegisterLsr) & kSocUartLsrTransmitterEmpty, 0u);
    }));
    // The last byte leaves the FIFO when the 16 before it have been sent.
    EXPECT_GE(drained_after, kUartFifoDepth * byte_time - 100);
    EXPECT_LE(drained_after, kUartFifoDepth * byte_time + 1000);
}

TEST(UartModel, AWriteToAFullTransmitFifoIsLost) {
    Recorder wire;
    uart_model(SocUartUart1).attach(&wire);
    expect_stopped(run_chip([&] {
        SocUartRegs* uart = bring_up(SocUartUart1, 11'250'000);
        // The first byte goes straight to the shift register.
        for (int i = 0; i < 20; ++i) {
            soc_uart_write(uart, SocUartRegisterData, static_cast<uint32_t>(i));
        }
        // 30 µs is more than the 17 x 889 ns the kept bytes need.
        wait_ns(30'000);
    }));
    ASSERT_EQ(wire.bytes.size(), kUartFifoDepth + 1);
    // The last byte kept is the one written with value 16, the seventeenth.
    EXPECT_EQ(wire.bytes.back(), kUartFifoDepth);
}

// --- Receive, overrun, flow control ---------------------------------------------

TEST(UartModel, WithoutFlowControlAByteArrivingAtAFullFifoIsAnOverrun) {
    std::string received;
    uint32_t first_status = 0;
    uint32_t second_status = 0;
    expect_stopped(run_chip([&] {
        SocUartRegs* uart = bring_up(SocUartUart1, 230'400);
        send(SocUartUart1, "ABCDEFGHIJKLMNOPQRST");
        // Twenty-five byte times let all twenty bytes arrive, with nothing draining the FIFO.
        wait_ns(25 * uart_model(SocUartUart1).byte_time_ns());
        EXPECT_EQ(reg(uart, SocUartRegisterRfl), kUartFifoDepth);
        EXPECT_EQ(uart_model(SocUartUart1).send_pending(), 0u);
        // The status is read twice in a row: the first read reports the overrun and clears it, the
        // second shows it gone.
        first_status = reg(uart, SocUartRegisterLsr);
        second_status = reg(uart, SocUartRegisterLsr);
        while ((reg(uart, SocUartRegisterUsr) & kSocUartUsrRxFifoNotEmpty) != 0) {
            received += static_cast<char>(soc_uart_read(uart, SocUartRegisterData));
        }
    }));
    EXPECT_NE(first_status & kSocUartLsrOverrun, 0u);
    EXPECT_EQ(second_status & kSocUartLsrOverrun, 0u) << "reading the line status clears the overrun";
    // The sixteen bytes that found room are kept; the four that arrived at a full FIFO are lost.
    EXPECT_EQ(received, "ABCDEFGHIJKLMNOP");
}

TEST(UartModel, AutomaticRtsHoldsTheOutsideSenderWhileTheFifoIsFullAndNothingIsLost) {
    Recorder wire;
    uart_model(SocUartUsart0).attach(&wire);
    const std::string sent = "0123456789abcdefghijklmnopqrstuvwxyz!?#%";
    std::string received;
    uint32_t overruns = 0;
    expect_stopped(run_chip([&] {
        SocUartRegs* uart = bring_up(SocUartUsart0, 11'250'000);
        UartModel& model = uart_model(SocUartUsart0);
        // The model's RTS output is the line level, high when RTS is not asserted.
        EXPECT_TRUE(model.rts_output()) << "RTS is not asserted at power-on";
        // Asserting RTS with automatic flow control on drives the line low, inviting the outside
        // end to send.
        soc_uart_write(uart, SocUartRegisterMcr, kSocUartMcrRts | kSocUartMcrAfce);
        EXPECT_FALSE(model.rts_output());
        send(SocUartUsart0, sent);
        wait_ns(100 * model.byte_time_ns());
        EXPECT_EQ(model.rx_fifo_level(), kUartFifoDepth);
        EXPECT_TRUE(model.rts_output());
        // The outside end stops at the high RTS with 40 - 16 = 24 bytes still to send.
        EXPECT_EQ(model.send_pending(), sent.size() - kUartFifoDepth);
        // A 1 ms cap keeps the loop from spinning for ever if the bytes stop coming.
        const Nanos limit = engine().now() + 1'000'000;
        while (received.size() < sent.size() && engine().now() < limit) {
            if ((reg(uart, SocUartRegisterUsr) & kSocUartUsrRxFifoNotEmpty) != 0) {
                received += static_cast<char>(soc_uart_read(uart, SocUartRegisterData));
            }
            // Any overrun seen while draining leaves a nonzero total and fails the check below.
            overruns += reg(uart, SocUartRegisterLsr) & kSocUartLsrOverrun;
        }
        EXPECT_FALSE(model.rts_output());
    }));
    EXPECT_EQ(received, sent);
    EXPECT_EQ(overruns, 0u);
    // Power-on high, low with flow control on, high at full, low again.
    ASSERT_GE(wire.rts.size(), 3u);
    // The recorded levels run: low once flow control is on, high when the FIFO fills, and low at
    // the end once it has been read.
    EXPECT_EQ(wire.rts[0], false);
    EXPECT_EQ(wire.rts[1], true);
    EXPECT_EQ(wire.rts.back(), false);
}

TEST(UartModel, AutomaticCtsHoldsTheTransmitterWhileTheInputIsHigh) {
    Recorder wire;
    uart_model(SocUartUsart0).attach(&wire);
    Nanos released_at = 0;
    expect_stopped(run_chip([&] {
        SocUartRegs* uart = bring_up(SocUartUsart0, 230'400);
        const uint64_t byte_time = uart_model(SocUartUsart0).byte_time_ns();
        soc_uart_write(uart, SocUartRegisterMcr, kSocUartMcrRts | kSocUartMcrAfce);
        // The outside end has not driven its RTS yet: the line floats high.
        EXPECT_TRUE(uart_model(SocUartUsart0).cts_input());
        for (char c : std::string("held")) {
            soc_uart_write(uart, SocUartRegisterData, static_cast<uint8_t>(c));
        }
        wait_ns(20 * byte_time);
        EXPECT_TRUE(wire.bytes.empty());
        // All four bytes wait in the FIFO; none has moved to the shift register.
        EXPECT_EQ(reg(uart, SocUartRegisterTfl), 4u);
        // The CTS status bit is the inverse of the line: clear while the input is high.
        EXPECT_EQ(reg(uart, SocUartRegisterMsr) & kSocUartMsrCts, 0u);
        uart_model(SocUartUsart0).set_cts_input(false);
        released_at = engine().now();
        EXPECT_NE(reg(uart, SocUartRegisterMsr) & kSocUartMsrCts, 0u);
        // After a byte time and a half the first byte has left and the second is on the wire.
        wait_ns(byte_time * 3 / 2);
        // The byte on the wire when CTS rises completes; the next one waits.
        uart_model(SocUartUsart0).set_cts_input(true);
        // The byte on the wire when CTS rose finishes, so two bytes have left; the other two wait.
        wait_ns(20 * byte_time);
        EXPECT_EQ(wire.bytes.size(), 2u);
        uart_model(SocUartUsart0).set_cts_input(false);
        wait_ns(20 * byte_time);
    }));
    EXPECT_EQ(std::string(wire.bytes.begin(), wire.bytes.end()), "held");
    // Released, the first byte reaches the outside end one byte time later.
    EXPECT_EQ(wire.times[0] - released_at, uart_model(SocUartUsart0).byte_time_ns());
}

// --- Line errors -------------------------------------------------------------------

struct LineErrorCase {
    const char* name;
    UartLineError error;
    uint32_t status_bit;
    // What reading the data register returns for the byte that carries the error.
    uint8_t byte_read;
};

void PrintTo(const LineErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class UartLineErrorTest : public ::testing::TestWithParam<LineErrorCase> {};

TEST_P(UartLineErrorTest, ErrorShowsInLineStatusWhileItsByteIsAtTheHeadOfTheFifo) {
    const LineErrorCase c = GetParam();
    uint32_t with_error_at_head = 0;
    uint32_t after_reading_it = 0;
    uint8_t first = 0;
    uint8_t second = 0;
    expect_stopped(run_chip([&] {
        SocUartRegs* uart = bring_up(SocUartUart1, 230'400);
        // The forced error lands on the next received byte only: 'A' carries it, 'B' arrives
        // clean.
        uart_model(SocUartUart1).force_line_error(c.error);
        send(SocUartUart1, "AB");
        wait_ns(3 * uart_model(SocUartUart1).byte_time_ns());
        // Read while 'A', the byte with the error, is at the head of the FIFO.
        with_error_at_head = reg(uart, SocUartRegisterLsr);
        first = static_cast<uint8_t>(soc_uart_read(uart, SocUartRegisterData));
        after_reading_it = reg(uart, SocUartRegisterLsr);
        second = static_cast<uint8_t>(soc_uart_read(uart, SocUartRegisterData));
    }));
    EXPECT_EQ(with_error_at_head & kLineErrorBits, c.status_bit);
    EXPECT_NE(with_error_at_head & kSocUartLsrRxFifoError, 0u);
    EXPECT_EQ(first, c.byte_read);
    // Once 'A' has been read, neither the error bit nor the FIFO-error bit remains.
    EXPECT_EQ(after_reading_it & (kLineErrorBits | kSocUartLsrRxFifoError), 0u);
    EXPECT_EQ(second, 'B');
}

INSTANTIATE_TEST_SUITE_P(Errors, UartLineErrorTest,
                         ::testing::Values(LineErrorCase{"Parity", UartLineError::Parity, kSocUartLsrParity, 'A'},
                                           LineErrorCase{"Framing", UartLineError::Framing, kSocUartLsrFraming, 'A'},
                                           LineErrorCase{"BreakReadsAsZero", UartLineError::Break, kSocUartLsrBreak,
                                                         0}),
                         wren::test::CaseName());

// --- Interrupts ----------------------------------------------------------------------

bool line_pending(SocUartId id) {
    // Indexed by SocUartId, so the entries must stay in the same order as that enum.
    constexpr unsigned kIrq[] = {38, 39, 12};
    return engine().cpu().pending(exception::kFirstIrq + kIrq[id]);
}

uint32_t interrupt_id(SocUartRegs* uart) {
    return reg(uart, SocUartRegisterIirFcr);
}

TEST(UartModel, ReceivedDataRaisesTheLineUntilTheFifoIsRead) {
    expect_stopped(run_chip([&] {
        SocUartRegs* uart = bring_up(SocUartUlp, 230'400);
        soc_uart_write(uart, SocUartRegisterIer, kSocUartIerErbfi);
        // Received-data interrupt enabled but nothing received: the identification reads no
        // interrupt, with the FIFO-enabled bits.
        EXPECT_EQ(interrupt_id(uart), kSocUartIirNone | kSocUartIirFifosEnabled);
        send(SocUartUlp, "z");
        wait_ns(uart_model(SocUartUlp).byte_time_ns());
        EXPECT_TRUE(line_pending(SocUartUlp));
        EXPECT_EQ(interrupt_id(uart), kSocUartIirDataAvailable | kSocUartIirFifosEnabled);
        EXPECT_EQ(soc_uart_read(uart, SocUartRegisterData), uint32_t{'z'});
        // Reading the only byte empties the FIFO and ends the interrupt.
        EXPECT_EQ(interrupt_id(uart) & kSocUartIirIdMask, kSocUartIirNone);
    }));
}

TEST(UartModel, CharacterTimeOutAfterFourQuietByteTimesBelowTheTriggerLevel) {
    expect_stopped(run_chip([&] {
        // Trigger at a quarter of the FIFO: two bytes do not reach it.
        SocUartRegs* uart = bring_up(SocUartUart1, 230'400, kSocUartFcrFifoEnable | (1u << kSocUartFcrRxTriggerShift));
        const uint64_t byte_time = uart_model(SocUartUart1).byte_time_ns();
        soc_uart_write(uart, SocUartRegisterIer, kSocUartIerErbfi);
        send(SocUartUart1, "hi");
        // Two byte times: both bytes have arrived, below the quarter-FIFO trigger, so no
        // data-available interrupt.
        wait_ns(2 * byte_time);
        const Nanos last_arrival = engine().now();
        EXPECT_EQ(interrupt_id(uart) & kSocUartIirIdMask, kSocUartIirNone);
        // Waits to 100 ns before four byte times after the last arrival.
        wait_ns(last_arrival + 4 * byte_time - engine().now() - 100);
        EXPECT_EQ(interrupt_id(uart) & kSocUartIirIdMask, kSocUartIirNone) << "just before four byte times";
        // 200 ns later the four quiet byte times are over and the time-out is reported.
        wait_ns(200);
        EXPECT_EQ(interrupt_id(uart) & kSocUartIirIdMask, kSocUartIirCharacterTimeout);
        EXPECT_TRUE(line_pending(SocUartUart1));
        // Reading a byte ends the time-out even though a byte remains in the FIFO.
        soc_uart_read(uart, SocUartRegisterData);
        EXPECT_EQ(interrupt_id(uart) & kSocUartIirIdMask, kSocUartIirNone);
    }));
}

TEST(UartModel, LineStatusInterruptComesFirstAndEndsWithTheStatusRead) {
    expect_stopped(run_chip([&] {
        SocUartRegs* uart = bring_up(SocUartUsart0, 11'250'000);
        soc_uart_write(uart, SocUartRegisterMcr, kSocUartMcrRts);
        soc_uart_write(uart, SocUartRegisterIer, kSocUartIerErbfi | kSocUartIerElsi);
        uart_model(SocUartUsart0).force_line_error(UartLineError::Framing);
        send(SocUartUsart0, "e");
        wait_ns(2 * uart_model(SocUartUsart0).byte_time_ns());
        // With both kinds enabled, the line status interrupt is reported before data available.
        EXPECT_EQ(interrupt_id(uart) & kSocUartIirIdMask, kSocUartIirLineStatus);
        EXPECT_NE(reg(uart, SocUartRegisterLsr) & kSocUartLsrFraming, 0u);
        // Reading the line status ends its interrupt, leaving the data-available one.
        EXPECT_EQ(interrupt_id(uart) & kSocUartIirIdMask, kSocUartIirDataAvailable);
    }));
}

TEST(UartModel, TransmitHoldingEmptyIsClearedByReadingItsIdentification) {
    expect_stopped(run_chip([&] {
        SocUartRegs* uart = bring_up(SocUartUsart0, 11'250'000);
        soc_uart_write(uart, SocUartRegisterIer, kSocUartIerEtbei);
        // Enabling the interrupt with the transmitter empty reports it at once.
        EXPECT_EQ(interrupt_id(uart) & kSocUartIirIdMask, kSocUartIirThrEmpty);
        // Reading the identification that reported it is enough to clear it.
        EXPECT_EQ(interrupt_id(uart) & kSocUartIirIdMask, kSocUartIirNone);
    }));
}

// --- Clocks -----------------------------------------------------------------------------

struct GateCase {
    const char* name;
    SocUartId id;
    // Part of the gate name the halt message must contain.
    const char* gate;
};

void PrintTo(const GateCase& c, std::ostream* os) {
    *os << c.name;
}

class UartGateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(UartGateTest, RegisterAccessWithTheBusClockOffHaltsNamingTheGate) {
    const GateCase c = GetParam();
    // No power_up, so every gate is still off at the read.
    const Outcome outcome = run_chip([&] { soc_uart_read(soc_uart(c.id), SocUartRegisterLsr); });
    EXPECT_EQ(outcome.kind, Outcome::Kind::Halted);
    EXPECT_NE(outcome.message.find(c.gate), std::string::npos) << outcome.message;
}

INSTANTIATE_TEST_SUITE_P(Gates, UartGateTest,
                         ::testing::Values(GateCase{"Usart0", SocUartUsart0, "USART1_PCLK"},
                                           GateCase{"Uart1", SocUartUart1, "USART2_PCLK"},
                                           GateCase{"UlpUart", SocUartUlp, "ULPSS_CLK"}),
                         wren::test::CaseName());

TEST(UartModel, WithTheSerialClockGatedNothingMovesUntilItIsBack) {
    Recorder wire;
    uart_model(SocUartUsart0).attach(&wire);
    expect_stopped(run_chip([&] {
        SocUartRegs* uart = bring_up(SocUartUsart0, 11'250'000);
        // Only the serial clock goes off; the bus clock stays on so registers can still be
        // accessed.
        soc_clock_write(SocClockRegisterM4GateClear1, 0x2);  // USART1_SCLK
        soc_uart_write(uart, SocUartRegisterData, 'q');
        wait_ns(100'000);
        EXPECT_TRUE(wire.bytes.empty());
        // The byte does not even reach the shift register; it waits in the FIFO.
        EXPECT_EQ(reg(uart, SocUartRegisterTfl), 1u);
        soc_clock_write(SocClockRegisterM4GateSet1, 0x2);
        reg(uart, SocUartRegisterUsr);
        // 2 µs is more than the 889 ns one byte needs at this rate.
        wait_ns(2'000);
    }));
    EXPECT_EQ(wire.bytes, std::vector<uint8_t>{'q'});
}

// --- Halt -------------------------------------------------------------------------------

TEST(UartModel, BytesInTheTransmitterAtAHaltStillReachTheOutsideEnd) {
    Recorder wire;
    uart_model(SocUartUlp).attach(&wire);
    const Outcome outcome = run_chip([&] {
        SocUartRegs* uart = bring_up(SocUartUlp, 9'600);
        // Sixteen characters: one in the shift register, fifteen in the FIFO; at 9600 baud none
        // has left before the halt.
        for (char c : std::string("last words, 16 b")) {
            soc_uart_write(uart, SocUartRegisterData, static_cast<uint8_t>(c));
        }
        engine().halt("crash");
    });
    EXPECT_EQ(outcome.kind, Outcome::Kind::Halted);
    // The halt stops the chip's time before any byte is due on the wire.
    EXPECT_TRUE(wire.bytes.empty());
    // Flushing delivers what the transmitter still held, in order.
    soc_models_flush();
    EXPECT_EQ(std::string(wire.bytes.begin(), wire.bytes.end()), "last words, 16 b");
    EXPECT_EQ(uart_model(SocUartUlp).bytes_transmitted(), 16u);
}

}  // namespace
}  // namespace wren::sim::soc
