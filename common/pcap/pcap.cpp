/*
 * Builds the raw bytes of a classic pcap capture: one fixed 24-byte file header and one
 * variable-length record per frame. Every field goes through put, which copies the value in host
 * byte order and returns the position just past it, so each builder chains calls by advancing one
 * cursor. record sizes its vector up front as the record header plus the kept frame bytes, so the
 * fields and frame fill it exactly.
 */
#include "common/pcap/pcap.h"

#include <algorithm>
#include <cstring>

namespace wren::pcap {

namespace {

constexpr uint32_t kMagicMicroseconds = 0xA1B2C3D4;
constexpr uint16_t kVersionMajor = 2;
constexpr uint16_t kVersionMinor = 4;

// The capture is written in this machine's byte order, which the magic
// number tells a reader.
template <typename T>
uint8_t* put(uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof value);
    return at + sizeof value;
}

}  // namespace

std::array<uint8_t, kFileHeaderSize> file_header() {
    std::array<uint8_t, kFileHeaderSize> header{};
    uint8_t* at = header.data();
    at = put(at, kMagicMicroseconds);
    at = put(at, kVersionMajor);
    at = put(at, kVersionMinor);
    at = put(at, int32_t{0});   // time zone: UTC
    at = put(at, uint32_t{0});  // accuracy of the times
    at = put(at, kSnapLength);
    put(at, kLinkTypeEthernet);
    return header;
}

std::vector<uint8_t> record(uint64_t unix_time_ns, std::span<const uint8_t> frame) {
    // Frames longer than the snap length are cut. For example, a 70000-byte frame keeps 65535
    // bytes, and the header records 65535 as captured and 70000 as original.
    const auto kept = static_cast<uint32_t>(std::min<size_t>(frame.size(), kSnapLength));
    std::vector<uint8_t> bytes(kRecordHeaderSize + kept);
    uint8_t* at = bytes.data();
    at = put(at, static_cast<uint32_t>(unix_time_ns / 1'000'000'000));
    // The time is split into whole seconds and the microseconds left over. For example,
    // 1'500'000'123 ns gives 1 s and 500'000'123 % 1e9 / 1000 = 500000 µs, dropping the last 123
    // ns.
    at = put(at, static_cast<uint32_t>(unix_time_ns % 1'000'000'000 / 1000));
    at = put(at, kept);
    at = put(at, static_cast<uint32_t>(frame.size()));
    std::copy_n(frame.begin(), kept, at);
    return bytes;
}

}  // namespace wren::pcap
