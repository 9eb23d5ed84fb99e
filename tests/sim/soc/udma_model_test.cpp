// The µDMA model through its registers and a descriptor table in RAM: UART
// transfers paced by the FIFOs, completion (write-back, done bit, interrupt
// 33), and the descriptors it refuses.
#include "sim/soc/udma_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "sim/engine/engine.h"
#include "sim/soc/clock.h"
#include "sim/soc/uart.h"
#include "sim/soc/uart_model.h"
#include "sim/soc/udma.h"
#include "tests/sim/soc/soc_test.h"
#include "tests/support/case_name.h"

namespace wren::sim::soc {
namespace {

using test::expect_stopped;
using test::run_chip;

// USART0's receive and transmit channel numbers. Each one is used both as a bit in the
// controller's channel registers and as the descriptor slot in g_table, four words per slot.
constexpr uint32_t kUsart0Rx = 24;
constexpr uint32_t kUsart0Tx = 25;

// Descriptor table and buffers in the program image, where the controller
// reaches them.
alignas(1024) uint32_t g_table[64 * 4];
// Shared RAM buffer for every test. The refused cases also take its address as the base their
// lambdas offset from.
uint8_t g_buffer[1024];

// Endpoint on USART0's outside end that keeps every byte the model puts on the wire. It also keeps
// the simulated time of the last byte, which the transmit test measures the transfer by.
struct Recorder : UartEndpoint {
    std::vector<uint8_t> bytes;
    Nanos last = 0;
    void on_byte(uint8_t byte) override {
        bytes.push_back(byte);
        last = engine().now();
    }
};

// Cuts a host pointer to the 32 bits a descriptor or register holds. The host-heap refused case
// relies on the controller rejecting such an address.
uint32_t address(const void* pointer) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// Packs a descriptor's control word: cycle type from bit 0, count minus one from bit 4, then the
// source width, source increment, destination width and destination increment from bits 24, 26, 28
// and 30. For example, control_word(1, 1024, 0, 0, 0, 3) is 1 | 1023 << 4 | 3 << 30. These tests
// give increment 3 to the UART data register side and 0 to the buffer side.
uint32_t control_word(uint32_t type, uint32_t count, uint32_t src_width, uint32_t src_inc, uint32_t dst_width,
                      uint32_t dst_inc) {
    return type | ((count - 1) << 4) | (src_width << 24) | (src_inc << 26) | (dst_width << 28) | (dst_inc << 30);
}

// USART0 at 11 250 000 baud with its FIFOs on and RTS asserted; the
// controller on, pointing at the table.
void bring_up() {
    // The gates go on before any other access, since the model halts on a µDMA register access
    // while UDMA_HCLK is off.
    soc_clock_write(SocClockRegisterM4GateSet1, 0x3);
    soc_clock_write(SocClockRegisterM4GateSet2, 1u << 3);  // UDMA_HCLK
    soc_uart_clock_select(SocUartUsart0, kSocUsartClockSourceSocPll);
    SocUartRegs* uart = soc_uart(SocUartUsart0);
    // With DLAB set, the data register takes the divisor (1 here). Writing 8-bit framing clears
    // DLAB again.
    soc_uart_write(uart, SocUartRegisterLcr, kSocUartLcrDlab);
    soc_uart_write(uart, SocUartRegisterData, 1);
    soc_uart_write(uart, SocUartRegisterLcr, kSocUartLcr8Data);
    // The FIFOs are enabled in DMA mode 1, so their levels pace the controller's requests.
    soc_uart_write(uart, SocUartRegisterIirFcr, kSocUartFcrFifoEnable | kSocUartFcrDmaMode1);
    soc_uart_write(uart, SocUartRegisterMcr, kSocUartMcrRts);
    // The table is cleared so that every slot except the one a test fills holds a zero descriptor.
    // g_table's 1024-byte alignment satisfies the base pointer check.
    std::memset(g_table, 0, sizeof g_table);
    soc_udma_write(SocUdmaRegisterControlBasePointer, address(g_table));
    soc_udma_write(SocUdmaRegisterConfigControl, kSocUdmaConfigControlSingleRequest);
    soc_udma_write(SocUdmaRegisterConfig, kSocUdmaConfigEnable);
}

// Writes the end addresses and control word of the slot, then turns on its request enable bit and
// finally the channel. The read-modify-write keeps other channels' request bits. Without the
// request bit nothing moves, as NothingMovesWithoutTheSocRequestEnable shows.
void start(uint32_t channel, uint32_t src_end, uint32_t dst_end, uint32_t control) {
    g_table[channel * 4 + 0] = src_end;
    g_table[channel * 4 + 1] = dst_end;
    g_table[channel * 4 + 2] = control;
    soc_udma_write(SocUdmaRegisterPeripheralRequestEnable,
                   soc_udma_read(SocUdmaRegisterPeripheralRequestEnable) | (1u << channel));
    soc_udma_write(SocUdmaRegisterEnableSet, 1u << channel);
}

// Fixed end of every transfer. TransmitToAnotherRegister points 0x14 past it to be refused.
uint32_t usart0_data() {
    return soc_uart_register_address(soc_uart(SocUartUsart0), SocUartRegisterData);
}

// Completion shows as a pending IRQ on the simulated CPU, numbered from the first external
// interrupt.
bool udma_interrupt_pending() {
    return engine().cpu().pending(exception::kFirstIrq + kSocUdmaInterrupt);
}

TEST(UdmaModel, TransmitOf1024BytesIsPacedByTheUartAndReportsDone) {
    Recorder wire;
    uart_model(SocUartUsart0).attach(&wire);
    Nanos started = 0;
    uint32_t done_midway = 1;
    expect_stopped(run_chip([&] {
        bring_up();
        for (size_t i = 0; i < sizeof g_buffer; ++i) {
            g_buffer[i] = static_cast<uint8_t>(i * 7);
        }
        started = engine().now();
        // Descriptors name end addresses, so the source is the last byte, g_buffer + 1023. The
        // count 1024 is stored as 1023.
        start(kUsart0Tx, address(g_buffer) + 1023, usart0_data(), control_word(1, 1024, 0, 0, 0, 3));
        // After 500 µs of a transfer of about 910 µs the done bit must still be clear. After
        // another 500 µs the transfer has finished.
        engine().busy_wait_ns(500'000);
        done_midway = soc_udma_read(SocUdmaRegisterDoneStatus);
        engine().busy_wait_ns(500'000);
        EXPECT_EQ(soc_udma_read(SocUdmaRegisterDoneStatus), 1u << kUsart0Tx);
        EXPECT_TRUE(udma_interrupt_pending());
        // Completion also clears the channel's enable bit.
        EXPECT_EQ(soc_udma_read(SocUdmaRegisterEnableSet) & (1u << kUsart0Tx), 0u);
        // Stop type, no item left.
        EXPECT_EQ(g_table[kUsart0Tx * 4 + 2] & 0x3FF7u, 0u);
        // The done status bit is cleared by writing one to it.
        soc_udma_write(SocUdmaRegisterDoneStatus, 1u << kUsart0Tx);
        EXPECT_EQ(soc_udma_read(SocUdmaRegisterDoneStatus), 0u);
    }));
    // The midway read is checked outside the chip body. It starts at 1, so a body that never
    // reaches the read fails.
    EXPECT_EQ(done_midway, 0u);
    ASSERT_EQ(wire.bytes.size(), 1024u);
    EXPECT_EQ(std::memcmp(wire.bytes.data(), g_buffer, 1024), 0);
    // 1024 bytes of 10 bits at 11.25 Mbaud: 910.2 us.
    EXPECT_NEAR(static_cast<double>(wire.last - started), 910'222.0, 500.0);
}

TEST(UdmaModel, ReceiveFillsTheBufferAndWritesBackTheItemsLeftOnTheWay) {
    const std::string sent = "received by the controller";
    uint32_t control_after_ten = 0;
    expect_stopped(run_chip([&] {
        bring_up();
        std::memset(g_buffer, 0, sizeof g_buffer);
        const uint32_t count = static_cast<uint32_t>(sent.size());
        // Source increment 3 keeps the data register fixed, and increment 0 walks the buffer up to
        // its last byte, g_buffer + count - 1.
        start(kUsart0Rx, usart0_data(), address(g_buffer) + count - 1, control_word(1, count, 0, 3, 0, 0));
        uart_model(SocUartUsart0).send({reinterpret_cast<const uint8_t*>(sent.data()), sent.size()});
        // After ten byte times plus 10 ns, exactly ten bytes have arrived, so the written-back
        // descriptor reflects ten moved items.
        engine().busy_wait_ns(10 * uart_model(SocUartUsart0).byte_time_ns() + 10);
        control_after_ten = g_table[kUsart0Rx * 4 + 2];
        engine().busy_wait_ns(100'000);
        EXPECT_EQ(soc_udma_read(SocUdmaRegisterDoneStatus), 1u << kUsart0Rx);
        EXPECT_EQ(uart_model(SocUartUsart0).rx_fifo_level(), 0u);
    }));
    // The buffer was zeroed and is longer than the text, so the string ends right after its 26
    // characters.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_buffer)), sent);
    // The count field holds items left minus one: for 26 characters with 10 moved, 16 are left,
    // stored as 15.
    EXPECT_EQ((control_after_ten >> 4) & 0x3FF, sent.size() - 10 - 1);
    EXPECT_EQ(control_after_ten & 7, 1u) << "still a Simple cycle";
}

// Fills the descriptor and enables the channel directly, skipping start(), so the peripheral
// request enable bit stays clear.
TEST(UdmaModel, NothingMovesWithoutTheSocRequestEnable) {
    Recorder wire;
    uart_model(SocUartUsart0).attach(&wire);
    expect_stopped(run_chip([&] {
        bring_up();
        g_table[kUsart0Tx * 4 + 0] = address(g_buffer) + 9;
        g_table[kUsart0Tx * 4 + 1] = usart0_data();
        g_table[kUsart0Tx * 4 + 2] = control_word(1, 10, 0, 0, 0, 3);
        soc_udma_write(SocUdmaRegisterEnableSet, 1u << kUsart0Tx);
        engine().busy_wait_ns(100'000);
    }));
    EXPECT_TRUE(wire.bytes.empty());
}

// Parameters of one refused descriptor. message is a substring the halt message must contain.
struct RefusedCase {
    const char* name;
    uint32_t channel;
    // The descriptor, given the data register and a RAM buffer.
    uint32_t (*src_end)(uint32_t data, uint32_t ram);
    // The ends are functions because the data register and buffer addresses are only known inside
    // the running chip.
    uint32_t (*dst_end)(uint32_t data, uint32_t ram);
    uint32_t control;
    const char* message;
};

// Makes gtest print a case as its name rather than its bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class UdmaRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

// Memory on the host heap. Its cut-down address is a destination the controller must refuse.
std::vector<uint8_t> g_host_heap(16);

TEST_P(UdmaRefusedTest, DescriptorTheControllerCannotRunHaltsWithAMessage) {
    const RefusedCase c = GetParam();
    const Outcome outcome = run_chip([&] {
        bring_up();
        start(c.channel, c.src_end(usart0_data(), address(g_buffer)), c.dst_end(usart0_data(), address(g_buffer)),
              c.control);
        // Four bytes arrive so that receive cases see requests as well as transmit cases.
        uart_model(SocUartUsart0).send({g_buffer, 4});
        engine().busy_wait_ns(100'000);
    });
    // A refused descriptor ends the run as Halted, not through the body's normal stop.
    EXPECT_EQ(outcome.kind, Outcome::Kind::Halted);
    EXPECT_NE(outcome.message.find(c.message), std::string::npos) << outcome.message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UdmaRefusedTest,
    ::testing::Values(
        RefusedCase{"PingPongCycle", kUsart0Tx, [](uint32_t, uint32_t ram) { return ram + 3; },
                    [](uint32_t data, uint32_t) { return data; }, control_word(3, 4, 0, 0, 0, 3), "cycle type 3"},
        RefusedCase{"WidthsDiffer", kUsart0Tx, [](uint32_t, uint32_t ram) { return ram + 6; },
                    [](uint32_t data, uint32_t) { return data; }, control_word(1, 4, 1, 1, 0, 3), "widths differ"},
        RefusedCase{"IncrementBelowWidth", kUsart0Rx, [](uint32_t data, uint32_t) { return data; },
                    [](uint32_t, uint32_t ram) { return ram + 3; }, control_word(1, 4, 1, 3, 1, 0),
                    "increment is smaller"},
        RefusedCase{"TransmitToAnotherRegister", kUsart0Tx, [](uint32_t, uint32_t ram) { return ram + 3; },
                    [](uint32_t data, uint32_t) { return data + 0x14; }, control_word(1, 4, 0, 0, 0, 3),
                    "not the UART's data register"},
        RefusedCase{
            "ReceiveIntoAHostHeapBuffer", kUsart0Rx, [](uint32_t data, uint32_t) { return data; },
            [](uint32_t, uint32_t) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_host_heap.data())); },
            control_word(1, 1, 0, 3, 0, 0), "not in RAM the controller reaches"},
        RefusedCase{"BufferRunningOffTheImage", kUsart0Tx, [](uint32_t, uint32_t ram) { return ram - 0x4000'0000u; },
                    [](uint32_t data, uint32_t) { return data; }, control_word(1, 4, 0, 0, 0, 3),
                    "not in RAM the controller reaches"}),
    wren::test::CaseName());

// Opens only the UDMA_HCLK gate, then writes a base 16 bytes past the aligned table.
TEST(UdmaModel, ControlBasePointerMustBeAlignedTo1024Bytes) {
    const Outcome outcome = run_chip([&] {
        soc_clock_write(SocClockRegisterM4GateSet2, 1u << 3);
        soc_udma_write(SocUdmaRegisterControlBasePointer, address(g_table) + 16);
    });
    EXPECT_EQ(outcome.kind, Outcome::Kind::Halted);
    EXPECT_NE(outcome.message.find("aligned"), std::string::npos) << outcome.message;
}

// No clock gate is written at all before the register read.
TEST(UdmaModel, RegisterAccessWithTheClockGateOffHalts) {
    const Outcome outcome = run_chip([&] { soc_udma_read(SocUdmaRegisterDoneStatus); });
    EXPECT_EQ(outcome.kind, Outcome::Kind::Halted);
    EXPECT_NE(outcome.message.find("UDMA_HCLK"), std::string::npos) << outcome.message;
}

}  // namespace
}  // namespace wren::sim::soc
