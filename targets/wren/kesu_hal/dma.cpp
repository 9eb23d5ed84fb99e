// The µDMA driver.
//
// Only Simple cycles from primary descriptors are used: one request, one
// descriptor, one completion. The controller fetches nothing but the
// descriptor it is told to use, and the driver never touches a descriptor
// of a running channel: init_channel disables the channel before writing
// it, and the controller writes it back only while the channel is enabled.
#include "targets/wren/kesu_hal/dma.h"

#include <cstring>

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/kernel.h"
#include "sim/soc/core.h"
#include "sim/soc/udma.h"
#include "targets/wren/kesu_hal/bus.h"
#include "targets/wren/kesu_hal/interrupt_internal.h"

alignas(1024) KesuHalDmaDescriptor kesu_hal_dma_descriptor[2 * KesuHalDmaChannelMax];
KesuHalDmaChannelData kesu_hal_dma_channel[KesuHalDmaChannelMax];

namespace {

constexpr uint32_t kUdma0Irq = 33;
// Pre-emption level 10 (the level of a Normal managed interrupt), in the
// upper six bits of the priority byte.
constexpr uint8_t kUdma0Priority = 10 << 2;

static_assert(sizeof(kesu_hal_dma_descriptor) == 1024);

uint32_t bus_address(const void* pointer) {
    const auto address = reinterpret_cast<uintptr_t>(pointer);
    kesu_check(address <= UINT32_MAX);
    return static_cast<uint32_t>(address);
}

uint32_t end_address(uint32_t start, uint32_t count, uint8_t width, uint8_t increment) {
    if (increment == KesuHalDmaAddressIncrementNone) {
        return start;
    }
    return start + ((count - 1) << width);
}

}  // namespace

void kesu_hal_dma_init_early() {
    kesu_hal_bus_enable(KesuHalBusUDMA_HCLK);
    kesu_hal_dma_udma_init();
}

void kesu_hal_dma_udma_init() {
    std::memset(kesu_hal_dma_descriptor, 0, sizeof(kesu_hal_dma_descriptor));
    soc_udma_write(SocUdmaRegisterControlBasePointer, bus_address(kesu_hal_dma_descriptor));
    soc_udma_write(SocUdmaRegisterConfigControl,
                   soc_udma_read(SocUdmaRegisterConfigControl) | kSocUdmaConfigControlSingleRequest);
    soc_udma_write(SocUdmaRegisterConfig, kSocUdmaConfigEnable);
    core_nvic_set_priority(kUdma0Irq, kUdma0Priority);
    core_nvic_enable(kUdma0Irq);
}

void kesu_hal_dma_set_callback(uint32_t channel, KesuHalDmaCallback callback, void* context) {
    kesu_check(channel < KesuHalDmaChannelMax);
    kesu_hal_dma_channel[channel].callback = callback;
    kesu_hal_dma_channel[channel].context = context;
}

void kesu_hal_dma_init_channel(uint32_t channel, const KesuHalDmaTransfer* transfer) {
    kesu_check(channel < KesuHalDmaChannelMax);
    kesu_check(transfer != nullptr);
    kesu_check(transfer->count >= 1 && transfer->count <= KESU_HAL_DMA_TRANSFER_MAX);
    const uint32_t bit = 1u << channel;

    // The SoC registers below are shared by every channel and changed by
    // read-modify-write, from threads and completion callbacks alike.
    KesuCriticalScope critical;

    soc_udma_write(SocUdmaRegisterEnableClear, bit);
    soc_udma_write(SocUdmaRegisterPrimaryAlternateClear, bit);
    soc_udma_write(SocUdmaRegisterSkipDescriptorFetch, soc_udma_read(SocUdmaRegisterSkipDescriptorFetch) | bit);

    KesuHalDmaDescriptor& descriptor = kesu_hal_dma_descriptor[channel];
    KesuHalDmaChannelConfig control{};
    control.transfer_type = transfer->type;
    control.transfer_count = transfer->count - 1;
    control.src_width = transfer->src_width;
    control.src_increment = transfer->src_increment;
    control.dst_width = transfer->dst_width;
    control.dst_increment = transfer->dst_increment;
    descriptor.src_end_address =
        end_address(transfer->src_address, transfer->count, transfer->src_width, transfer->src_increment);
    descriptor.dst_end_address =
        end_address(transfer->dst_address, transfer->count, transfer->dst_width, transfer->dst_increment);
    descriptor.control = control;
    descriptor.unused = 0;
    // The controller reads the descriptor once the channel is enabled: the
    // stores above must reach memory first.
    core_dmb();

    soc_udma_write(SocUdmaRegisterPeripheralRequestEnable, soc_udma_read(SocUdmaRegisterPeripheralRequestEnable) | bit);
    soc_udma_write(SocUdmaRegisterEnableSet, bit);
}

uint32_t kesu_hal_dma_stop_channel(uint32_t channel) {
    kesu_check(channel < KesuHalDmaChannelMax);
    const uint32_t bit = 1u << channel;
    KesuCriticalScope critical;
    soc_udma_write(SocUdmaRegisterEnableClear, bit);
    soc_udma_write(SocUdmaRegisterPeripheralRequestEnable,
                   soc_udma_read(SocUdmaRegisterPeripheralRequestEnable) & ~bit);
    // A completion that has not been handled yet belongs to the abandoned
    // transfer: the handler must not report it.
    soc_udma_write(SocUdmaRegisterDoneStatus, bit);
    const KesuHalDmaChannelConfig control = kesu_hal_dma_descriptor[channel].control;
    if (control.transfer_type == KesuHalDmaTransferTypeStop) {
        return 0;
    }
    return control.transfer_count + 1u;
}

void kesu_hal_dma_udma0_handler() {
    // One read: channels that complete meanwhile raise the interrupt again
    // and are served on the next entry.
    const uint32_t done = soc_udma_read(SocUdmaRegisterDoneStatus);
    for (uint32_t channel = 0; channel < KesuHalDmaChannelMax; ++channel) {
        const uint32_t bit = 1u << channel;
        if ((done & bit) == 0) {
            continue;
        }
        const KesuHalDmaChannelData data = kesu_hal_dma_channel[channel];
        if (data.callback != nullptr) {
            data.callback(data.context);
        }
        soc_udma_write(SocUdmaRegisterDoneStatus, bit);
    }
}

void kesu_hal_dma_udma1_handler() {
    kesu_crash(KESU_CRASH_CODE_NONE);
}

void kesu_hal_dma_gpdma_handler() {
    kesu_crash(KESU_CRASH_CODE_NONE);
}
