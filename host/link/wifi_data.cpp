/*
 * Puts back together the Ethernet frames that the device splits across WifiData link payloads.
 * feed first checks whether an IPv4 frame is partly collected and this payload is the piece due
 * next. Otherwise begin_frame reads the Ethernet and IPv4 headers to decide whether the payload is
 * a whole frame, the first 1019-byte piece of a longer one, or malformed. pending_ and expected_
 * carry a partial frame from one call to the next, and every frame handed out passes through
 * deliver so the statistics count it.
 */
#include "host/link/wifi_data.h"

#include <algorithm>

namespace wren::host {

namespace {

constexpr size_t kEthernetHeader = 14;
constexpr size_t kIpv4HeaderMin = 20;
// 1514 - 14 = 1500, the largest IPv4 total length accepted.
constexpr size_t kIpv4TotalMax = kWifiDataDeviceFrameMax - kEthernetHeader;
constexpr uint16_t kEtherTypeIpv4 = 0x0800;

}  // namespace

std::optional<std::vector<uint8_t>> WifiDataReassembly::feed(std::span<const uint8_t> payload) {
    ++stats_.payloads;
    if (!pending_.empty()) {
        // The due piece is the whole rest or 1019 bytes, whichever is smaller: after 1019 bytes of
        // a 1514-byte frame the rest is 495, so only a 495-byte payload continues it.
        const size_t rest = expected_ - pending_.size();
        if (payload.size() == std::min(rest, kWifiDataHostFrameMax)) {
            pending_.insert(pending_.end(), payload.begin(), payload.end());
            if (pending_.size() < expected_) {
                return std::nullopt;
            }
            std::vector<uint8_t> frame;
            // The swap leaves pending_ empty, which tells the next feed that no frame is in
            // progress.
            frame.swap(pending_);
            return deliver(std::move(frame));
        }
        // Not the piece that was due: the device dropped the rest of the
        // frame, and this payload begins the next one.
        ++stats_.incomplete;
        // The partial frame is thrown away and the payload falls through to begin_frame as a new
        // start.
        pending_.clear();
    }
    return begin_frame(payload);
}

std::optional<std::vector<uint8_t>> WifiDataReassembly::begin_frame(std::span<const uint8_t> payload) {
    if (payload.size() < kEthernetHeader) {
        ++stats_.malformed;
        return std::nullopt;
    }
    // The EtherType is big-endian at bytes 12-13, as on the wire, unlike the link's little-endian
    // fields.
    const uint16_t ether_type = static_cast<uint16_t>(payload[12] << 8 | payload[13]);
    if (ether_type != kEtherTypeIpv4) {
        // A frame that is not IPv4 carries no length, so it is taken whole from this one payload.
        return deliver(std::vector<uint8_t>(payload.begin(), payload.end()));
    }
    if (payload.size() < kEthernetHeader + kIpv4HeaderMin) {
        ++stats_.malformed;
        return std::nullopt;
    }
    const uint8_t* ip = payload.data() + kEthernetHeader;
    // The header length counts 32-bit words, so a first byte of 0x45 gives version 4 and 20 bytes;
    // the total length is big-endian at IPv4 bytes 2-3.
    const size_t header_length = static_cast<size_t>(ip[0] & 0x0F) * 4;
    const size_t total_length = static_cast<size_t>(ip[2] << 8 | ip[3]);
    if ((ip[0] >> 4) != 4 || header_length < kIpv4HeaderMin || total_length < header_length ||
        total_length > kIpv4TotalMax) {
        ++stats_.malformed;
        return std::nullopt;
    }
    // A short frame comes padded: then the payload is longer than the
    // packet, and the padding stays (it means nothing, as on a wire).
    const size_t frame_length = kEthernetHeader + total_length;
    if (payload.size() >= frame_length) {
        return deliver(std::vector<uint8_t>(payload.begin(), payload.end()));
    }
    // Only a full 1019-byte payload can be the first piece of a longer frame; a shorter one that
    // falls short of its own length has lost bytes.
    if (payload.size() != kWifiDataHostFrameMax) {
        ++stats_.malformed;
        return std::nullopt;
    }
    pending_.assign(payload.begin(), payload.end());
    // expected_ is set only here and read only while pending_ is not empty.
    expected_ = frame_length;
    return std::nullopt;
}

std::vector<uint8_t> WifiDataReassembly::deliver(std::vector<uint8_t> frame) {
    ++stats_.frames;
    stats_.bytes += frame.size();
    return frame;
}

}  // namespace wren::host
