// The messages between the M4 and the network processor: what crosses the
// chip's shared-memory mailbox between the kit (the firmware-facing half,
// the sl_* calls) and the NWP model.
//
// A command carries a kind, a tag the kit chose and a payload; the NWP
// answers it once, with the same tag, a 32-bit status and a payload. The
// NWP also posts events on its own (the end of a scan, a module state
// report, a received frame). Answers and events raise the NWP's interrupt
// line; the kit drains them from its interrupt's threads.
//
// Kinds are numbered by group: the high byte names the NWP's subsystem, the
// low byte the command or event within it. A subsystem declares its kinds
// and records in a header of its own (nwp_wifi_protocol.h, ...); the kit
// routes events to a handler by group.
//
// Payloads are packed little-endian records of fixed-width fields (the
// chip's layout), declared with static_asserts on their sizes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wren::sim::nwp {

// The NWP's interrupt line to the M4 core (TASS_P2P).
inline constexpr unsigned kNwpIrq = 74;

using CommandKind = uint16_t;
using EventKind = uint16_t;

// Subsystem groups (the high byte of a kind).
enum : uint8_t {
    kGroupSystem = 0x00,
    kGroupWifi = 0x01,
    kGroupFlash = 0x02,
    kGroupCrypto = 0x03,
    kGroupBle = 0x04,
    kGroupCount = 0x05,
};

constexpr uint16_t kind_of(uint8_t group, uint8_t number) {
    return static_cast<uint16_t>((group << 8) | number);
}
constexpr uint8_t group_of(uint16_t kind) {
    return static_cast<uint8_t>(kind >> 8);
}

// The largest payload of a command, an answer or an event.
inline constexpr size_t kMaxPayload = 4096;

// --- System group -------------------------------------------------------------------

// Boots the NWP's firmware with the start configuration (BootRequest).
inline constexpr CommandKind kCommandBoot = kind_of(kGroupSystem, 0x01);
// Stops the radio: associations end without a report, what the NWP was
// given (credentials, stored results) is forgotten.
inline constexpr CommandKind kCommandShutdown = kind_of(kGroupSystem, 0x02);

struct [[gnu::packed]] BootRequest {
    uint32_t boot_option;
    uint8_t has_mac_address;
    uint8_t mac_address[6];
    uint8_t band;
    uint8_t region_code;
    uint8_t operation_mode;
    uint8_t coex_mode;
    uint32_t feature_bit_map;
    uint32_t tcp_ip_feature_bit_map;
    uint32_t custom_feature_bit_map;
    uint32_t ext_custom_feature_bit_map;
    uint32_t bt_feature_bit_map;
    uint32_t ext_tcp_ip_feature_bit_map;
    uint32_t ble_feature_bit_map;
    uint32_t ble_ext_feature_bit_map;
    uint32_t config_feature_bit_map;
    uint8_t tx_ratio_in_buffer_pool;
    uint8_t rx_ratio_in_buffer_pool;
    uint8_t global_ratio_in_buffer_pool;
    uint8_t efuse_data_type;
    uint8_t nwp_fw_image_number;
};
static_assert(sizeof(BootRequest) == 56);

}  // namespace wren::sim::nwp
