// wrenctl's end of the link, fed what a device or a corrupt line can send:
// the handshake's characters, frames sound and corrupt, a stream out of
// step, CTS flapping, time passing. Each input is a stream of operations:
//
//   op & 7 == 0  a sound frame: channel (a byte; below 12 unless op & 8),
//                payload length (u16, modulo 1020), the payload; the size
//                and check made right, so that mutations reach the
//                channel's decoder; handed over in pieces of 1 + (a byte)
//   op & 7 == 1  a frame exactly as the input has it (1024 bytes)
//   op & 7 == 2  1 + (a byte) % 64 raw bytes
//   op & 7 == 3  let (a u16) ms pass
//   op & 7 == 4  CTS to (op & 8) (high: hold off)
//   op & 7 == 5  take up to 1 + (a u16) bytes to send
//   op & 7 == 6  open a channel, or queue a payload on it, or a probe
//   op & 7 == 7  a transport backlog of (a u16) bytes
//
// The input's first byte chooses how the link starts: bit 0 set plays a
// device that does the handshake right away (the rest then starts with the
// link up), otherwise the input's own bytes face the handshake.
//
// Every payload the link hands up is decoded as wrenctl decodes that
// channel's, and what the link reports must hold together: payloads within
// a frame, channel ids in range, a final state kept for good.
#include "host/link/host_link.h"

#include <cstdint>
#include <span>
#include <variant>

#include "fuzz/support/device_payloads.h"
#include "fuzz/support/fuzz_input.h"

namespace {

using wren::fuzz::broken;
using wren::fuzz::FuzzInput;
using namespace wren::host;

constexpr const char* kControlString = "wren-fuzz-1";

struct Run {
    HostLink link{HostLinkConfig{kControlString}};
    uint64_t now = 0;
    bool final_seen = false;

    void drain() {
        while (auto event = link.poll_event()) {
            if (const auto* data = std::get_if<ChannelData>(&*event)) {
                if (data->payload.size() > kFramePayloadMax ||
                    static_cast<size_t>(data->channel) >= kPayloadChannelCount) {
                    broken("a payload out of bounds");
                }
                // A payload wrenctl cannot decode is reported as an error,
                // not a failure of the host: the decoders' answer is all
                // that matters here.
                (void)wren::fuzz::device_payload_fault(data->channel, data->payload);
            } else if (const auto* ready = std::get_if<PeerReady>(&*event)) {
                if (static_cast<size_t>(ready->channel) >= kPayloadChannelCount) {
                    broken("a ready channel out of range");
                }
            }
        }
        const bool final = link.state() == LinkState::Broken || link.state() == LinkState::HandshakeFailed;
        if (final_seen && !final) {
            broken("the link left a final state");
        }
        final_seen = final;
    }

    void handshake() {
        link.set_cts(false, now);
        for (const char c : std::string_view(kControlString)) {
            const uint8_t byte = static_cast<uint8_t>(c);
            link.receive(std::span(&byte, 1), now);
            (void)link.take_tx();
        }
        drain();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(std::span(data, size));
    Run run;
    run.link.start(run.now);
    if ((in.u8() & 1) != 0) {
        run.handshake();
    }
    while (!in.empty()) {
        const uint8_t op = in.u8();
        switch (op & 7) {
            case 0: {
                uint8_t channel = in.u8();
                if ((op & 8) == 0) {
                    channel %= kChannelCount;
                }
                const size_t length = in.u16() % (kFramePayloadMax + 1);
                Frame frame{};
                frame_build(frame, channel, in.bytes(length));
                const size_t piece = 1u + in.u8();
                for (size_t at = 0; at < frame.size(); at += piece) {
                    run.link.receive(std::span(frame).subspan(at, std::min(piece, frame.size() - at)), run.now);
                }
                break;
            }
            case 1: {
                Frame frame{};
                const auto raw = in.bytes(frame.size());
                std::copy(raw.begin(), raw.end(), frame.begin());
                run.link.receive(frame, run.now);
                break;
            }
            case 2:
                run.link.receive(in.bytes(1u + in.u8() % 64), run.now);
                break;
            case 3:
                run.now += in.u16();
                run.link.tick(run.now);
                break;
            case 4:
                run.link.set_cts((op & 8) != 0, run.now);
                break;
            case 5:
                (void)run.link.take_tx(1u + in.u16());
                break;
            case 6: {
                const auto channel = static_cast<ChannelId>(in.u8() % kChannelCount);
                if ((op & 8) != 0) {
                    (void)run.link.open_channel(channel);
                } else if ((op & 16) != 0) {
                    (void)run.link.send_probe();
                } else {
                    (void)run.link.send(channel, in.bytes(in.u16() % 4096));
                }
                break;
            }
            default:
                run.link.set_tx_backlog(in.u16(), run.now);
                break;
        }
        run.drain();
    }
    return 0;
}
