/*
 * Runs a NetBridge on a DeviceSession. up() reads the device's MAC from replayed SlInfo reports,
 * opens WifiData, creates the bridge and registers its TAP descriptor as a session source; down()
 * removes the source and frees the bridge. on_event passes WifiData payloads to the bridge while
 * it is up and counts them as dropped while it is down.
 */
#include "host/wrenctl/net_service.h"

#include <cstdio>

#include "host/link/frame.h"
#include "host/link/sl_info_message.h"
#include "host/link/wifi_message.h"

namespace wren::host {

namespace {

// The link's queue towards the device that the TAP may fill: a few frames,
// so that the wire never idles while the host has frames, and no more, so
// that a frame waits here for a few milliseconds at most.
constexpr size_t kLinkRoom = 8 * kFrameSize;
// Frames read from the TAP in one go.
constexpr size_t kTapBatch = 8;

}  // namespace

NetService::NetService(DeviceSession& session) : session_(session) {}

std::optional<std::array<uint8_t, 6>> NetService::device_mac() const {
    // Scans the replayed SlInfo payloads for the sl_wifi_mac property and returns at the first one
    // found, whether or not it parses.
    for (const auto& payload : session_.replay_payloads(ChannelId::SlInfo)) {
        const auto property = sl_info_decode(payload);
        if (!property || property->key != "sl_wifi_mac") {
            continue;
        }
        std::array<uint8_t, 6> mac{};
        unsigned parts[6];
        char end = 0;
        // Exactly six conversions means six hex pairs with nothing after them: "02:00:00:00:00:01"
        // gives 6, a trailing character fills end and gives 7, and "unknown" gives 0.
        if (std::sscanf(property->value.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &parts[0], &parts[1], &parts[2],
                        &parts[3], &parts[4], &parts[5], &end) != 6) {
            return std::nullopt;  // "unknown": the device could not read it
        }
        for (size_t i = 0; i < mac.size(); ++i) {
            mac[i] = static_cast<uint8_t>(parts[i]);
        }
        return mac;
    }
    return std::nullopt;
}

NetService::~NetService() {
    if (bridge_) {
        // The source is removed so that the session no longer polls a descriptor whose bridge is
        // destroyed along with this service.
        session_.remove_source(bridge_->fd());
    }
}

void NetService::on_event(const LinkEvent& event) {
    const auto* data = std::get_if<ChannelData>(&event);
    if (data == nullptr || data->channel != ChannelId::WifiData) {
        return;
    }
    if (bridge_) {
        bridge_->on_device_payload(data->payload);
    } else {
        ++dropped_while_down_;
    }
}

std::string NetService::up(const NetBridgeOptions& options) {
    if (bridge_) {
        throw Failure("the network is up already, on " + bridge_->name() + " (net down first)");
    }
    NetBridgeOptions with_mac = options;
    // The MAC from the device always replaces any MAC the caller gave.
    with_mac.mac = device_mac();
    if (!with_mac.mac) {
        throw Failure("the device has not named its Wi-Fi MAC address yet (its platform info report): try again");
    }
    Channels& link = session_.link();
    // Opened before the bridge exists, so the first frame read from the TAP can be sent.
    link.open_channel(ChannelId::WifiData);
    // If the constructor throws, bridge_ stays empty and the service remains down.
    bridge_ = std::make_unique<NetBridge>(
        with_mac, [&link](std::span<const uint8_t> frame) { return link.send(ChannelId::WifiData, frame); });
    NetBridge* bridge = bridge_.get();
    // The TAP is read in batches of kTapBatch frames, and only while the link's pending output is
    // below kLinkRoom.
    session_.add_source(
        bridge->fd(), [bridge] { bridge->on_tap_readable(kTapBatch); },
        [&link] { return link.tx_pending() < kLinkRoom; });
    std::string text = "net: " + bridge->name() + " up, MAC " + format_mac(*with_mac.mac) + " (the device's), MTU " +
                       std::to_string(kWifiDataMtu) + " (frames of at most " + std::to_string(kWifiDataHostFrameMax) +
                       " bytes)";
    if (!options.pcap.empty()) {
        text += ", capture in " + options.pcap;
    }
    if (!bridge->setup_warning().empty()) {
        text += "\nnet: " + bridge->name() + " " + bridge->setup_warning();
    }
    return text;
}

std::string NetService::down() {
    if (!bridge_) {
        throw Failure("the network is not up");
    }
    std::string text = bridge_->stats_text() + "\nnet: " + bridge_->name() + " down";
    // The source is removed before the bridge is freed, because its callback holds a raw pointer
    // to the bridge.
    session_.remove_source(bridge_->fd());
    bridge_.reset();
    return text;
}

std::string NetService::stats() {
    if (!bridge_) {
        // Not an error: stats while the network is down reports how many device payloads were
        // dropped.
        return "net: down (" + std::to_string(dropped_while_down_) + " payloads from the device dropped meanwhile)";
    }
    return bridge_->stats_text();
}

}  // namespace wren::host
