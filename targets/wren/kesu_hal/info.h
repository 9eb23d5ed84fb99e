// Device information: a flat list of key/value texts describing this
// co-processor, for the shell's `device_info` and the report to the host.
//
// The walk outputs 26 properties in a fixed order: the firmware build (from
// the version record), the network processor's MAC addresses and firmware
// version (asked of the NWP), and the security configuration in the SoC's
// boot record. Keys are built from parts joined by a separator
// ("sl", "firmware", "commit" -> "sl_firmware_commit" with '_').
//
// Threads only: the walk runs on the caller's thread and blocks while it
// asks the NWP (after the record "wifi" exists, i.e. once the Wi-Fi service
// has started the NWP). It holds no lock of its own.
#pragma once

#include <cstdint>

#include "lib/kesu/core/string.h"
#include "lib/toolbox_wren/property.h"

// What the NWP tells about itself; each string reads "unknown" until read.
typedef struct {
    KesuString* firmware_version;
    KesuString* mac_ble;
    KesuString* mac_wifi;
} KesuHalInfoNwp;

// The SoC's boot record (496 bytes), read in place from the flash at
// 0x081F0000. Only the bytes the walk reads are named; their bit positions
// are given with the walk.
typedef struct [[gnu::packed]] {
    uint8_t reserved0[337];
    uint8_t security_nwp;  // 337 (0x151): bit 7 NWP anti-rollback, bit 6 NWP secure boot
    uint8_t signatures;    // 338 (0x152): bit 0 NWP signature, bit 1 M4 anti-rollback, bit 2 M4 signature
    uint8_t reserved1[4];
    uint8_t encryption_nwp;  // 343 (0x157): bits 1-2 NWP encryption mode
    uint8_t reserved2;
    uint8_t security_m4;  // 345 (0x159): bit 5 M4 encryption, bit 4 M4 secure boot
    uint8_t reserved3[5];
    uint8_t debug_nwp;  // 351 (0x15F): bit 4 NWP debug disabled
    uint8_t reserved4[2];
    uint8_t access_m4;  // 354 (0x162): bit 4 TASS access disabled, bit 2 M4 debug disabled
    uint8_t reserved5[2];
    uint8_t encryption_m4;  // 357 (0x165): bits 4-5 M4 encryption mode
    uint8_t reserved6[46];
    uint8_t mbr_variant;  // 404 (0x194)
    uint8_t reserved7[91];
} KesuHalInfo917Mbr;

static_assert(sizeof(KesuHalInfo917Mbr) == 496, "the boot record is 496 bytes");

// Walks every property in order, calling `out` once each with `context`;
// only the last call has `last` true. Key parts are joined with `sep`.
void kesu_hal_info_get(PropertyValueCallback out, char sep, void* context);
// The version of this interface: 0.0.
void kesu_hal_info_get_api_version(uint8_t* major, uint8_t* minor);
// Asks the NWP (after opening the record "wifi"): up to 10 attempts, each
// reading the firmware version, the BLE address and the Wi-Fi MAC; the
// strings of `info` (allocated by the caller, set to "unknown" or earlier
// values) receive what was read. After 10 failed attempts logs an error and
// keeps what it has.
void kesu_hal_info_get_nwp(KesuHalInfoNwp* info);
// "none", "ctr", "xts" for 0, 1, 2; "unknown" for anything else.
const char* kesu_hal_info_get_encryption_mode(uint8_t mode);
