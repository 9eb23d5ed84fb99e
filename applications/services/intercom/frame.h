// The link's wire format and its start-up handshake.
//
// After the handshake each side sends fixed 1024-byte frames back to back,
// with no delimiter: a receiver finds frame boundaries only by counting
// bytes. Every frame carries one channel's payload (at most 1019 bytes) and
// a CRC-16 over the bytes that are used, so a lost or extra byte, which
// shifts every later frame, shows up as a bad check.
//
// The format is shared with the host's firmware: offsets, sizes and the
// checksum must not change.
#pragma once

#include <cstddef>
#include <cstdint>

#include "targets/wren/kesu_hal/serial.h"

// The logical channels of the link; the host numbers them the same way.
typedef enum : uint8_t {
    IntercomChannelIdInput = 0,
    IntercomChannelIdWifiControl = 1,
    IntercomChannelIdWifiData = 2,
    IntercomChannelIdStatusLights = 3,
    IntercomChannelIdCli = 4,
    IntercomChannelIdBle = 5,
    IntercomChannelIdCryptoBackup = 6,
    IntercomChannelIdTlsCrypto = 7,
    IntercomChannelIdMatter = 8,
    IntercomChannelIdSlInfo = 9,
    IntercomChannelIdDebug = 10,
    IntercomChannelIdMeta = 11,
    IntercomChannelIdMax = 12,
} IntercomChannelId;

// Bytes of a frame on the wire, and the largest payload one frame carries.
#define INTERCOM_FRAME_SIZE 1024u
#define INTERCOM_FRAME_DATA_SIZE_MAX 1019u

// One frame as it travels, packed, multi-byte fields little-endian (the
// byte order of both processors). Bytes of `data` at `data_size` and beyond
// carry no meaning and are not covered by `check`: a sender leaves there
// whatever its buffer held before.
typedef struct [[gnu::packed]] {
    uint8_t channel_id;                          // IntercomChannelId of the payload
    uint16_t data_size;                          // meaningful bytes of `data`, 0..1019
    uint8_t data[INTERCOM_FRAME_DATA_SIZE_MAX];  // the payload
    uint16_t check;                              // CRC-16 of bytes 0 .. 2 + data_size
} IntercomFrame;

static_assert(sizeof(IntercomFrame) == INTERCOM_FRAME_SIZE, "a frame is exactly 1024 bytes on the wire");

// Puts min(data_size, 1019) bytes of `data` in `frame` with `channel_id`,
// sets `data_size` and the check. Returns the count put in; the caller sends
// the rest in further frames. The rest of `frame->data` is left as it was.
// Any thread.
size_t intercom_build_frame(IntercomFrame* frame, uint8_t channel_id, const void* data, size_t data_size);

// CRC-16 (polynomial 0x0007, initial value 0, most significant bit first,
// no reflection, no final XOR) of the first 3 + data_size bytes of `frame`.
// `data_size` must be at most 1019. Any context.
uint16_t intercom_frame_get_checksum(const IntercomFrame* frame);

// The same CRC over `size` bytes of `data` (the frame's checksum is this
// over its used bytes). Any context.
uint16_t intercom_crc16(const void* data, size_t size);

// False when `data_size` is 1020 or more, else whether `check` matches the
// used bytes. The channel id is not looked at. Any context.
bool intercom_frame_is_valid(const IntercomFrame* frame);

// Writes a text dump of the whole frame (header, all 1019 data bytes in hex,
// 32 per line, and the check) to the log outputs without a log header.
// Thread context (the text is built on the heap).
void intercom_dump_frame(const IntercomFrame* frame);

// The handshake's control string: the source revision of this build (eight
// hexadecimal digits). Both sides must send the same string, so only a host
// built from the same revision gets a link. Lives for the whole run.
const char* intercom_get_control_string();

// Runs the start-up handshake on `serial` (initialised, flow control on;
// polled, no DMA), all within one window of 1000 ms from the call:
// presence of the host (its RTS, our CTS input, held low for 100 more
// samples than high, one sample every 10 µs), then the control string, one
// character at a time: send it, wait until it has left, then read until the
// host's copy of the same character arrives, skipping any other byte.
// Returns true on success; on failure logs why (tag "IntercomSync") and
// returns false. Thread context; busy for up to a second.
bool intercom_sync_serial(KesuHalSerialHandle* serial);
