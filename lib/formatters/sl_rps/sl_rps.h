// The network processor's firmware version as text.
#pragma once

#include <cstdint>

#include "lib/kesu/core/string.h"

// The NWP firmware's version, as the device information keeps it.
typedef struct {
    uint8_t major;
    uint8_t minor;
    uint8_t patch;
    uint8_t build;  // the low 8 bits of the NWP's build number
    uint8_t security;
    uint8_t rom_id;
    uint8_t chip_id;
    uint8_t customer_id;
} SlRpsNwpVersion;

static_assert(sizeof(SlRpsNwpVersion) == 8, "an NWP version is 8 bytes");

// Sets `string` to "<chip_id><rom_id>.<major>.<minor>.<security>.<patch>.
// <customer_id>.<build>", the first two in hexadecimal, the others in
// decimal (e.g. "1711.2.14.5.0.0.8"). Both must be given. Thread context.
void sl_rps_format_nwp_version(KesuString* string, const SlRpsNwpVersion* version);
