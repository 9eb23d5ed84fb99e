// The network processor kit's common-flash calls: reads, programs and
// erases of the chip's flash, which only the NWP may write.
//
// Addresses. An address below 0x5000 is an offset in the NWP key area (the
// key store's partitions: 0x0000-0x3FFF and 0x4000-0x4FFF). Any other
// address is a bus address in the M4's flash after its boot record
// (0x081F1000-0x083FFFFF; the NVM area is 0x083F5000-0x083FEFFF). A range
// must lie wholly in one of the two; the NWP's own flash and the M4's boot
// record are out of reach (SL_STATUS_INVALID_PARAMETER).
//
// Flash semantics: erased flash reads 0xFF; programming only clears bits
// (a byte becomes old & new), so data is written over erased cells; an
// erase sets a whole 4 KiB sector to 0xFF. A program takes 30 us + 2.5 us a
// byte for each 256-byte page it touches, an erase 45 ms; the NWP does one
// flash command at a time and the calling thread waits for its end.
//
// Threads only (not interrupts), after sl_wifi_init started the kit
// (SL_STATUS_NOT_INITIALIZED before). Any number of threads may call at
// once; commands are carried out in the order they reach the NWP. A call
// that does not return SL_STATUS_OK may have been carried out in part only
// if the power failed during it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sim/nwp/sl_status.h"

// The most one read returns and the most data one write carries.
#define SL_SI91X_COMMON_FLASH_READ_MAX 4096u
#define SL_SI91X_COMMON_FLASH_WRITE_MAX 4088u

// Reads `length` (1..4096) bytes at `read_address` into `output_buffer`.
sl_status_t sl_si91x_command_to_read_common_flash(uint32_t read_address, size_t length, uint8_t* output_buffer);

// With `flash_sector_erase_enable` 0: programs `write_data_length`
// (1..4088) bytes of `write_data` at `write_address`.
// With 1 and no data (`write_data` null or a length of 0): erases the 4 KiB
// sector that starts at `write_address` (a sector boundary).
// With 1 and data: erases the sector that holds `write_address`, then
// programs the data, which must stay within that sector.
sl_status_t sl_si91x_command_to_write_common_flash(uint32_t write_address, const uint8_t* write_data,
                                                   uint16_t write_data_length, uint8_t flash_sector_erase_enable);
