// What the network processor tells about itself (see nwp_protocol.h for
// the framing): its firmware's version and the device's BLE address. The
// Wi-Fi MAC address is the Wi-Fi group's (kCommandWifiGetMac).
#pragma once

#include <cstdint>

#include "sim/nwp/nwp_protocol.h"

namespace wren::sim::nwp {

// nothing -> FirmwareVersionRecord.
inline constexpr CommandKind kCommandGetFirmwareVersion = kind_of(kGroupSystem, 0x10);
// nothing -> 6 bytes: the BLE address, least significant byte first.
inline constexpr CommandKind kCommandBleGetLocalAddress = kind_of(kGroupBle, 0x01);

// The NWP firmware's version, as the kit's version record holds it.
struct [[gnu::packed]] FirmwareVersionRecord {
    uint8_t chip_id;
    uint8_t rom_id;
    uint8_t major;
    uint8_t minor;
    uint8_t security_version;
    uint8_t patch_num;
    uint8_t customer_id;
    uint8_t reserved;
    uint16_t build_num;
};
static_assert(sizeof(FirmwareVersionRecord) == 10);

}  // namespace wren::sim::nwp
