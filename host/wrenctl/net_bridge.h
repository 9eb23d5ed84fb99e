// `wrenctl net`: the host's network interface through the co-processor, as
// a Linux TAP interface carrying the link's WifiData channel.
//
//   the TAP takes the device's Wi-Fi MAC address as its own;
//   TAP -> device   each Ethernet frame the host's stack sends on the TAP is
//                   one WifiData payload; a frame larger than a payload
//                   (1019 bytes) is refused and counted (the TAP's MTU is
//                   set to 1005 so that the stack sends none);
//   device -> TAP   the device's payloads are put back together into frames
//                   (host/link/wifi_data.h) and written to the TAP.
//
// With a capture file, every frame that crosses the link either way is also
// written to it in pcap format.
//
// The bridge does no waiting of its own: whoever runs the session polls
// fd() and calls on_tap_readable() when the link has room, and hands it
// every WifiData payload; so it runs inside a session holder, the console
// or a foreground `net up` alike. Single-threaded.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/link/wifi_data.h"

namespace wren::host {

struct NetBridgeOptions {
    // The TAP interface: used as it is when it exists (one made with
    // `ip tuntap add dev NAME mode tap user $USER`), created otherwise (which
    // needs CAP_NET_ADMIN). "%d" in the name takes the first free number.
    std::string tap = "wren%d";
    // A pcap file for the frames on the link (empty: none).
    std::string pcap;
    // The interface's MAC address: the device's Wi-Fi MAC. A Wi-Fi
    // station sends and receives frames of its own address only, so the
    // host's frames must carry it (the device's own IPv6 node uses it too;
    // it keeps IPv6 for itself). Set by whoever runs the bridge.
    std::optional<std::array<uint8_t, 6>> mac;
};

struct NetStats {
    // Host to device.
    uint64_t to_device_frames = 0;
    uint64_t to_device_bytes = 0;
    uint64_t refused_too_large = 0;  // larger than one payload
    // Device to host: the reassembly's counts, and frames the TAP did not take.
    WifiDataInStats to_host;
    uint64_t tap_write_failures = 0;
    uint64_t capture_failures = 0;
};

class NetBridge {
public:
    // Sends one payload on WifiData; false when the link refuses it.
    using SendToDevice = std::function<bool(std::span<const uint8_t> frame)>;

    // Opens (or creates) the TAP, sets its MTU to 1005 and brings it up,
    // and opens the capture. Throws Failure with the reason.
    NetBridge(const NetBridgeOptions& options, SendToDevice send);
    ~NetBridge();
    NetBridge(const NetBridge&) = delete;
    NetBridge& operator=(const NetBridge&) = delete;

    // The TAP's descriptor (non-blocking), to poll for frames from the host.
    int fd() const {
        return fd_;
    }
    // The interface's name as the kernel gave it.
    const std::string& name() const {
        return name_;
    }
    // What could not be set on the interface (its MTU, its state), for the
    // user to do by hand; empty when all went well.
    const std::string& setup_warning() const {
        return setup_warning_;
    }

    // Reads up to `max_frames` frames from the TAP and sends each that fits.
    void on_tap_readable(size_t max_frames);
    // One WifiData payload from the device.
    void on_device_payload(std::span<const uint8_t> payload);

    const NetStats& stats() const {
        return stats_;
    }
    // The statistics as lines of text, for `net stats`.
    std::string stats_text() const;

private:
    void capture(std::span<const uint8_t> frame);

    int fd_ = -1;
    std::string name_;
    std::string setup_warning_;
    std::string pcap_path_;
    std::FILE* pcap_ = nullptr;
    SendToDevice send_;
    std::vector<uint8_t> buffer_;
    WifiDataReassembly reassembly_;
    NetStats stats_;
    uint64_t started_ms_ = 0;
};

}  // namespace wren::host
