// The flash group of the messages between the M4 and the network processor
// (see nwp_protocol.h for the framing): reads, programs and erases of the
// common flash (flash_map.h).
#pragma once

#include <cstdint>

#include "sim/nwp/nwp_protocol.h"

namespace wren::sim::nwp {

// Addresses in these commands: below kNwpKeyArea.size, an offset in the
// NWP key area; otherwise a bus address in the M4's flash after its boot
// record (kM4WritableArea). A range must lie in one of the two.

// FlashReadRequest -> `length` bytes.
inline constexpr CommandKind kCommandFlashRead = kind_of(kGroupFlash, 0x01);
// FlashWriteRequest followed by `length` data bytes -> nothing. Erase
// without data erases the sector at `address` (on a sector boundary);
// erase with data erases the sector holding `address`, then programs the
// data (which must stay in that sector); without erase the data is
// programmed (bits only cleared).
inline constexpr CommandKind kCommandFlashWrite = kind_of(kGroupFlash, 0x02);
// The most one read returns, and the most data one write carries.
inline constexpr uint32_t kFlashReadMax = kMaxPayload;
inline constexpr uint32_t kFlashWriteMax = kMaxPayload - 8;

struct [[gnu::packed]] FlashReadRequest {
    uint32_t address;
    uint32_t length;
};
static_assert(sizeof(FlashReadRequest) == 8);

struct [[gnu::packed]] FlashWriteRequest {
    uint32_t address;
    uint16_t length;
    uint8_t erase;
    uint8_t reserved;
};
static_assert(sizeof(FlashWriteRequest) == 8);

}  // namespace wren::sim::nwp
