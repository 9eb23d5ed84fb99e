// The host end of the link as a state machine with no I/O, no threads and
// no clock of its own: whoever drives it feeds in the bytes and line changes
// it sees with the time they were seen, puts the bytes of take_tx() on the
// wire, mirrors rts() on its RTS line, calls tick() now and then (every few
// ms), and takes events from poll_event(). The in-process host peer of the
// scenario tests drives it from the simulated UART; wrenctl drives it from a
// socket or a serial device.
//
// Line levels are electrical: low = asserted. Our RTS is the device's CTS
// input, the device's RTS is our CTS.
//
// Life of a link:
//   Idle --start()--> WaitingForDevice: we assert RTS (presence) and send
//       nothing: bytes sent before the device's UART is initialised and its
//       FIFOs cleared would be lost. The device's RTS going low (our CTS low)
//       says it is.
//   --CTS low--> Handshake: lockstep over the control string: for each
//       character c_k, send it once and read until c_k arrives, discarding
//       anything else; never send c_k+1 before c_k has arrived and never send
//       a character twice (an extra byte would shift every later frame).
//       The whole exchange must finish within the handshake window, counted
//       from the moment the first character may be sent.
//   --last character matched--> Up: frames both ways; the first 1024 bytes
//       after the last control character are a frame.
//   HandshakeFailed and Broken are final: after them nothing more is sent
//       or delivered.
//
// Sending: open_channel() tells the device that we accept a channel (a Meta
// ChannelReady frame); send() splits a payload into frames of at most 1019
// bytes and holds them until the device has declared that channel ready,
// then sends them in order. Frames queued before the link is up go out right
// after the handshake. Bytes leave through take_tx() only while our CTS is
// low (the device can take them), as a UART with automatic flow control
// would hold them.
//
// Errors (state Broken, one LinkError event): a frame with a bad check or
// size (Framing), a frame for a channel id of 12 or more (UnknownChannel),
// a Meta message the firmware could not have sent (Protocol), our transmit
// held by a high CTS with bytes pending for more than tx_stall_ms (Timeout),
// a partly received frame with no further byte for more than rx_stall_ms
// (Stalled).
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "host/link/channel.h"
#include "host/link/frame.h"

namespace wren::host {

struct HostLinkConfig {
    // Both ends must hold the same string: the source revision each was
    // built from. See build_revision() for this build's.
    std::string control_string;
    // How long after start() the device may take to get its UART ready
    // (its RTS low). The chip boots first, so this is longer than the
    // handshake window.
    uint64_t device_wait_ms = 5000;
    // The whole control-string exchange, from the moment the device is
    // ready.
    uint64_t handshake_window_ms = 1000;
    // Transmit held by the device (our CTS high) with bytes pending: a
    // longer hold is a dead device.
    uint64_t tx_stall_ms = 1000;
    // A partly received frame with no progress for longer is a stalled
    // stream.
    uint64_t rx_stall_ms = 1000;
};

enum class LinkState : uint8_t {
    Idle,
    WaitingForDevice,
    Handshake,
    Up,
    HandshakeFailed,
    Broken,
};

// The control strings of both ends matched; frames flow from now on.
struct HandshakeDone {};

struct HandshakeFailed {
    enum class Reason : uint8_t {
        DeviceNotReady,  // the device's RTS never went low within device_wait_ms
        NoMatch,         // the exchange did not complete within the window
    };
    Reason reason;
    std::string ours;
    // What the device sent as far as it went: the characters that matched,
    // then the first one that did not, if any arrived.
    std::string theirs;
};

// The device declared a channel ready: it accepts frames on it.
struct PeerReady {
    ChannelId channel;
};

// One frame's payload from the device (channels 0..10).
struct ChannelData {
    ChannelId channel;
    std::vector<uint8_t> payload;
};

enum class LinkErrorKind : uint8_t {
    Framing,         // bad check, or data size 1020 or more
    UnknownChannel,  // a sound frame for channel id 12 or more
    Protocol,        // a Meta message the device's firmware never sends
    Timeout,         // our transmit held (CTS high) with bytes pending too long
    Stalled,         // a partial incoming frame with no progress too long
};

struct LinkError {
    LinkErrorKind kind;
    std::string detail;  // one line
    std::string dump;    // frame_dump() of the frame concerned, or empty
};

using LinkEvent = std::variant<HandshakeDone, HandshakeFailed, PeerReady, ChannelData, LinkError>;

std::string_view link_state_name(LinkState state);
std::string_view link_error_kind_name(LinkErrorKind kind);

class HostLink {
public:
    explicit HostLink(HostLinkConfig config);

    // Asserts our RTS and starts waiting for the device. Once.
    void start(uint64_t now_ms);

