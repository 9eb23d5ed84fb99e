// The µDMA driver: descriptors as the controller reads them, the completion
// interrupt's order and bookkeeping, stopping a channel, and the handlers of
// the DMA interrupts this firmware never expects.
#include "targets/wren/kesu_hal/dma.h"

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "lib/kesu/core/kernel.h"
#include "sim/soc/core.h"
#include "sim/soc/udma.h"
#include "sim/soc/udma_model.h"
#include "targets/wren/kesu_hal/cortex.h"
#include "targets/wren/kesu_hal/serial.h"
#include "targets/wren/kesu_hal/serial_control.h"
#include "tests/support/case_name.h"
#include "tests/targets/wren/kesu_hal/hal_test.h"
#include "tests/targets/wren/kesu_hal/uart_peer.h"

namespace {

using wren::sim::soc::udma_model;
using wren::test::KesuTest;
using wren::test::hal::pattern;
using wren::test::hal::UartPeer;

// The IPSR value expected while the uDMA completion callbacks run: 16 + 33 = 49.
constexpr unsigned kUdma0Exception = 16 + 33;

// Shared 64-byte buffer used as the source and destination of the transfers below; as a global its
// address stays fixed while the controller uses it.
uint8_t g_bytes[64];

class DmaTest : public KesuTest {};

// One transfer request and the end addresses the driver must write into the descriptor for it.
struct DescriptorCase {
    const char* name;
    KesuHalDmaTransfer transfer;
    uint32_t src_end;
    uint32_t dst_end;
};

// GoogleTest prints a case by its name alone.
void PrintTo(const DescriptorCase& c, std::ostream* os) {
    *os << c.name;
}

class DmaDescriptorTest : public KesuTest, public ::testing::WithParamInterface<DescriptorCase> {};

// Channel 3 has no peripheral request in this SoC: the descriptor stays as
// the driver wrote it.
constexpr uint32_t kIdleChannel = 3;

// The descriptor fields and the channel's enable, skip-fetch and request bits after
// kesu_hal_dma_init_channel, read on the idle channel so no transfer changes them.
TEST_P(DmaDescriptorTest, DescriptorHoldsEndAddressesAndTheRequestedFields) {
    const DescriptorCase c = GetParam();
    KesuHalDmaDescriptor descriptor{};
    uint32_t enabled = 0;
    uint32_t skip = 0;
    uint32_t requests = 0;
    // Starts at 1 so that only a real register read of 0 passes the check on the alternate bit.
    uint32_t alternate = 1;
    auto outcome = run_kernel([&] {
        // Selecting the alternate descriptor first shows that init switches the channel back to
        // the primary one.
        soc_udma_write(SocUdmaRegisterPrimaryAlternateSet, 1u << kIdleChannel);
        kesu_hal_dma_init_channel(kIdleChannel, &c.transfer);
        descriptor = kesu_hal_dma_descriptor[kIdleChannel];
        enabled = soc_udma_read(SocUdmaRegisterEnableSet);
        skip = soc_udma_read(SocUdmaRegisterSkipDescriptorFetch);
        requests = soc_udma_read(SocUdmaRegisterPeripheralRequestEnable);
        alternate = soc_udma_read(SocUdmaRegisterPrimaryAlternateSet);
    });
    EXPECT_FINISHED(outcome);
    // The end address is the start plus (count − 1) items of the increment size, and the start
    // itself for a non-incrementing side: 1024 bytes from 0x2000'0000 end at 0x2000'03FF, and 4
    // words end at 0x2000'000C.
    EXPECT_EQ(descriptor.src_end_address, c.src_end);
    EXPECT_EQ(descriptor.dst_end_address, c.dst_end);
    EXPECT_EQ(descriptor.control.transfer_type, c.transfer.type);
    // The field holds count − 1: 1024 items give 1023 and a single item gives 0.
    EXPECT_EQ(descriptor.control.transfer_count, c.transfer.count - 1);
    EXPECT_EQ(descriptor.control.src_width, c.transfer.src_width);
    EXPECT_EQ(descriptor.control.src_increment, c.transfer.src_increment);
    EXPECT_EQ(descriptor.control.dst_width, c.transfer.dst_width);
    EXPECT_EQ(descriptor.control.dst_increment, c.transfer.dst_increment);
    EXPECT_EQ(descriptor.control.next_burst, 0u);
    EXPECT_EQ(descriptor.control.arbitr_size, 0u);
    EXPECT_EQ(descriptor.control.src_protect, 0u);
    EXPECT_EQ(descriptor.control.dst_protect, 0u);
    const uint32_t bit = 1u << kIdleChannel;
    EXPECT_EQ(enabled & bit, bit);
    EXPECT_EQ(skip & bit, bit);
    EXPECT_EQ(requests & bit, bit);
    EXPECT_EQ(alternate & bit, 0u) << "the primary descriptor is selected";
}

// The cases cover memory to register, register to memory, both sides incrementing by words, and a
// single halfword whose end addresses equal its start addresses.
INSTANTIATE_TEST_SUITE_P(
    Cases, DmaDescriptorTest,
    ::testing::Values(
        DescriptorCase{"BytesFromMemoryToARegister",
                       {0x2000'0000, 0x4400'0000, 1024, KesuHalDmaTransferTypeSimple, KesuHalDmaDataWidth8,
                        KesuHalDmaAddressIncrement8, KesuHalDmaDataWidth8, KesuHalDmaAddressIncrementNone},
                       0x2000'03FF,
                       0x4400'0000},
        DescriptorCase{"BytesFromARegisterToMemory",
                       {0x4400'0000, 0x2000'0100, 16, KesuHalDmaTransferTypeSimple, KesuHalDmaDataWidth8,
                        KesuHalDmaAddressIncrementNone, KesuHalDmaDataWidth8, KesuHalDmaAddressIncrement8},
                       0x4400'0000,
                       0x2000'010F},
        DescriptorCase{"WordsBothIncrementing",
                       {0x2000'0000, 0x2000'1000, 4, KesuHalDmaTransferTypeAuto, KesuHalDmaDataWidth32,
                        KesuHalDmaAddressIncrement32, KesuHalDmaDataWidth32, KesuHalDmaAddressIncrement32},
                       0x2000'000C,
                       0x2000'100C},
        DescriptorCase{"SingleHalfword",
                       {0x2000'0002, 0x2000'0010, 1, KesuHalDmaTransferTypeSimple, KesuHalDmaDataWidth16,
                        KesuHalDmaAddressIncrement16, KesuHalDmaDataWidth16, KesuHalDmaAddressIncrement16},
                       0x2000'0002,
                       0x2000'0010}),
    wren::test::CaseName());

// A valid one-byte transfer used by the misuse cases; each case that needs another count writes it
// before its call.
KesuHalDmaTransfer g_transfer = {0x2000'0000,
                                 0x4400'0000,
                                 1,
                                 KesuHalDmaTransferTypeSimple,
                                 KesuHalDmaDataWidth8,
                                 KesuHalDmaAddressIncrement8,
                                 KesuHalDmaDataWidth8,
                                 KesuHalDmaAddressIncrementNone};

// An action run inside the kernel and the halt message it must end in.
struct MisuseCase {
    const char* name;
    void (*act)();
    const char* message;
};

void PrintTo(const MisuseCase& c, std::ostream* os) {
    *os << c.name;
}

class DmaMisuseTest : public KesuTest, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(DmaMisuseTest, StopsTheSystem) {
    const MisuseCase c = GetParam();
    auto outcome = run_kernel([&] { c.act(); });
    EXPECT_HALT(outcome, c.message);
}

// Channel 32 is past the 32 channels 0 to 31; a count of 1025 is one past the 1024 accepted by the
// first descriptor case.
const MisuseCase kMisuseCases[] = {
    {"ChannelBeyond31", [] { kesu_hal_dma_init_channel(32, &g_transfer); }, "kesu_check failed"},
    {"NoTransfer", [] { kesu_hal_dma_init_channel(kIdleChannel, nullptr); }, "kesu_check failed"},
    {"NoItems",
     [] {
         g_transfer.count = 0;
         kesu_hal_dma_init_channel(kIdleChannel, &g_transfer);
     },
     "kesu_check failed"},
    {"MoreItemsThanTheCountHolds",
     [] {
         g_transfer.count = 1025;
         kesu_hal_dma_init_channel(kIdleChannel, &g_transfer);
     },
     "kesu_check failed"},
    {"CallbackOfChannelBeyond31", [] { kesu_hal_dma_set_callback(32, nullptr, nullptr); }, "kesu_check failed"},
    // Never enabled by this firmware: taken anyway, they stop the system.
    {"SecondUdmaInterrupt",
     [] {
         // The second uDMA interrupt is enabled and made pending, so its handler runs and stops
         // the system.
         core_nvic_enable(kSocUdma1Interrupt);
         core_nvic_set_pending(kSocUdma1Interrupt);
     },
     "Fatal Error"},
    {"GeneralPurposeDmaInterrupt",
     [] {
         core_nvic_enable(kSocGpdmaInterrupt);
         core_nvic_set_pending(kSocGpdmaInterrupt);
     },
     "Fatal Error"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DmaMisuseTest, ::testing::ValuesIn(kMisuseCases), wren::test::CaseName());

// The crash report names the interrupt that was taken as [ISR UDMA1].
TEST_F(DmaTest, UnexpectedDmaInterruptIsNamedInTheCrashReport) {
    auto outcome = run_kernel([] {
        core_nvic_enable(kSocUdma1Interrupt);
        core_nvic_set_pending(kSocUdma1Interrupt);
    });
    EXPECT_HALT(outcome, "Fatal Error");
    EXPECT_THAT(log_text(), ::testing::HasSubstr("[ISR UDMA1]"));
}

// The callbacks' order, host side.
std::vector<std::string> g_calls;
// Runs parallel to g_calls: the IPSR at each call shows the exception the callback ran in.
std::vector<unsigned> g_ipsr;

// The context is the label that g_calls records for this callback.
void note(void* context) {
    g_calls.push_back(static_cast<const char*>(context));
    g_ipsr.push_back(core_get_ipsr());
}

TEST_F(DmaTest, CompletionsPendingTogetherAreServedInChannelOrderAndCleared) {
    UartPeer usart0(SocUartUsart0);
    UartPeer uart1(SocUartUart1);
    // done_before_unmask starts at 0 and done_after at 1, so a register read that never happens
    // fails both checks.
    uint32_t done_before_unmask = 0;
    uint32_t done_after = 1;
    auto outcome = run_kernel([&] {
        KesuHalSerialHandle* link = kesu_hal_serial_control_acquire(KesuHalSerialIdUsart0);
        KesuHalSerialHandle* spare = kesu_hal_serial_control_acquire(KesuHalSerialIdUart1);
        kesu_hal_serial_init(link, 11'250'000);
        kesu_hal_serial_init(spare, 11'250'000);
        kesu_hal_serial_dma_init(link);
        kesu_hal_serial_dma_init(spare);
        // Own callbacks on the transmit channels; none on USART0's receive
        // channel, whose completion is cleared all the same.
        kesu_hal_dma_set_callback(KesuHalDmaChannelDstUsart0, &note, const_cast<char*>("usart0 tx"));
        kesu_hal_dma_set_callback(KesuHalDmaChannelDstUart1, &note, const_cast<char*>("uart1 tx"));
        kesu_hal_dma_set_callback(KesuHalDmaChannelSrcUsart0, nullptr, nullptr);
        kesu_hal_serial_set_hw_flow_control(link, KesuHalSerialHwFlowControlRtsCts);
        // The peer sends one byte so the one-byte receive transfer started below can complete.
        usart0.send("r");
        {
            // With interrupts masked the three completions stay pending in the done-status
            // register rather than being served one by one.
            KesuCriticalScope masked;
            // Started in reverse order; all three finish while masked.
            kesu_hal_serial_dma_tx(spare, g_bytes, 1);
            kesu_hal_serial_dma_tx(link, g_bytes, 1);
            kesu_hal_serial_dma_rx_start(link, g_bytes + 8, 1);
            // 10 µs is enough for all three one-byte transfers to finish while still masked.
            kesu_hal_cortex_delay_us(10);
            done_before_unmask = soc_udma_read(SocUdmaRegisterDoneStatus);
        }
        // Read after the scope ends: the pending interrupt has been served and its handler cleared
        // every done bit, including the receive channel that has no callback.
        done_after = soc_udma_read(SocUdmaRegisterDoneStatus);
    });
    EXPECT_FINISHED(outcome);
    // The done bits of the three channels used, all set at once before the interrupt is served.
    const uint32_t all = (1u << 24) | (1u << 25) | (1u << 27);
    EXPECT_EQ(done_before_unmask, all);
    // usart0 tx comes before uart1 tx although uart1 was started first, so the order comes from
    // the channel number and not the start order.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"usart0 tx", "uart1 tx"}));
    // Both callbacks ran within the single uDMA 0 exception.
    EXPECT_EQ(g_ipsr, (std::vector<unsigned>{kUdma0Exception, kUdma0Exception}));
    EXPECT_EQ(done_after, 0u);
}

TEST_F(DmaTest, StoppedChannelReportsItemsLeftAndNeverCompletes) {
    UartPeer peer(SocUartUsart0);
    uint32_t left = 0;
    // Both start at 1 so only the values produced in the body can pass.
    size_t calls_after_stop = 1;
    uint32_t left_when_done = 1;
    auto outcome = run_kernel([&] {
        KesuHalSerialHandle* link = kesu_hal_serial_control_acquire(KesuHalSerialIdUsart0);
        kesu_hal_serial_init(link, 11'250'000);
        kesu_hal_serial_set_hw_flow_control(link, KesuHalSerialHwFlowControlRtsCts);
        kesu_hal_dma_set_callback(KesuHalDmaChannelSrcUsart0, &note, const_cast<char*>("usart0 rx"));
        // Ten bytes from the fixed UART data register into g_bytes, the destination advancing one
        // byte per item.
        KesuHalDmaTransfer receive = {
            soc_uart_register_address(kesu_hal_serial_resources[0].periph, SocUartRegisterData),
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_bytes)),
            10,
            KesuHalDmaTransferTypeSimple,
            KesuHalDmaDataWidth8,
            KesuHalDmaAddressIncrementNone,
            KesuHalDmaDataWidth8,
            KesuHalDmaAddressIncrement8};
        kesu_hal_dma_init_channel(KesuHalDmaChannelSrcUsart0, &receive);
        // Four of the ten bytes arrive, so stopping leaves 10 − 4 = 6 items.
        peer.send("1234");
        wren::test::advance_ms(1);
        left = kesu_hal_dma_stop_channel(KesuHalDmaChannelSrcUsart0);
        // These wait in the FIFO: the stopped channel takes none of them.
        peer.send("567890");
        wren::test::advance_ms(1);
        // No callback has run: the stopped channel never signalled completion.
        calls_after_stop = g_calls.size();

        // Restarted for six items at the start of g_bytes: the six waiting bytes complete it and
        // overwrite the first four bytes received.
        receive.count = 6;
        kesu_hal_dma_init_channel(KesuHalDmaChannelSrcUsart0, &receive);
        wren::test::advance_ms(1);
        // Stopping a finished channel reports 0 items left.
        left_when_done = kesu_hal_dma_stop_channel(KesuHalDmaChannelSrcUsart0);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(left, 6u);
    EXPECT_EQ(calls_after_stop, 0u);
    EXPECT_EQ(left_when_done, 0u);
    // The only call recorded is from the second, completed transfer.
    EXPECT_EQ(g_calls, std::vector<std::string>{"usart0 rx"});
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_bytes), 6), "567890");
}

}  // namespace
