// The network processor kit's BLE calls that do not need the BLE stack to
// run: the device's own address.
//
// Thread context, after sl_wifi_init started the kit (SL_STATUS_NOT_INITIALIZED
// before); each returns 0 on success or a kit status.
#pragma once

#include <stdint.h>

// Copies the device's BLE address into the 6 bytes at `address`, least
// significant byte first (as it goes on the air). SL_STATUS_NULL_POINTER
// without a buffer.
int32_t rsi_bt_get_local_device_address(uint8_t* address);