    // --- Inputs ---------------------------------------------------------------
    // Bytes that arrived from the device. Time-outs due at `now_ms` are
    // applied before the bytes are looked at.
    void receive(std::span<const uint8_t> bytes, uint64_t now_ms);
    // Our CTS level (the device's RTS): true = high = hold off. The line
    // reads high until the device drives it.
    void set_cts(bool high, uint64_t now_ms);
    // Bytes taken with take_tx() that the transport still holds (not yet on
    // the wire), where it can tell; they count as pending for the transmit
    // stall.
    void set_tx_backlog(size_t bytes, uint64_t now_ms);
    // Lets time pass: applies every time-out due at `now_ms`.
    void tick(uint64_t now_ms);

    // --- Outputs --------------------------------------------------------------
    // Our RTS level: true = high. Low (asserted) from start() on.
    bool rts() const {
        return rts_high_;
    }
    // Up to `max` bytes to put on the wire now, removed from the queue.
    // Nothing while our CTS is high or the state does not allow sending.
    std::vector<uint8_t> take_tx(size_t max = std::numeric_limits<size_t>::max());
    // Bytes that take_tx() would hand out once CTS allows.
    size_t tx_pending() const;
    std::optional<LinkEvent> poll_event();

    // --- Channels ---------------------------------------------------------------
    // Declares channel `channel` (0..10) ready on our side: queues a Meta
    // ChannelReady frame (once; later calls do nothing). False for Meta,
    // an id out of range, or a final state.
    bool open_channel(ChannelId channel);
    // Queues `payload` on `channel` (0..10) in frames of at most 1019 bytes,
    // held until the device has declared the channel ready. False for an
    // empty payload, Meta, an id out of range, or a final state.
    bool send(ChannelId channel, std::span<const uint8_t> payload);
    // Appends raw bytes to the outgoing stream as they are, after everything
    // queued for the wire so far (held frames of channels not ready yet do
    // not count). For tests and debugging: the caller keeps frames aligned,
    // or deliberately does not.
    void send_raw(std::span<const uint8_t> bytes);

    // A liveness probe for a link that has been quiet: two Meta frames of a
    // type the firmware ignores. A device that runs takes them at once; one
    // that has stopped draining its UART cannot take two frames (its
    // receive FIFO and a receive DMA hold less), its RTS stays high and
    // the transmit stall ends the link (Timeout). False unless the link is
    // up.
    bool send_probe();

    bool peer_ready(ChannelId channel) const;
    bool opened(ChannelId channel) const;
    // Payload bytes of `channel` held until the device declares it ready.
    size_t held_bytes(ChannelId channel) const;

    LinkState state() const {
        return state_;
    }
    const HostLinkConfig& config() const {
        return config_;
    }

private:
    bool final_state() const {
        return state_ == LinkState::HandshakeFailed || state_ == LinkState::Broken;
    }
    void enter_handshake(uint64_t now_ms);
    void enter_up(uint64_t now_ms);
    void advance_handshake(uint64_t now_ms);
    void fail_handshake(HandshakeFailed::Reason reason);
    void fail(LinkErrorKind kind, std::string detail, std::string dump = {});
    void handshake_byte(uint8_t byte, uint64_t now_ms);
    void frame_complete();
    void meta_message(std::span<const uint8_t> payload);
    void queue_frames(ChannelId channel, std::span<const uint8_t> payload, std::deque<uint8_t>& to);
    void update_hold(uint64_t now_ms);
    bool tx_held_pending() const;
    void note_time(uint64_t now_ms);

    HostLinkConfig config_;
    LinkState state_ = LinkState::Idle;
    uint64_t now_ms_ = 0;
    bool rts_high_ = true;
    bool cts_high_ = true;

    // Handshake.
    uint64_t start_ms_ = 0;
    uint64_t window_start_ms_ = 0;
    size_t step_ = 0;
    bool step_sent_ = false;
    bool step_received_ = false;
    std::optional<uint8_t> step_other_;
    std::optional<uint8_t> handshake_tx_;

    // Transmit.
    std::deque<uint8_t> tx_;
    std::array<std::deque<uint8_t>, kPayloadChannelCount> held_;
    std::array<size_t, kPayloadChannelCount> held_payload_bytes_{};
    std::bitset<kPayloadChannelCount> opened_;
    std::bitset<kPayloadChannelCount> peer_ready_;
    size_t backlog_ = 0;
    std::optional<uint64_t> held_since_ms_;

    // Receive.
    Frame rx_{};
    size_t rx_length_ = 0;
    uint64_t rx_progress_ms_ = 0;

    std::deque<LinkEvent> events_;
};

}  // namespace wren::host
