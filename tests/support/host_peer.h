// The in-process host peer: the host end of the link (host/link) attached to
// USART0's outside end in the simulator, for tests that talk to the firmware
// over the link in virtual time.
//
// It knows nothing of the firmware: it drives the UART model's lines and
// wire exactly as a host board would. Our RTS drives the firmware's CTS
// input, the firmware's RTS is our CTS; outgoing bytes are handed to the
// model, which paces them at the wire rate and holds them while the
// firmware's RTS is high. A timeline event every millisecond lets the link
// apply its time-outs.
//
//   run_firmware([&] {
//       HostPeer peer;
//       peer.start();                       // assert RTS, wait for the device
//       ... start the firmware's link ...
//       ASSERT_TRUE(peer.wait_handshake(2000));
//       peer.open_channel(ChannelId::Cli);
//       ASSERT_TRUE(peer.wait_peer_ready(ChannelId::Cli, 100));
//       peer.send(ChannelId::Cli, bytes);
//       ASSERT_TRUE(peer.wait_payloads(ChannelId::Cli, 1, 100));
//   });
//
// Everything here runs on the simulation thread: start() and the other
// calls from a test body, a reset handler or a timeline event; the wait
// helpers only from a firmware task (they let simulated time pass with the
// SimTest helpers).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/link/host_link.h"
#include "sim/engine/engine.h"
#include "sim/soc/uart_model.h"

namespace wren::test {

struct HostPeerOptions {
    // Default: this build's revision, as the firmware of the same build uses.
    std::string control_string;
    // How long the firmware may take to bring its UART up after start().
    uint64_t device_wait_ms = 5000;
    // Period of the timeline event that ticks the link.
    sim::Nanos tick_period_ns = sim::kNanosPerMilli;
};

class HostPeer : public sim::soc::UartEndpoint {
public:
    explicit HostPeer(HostPeerOptions options = {});
    ~HostPeer() override;
    HostPeer(const HostPeer&) = delete;
    HostPeer& operator=(const HostPeer&) = delete;

    // Attaches to USART0, asserts RTS and starts the link. Once.
    void start();
    // Stops ticking and detaches; what was observed stays readable.
    void stop();

    // --- Waits (firmware task only) -----------------------------------------------
    // Each lets simulated time pass, one tick at a time, until the condition
    // holds or `timeout_ms` pass; returns whether it holds.
    bool wait_handshake(uint32_t timeout_ms);  // false at once on a failed handshake
    bool wait_peer_ready(host::ChannelId channel, uint32_t timeout_ms);
    bool wait_payloads(host::ChannelId channel, size_t count, uint32_t timeout_ms);
    bool wait_error(uint32_t timeout_ms);
    // Everything queued so far has entered the firmware's UART.
    bool wait_sent(uint32_t timeout_ms);

    // --- Acting ---------------------------------------------------------------------
    bool open_channel(host::ChannelId channel);
    bool send(host::ChannelId channel, std::span<const uint8_t> payload);
    // Raw bytes onto the outgoing stream (e.g. a corrupt frame), after what
    // is queued already.
    void send_raw(std::span<const uint8_t> bytes);
    // Forces our RTS high (the firmware's transmitter is held) or gives the
    // line back to the link.
    void hold_rts(bool hold);

    // --- Observing -------------------------------------------------------------------
    host::HostLink& link() {
        return link_;
    }
    host::LinkState state() const {
        return link_.state();
    }
    bool up() const {
        return up_at_ms_.has_value();
    }
    // When the handshake completed, in simulated ms.
    std::optional<uint64_t> up_at_ms() const {
        return up_at_ms_;
    }
    bool peer_ready(host::ChannelId channel) const {
        return link_.peer_ready(channel);
    }
    // Channels in the order the firmware declared them ready.
    const std::vector<host::ChannelId>& ready_order() const {
        return ready_order_;
    }
    // The payloads received on `channel`, one per frame, in order.
    const std::vector<std::vector<uint8_t>>& payloads(host::ChannelId channel) const;
    // The same, joined.
    std::vector<uint8_t> received_bytes(host::ChannelId channel) const;
    // Every event the link produced, in order.
    const std::vector<host::LinkEvent>& events() const {
        return events_;
    }
    const std::optional<host::LinkError>& error() const {
        return error_;
    }
    const std::optional<host::HandshakeFailed>& handshake_failure() const {
        return handshake_failure_;
    }
    // Every byte the firmware put on the wire since start(), raw.
    const std::vector<uint8_t>& wire_received() const {
        return wire_received_;
    }

    // --- UartEndpoint -------------------------------------------------------------------
    void on_byte(uint8_t byte) override;
    void on_rts(bool high) override;

private:
    uint64_t now_ms() const;
    void tick();
    void schedule_tick();
    // After every input: hand out what the link may send, mirror our RTS,
    // collect events.
    void pump();

    HostPeerOptions options_;
    host::HostLink link_;
    sim::soc::UartModel* model_ = nullptr;
    std::optional<sim::Engine::EventId> tick_event_;
    bool rts_hold_ = false;
    std::optional<bool> rts_applied_;

    std::optional<uint64_t> up_at_ms_;
    std::vector<host::ChannelId> ready_order_;
    std::array<std::vector<std::vector<uint8_t>>, host::kChannelCount> payloads_;
    std::vector<host::LinkEvent> events_;
    std::optional<host::LinkError> error_;
    std::optional<host::HandshakeFailed> handshake_failure_;
    std::vector<uint8_t> wire_received_;
};

}  // namespace wren::test
