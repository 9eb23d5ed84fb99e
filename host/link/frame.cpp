/*
 * Builds, checks and dumps link frames. frame_build writes the header, copies at most 1019 payload
 * bytes and stores the CRC-16 that frame_checksum computes over the header and used data.
 * frame_fault recomputes that same sum on receipt and compares it with the stored check.
 */
#include "host/link/frame.h"

#include <algorithm>
#include <cstdio>

namespace wren::host {

uint16_t crc16(std::span<const uint8_t> bytes) {
    // Byte-wise form of the bit-serial CRC: the polynomial's low terms are
    // x^2 + x + 1, so the byte shifted out of the top folds back in as
    // a ^ (a << 1) ^ (a << 2), with no table.
    uint16_t crc = 0;
    for (uint8_t byte : bytes) {
        // a is the incoming byte folded with the register's top byte; crc << 8 drops that top
        // byte, and the truncation to 16 bits keeps only what fits the register.
        const unsigned a = byte ^ (crc >> 8);
        crc = static_cast<uint16_t>((a << 1) ^ (a << 2) ^ a ^ (crc << 8));
    }
    return crc;
}

uint16_t frame_checksum(const Frame& frame) {
    // With a data size of 5 the sum covers bytes 0..7; a corrupt size of 2000 is clamped to 1019,
    // which covers bytes 0..1021 and stops just before kFrameCheckOffset.
    const size_t used = std::min<size_t>(frame_data_size(frame), kFramePayloadMax);
    return crc16(std::span<const uint8_t>(frame).first(kFrameHeaderSize + used));
}

size_t frame_build(Frame& frame, uint8_t channel_id, std::span<const uint8_t> payload) {
    const size_t n = std::min(payload.size(), kFramePayloadMax);
    // Zeroing first clears old data beyond the new payload, so a reused Frame carries no bytes of
    // an earlier one.
    frame.fill(0);
    frame[0] = channel_id;
    frame[1] = static_cast<uint8_t>(n & 0xFF);
    frame[2] = static_cast<uint8_t>(n >> 8);
    std::copy_n(payload.begin(), n, frame.begin() + kFrameHeaderSize);
    // Taken only after the size bytes are written, because the sum covers the header as well as
    // the data.
    const uint16_t check = frame_checksum(frame);
    frame[kFrameCheckOffset] = static_cast<uint8_t>(check & 0xFF);
    frame[kFrameCheckOffset + 1] = static_cast<uint8_t>(check >> 8);
    return n;
}

FrameFault frame_fault(const Frame& frame) {
    if (frame_data_size(frame) > kFramePayloadMax) {
        return FrameFault::BadSize;
    }
    // The size test comes first, so a frame whose size field is corrupt reports BadSize and never
    // reaches the checksum comparison.
    return frame_checksum(frame) == frame_stored_check(frame) ? FrameFault::None : FrameFault::BadCheck;
}

std::string frame_dump(const Frame& frame) {
    std::string text;
    // Room for the header lines, three characters per data byte, one newline per 32 bytes and the
    // trailing check line.
    text.reserve(64 + kFramePayloadMax * 3 + kFramePayloadMax / 32 + 32);
    char line[64];
    std::snprintf(line, sizeof line, "chan : %u\nsize : %u\ndata : \n", static_cast<unsigned>(frame_channel(frame)),
                  static_cast<unsigned>(frame_data_size(frame)));
    text += line;
    for (size_t i = 0; i < kFramePayloadMax; ++i) {
        if (i != 0 && i % 32 == 0) {
            text += '\n';
        }
        std::snprintf(line, sizeof line, "%02X ", static_cast<unsigned>(frame[kFrameHeaderSize + i]));
        text += line;
    }
    std::snprintf(line, sizeof line, "\ncheck: 0x%04X\n", static_cast<unsigned>(frame_stored_check(frame)));
    text += line;
    return text;
}

}  // namespace wren::host
