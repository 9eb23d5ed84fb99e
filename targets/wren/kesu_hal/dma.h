// The SoC's µDMA controller (the M4 domain's instance), reduced to what the
// UARTs need: one Simple transfer at a time per channel, started from the
// primary descriptor, and a completion callback per channel.
//
// The controller reads its descriptors from a table in RAM
// (kesu_hal_dma_descriptor) and moves data between 32-bit bus addresses, so
// every buffer handed to it must lie in RAM that the controller reaches.
// Completion of any channel raises the µDMA0 interrupt (33), whose handler
// calls the channel's callback in interrupt context (priority level 10).
#pragma once

#include <cstddef>
#include <cstdint>

// Channel numbers of the UARTs' requests. "Src" channels move data out of a
// peripheral (receive), "Dst" channels into it (transmit).
typedef enum : uint16_t {
    KesuHalDmaChannelSrcUsart0 = 24,  // USART0 receive
    KesuHalDmaChannelDstUsart0 = 25,  // USART0 transmit
    KesuHalDmaChannelSrcUart1 = 26,   // UART1 receive
    KesuHalDmaChannelDstUart1 = 27,   // UART1 transmit
    KesuHalDmaChannelMax = 32,
} KesuHalDmaChannel;

// The controller's cycle types.
typedef enum : uint8_t {
    KesuHalDmaTransferTypeStop = 0,
    KesuHalDmaTransferTypeSimple = 1,
    KesuHalDmaTransferTypeAuto = 2,
    KesuHalDmaTransferTypePingPong = 3,
    KesuHalDmaTransferTypeMemScatterGather = 4,
    KesuHalDmaTransferTypeMemAltScatterGather = 5,
    KesuHalDmaTransferTypePeriScatterGather = 6,
} KesuHalDmaTransferType;

typedef enum : uint8_t {
    KesuHalDmaDataWidth8 = 0,
    KesuHalDmaDataWidth16 = 1,
    KesuHalDmaDataWidth32 = 2,
} KesuHalDmaDataWidth;

typedef enum : uint8_t {
    KesuHalDmaAddressIncrement8 = 0,
    KesuHalDmaAddressIncrement16 = 1,
    KesuHalDmaAddressIncrement32 = 2,
    KesuHalDmaAddressIncrementNone = 3,
} KesuHalDmaAddressIncrement;

// One transfer request.
typedef struct {
    uint32_t src_address;   // bus address of the first source item
    uint32_t dst_address;   // bus address of the first destination item
    uint32_t count;         // items, 1..1024
    uint8_t type;           // KesuHalDmaTransferType
    uint8_t src_width;      // KesuHalDmaDataWidth
    uint8_t src_increment;  // KesuHalDmaAddressIncrement
    uint8_t dst_width;      // KesuHalDmaDataWidth
    uint8_t dst_increment;  // KesuHalDmaAddressIncrement
} KesuHalDmaTransfer;

// Largest item count of one transfer (the control word's 10-bit count).
#define KESU_HAL_DMA_TRANSFER_MAX 1024u

// The control word of a descriptor, bit 0 upward.
typedef struct {
    uint32_t transfer_type : 3;  // KesuHalDmaTransferType
    uint32_t next_burst : 1;
    uint32_t transfer_count : 10;  // items - 1
    uint32_t arbitr_size : 4;
    uint32_t src_protect : 3;
    uint32_t dst_protect : 3;
    uint32_t src_width : 2;      // KesuHalDmaDataWidth
    uint32_t src_increment : 2;  // KesuHalDmaAddressIncrement
    uint32_t dst_width : 2;      // KesuHalDmaDataWidth
    uint32_t dst_increment : 2;  // KesuHalDmaAddressIncrement
} KesuHalDmaChannelConfig;

// A descriptor in the controller's format (16 bytes). The controller works
// from end addresses: the address of the last item of each side (the only
// address of a side that does not increment).
typedef struct {
    uint32_t src_end_address;
    uint32_t dst_end_address;
    KesuHalDmaChannelConfig control;
    uint32_t unused;  // ignored by the controller
} KesuHalDmaDescriptor;

static_assert(sizeof(KesuHalDmaChannelConfig) == 4);
static_assert(sizeof(KesuHalDmaDescriptor) == 16);

// The descriptor table: 32 primary descriptors, then 32 alternate ones.
// Aligned to 1024 bytes, as the control base register requires.
extern KesuHalDmaDescriptor kesu_hal_dma_descriptor[2 * KesuHalDmaChannelMax];

// Called in interrupt context (µDMA0) when the channel's transfer is done.
typedef void (*KesuHalDmaCallback)(void* context);

typedef struct {
    KesuHalDmaCallback callback;
    void* context;
} KesuHalDmaChannelData;

// One callback per channel, indexed by channel number.
extern KesuHalDmaChannelData kesu_hal_dma_channel[KesuHalDmaChannelMax];

// Turns on the controller's bus clock (KesuHalBusUDMA_HCLK), then
// kesu_hal_dma_udma_init(). From kesu_hal_init_early, before the scheduler.
void kesu_hal_dma_init_early();
// Zeroes the descriptor table, points the controller at it, enables single
// requests and the controller, gives the µDMA0 interrupt (33) priority level
// 10 and enables it. Before the scheduler.
void kesu_hal_dma_udma_init();
// Registers `callback(context)` (null: none) for the completion of
// `channel`. Replaces an earlier registration. `channel` > 31 is a check
// failure. Any context; a caller that registers while a transfer of the
// channel may complete does so inside a critical section.
void kesu_hal_dma_set_callback(uint32_t channel, KesuHalDmaCallback callback, void* context);
// Programs `channel`'s primary descriptor from `transfer` and starts it:
// disables the channel, selects the primary descriptor, skips the
// descriptor fetch, writes the descriptor, enables the channel's SoC
// request and the channel. `channel` > 31, a null `transfer` or a count
// outside 1..1024 is a check failure. Returns at once; completion is
// reported through the channel's callback. Any context.
void kesu_hal_dma_init_channel(uint32_t channel, const KesuHalDmaTransfer* transfer);
// Stops `channel`: disables it and its SoC request, and clears a done
// status it may have left, so that no callback of an abandoned transfer
// runs afterwards. Returns the number of items the transfer had not moved
// yet (0 when it had completed). Any context.
uint32_t kesu_hal_dma_stop_channel(uint32_t channel);

// Interrupt handlers, installed by the interrupt manager: µDMA0 (33) runs
// the completion callbacks; the second µDMA (10) and the general-purpose
// DMA (31) are never enabled and stop the system if taken.
void kesu_hal_dma_udma0_handler();
void kesu_hal_dma_udma1_handler();
void kesu_hal_dma_gpdma_handler();
