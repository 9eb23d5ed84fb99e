// The link into the booted firmware image, from the host's side: the image
// runs with its Wi-Fi station joined to an access point, a host on USART0
// has done the handshake and opened every channel, and the device has
// declared its own ready. Each input is a stream of operations the host
// performs on the wire:
//
//   op & 3 == 0  a sound frame: channel (a byte; below 12 unless op & 4),
//                payload length (u16, modulo 1020), the payload; the size
//                and the check are made right, so mutations reach the
//                channel's decoder instead of the checksum
//   op & 3 == 1  a frame exactly as the input has it (1024 bytes: a bad
//                size or check, a corrupt stream)
//   op & 3 == 2  let 1 + (a byte) ms pass (2 s at most in all)
//   op & 3 == 3  1 + (a byte) % 64 raw bytes (a stream out of step, a frame
//                begun and never finished)
//
// The access points' LAN answers every frame the host bridges to it with
// the frame itself, so the host's WifiData frames come back to the
// station: IPv6 ones reach the device's own IP stack, the others go back
// to the host.
//
// Besides the chip's own outcome, every payload the device sends must
// decode with the host's codec of its channel, and the host's end of the
// link must see no fault of the device's making (a bad frame, an unknown
// channel, a Meta message the firmware never sends).
#include <optional>
#include <span>
#include <vector>

#include "fuzz/support/defined_stops.h"
#include "fuzz/support/device_payloads.h"
#include "fuzz/support/firmware_target.h"
#include "fuzz/support/fuzz_input.h"
#include "host/link/channel.h"
#include "host/link/frame.h"
#include "host/link/wifi_message.h"
#include "sim/nwp/in_process_air.h"
#include "sim/nwp/nwp_model.h"
#include "tests/support/host_peer.h"
#include "tests/support/image_with_nwp.h"
#include "tests/support/sim_test.h"

namespace {

using wren::fuzz::FuzzInput;
using wren::host::ChannelId;
using wren::test::advance_ms;
using wren::test::wait_for;

constexpr ChannelId kDeviceChannels[] = {ChannelId::Input,        ChannelId::WifiControl, ChannelId::WifiData,
                                         ChannelId::StatusLights, ChannelId::Cli,         ChannelId::CryptoBackup,
                                         ChannelId::TlsCrypto,    ChannelId::SlInfo};
constexpr uint32_t kWaitBudgetMs = 2000;

std::optional<wren::test::HostPeer> g_peer;
std::optional<wren::sim::nwp::InProcessAir> g_air;
// Payloads of each channel the device had sent at the snapshot.
std::array<size_t, wren::host::kChannelCount> g_seen{};

bool station_mac(std::span<const uint8_t> frame) {
    const auto mac = wren::sim::nwp::nwp_model().station_mac();
    return frame.size() >= 12 && std::equal(mac.begin(), mac.end(), frame.begin() + 6);
}

bool boot() {
    g_air.emplace();
    // The host's frames (not the station's own) come back from the LAN.
    g_air->set_responder([](std::span<const uint8_t> frame) {
        if (!station_mac(frame)) {
            g_air->inject(frame);
        }
    });
    g_peer.emplace();
    g_peer->start();
    if (!wren::test::boot_image_with_nwp() || !g_peer->wait_handshake(3000)) {
        return false;
    }
    for (uint8_t channel = 0; channel < wren::host::kPayloadChannelCount; ++channel) {
        g_peer->open_channel(static_cast<ChannelId>(channel));
    }
    for (ChannelId channel : kDeviceChannels) {
        if (!g_peer->wait_peer_ready(channel, 5000)) {
            return false;
        }
    }
    const auto connect = wren::host::wifi_encode_connect("wren-lab", "wren-lab-passphrase", wren::host::WifiSecurity::Wpa2);
    if (!connect || !g_peer->send(ChannelId::WifiControl, *connect)) {
        return false;
    }
    const bool joined = wait_for(
        [] {
            for (const auto& payload : g_peer->payloads(ChannelId::WifiControl)) {
                const auto response = wren::host::wifi_decode_response(payload);
                if (response && response->type == wren::host::WifiRequestType::Connect) {
                    return response->status == wren::host::WifiStatus::Ok;
                }
            }
            return false;
        },
        10'000);
    if (!joined) {
        return false;
    }
    advance_ms(500);
    for (uint8_t channel = 0; channel < wren::host::kChannelCount; ++channel) {
        g_seen[channel] = g_peer->payloads(static_cast<ChannelId>(channel)).size();
    }
    return true;
}

void check_what_the_host_saw() {
    for (uint8_t channel = 0; channel < wren::host::kChannelCount; ++channel) {
        const auto& payloads = g_peer->payloads(static_cast<ChannelId>(channel));
        for (size_t i = g_seen[channel]; i < payloads.size(); ++i) {
            if (auto fault = wren::fuzz::device_payload_fault(static_cast<ChannelId>(channel), payloads[i])) {
                wren::fuzz::target_failure("the device sent a payload the host cannot decode: " + *fault);
            }
        }
    }
    if (const auto& error = g_peer->error()) {
        switch (error->kind) {
            case wren::host::LinkErrorKind::Framing:
            case wren::host::LinkErrorKind::UnknownChannel:
            case wren::host::LinkErrorKind::Protocol:
                wren::fuzz::target_failure("the host's end of the link broke: " + error->detail);
                break;
            default:
                break;  // the host's own time-outs: the device stopped reading
        }
    }
}

void run(std::span<const uint8_t> bytes) {
    FuzzInput in(bytes);
    uint32_t waited = 0;
    while (!in.empty()) {
        const uint8_t op = in.u8();
        switch (op & 3) {
            case 0: {
                uint8_t channel = in.u8();
                if ((op & 4) == 0) {
                    channel %= wren::host::kChannelCount;
                }
                const size_t length = in.u16() % (wren::host::kFramePayloadMax + 1);
                wren::host::Frame frame{};
                wren::host::frame_build(frame, channel, in.bytes(length));
                g_peer->send_raw(frame);
                break;
            }
            case 1: {
                wren::host::Frame frame{};
                const auto raw = in.bytes(frame.size());
                std::copy(raw.begin(), raw.end(), frame.begin());
                g_peer->send_raw(frame);
                break;
            }
            case 2: {
                const uint32_t ms = std::min<uint32_t>(1u + in.u8(), kWaitBudgetMs - waited);
                if (ms > 0) {
                    advance_ms(ms);
                    waited += ms;
                }
                break;
            }
            default:
                g_peer->send_raw(in.bytes(1u + in.u8() % 64));
                break;
        }
    }
    g_peer->wait_sent(2000);
    advance_ms(100);
    check_what_the_host_saw();
}

}  // namespace

int main(int argc, char** argv) {
    wren::fuzz::FirmwareTarget target;
    target.boot = &boot;
    target.run = &run;
    target.defined_stops = wren::fuzz::link_defined_stops();
    return wren::fuzz::firmware_fuzz_main(argc, argv, std::move(target));
}
