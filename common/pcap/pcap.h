// Packet captures in the classic pcap file format, as tcpdump, tshark and
// Wireshark read them: a 24-byte file header, then one record a frame (a
// 16-byte header with the time and the lengths, then the frame's bytes).
// Every capture here holds Ethernet frames (link type 1) with times in
// microseconds, written in the writer's byte order (readers take either).
//
// No I/O: these build the bytes; the caller writes them where it keeps its
// capture. A record is built whole, so that one write() puts it in a file
// opened for appending even when several processes share that file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace wren::pcap {

inline constexpr size_t kFileHeaderSize = 24;
inline constexpr size_t kRecordHeaderSize = 16;
// The longest frame a record keeps whole; a longer one is cut to it (its
// original length is still recorded).
inline constexpr uint32_t kSnapLength = 65535;
inline constexpr uint32_t kLinkTypeEthernet = 1;

// The file header: magic 0xA1B2C3D4, version 2.4, time zone and accuracy 0,
// the snap length, Ethernet.
std::array<uint8_t, kFileHeaderSize> file_header();

// One record: `frame` seen at `unix_time_ns` (nanoseconds since the epoch,
// kept to the microsecond).
std::vector<uint8_t> record(uint64_t unix_time_ns, std::span<const uint8_t> frame);

}  // namespace wren::pcap
