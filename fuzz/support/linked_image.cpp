/*
 * Boots the firmware image with an in-process air and a host peer held in file-scope optionals, so
 * every later call works on the single link that boot_linked_image sets up, and that call must
 * come first. The boot opens every payload channel from the host and waits for the device to
 * declare its listed channels ready. When asked, it also joins Wi-Fi. It then records each
 * channel's payload count as a baseline, so that checks judge only what the device sent after the
 * boot. The air echoes back every frame except those the station itself sent.
 */
#include "fuzz/support/linked_image.h"

#include <algorithm>
#include <optional>
#include <span>

#include "fuzz/support/device_payloads.h"
#include "fuzz/support/firmware_target.h"
#include "host/link/wifi_message.h"
#include "sim/nwp/in_process_air.h"
#include "sim/nwp/nwp_model.h"
#include "tests/support/image_with_nwp.h"
#include "tests/support/sim_test.h"

namespace wren::fuzz {

namespace {

using host::ChannelId;

// Ble, Matter and Debug are not in this list, so the boot does not wait for them to be ready.
constexpr ChannelId kDeviceChannels[] = {ChannelId::Input,        ChannelId::WifiControl, ChannelId::WifiData,
                                         ChannelId::StatusLights, ChannelId::Cli,         ChannelId::CryptoBackup,
                                         ChannelId::TlsCrypto,    ChannelId::SlInfo};

// emplace on a later boot replaces these. g_seen is indexed by channel id.
std::optional<test::HostPeer> g_peer;
std::optional<sim::nwp::InProcessAir> g_air;
std::array<size_t, host::kChannelCount> g_seen{};

// Compares bytes 6..11, the source address of an Ethernet header, with the station's MAC. A frame
// shorter than 12 bytes never matches, so it is echoed.
bool station_mac(std::span<const uint8_t> frame) {
    const auto mac = sim::nwp::nwp_model().station_mac();
    return frame.size() >= 12 && std::equal(mac.begin(), mac.end(), frame.begin() + 6);
}

bool join_lab_network() {
    const auto connect = host::wifi_encode_connect("wren-lab", "wren-lab-passphrase", host::WifiSecurity::Wpa2);
    // A failed encoding or a refused send fails the join before any waiting.
    if (!connect || !g_peer->send(ChannelId::WifiControl, *connect)) {
        return false;
    }
    // The first Connect response found decides the result. Other responses are skipped, and the
    // wait goes on, up to a limit of 10'000, until a Connect response arrives.
    return test::wait_for(
        [] {
            for (const auto& payload : g_peer->payloads(ChannelId::WifiControl)) {
                const auto response = host::wifi_decode_response(payload);
                if (response && response->type == host::WifiRequestType::Connect) {
                    return response->status == host::WifiStatus::Ok;
                }
            }
            return false;
        },
        10'000);
}

}  // namespace

bool boot_linked_image(bool join_wifi) {
    // The air and its responder are in place before the image boots.
    g_air.emplace();
    // The host's frames (not the station's own) come back from the LAN.
    g_air->set_responder([](std::span<const uint8_t> frame) {
        if (!station_mac(frame)) {
            g_air->inject(frame);
        }
    });
    g_peer.emplace();
    g_peer->start();
    if (!test::boot_image_with_nwp() || !g_peer->wait_handshake(3000)) {
        return false;
    }
    // Ids 0..10 are every channel but Meta, because kPayloadChannelCount is 11.
    for (uint8_t channel = 0; channel < host::kPayloadChannelCount; ++channel) {
        g_peer->open_channel(static_cast<ChannelId>(channel));
    }
    for (ChannelId channel : kDeviceChannels) {
        // Any device channel not ready within 5000 fails the whole boot.
        if (!g_peer->wait_peer_ready(channel, 5000)) {
            return false;
        }
    }
    if (join_wifi && !join_lab_network()) {
        return false;
    }
    // Lets boot-time traffic arrive before the baseline is taken.
    test::advance_ms(500);
    // The baseline covers all 12 channels, Meta included.
    for (uint8_t channel = 0; channel < host::kChannelCount; ++channel) {
        g_seen[channel] = g_peer->payloads(static_cast<ChannelId>(channel)).size();
    }
    return true;
}

test::HostPeer& linked_host() {
    return *g_peer;
}

const std::array<size_t, host::kChannelCount>& payloads_at_boot() {
    return g_seen;
}

void finish_input(uint32_t settle_ms) {
    // The host's bytes must leave first, so that the settle time measures only the device's
    // answer.
    g_peer->wait_sent(2000);
    test::advance_ms(settle_ms);
    check_what_the_host_saw();
}

void check_what_the_host_saw() {
    for (uint8_t channel = 0; channel < host::kChannelCount; ++channel) {
        const auto& payloads = g_peer->payloads(static_cast<ChannelId>(channel));
        // Starts at the boot-time count, so payloads sent during the boot are never judged.
        for (size_t i = g_seen[channel]; i < payloads.size(); ++i) {
            if (auto fault = device_payload_fault(static_cast<ChannelId>(channel), payloads[i])) {
                target_failure("the device sent a payload the host cannot decode: " + *fault);
            }
        }
    }
    // Only framing, unknown-channel and protocol errors are findings. Any other kind passes.
    if (const auto& error = g_peer->error()) {
        switch (error->kind) {
            case host::LinkErrorKind::Framing:
            case host::LinkErrorKind::UnknownChannel:
            case host::LinkErrorKind::Protocol:
                target_failure("the host's end of the link broke: " + error->detail);
                break;
            default:
                break;  // the host's own time-outs: the device stopped reading
        }
    }
}

}  // namespace wren::fuzz
