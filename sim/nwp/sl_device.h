// The network processor kit's query of the NWP firmware's version.
//
// Thread context, after sl_wifi_init (SL_STATUS_NOT_INITIALIZED before,
// and while the NWP has not booted); SL_STATUS_NULL_POINTER without a
// record. The NWP answers in about 40 us.
#pragma once

#include <stdint.h>

#include "sim/nwp/sl_status.h"

typedef struct {
    uint8_t chip_id;
    uint8_t rom_id;
    uint8_t major;
    uint8_t minor;
    uint8_t security_version;
    uint8_t patch_num;
    uint8_t customer_id;
    uint16_t build_num;
} sl_wifi_firmware_version_t;

sl_status_t sl_wifi_get_firmware_version(sl_wifi_firmware_version_t* version);
