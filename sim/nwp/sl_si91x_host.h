// The network processor kit's receive buffers and the program's frame hook.
//
// Each Ethernet frame the station receives is handed, on the kit's event
// thread, to sl_si91x_host_process_data_frame in a kit buffer: a 16-byte
// descriptor (its first 16-bit word, little-endian, is the frame's length;
// the rest is zero), then the frame (destination, source, EtherType,
// payload; no check sequence). The buffer holds at least 60 bytes of frame
// room; bytes past the frame's length are zero. The buffer belongs to the
// kit and is reused once the hook returns.
#pragma once

#include <stdint.h>

#include "sim/nwp/sl_status.h"
#include "sim/nwp/sl_wifi_types.h"

// Size of the descriptor ahead of a received frame.
#define SL_SI91X_FRAME_DESCRIPTOR_SIZE 16

// The buffer's bytes from `offset` on; `data_length` (when not null) is set
// to how many there are. Null for an offset past the end.
void* sl_si91x_host_get_buffer_data(sl_wifi_buffer_t* buffer, uint16_t offset, uint16_t* data_length);

// --- Hook the program supplies -----------------------------------------------------
// One received frame; runs on the kit's event thread. The returned status is
// not used.
sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t interface, sl_wifi_buffer_t* buffer);
