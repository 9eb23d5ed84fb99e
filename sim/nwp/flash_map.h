// The chip's common flash: one 4 MiB serial NOR flash shared by the network
// processor and the M4, mapped on the M4's bus at 0x08000000. The M4 reads
// it in place; every program and erase goes through the NWP (its
// common-flash commands, sl_flash.h), which owns the flash controller.
//
//   0x08000000  1920 KiB  NWP firmware (not modelled: left erased)
//   0x081E0000    20 KiB  NWP key area: the common-flash commands reach it
//                         by offset (0x0000-0x4FFF), the key store's
//                         partitions live here
//   0x081E5000    44 KiB  NWP private data: the device's identity record,
//                         then regions reserved by NWP subsystems (below);
//                         no command reaches them
//   0x081F0000     4 KiB  M4 boot record (496 bytes used; read only)
//   0x081F1000  2064 KiB  M4 application image (not modelled: erased)
//   0x083F5000    40 KiB  NVM area: the M4's object store
//   0x083FF000     4 KiB  spare
//
// Geometry: 4 KiB sectors (the unit of erase), 256-byte program pages (one
// program operation stays within a page; programming clears bits only).
//
// Reserving a region for an NWP subsystem (its own persistent data, kept in
// the image so that it survives restarts and differs between devices): add
// one FlashRegion below inside kNwpPrivateArea, sector aligned, and list it
// in kNwpPrivateRegions (the static_asserts check the layout). If a fresh
// image should carry content, add a factory fill for it (flash_image.cpp);
// an image made before the region existed holds 0xFF there, so the
// subsystem provisions a blank region itself at its first boot.
#pragma once

#include <cstdint>
#include <string_view>

namespace wren::sim::nwp {

inline constexpr uint32_t kFlashBase = 0x0800'0000;
inline constexpr uint32_t kFlashSize = 4u * 1024 * 1024;
inline constexpr uint32_t kFlashSectorSize = 4096;
inline constexpr uint32_t kFlashPageSize = 256;

struct FlashRegion {
    std::string_view name;
    uint32_t address;  // on the M4's bus
    uint32_t size;
    constexpr uint32_t end() const {
        return address + size;
    }
    constexpr bool contains(uint32_t at, uint32_t length) const {
        return at >= address && length <= size && at - address <= size - length;
    }
};

inline constexpr FlashRegion kNwpFirmwareArea{"NWP firmware", 0x0800'0000, 0x1E'0000};
inline constexpr FlashRegion kNwpKeyArea{"NWP key area", 0x081E'0000, 0x5000};
inline constexpr FlashRegion kNwpPrivateArea{"NWP private data", 0x081E'5000, 0xB000};
inline constexpr FlashRegion kM4BootRecordArea{"M4 boot record", 0x081F'0000, 0x1000};
inline constexpr FlashRegion kM4ApplicationArea{"M4 application", 0x081F'1000, 0x20'4000};
inline constexpr FlashRegion kNvmArea{"NVM", 0x083F'5000, 0xA000};
inline constexpr FlashRegion kSpareArea{"spare", 0x083F'F000, 0x1000};

// The common-flash commands reach the key area by offset and the M4's
// flash after its boot record by address.
inline constexpr FlashRegion kM4WritableArea{"M4 flash", kM4ApplicationArea.address,
                                             kFlashBase + kFlashSize - kM4ApplicationArea.address};

// The boot record: 496 bytes at the start of its sector.
inline constexpr uint32_t kM4BootRecordSize = 496;

// --- NWP private regions -----------------------------------------------------------------
// The device's identity: MAC addresses and a per-device secret (flash_image.h).
inline constexpr FlashRegion kNwpIdentityRegion{"NWP identity", 0x081E'5000, 0x1000};
// The crypto engine's device key, under which it wraps keys (nwp_crypto.h).
inline constexpr FlashRegion kNwpDeviceKeyRegion{"NWP device key", 0x081E'6000, 0x1000};

inline constexpr FlashRegion kNwpPrivateRegions[] = {
    kNwpIdentityRegion,
    kNwpDeviceKeyRegion,
};

namespace flash_map_detail {
constexpr bool private_regions_fit() {
    for (const FlashRegion& region : kNwpPrivateRegions) {
        if (region.address % kFlashSectorSize != 0 || region.size % kFlashSectorSize != 0 ||
            !kNwpPrivateArea.contains(region.address, region.size)) {
            return false;
        }
    }
    for (const FlashRegion& a : kNwpPrivateRegions) {
        for (const FlashRegion& b : kNwpPrivateRegions) {
            if (&a != &b && a.address < b.end() && b.address < a.end()) {
                return false;
            }
        }
    }
    return true;
}
}  // namespace flash_map_detail

static_assert(flash_map_detail::private_regions_fit(),
              "NWP private regions: sector aligned, inside the private area, not overlapping");
static_assert(kNwpKeyArea.end() == kNwpPrivateArea.address && kNwpPrivateArea.end() == kM4BootRecordArea.address &&
                  kM4BootRecordArea.end() == kM4ApplicationArea.address &&
                  kM4ApplicationArea.end() == kNvmArea.address && kNvmArea.end() == kSpareArea.address &&
                  kSpareArea.end() == kFlashBase + kFlashSize,
              "the flash map covers the chip without gaps");

}  // namespace wren::sim::nwp
