// The WifiData channel from the host's side: the co-processor's bridge
// between the host's Ethernet interface and the Wi-Fi network. Every
// payload is raw Ethernet (destination, source, EtherType, data; no frame
// check sequence), but the two directions are framed differently:
//
//   host -> device   one whole Ethernet frame per link payload, so at most
//                    1019 bytes a frame: an interface MTU of 1005;
//   device -> host   each frame cut into consecutive link payloads of at
//                    most 1019 bytes (a 1514-byte frame comes as 1019 + 495)
//                    with no other framing; frames shorter than 60 bytes
//                    come padded to 60. IPv6 never comes: the device keeps
//                    it for its own node.
//
// The device's frames are put back together here. Only IPv4 says how long
// its frame is (the total length of its header), so an IPv4 frame is taken
// as its first piece and as many following pieces as its length needs;
// every other frame (ARP above all) is taken whole from one payload. A
// piece that continues a frame is exactly as long as the rest of the frame
// or 1019 bytes: anything else means the device dropped the rest (a link
// that did not take it in time), and that payload begins a new frame.
//
// No I/O and no clock: feed payloads in order, take frames out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace wren::host {

// The largest Ethernet frame the host may send, and the MTU of an interface
// that sends nothing larger.
inline constexpr size_t kWifiDataHostFrameMax = 1019;
inline constexpr size_t kWifiDataMtu = kWifiDataHostFrameMax - 14;
// The largest frame the device passes on: a 1500-byte packet on an
// Ethernet LAN.
inline constexpr size_t kWifiDataDeviceFrameMax = 1514;
// Frames shorter than this reach the host padded to it.
inline constexpr size_t kWifiDataMinimumFrame = 60;

// What the reassembly has seen, for statistics.
struct WifiDataInStats {
    uint64_t payloads = 0;    // link payloads fed
    uint64_t frames = 0;      // whole frames handed out
    uint64_t bytes = 0;       // their bytes
    uint64_t incomplete = 0;  // IPv4 frames dropped because their later pieces never came
    uint64_t malformed = 0;   // payloads dropped because they begin no frame that can be taken (below)
};

class WifiDataReassembly {
public:
    // Feeds the next WifiData payload from the device. Returns the frame it
    // completes, if any. A payload is dropped as malformed when it is
    // shorter than an Ethernet header; when it carries IPv4 whose header is
    // cut short or broken (version, header length, a total length below the
    // header's or above 1500); or when it begins an IPv4 frame longer than
    // itself without being a full 1019-byte piece.
    std::optional<std::vector<uint8_t>> feed(std::span<const uint8_t> payload);

    // Bytes of an IPv4 frame collected so far whose rest is awaited.
    size_t pending() const {
        return pending_.size();
    }
    const WifiDataInStats& stats() const {
        return stats_;
    }

private:
    std::optional<std::vector<uint8_t>> begin_frame(std::span<const uint8_t> payload);
    std::vector<uint8_t> deliver(std::vector<uint8_t> frame);

    std::vector<uint8_t> pending_;
    size_t expected_ = 0;
    WifiDataInStats stats_;
};

}  // namespace wren::host
