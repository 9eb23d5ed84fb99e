// The link's frame: what every 1024 bytes on the wire are once the
// handshake is done, in both directions.
//
//   offset  size  field
//   0       1     channel id (0..11)
//   1       2     data size, little-endian, 0..1019
//   3       1019  data; bytes at data size and beyond carry no meaning
//   1022    2     check, little-endian: CRC-16 over bytes 0 .. 2 + data size
//
// Frames follow each other back to back with no delimiter: a receiver finds
// them only by counting, so one lost or extra byte shifts every later frame,
// and the check is what notices.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace wren::host {

inline constexpr size_t kFrameSize = 1024;
inline constexpr size_t kFrameHeaderSize = 3;
inline constexpr size_t kFramePayloadMax = 1019;
inline constexpr size_t kFrameCheckOffset = kFrameHeaderSize + kFramePayloadMax;

using Frame = std::array<uint8_t, kFrameSize>;

// CRC-16, polynomial 0x0007 (x^16 + x^2 + x + 1), initial value 0, bits
// most significant first, no reflection, no final XOR. "123456789" gives
// 0xEF6F.
uint16_t crc16(std::span<const uint8_t> bytes);

// Puts min(payload.size(), 1019) bytes of `payload` into `frame` for
// `channel_id`, with its size and check, and returns that count; the caller
// sends the rest in further frames. Data bytes past the payload are zeroed.
size_t frame_build(Frame& frame, uint8_t channel_id, std::span<const uint8_t> payload);

inline uint8_t frame_channel(const Frame& frame) {
    return frame[0];
}
inline uint16_t frame_data_size(const Frame& frame) {
    return static_cast<uint16_t>(frame[1] | (frame[2] << 8));
}
inline uint16_t frame_stored_check(const Frame& frame) {
    return static_cast<uint16_t>(frame[kFrameCheckOffset] | (frame[kFrameCheckOffset + 1] << 8));
}

// The CRC of the frame's header and used data. A data size beyond 1019
// (an invalid frame) is taken as 1019, so the sum never reaches the check
// field itself.
uint16_t frame_checksum(const Frame& frame);

enum class FrameFault : uint8_t {
    None,
    BadSize,   // data size 1020 or more, whatever the check says
    BadCheck,  // the check does not match the header and used data
};

// Whether the frame is sound. The channel id is not examined here.
FrameFault frame_fault(const Frame& frame);
inline bool frame_is_valid(const Frame& frame) {
    return frame_fault(frame) == FrameFault::None;
}

// The used data of a frame whose data size is in range.
inline std::span<const uint8_t> frame_payload(const Frame& frame) {
    return std::span<const uint8_t>(frame).subspan(kFrameHeaderSize, frame_data_size(frame));
}

// A text dump of the whole frame, laid out as the firmware's dump on its
// log: channel, size, all 1019 data bytes in hex (32 a line) whatever the
// size says, then the stored check.
std::string frame_dump(const Frame& frame);

}  // namespace wren::host
