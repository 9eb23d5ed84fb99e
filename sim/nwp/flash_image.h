// The contents of the chip's common flash over the process's life: where
// the cells live (memory or a file), what a factory-fresh device holds, and
// the device's identity kept in it.
//
// Where the cells live. The flash is mapped at its bus address (0x08000000)
// in every process that links the NWP model, from before main() runs, so
// that the M4 reads it in place as on the chip (the boot record at
// 0x081F0000). The mapping is shared: wren-sim maps it once in its first
// process and every chip process forked from it works on the same cells, so
// the flash outlives a chip reset, a power cut and a chip process killed
// mid-write. Without a file the cells are memory for the program's run; with
// one (flash_use_file) they are the file itself, mapped, so what a chip
// process has written is in the file even when the process is killed.
//
// A factory-fresh image: every byte erased (0xFF) but
//   - the M4 boot record (0x081F0000, 496 bytes; all bytes zero but the
//     security bits below),
//   - the identity record (0x081E5000): the Wi-Fi MAC, the BLE address and a
//     32-byte per-device secret, with a CRC-32,
//   - and what the factory fills of reserved regions put there
//     (flash_image.cpp, kFactoryFills).
//
// The boot record's security bits (byte offset: bits) describe a device
// shipped locked down, with the M4's anti-rollback left off:
//   337 (0x151): bit 7 NWP anti-rollback, bit 6 NWP secure boot      set
//   338 (0x152): bit 0 NWP signature, bit 2 M4 signature             set
//                bit 1 M4 anti-rollback                              clear
//   343 (0x157): bits 1-2 NWP encryption mode                        1 (ctr)
//   345 (0x159): bit 5 M4 encryption, bit 4 M4 secure boot           set
//   351 (0x15F): bit 4 NWP debug port disabled                       set
//   354 (0x162): bit 4 TASS access to the M4 disabled, bit 2 M4
//                debug port disabled                                 set
//   357 (0x165): bits 4-5 M4 encryption mode                         2 (xts)
//   404 (0x194): boot record variant                                 0x01
//
// Identity. A fresh image file gets a random identity (two devices differ);
// the in-memory flash one derived from a seed (runs repeat). MAC addresses
// are locally administered unicast addresses 02:57:52:xx:xx:xx ("WR" marks
// a simulated device); BLE addresses are static random addresses (the two
// top bits set), kept least significant byte first as the BLE controller
// reports them. Options may override either address for a run without
// changing the image.
//
// Simulation thread or main thread before any chip runs; not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sim/nwp/flash_chip.h"
#include "sim/nwp/flash_map.h"

namespace wren::sim::nwp {

using MacAddress6 = std::array<uint8_t, 6>;

struct DeviceIdentity {
    MacAddress6 wifi_mac{};
    MacAddress6 ble_address{};  // least significant byte first
    std::array<uint8_t, 32> secret{};
};

inline constexpr uint64_t kDefaultIdentitySeed = 0x917'0000'0000'0001ull;

// The identity of the device made from `seed`.
DeviceIdentity identity_from_seed(uint64_t seed);
// An identity from the host's random source.
DeviceIdentity random_identity();

// The boot record's security bytes, as the factory writes them.
struct BootRecordByte {
    uint16_t offset;
    uint8_t value;
};
inline constexpr BootRecordByte kFactoryBootRecord[] = {
    {337, 0xC0}, {338, 0x05}, {343, 0x02}, {345, 0x30}, {351, 0x10}, {354, 0x14}, {357, 0x20}, {404, 0x01},
};

// Identity record: layout in flash (little-endian).
struct [[gnu::packed]] IdentityRecord {
    uint32_t magic;  // kIdentityMagic
    uint16_t version;
    uint16_t length;  // sizeof(IdentityRecord)
    uint8_t wifi_mac[6];
    uint8_t ble_address[6];
    uint8_t secret[32];
    uint32_t crc32;  // of the bytes before it
};
static_assert(sizeof(IdentityRecord) == 56);
inline constexpr uint32_t kIdentityMagic = 0x4449'5257;  // "WRID"

// `image` is the whole chip (kFlashSize bytes from kFlashBase).
void format_factory_image(std::span<uint8_t> image, const DeviceIdentity& identity);
// The identity record of `image`, or nothing when it is missing or damaged.
std::optional<DeviceIdentity> read_identity(std::span<const uint8_t> image);

// --- The process's flash ----------------------------------------------------------------------
// kFlashSize bytes at kFlashBase (mapped on first use, and before main()).
std::span<uint8_t> flash_memory();
// The chip over flash_memory().
FlashChip& flash_chip();
// Formats the in-memory flash as the factory-fresh device of `seed`. Only
// before a file is attached.
void flash_use_memory(uint64_t identity_seed);
// Backs the flash with the file at `path`: an image of the chip's size is
// used as it stands; a missing or empty file becomes a factory-fresh image
// with a random identity (written whole before it is used, so a crash
// during creation leaves no half image). Any other size is refused, and so
// is a file another process holds. Returns false with `error` set.
bool flash_use_file(const std::string& path, std::string& error, bool* created = nullptr);

// The identity the NWP reports: the image's, with the overrides applied.
// A missing or damaged identity record gives the default seed's identity
// and a warning on standard error.
DeviceIdentity device_identity();
void set_identity_override(std::optional<MacAddress6> wifi_mac, std::optional<MacAddress6> ble_address);

}  // namespace wren::sim::nwp
