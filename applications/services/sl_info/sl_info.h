// The platform info report: once after boot, every device-information
// property of this co-processor (targets/wren/kesu_hal/info.h) goes to the
// host on the link's SlInfo channel, one property per frame, in walk order.
#pragma once

#include <cstddef>
#include <cstdint>

// One property on the SlInfo channel (co-processor to host only), 259
// bytes. Keys and values longer than 128 characters are cut; bytes after
// each terminating NUL carry no meaning.
typedef struct [[gnu::packed]] {
    char key[129];
    char value[129];
    uint8_t is_last;  // 1 on the report's last property, else 0
} SlInfoIntercomFrame;

static_assert(sizeof(SlInfoIntercomFrame) == 259, "an SlInfo frame is 259 bytes on the wire");
static_assert(offsetof(SlInfoIntercomFrame, value) == 129 && offsetof(SlInfoIntercomFrame, is_last) == 258,
              "the SlInfo frame's layout");

// Fills `frame` with one property: every byte cleared, then `key` and
// `value` cut to 128 characters with their NUL, and `last`. Any context.
void sl_info_fill_frame(SlInfoIntercomFrame* frame, const char* key, const char* value, bool last);

// Start-up hook (stack 1024): opens the SlInfo channel (waits for the
// link), walks the device information (waits for the NWP) and sends each
// property; the first frame waits until the host has declared the channel
// ready. Sends the report once; a frame the link does not take whole stops
// the system.
void sl_info_on_system_start();
