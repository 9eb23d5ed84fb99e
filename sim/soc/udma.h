// The M4 domain's µDMA controller as firmware sees it: a 32-channel
// controller that reads its channel descriptors from a table in RAM, plus
// the SoC's own registers around it (per-channel request enables, the
// skip-descriptor-fetch register, the done status behind interrupt 33).
//
// This is the firmware-facing half of the µDMA model (the host-facing half
// is udma_model.h). A build for the chip implements the same functions as
// plain accesses to the memory-mapped registers.
//
// Descriptors (16 bytes: source end address, destination end address,
// control word, one unused word) sit in a table aligned to 1024 bytes: 32
// primary descriptors, then 32 alternate ones. The control word, from bit
// 0: cycle type (3 bits), next-burst (1), items - 1 (10), arbitration (4),
// source protection (3), destination protection (3), source width (2),
// source increment (2), destination width (2), destination increment (2).
// After every item the controller writes the control word back with the
// items left; at the end of the cycle it writes the Stop type and a count
// of 0, clears the channel's enable bit, sets its done bit and raises
// interrupt 33.
//
// Channels 24 to 27 carry the requests of USART0 (24 receive, 25 transmit)
// and UART1 (26 receive, 27 transmit): a transmit channel moves an item
// whenever the UART's transmit FIFO has room, a receive channel whenever
// its receive FIFO holds data. A descriptor the controller cannot run (a
// cycle type other than Stop or Simple, unequal or reserved widths, an
// address outside the RAM the controller reaches) stops the simulated chip
// with a message.
//
// The registers need the controller's bus clock (UDMA_HCLK) on; an access
// with it off stops the simulated chip. Any context.
#pragma once

#include <cstdint>

typedef enum : uint32_t {
    SocUdmaRegisterStatus,                       // read: bit 0 controller enabled, bits 16-20 channels - 1
    SocUdmaRegisterConfig,                       // write: bit 0 enables the controller
    SocUdmaRegisterControlBasePointer,           // the descriptor table (1024-aligned bus address)
    SocUdmaRegisterAlternateControlBasePointer,  // read: where the alternate descriptors start
    SocUdmaRegisterSoftwareRequest,              // write: software requests (no memory-to-memory use here)
    SocUdmaRegisterUseBurstSet,
    SocUdmaRegisterUseBurstClear,
    SocUdmaRegisterRequestMaskSet,  // masked channels ignore their peripheral's requests
    SocUdmaRegisterRequestMaskClear,
    SocUdmaRegisterEnableSet,  // read: the enabled channels
    SocUdmaRegisterEnableClear,
    SocUdmaRegisterPrimaryAlternateSet,  // read: channels using their alternate descriptor
    SocUdmaRegisterPrimaryAlternateClear,
    SocUdmaRegisterPrioritySet,
    SocUdmaRegisterPriorityClear,
    SocUdmaRegisterErrorClear,
    // SoC registers.
    SocUdmaRegisterConfigControl,            // bit 0: single requests of the peripherals are served
    SocUdmaRegisterSkipDescriptorFetch,      // per channel, read-write
    SocUdmaRegisterPeripheralRequestEnable,  // per channel, read-write: the SoC routes the peripheral's request
    SocUdmaRegisterDoneStatus,               // per channel; write 1 to clear
} SocUdmaRegister;

inline constexpr uint32_t kSocUdmaConfigEnable = 1u << 0;
inline constexpr uint32_t kSocUdmaConfigControlSingleRequest = 1u << 0;
inline constexpr uint32_t kSocUdmaChannels = 32;
inline constexpr uint32_t kSocUdmaInterrupt = 33;   // µDMA0: a channel is done
inline constexpr uint32_t kSocUdma1Interrupt = 10;  // the ULP domain's µDMA
inline constexpr uint32_t kSocGpdmaInterrupt = 31;  // the general-purpose DMA

uint32_t soc_udma_read(SocUdmaRegister reg);
void soc_udma_write(SocUdmaRegister reg, uint32_t value);
