// The UART driver on the simulated UARTs: rates, polled transfer with its
// deadlines, flow control both ways, DMA transfers with their completion
// callbacks, interrupt-driven receive, and the checks that stop the system.
#include "targets/wren/kesu_hal/serial.h"

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "lib/kesu/core/base.h"
#include "lib/kesu/core/check.h"
#include "lib/kesu/core/kernel.h"
#include "sim/soc/clock.h"
#include "sim/soc/clock_model.h"
#include "sim/soc/core.h"
#include "sim/soc/soc_models.h"
#include "sim/soc/uart.h"
#include "targets/wren/kesu_hal/cortex.h"
#include "targets/wren/kesu_hal/serial_control.h"
#include "tests/support/case_name.h"
#include "tests/targets/wren/kesu_hal/hal_test.h"
#include "tests/targets/wren/kesu_hal/uart_peer.h"

namespace {

using wren::sim::engine;
using wren::sim::soc::soc_models_flush;
using wren::sim::soc::UartLineError;
using wren::test::KesuTest;
using wren::test::hal::pattern;
using wren::test::hal::UartPeer;

// The fastest rate the driver supports, equal to the 180 MHz core clock over 16, as the rate table
// checks exactly.
constexpr uint32_t kLinkBaud = 11'250'000;
// IPSR holds exception numbers, and on Cortex-M a peripheral interrupt's exception number is its
// IRQ number plus 16. These are the values the callbacks are expected to see.
constexpr unsigned kUdma0Exception = 16 + 33;
constexpr unsigned kUsart0Exception = 16 + 38;
constexpr unsigned kUart1Exception = 16 + 39;

// DMA buffers live in the program image, where the controller reaches them.
uint8_t g_tx[1025];
// g_rx must hold 1024 + 64 = 1088 bytes for the RTS test's two transfers laid end to end. g_tx has
// one byte past 1024, so the 1025-byte DMA case passes a real buffer and is refused only for its
// length.
uint8_t g_rx[1100];

// What the callbacks saw, host side.
struct Seen {
    // Stored as uint32_t so rx events, tx events and line-error masks can all be compared against
    // the same vector type.
    std::vector<uint32_t> events;
    // IPSR at the moment of the callback, showing which interrupt handler made the call.
    std::vector<unsigned> ipsr;
    std::vector<uint64_t> times;
    std::string drained;  // bytes the rx callback read on Data and Idle
    KesuHalSerialHandle* handle = nullptr;
};

// Records each rx callback without reading the FIFO, for tests where DMA moves the data.
void record_rx(KesuHalSerialHandle* handle, KesuHalSerialRxEvent event, void* context) {
    auto* seen = static_cast<Seen*>(context);
    seen->events.push_back(event);
    seen->ipsr.push_back(core_get_ipsr());
    seen->times.push_back(wren::test::now_ns());
    seen->handle = handle;
}

// An interrupt-driven receiver: it must empty the FIFO on Data and Idle.
void drain_rx(KesuHalSerialHandle* handle, KesuHalSerialRxEvent event, void* context) {
    // Records first, so events and ipsr get one entry per call whether or not anything is drained.
    record_rx(handle, event, context);
    auto* seen = static_cast<Seen*>(context);
    if (event == KesuHalSerialRxEventData || event == KesuHalSerialRxEventIdle) {
        // Loops on rx_available so that every byte waiting at the time is read, however many
        // arrived between interrupts.
        while (kesu_hal_serial_rx_available(handle)) {
            seen->drained += static_cast<char>(kesu_hal_serial_rx(handle));
        }
    }
}

void record_tx(KesuHalSerialHandle* handle, KesuHalSerialTxEvent event, void* context) {
    auto* seen = static_cast<Seen*>(context);
    seen->events.push_back(event);
    seen->ipsr.push_back(core_get_ipsr());
    seen->times.push_back(wren::test::now_ns());
    seen->handle = handle;
}

// A port acquired through serial control and brought up.
KesuHalSerialHandle* open_port(KesuHalSerialId id, uint32_t baud,
                               KesuHalSerialHwFlowControl flow = KesuHalSerialHwFlowControlNone) {
    // Fails the check if the port is already owned, so a test cannot quietly share a port.
    KesuHalSerialHandle* handle = kesu_hal_serial_control_acquire(id);
    kesu_check(handle != nullptr);
    kesu_hal_serial_init(handle, baud);
    // Called even with None, so every port leaves open_port with its flow control set explicitly.
    kesu_hal_serial_set_hw_flow_control(handle, flow);
    return handle;
}

uint32_t line_status(KesuHalSerialId id) {
    // Reads the line status register straight from the peripheral, bypassing the driver, so tests
    // can see flags such as overrun directly.
    return soc_uart_read(kesu_hal_serial_resources[id].periph, SocUartRegisterLsr);
}

class SerialTest : public KesuTest {};

// --- Rates --------------------------------------------------------------------

struct SupportCase {
    const char* name;
    uint32_t baud;
    bool supported;
};

void PrintTo(const SupportCase& c, std::ostream* os) {
    *os << c.name;
}

class SerialBaudSupportTest : public KesuTest, public ::testing::WithParamInterface<SupportCase> {};

TEST_P(SerialBaudSupportTest, SupportedFrom9600To11250000) {
    const SupportCase c = GetParam();
    // Starts as the opposite of the expected answer, so a query that never ran cannot pass.
    bool supported = !c.supported;
    auto outcome = run_kernel([&] {
        KesuHalSerialHandle* handle = kesu_hal_serial_control_acquire(KesuHalSerialIdUsart0);
        // Only acquired, not initialised: the rate query is made on an owned port before init.
        supported = kesu_hal_serial_is_baud_rate_supported(handle, c.baud);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(supported, c.supported);
}

// Each bound is tested on both sides. 9,599 and 11,250,001 are one step outside the supported
// range.
INSTANTIATE_TEST_SUITE_P(Bounds, SerialBaudSupportTest,
                         ::testing::Values(SupportCase{"Below9600", 9'599, false}, SupportCase{"At9600", 9'600, true},
                                           SupportCase{"AtTheLinkRate", 11'250'000, true},
                                           SupportCase{"AboveTheLinkRate", 11'250'001, false}),
                         wren::test::CaseName());

struct RateCase {
    const char* name;
    KesuHalSerialId id;
    uint32_t baud;
    uint32_t programmed;  // what the divisor gives from a 180 MHz core clock
};

void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.name;
}

class SerialRateTest : public KesuTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(SerialRateTest, DivisorGivesTheRateFromTheCoreClock) {
    const RateCase c = GetParam();
    // The cast relies on the HAL ids and the model's UART ids numbering the ports alike.
    UartPeer peer(static_cast<SocUartId>(c.id));
    auto outcome = run_kernel([&] { open_port(c.id, c.baud); });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(peer.model().baud_rate(), c.programmed);
    // A single entry shows the port was programmed once, with no intermediate rate during setup.
    EXPECT_EQ(peer.rates(), std::vector<uint32_t>{c.programmed});
}

// For InexactRate the divisor becomes 102, and 720,000,000 / 102 = 7,058,823.5, which is kept as
// 7,058,823.
INSTANTIATE_TEST_SUITE_P(Rates, SerialRateTest,
                         ::testing::Values(RateCase{"LinkIsCoreClockOver16", KesuHalSerialIdUsart0, 11'250'000,
                                                    11'250'000},
                                           RateCase{"Log", KesuHalSerialIdUlpuart, 230'400, 230'400},
                                           RateCase{"FractionalDivisor", KesuHalSerialIdUart1, 1'000'000, 1'000'000},
                                           // 720 000 000 / 7 000 000 = 102.86: the divisor rounds down, the rate up.
                                           RateCase{"InexactRate", KesuHalSerialIdUart1, 7'000'000, 7'058'823},
                                           RateCase{"Slowest", KesuHalSerialIdUlpuart, 9'600, 9'600}),
                         wren::test::CaseName());

// --- Polled transfer ------------------------------------------------------------------

TEST_F(SerialTest, PolledTransmitDeliversEveryByteInOrderAtTheLineRate) {
    UartPeer peer(SocUartUlp);
    const std::string text = pattern(100);
    size_t written = 0;
    bool complete = false;
    uint64_t started = 0;
    uint64_t returned = 0;
    auto outcome = run_kernel([&] {
        KesuHalSerialHandle* handle = open_port(KesuHalSerialIdUlpuart, 230'400);
        // Taken after init, so the setup time is not counted.
        started = wren::test::now_ns();
        written =
            kesu_hal_serial_tx(handle, reinterpret_cast<const uint8_t*>(text.data()), text.size(), KesuWaitForever);
        returned = wren::test::now_ns();
        // The last byte leaves about 17 byte times after tx returns, roughly 0.74 ms, well inside
        // the 10 ms limit.
        complete = kesu_hal_serial_tx_wait_complete(handle, 10);
        // Lets the final byte reach the peer before the run ends.
        wren::test::advance_ms(1);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(written, text.size());
    EXPECT_TRUE(complete);
    EXPECT_EQ(peer.received(), text);
    // The call returns once the last 16 bytes fit the FIFO: 100 - 1 - 16
    // byte times after the start (one in the shift register).
    const double byte_ns = 1e10 / 230'400;
    // 83 x 43,402.8 ns is about 3.60 ms, allowed to be off by one byte time.
    EXPECT_NEAR(static_cast<double>(returned - started), 83 * byte_ns, byte_ns);
    // The last byte lands 100 byte times after the start, about 4.34 ms, to within 200 ns.
    EXPECT_NEAR(static_cast<double>(peer.times().back() - started), 100 * byte_ns, 200.0);
}

TEST_F(SerialTest, ZeroTimeoutWritesWhatFitsAndReturnsZeroOnAFullFifo) {
    UartPeer peer(SocUartUsart0);
    size_t first = 0;
    size_t second = 0;
    size_t bounded = 0;
    uint64_t bounded_ns = 0;
    bool complete = true;
    auto outcome = run_kernel([&] {
        // Flow control on and the peer's RTS not driven: CTS floats high and
        // holds the transmitter.
        KesuHalSerialHandle* handle = open_port(KesuHalSerialIdUsart0, kLinkBaud, KesuHalSerialHwFlowControlRtsCts);
        // CTS holds the transmitter, so nothing drains and a zero timeout writes just the FIFO's
        // depth of the 20 bytes.
        first = kesu_hal_serial_tx(handle, g_tx, 20, 0);
        // The FIFO is still full, so no byte goes in and the call returns 0 at once.
        second = kesu_hal_serial_tx(handle, g_tx, 20, 0);
        const uint64_t start = wren::test::now_ns();
        // A 5 ms timeout waits the full 5 ms for room that never comes, then returns 0. The checks
        // allow up to 10 µs over.
        bounded = kesu_hal_serial_tx(handle, g_tx, 20, 5);
        bounded_ns = wren::test::now_ns() - start;
        // Also times out, because the held FIFO still has bytes in it.
        complete = kesu_hal_serial_tx_wait_complete(handle, 2);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(first, wren::sim::soc::kUartFifoDepth);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(bounded, 0u);
    EXPECT_GE(bounded_ns, 5'000'000u);
    EXPECT_LT(bounded_ns, 5'010'000u);
    EXPECT_FALSE(complete);
    // CTS never let a single byte out.
    EXPECT_TRUE(peer.received().empty());
}

TEST_F(SerialTest, WaitForeverHoldsOnUntilTheReceiverLetsTheBytesThrough) {
    UartPeer peer(SocUartUsart0);
    const std::string text = pattern(40, 7);
    size_t written = 0;
    uint64_t returned = 0;
    auto outcome = run_kernel([&] {
        KesuHalSerialHandle* handle = open_port(KesuHalSerialIdUsart0, kLinkBaud, KesuHalSerialHwFlowControlRtsCts);
        // After 50 ms the peer drives CTS low, which lets the transmitter run. Until then, tx with
        // KesuWaitForever has to block.
        engine().schedule_in(50'000'000, [&] { peer.model().set_cts_input(false); });
        written =
            kesu_hal_serial_tx(handle, reinterpret_cast<const uint8_t*>(text.data()), text.size(), KesuWaitForever);
        returned = wren::test::now_ns();
        kesu_hal_serial_tx_wait_complete(handle, KesuWaitForever);
        wren::test::advance_ms(1);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(written, text.size());
    // Returning no earlier than 50 ms shows tx stayed blocked until the peer let the bytes
    // through.
    EXPECT_GE(returned, 50'000'000u);
    EXPECT_EQ(peer.received(), text);
}

TEST_F(SerialTest, PolledReceiveReadsWhatThePeerSent) {
    UartPeer peer(SocUartUsart0);
    std::string received;
    auto outcome = run_kernel([&] {
        KesuHalSerialHandle* handle = open_port(KesuHalSerialIdUsart0, kLinkBaud, KesuHalSerialHwFlowControlRtsCts);
        peer.send("ping");
        // A 1000 ms limit, so a lost byte fails the test instead of spinning forever.
        const KesuHalCortexTimer limit = kesu_hal_cortex_timer_get(1000);
        while (received.size() < 4 && !kesu_hal_cortex_timer_is_expired(limit)) {
            if (kesu_hal_serial_rx_available(handle)) {
                received += static_cast<char>(kesu_hal_serial_rx(handle));
            }
        }
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(received, "ping");
}

TEST_F(SerialTest, ClearEmptiesBothFifos) {
    UartPeer peer(SocUartUsart0);
    size_t tx_before = 0;
    size_t rx_before = 0;
    auto outcome = run_kernel([&] {
        KesuHalSerialHandle* handle = open_port(KesuHalSerialIdUsart0, kLinkBaud, KesuHalSerialHwFlowControlRtsCts);
        // A zero timeout puts 5 bytes in the FIFO, where CTS keeps them.
        kesu_hal_serial_tx(handle, g_tx, 5, 0);  // held by CTS
        peer.send("abc");
        // Gives the three peer bytes time to arrive in the receive FIFO.
        wren::test::advance_ms(1);
        tx_before = peer.model().tx_fifo_level();
        rx_before = peer.model().rx_fifo_level();
        kesu_hal_serial_clear(handle, KesuHalSerialDirectionTxRx);
        EXPECT_FALSE(kesu_hal_serial_rx_available(handle));
        // A timeout of 0 succeeds only because clear emptied the held transmit FIFO.
        EXPECT_TRUE(kesu_hal_serial_tx_wait_complete(handle, 0));
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(tx_before, 5u);
    EXPECT_EQ(rx_before, 3u);
    EXPECT_EQ(peer.model().tx_fifo_level(), 0u);
    EXPECT_EQ(peer.model().rx_fifo_level(), 0u);
}

TEST_F(SerialTest, PinStateIsTheLevelThePeerDrives) {
    UartPeer peer(SocUartUsart0);
    std::vector<bool> cts;
    auto outcome = run_kernel([&] {
        KesuHalSerialHandle* handle = open_port(KesuHalSerialIdUsart0, kLinkBaud, KesuHalSerialHwFlowControlRtsCts);
        // Sampled three times. With the peer not driving the pin it reads high, then follows the
        // peer low and high again.
        cts.push_back(kesu_hal_serial_get_pin_state(handle, KesuHalSerialPinCts));
        peer.model().set_cts_input(false);
        cts.push_back(kesu_hal_serial_get_pin_state(handle, KesuHalSerialPinCts));
        peer.model().set_cts_input(true);
        cts.push_back(kesu_hal_serial_get_pin_state(handle, KesuHalSerialPinCts));
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(cts, (std::vector<bool>{true, false, true}));
}

// --- DMA ----------------------------------------------------------------------------------

TEST_F(SerialTest, DmaTransmitOf1024BytesTakesItsByteTimesAndCompletesInTheDmaInterrupt) {
    UartPeer peer(SocUartUsart0);
    Seen seen;
    uint64_t started = 0;
    KesuHalSerialHandle* port = nullptr;
    auto outcome = run_kernel([&] {
        port = open_port(KesuHalSerialIdUsart0, kLinkBaud, KesuHalSerialHwFlowControlRtsCts);
        // Drives CTS low so the transmitter runs; the floating level would hold the whole
        // transfer.
        peer.model().set_cts_input(false);
        kesu_hal_serial_dma_init(port);
        kesu_hal_serial_set_tx_callback(port, &record_tx, &seen);
        std::memcpy(g_tx, pattern(1024).data(), 1024);
        started = wren::test::now_ns();
        kesu_hal_serial_dma_tx(port, g_tx, 1024);
        wren::test::advance_ms(2);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(peer.received(), pattern(1024));
    // 1024 x 10 bits at 11.25 Mbaud: 0.9102 ms on the wire.
    EXPECT_GE(peer.times().back() - started, 910'000u);
    EXPECT_LE(peer.times().back() - started, 911'000u);
    ASSERT_EQ(seen.events, std::vector<uint32_t>{KesuHalSerialTxEventComplete});
    EXPECT_EQ(seen.ipsr[0], kUdma0Exception);
    // The callback receives the same handle the transfer was started on.
    EXPECT_EQ(seen.handle, port);
    // Done when the controller has handed the last byte to the FIFO, which
    // still holds 16 bytes then (one more is on the wire).
    EXPECT_NEAR(static_cast<double>(seen.times[0] - started), (1024 - 17) * 888.9, 1000.0);
}

TEST_F(SerialTest, DmaReceiveOf1024BytesCompletesInTheDmaInterrupt) {
    UartPeer peer(SocUartUsart0);
    Seen seen;
    uint64_t started = 0;
    auto outcome = run_kernel([&] {
        KesuHalSerialHandle* port = open_port(KesuHalSerialIdUsart0, kLinkBaud, KesuHalSerialHwFlowControlRtsCts);
        kesu_hal_serial_dma_init(port);
        kesu_hal_serial_set_rx_callback(port, &record_rx, &seen);
        std::memset(g_rx, 0, sizeof g_rx);
        // Started before the peer sends, so no byte reaches the FIFO ahead of the transfer.
        kesu_hal_serial_dma_rx_start(port, g_rx, 1024);
        started = wren::test::now_ns();
        peer.send(pattern(1024, 3));
        wren::test::advance_ms(2);
    });
    EXPECT_FINISHED(outcome);
    // g_rx was zeroed beforehand, so stale data from another test cannot pass this comparison.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_rx), 1024), pattern(1024, 3));
    ASSERT_EQ(seen.events, std::vector<uint32_t>{KesuHalSerialRxEventData});
    EXPECT_EQ(seen.ipsr[0], kUdma0Exception);
    // Completion comes as the last byte arrives: 1024 x 888.9 ns is about 910,234 ns after the
    // start.
    EXPECT_NEAR(static_cast<double>(seen.times[0] - started), 1024 * 888.9, 1000.0);
}

TEST_F(SerialTest, FirmwareTransmitterWaitsWhileThePeerHoldsCtsHigh) {
    UartPeer peer(SocUartUsart0);
    Seen seen;
    // Starts non-zero, so the checks prove both counts really were zero while CTS held.
    size_t received_while_held = 1;
    size_t callbacks_while_held = 1;
    auto outcome = run_kernel([&] {
        KesuHalSerialHandle* port = open_port(KesuHalSerialIdUsart0, kLinkBaud, KesuHalSerialHwFlowControlRtsCts);
        kesu_hal_serial_dma_init(port);
        kesu_hal_serial_set_tx_callback(port, &record_tx, &seen);
        std::memcpy(g_tx, pattern(100, 9).data(), 100);
        // Driving CTS high holds the transmitter, so the DMA transfer must make no progress.
        peer.model().set_cts_input(true);
        kesu_hal_serial_dma_tx(port, g_tx, 100);
        wren::test::advance_ms(10);
        received_while_held = peer.received().size();
        callbacks_while_held = seen.events.size();
        // Releasing CTS lets all 100 bytes go. They need about 89 µs of wire time, well inside 1
        // ms.
        peer.model().set_cts_input(false);
        wren::test::advance_ms(1);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(received_while_held, 0u);
    EXPECT_EQ(callbacks_while_held, 0u);
    EXPECT_EQ(peer.received(), pattern(100, 9));
    EXPECT_EQ(seen.events, std::vector<uint32_t>{KesuHalSerialTxEventComplete});
}

TEST_F(SerialTest, PeerIsHeldByRtsWhileTheReceiveFifoIsFullAndNoByteIsLost) {
    UartPeer peer(SocUartUsart0);
    Seen seen;
    // 1088 bytes: 1024 for the first transfer, and 64 more that must wait in the FIFO or at the
    // peer.
    const std::string sent = pattern(1024 + 64, 5);
    size_t fifo_while_held = 0;
    size_t pending_while_held = 0;
    bool rts_while_held = false;
    uint32_t overrun = 1;
    auto outcome = run_kernel([&] {
        KesuHalSerialHandle* port = open_port(KesuHalSerialIdUsart0, kLinkBaud, KesuHalSerialHwFlowControlRtsCts);
        kesu_hal_serial_dma_init(port);
        kesu_hal_serial_set_rx_callback(port, &record_rx, &seen);
        kesu_hal_serial_dma_rx_start(port, g_rx, 1024);
        peer.send(sent);
        // The first transfer ends; the rest piles up in the FIFO until RTS
        // stops the peer.
        wren::test::advance_ms(5);
        fifo_while_held = peer.model().rx_fifo_level();
        pending_while_held = peer.model().send_pending();
        rts_while_held = peer.model().rts_output();
        // The second transfer at g_rx + 1024 takes the FIFO's bytes first, then the rest the peer
        // sends once RTS lets it go.
        kesu_hal_serial_dma_rx_start(port, g_rx + 1024, 64);
        wren::test::advance_ms(1);
        // Overrun clear shows flow control kept the FIFO from overflowing.
        overrun = line_status(KesuHalSerialIdUsart0) & kSocUartLsrOverrun;
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(fifo_while_held, wren::sim::soc::kUartFifoDepth);
    // 64 bytes beyond the first transfer, less the FIFO depth, are still at the peer, held by RTS.
    EXPECT_EQ(pending_while_held, 64u - wren::sim::soc::kUartFifoDepth);
    EXPECT_TRUE(rts_while_held);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_rx), sent.size()), sent);
    EXPECT_EQ(overrun, 0u);
    // One Data event for each completed transfer.
    EXPECT_EQ(seen.events, (std::vector<uint32_t>{KesuHalSerialRxEventData, KesuHalSerialRxEventData}));
    // RTS drops again once the FIFO has been emptied.
    EXPECT_FALSE(peer.model().rts_output());
}

TEST_F(SerialTest, StoppedDmaReceiveReportsWhatArrivedAndNeverCompletes) {
    UartPeer peer(SocUartUsart0);
    Seen seen;
    size_t received = 0;
    auto outcome = run_kernel([&] {
        KesuHalSerialHandle* port = open_port(KesuHalSerialIdUsart0, kLinkBaud, KesuHalSerialHwFlowControlRtsCts);
        kesu_hal_serial_dma_init(port);
        kesu_hal_serial_set_rx_callback(port, &record_rx, &seen);
        kesu_hal_serial_dma_rx_start(port, g_rx, 100);
        peer.send(pattern(30));
        wren::test::advance_ms(1);
        // The stop returns the 30 bytes received so far, and no callback is raised for them.
        received = kesu_hal_serial_dma_rx_stop(port);
        // With no transfer running these bytes stay in the FIFO. It fills to its depth, and flow
        // control holds the rest at the peer.
        peer.send(pattern(100));
        wren::test::advance_ms(1);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(received, 30u);
    EXPECT_TRUE(seen.events.empty());
    EXPECT_EQ(peer.model().rx_fifo_level(), wren::sim::soc::kUartFifoDepth);
}

// --- Interrupt-driven receive -----------------------------------------------------------

TEST_F(SerialTest, ReceivedDataReachesTheRxCallbackInTheUartInterrupt) {
    UartPeer peer(SocUartUsart0);
    Seen seen;
    auto outcome = run_kernel([&] {
        KesuHalSerialHandle* port = open_port(KesuHalSerialIdUsart0, kLinkBaud, KesuHalSerialHwFlowControlRtsCts);
        kesu_hal_serial_set_rx_callback(port, &drain_rx, &seen);
        // Errors are not reported, so only Data events reach drain_rx.
        kesu_hal_serial_async_rx_start(port, /*report_errors=*/false);
        peer.send("abc");
        wren::test::advance_ms(1);
        // After the stop no interrupt fires, so "def" stays in the FIFO.
        kesu_hal_serial_async_rx_stop(port);
        peer.send("def");
        wren::test::advance_ms(1);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(seen.drained, "abc");
    // Three bytes gave three Data events, each raised in the USART0 interrupt.
    EXPECT_EQ(seen.events, std::vector<uint32_t>(3, KesuHalSerialRxEventData));
    EXPECT_EQ(seen.ipsr, std::vector<unsigned>(3, kUsart0Exception));
    EXPECT_EQ(peer.model().rx_fifo_level(), 3u) << "no interrupt after async_rx_stop";
}

struct LineCase {
    const char* name;
    bool overrun;  // fill the FIFO past its end while interrupts are masked
    UartLineError error;
    uint32_t mask;
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class SerialLineStatusTest : public KesuTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(SerialLineStatusTest, LineStatusInterruptGivesTheErrorMaskThenTheData) {
    const LineCase c = GetParam();
    UartPeer peer(SocUartUart1);
    Seen seen;
    auto outcome = run_kernel([&] {
        KesuHalSerialHandle* port = open_port(KesuHalSerialIdUart1, 230'400);
        kesu_hal_serial_set_rx_callback(port, &drain_rx, &seen);
        kesu_hal_serial_async_rx_start(port, /*report_errors=*/true);
        // Interrupts are masked for 2 ms while 20 bytes arrive, about 0.87 ms of wire time at
        // 230,400 baud. The FIFO overflows before the handler can run.
        if (c.overrun) {
            KesuCriticalScope masked;
            peer.send(pattern(20));
            kesu_hal_cortex_delay_us(2'000);
        } else {
            // The forced error applies to the byte the peer sends next, here "x".
            peer.model().force_line_error(c.error);
            peer.send("x");
        }
        wren::test::advance_ms(2);
    });
    EXPECT_FINISHED(outcome);
    ASSERT_GE(seen.events.size(), 2u);
    // The error event comes first and carries only the mask of line errors. The byte itself
    // follows as a Data event.
    EXPECT_EQ(seen.events[0], c.mask);
    EXPECT_EQ(seen.events[1], KesuHalSerialRxEventData);
    EXPECT_EQ(seen.ipsr[0], kUart1Exception);
}

// Parity is forced but maps to no event bit, so its mask is 0. The Overrun case's error field is
// unused, since its overrun flag drives it instead.
INSTANTIATE_TEST_SUITE_P(
    Errors, SerialLineStatusTest,
    ::testing::Values(LineCase{"ParityOnlyGivesAnEmptyMask", false, UartLineError::Parity, 0},
                      LineCase{"Framing", false, UartLineError::Framing, KesuHalSerialRxEventFrameError},
                      LineCase{"Break", false, UartLineError::Break, KesuHalSerialRxEventBreak},
                      LineCase{"Overrun", true, UartLineError::Parity, KesuHalSerialRxEventOverrunError}),
    wren::test::CaseName());

TEST_F(SerialTest, AnInterruptIdentificationWithoutMeaningHereStopsTheSystem) {
    auto outcome = run_kernel([&] {
        KesuHalSerialHandle* port = open_port(KesuHalSerialIdUsart0, kLinkBaud);
        // Enables the receive interrupt only; the write below adds transmit-empty behind the
        // driver's back.
        kesu_hal_serial_async_rx_start(port, /*report_errors=*/false);
        // The transmit-empty interrupt: nothing in the driver enables it.
        soc_uart_write(kesu_hal_serial_resources[KesuHalSerialIdUsart0].periph, SocUartRegisterIer,
                       kSocUartIerErbfi | kSocUartIerEtbei);
        // Gives the transmit-empty interrupt time to fire. The handler meets an identification it
        // has no case for and halts.
        wren::test::advance_ms(1);
    });
    EXPECT_HALT(outcome, "Fatal Error");
}

// --- Power ----------------------------------------------------------------------------------

TEST_F(SerialTest, SuspendLetsTheTransmitterFinishAndResumeBringsThePortBack) {
    UartPeer peer(SocUartUlp);
    size_t received_at_suspend = 0;
    // All ones, so a read that never happened cannot pass as cleared bits.
    uint32_t gates_suspended = 0xFFFFFFFF;
    auto outcome = run_kernel([&] {
        KesuHalSerialHandle* port = open_port(KesuHalSerialIdUlpuart, 230'400);
        kesu_hal_serial_tx(port, reinterpret_cast<const uint8_t*>("before suspend"), 14, KesuWaitForever);
        // received_at_suspend being 14 shows suspend waits for the transmitter to finish before
        // gating the port off.
        kesu_hal_serial_suspend(port);
        received_at_suspend = peer.received().size();
        // Both gate bits under 3u << 19 must read clear while the port is suspended.
        gates_suspended = wren::sim::soc::clock_model().gates(SocClockRegisterUlpGate) & (3u << 19);
        // Resume brings the port back, so the second write follows the first on the wire.
        kesu_hal_serial_resume(port);
        kesu_hal_serial_tx(port, reinterpret_cast<const uint8_t*>("+after"), 6, KesuWaitForever);
        kesu_hal_serial_tx_wait_complete(port, KesuWaitForever);
        wren::test::advance_ms(1);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(received_at_suspend, 14u);
    EXPECT_EQ(gates_suspended, 0u);
    EXPECT_EQ(peer.received(), "before suspend+after");
}

// --- Checks ------------------------------------------------------------------------------------

KesuHalSerialHandle g_unknown_port = {static_cast<KesuHalSerialId>(3), false};

struct MisuseCase {
    const char* name;
    void (*act)();
    // Text the halt message must contain: unknown ids report "Invalid serial id", and every other
    // case reports the generic check failure.
    const char* message;
};

void PrintTo(const MisuseCase& c, std::ostream* os) {
    *os << c.name;
}

class SerialMisuseTest : public KesuTest, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(SerialMisuseTest, StopsTheSystem) {
    const MisuseCase c = GetParam();
    auto outcome = run_kernel([&] { c.act(); });
    EXPECT_HALT(outcome, c.message);
}

// An initialised link port with DMA set up, for cases that need a port ready to use.
KesuHalSerialHandle* link_port() {
    KesuHalSerialHandle* port = open_port(KesuHalSerialIdUsart0, kLinkBaud, KesuHalSerialHwFlowControlRtsCts);
    kesu_hal_serial_dma_init(port);
    return port;
}

// link_port already initialises the port, so InitTwice's init is the second one. The ULP port has
// no DMA channels and no RTS pin, which two of the cases rely on.
const MisuseCase kMisuseCases[] = {
    {"InitUnknownId", [] { kesu_hal_serial_init(&g_unknown_port, 9600); }, "Invalid serial id"},
    {"DeinitUnknownId", [] { kesu_hal_serial_deinit(&g_unknown_port); }, "Invalid serial id"},
    {"InitTwice", [] { kesu_hal_serial_init(link_port(), kLinkBaud); }, "kesu_check failed"},
    {"InitNullHandle", [] { kesu_hal_serial_init(nullptr, 9600); }, "kesu_check failed"},
    {"RateBelowTheRange", [] { kesu_hal_serial_init(kesu_hal_serial_control_acquire(KesuHalSerialIdUart1), 9'599); },
     "kesu_check failed"},
    {"TxNullBuffer", [] { kesu_hal_serial_tx(link_port(), nullptr, 1, 0); }, "kesu_check failed"},
    {"TxNothing", [] { kesu_hal_serial_tx(link_port(), g_tx, 0, 0); }, "kesu_check failed"},
    {"TxOnAPortNotInitialised",
     [] { kesu_hal_serial_tx(kesu_hal_serial_control_acquire(KesuHalSerialIdUart1), g_tx, 1, 0); },
     "kesu_check failed"},
    {"TimeoutBeyondTheCycleCounter", [] { kesu_hal_serial_tx(link_port(), g_tx, 1, 23'861); }, "kesu_check failed"},
    {"DmaTx1025Bytes", [] { kesu_hal_serial_dma_tx(link_port(), g_tx, 1025); }, "kesu_check failed"},
    {"DmaRxNothing", [] { kesu_hal_serial_dma_rx_start(link_port(), g_rx, 0); }, "kesu_check failed"},
    {"DmaOnThePortWithoutChannels", [] { kesu_hal_serial_dma_init(open_port(KesuHalSerialIdUlpuart, 230'400)); },
     "kesu_check failed"},
    {"UnknownFlowControl",
     [] { kesu_hal_serial_set_hw_flow_control(link_port(), static_cast<KesuHalSerialHwFlowControl>(2)); },
     "kesu_check failed"},
    {"PinBeyondCts", [] { kesu_hal_serial_get_pin_state(link_port(), KesuHalSerialPinMax); }, "kesu_check failed"},
    {"PinThePortDoesNotHave",
     [] { kesu_hal_serial_get_pin_state(open_port(KesuHalSerialIdUlpuart, 230'400), KesuHalSerialPinRts); },
     "kesu_check failed"},
};

INSTANTIATE_TEST_SUITE_P(Cases, SerialMisuseTest, ::testing::ValuesIn(kMisuseCases), wren::test::CaseName());

}  // namespace
