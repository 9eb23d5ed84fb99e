/*
 * Runs the host side of the link as a state machine. Each input (receive, set_cts, set_tx_backlog)
 * first calls tick, so time-outs due by then fire before the input is applied. Output leaves as
 * bytes queued in tx_ and drained by take_tx, and as events queued in events_ and drained by
 * poll_event. Incoming bytes drive the handshake until the control string completes, then fill rx_
 * until 1024 bytes form a frame, which is checked and routed to meta_message or reported as
 * ChannelData. Frames for a channel wait in held_ until the device's ChannelReady moves them to
 * tx_; any failure sets a final state, after which receive ignores bytes and take_tx returns
 * nothing.
 */
#include "host/link/host_link.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <utility>

namespace wren::host {

namespace {

// open_channel, send and the queries use this to turn away Meta and any index at or above
// kPayloadChannelCount.
bool is_payload_channel(ChannelId channel) {
    return channel_index(channel) < kPayloadChannelCount;
}

// vsnprintf writes at most sizeof text bytes including the terminator, so longer text is cut at
// 159 characters; the format attribute lets the compiler check the arguments against the pattern.
__attribute__((format(printf, 1, 2))) std::string format(const char* pattern, ...) {
    char text[160];
    va_list arguments;
    va_start(arguments, pattern);
    std::vsnprintf(text, sizeof text, pattern, arguments);
    va_end(arguments);
    return text;
}

}  // namespace

std::string_view link_state_name(LinkState state) {
    switch (state) {
        case LinkState::Idle:
            return "idle";
        case LinkState::WaitingForDevice:
            return "waiting for the device";
        case LinkState::Handshake:
            return "handshake";
        case LinkState::Up:
            return "up";
        case LinkState::HandshakeFailed:
            return "handshake failed";
        case LinkState::Broken:
            return "broken";
    }
    return "?";
}

std::string_view link_error_kind_name(LinkErrorKind kind) {
    switch (kind) {
        case LinkErrorKind::Framing:
            return "framing";
        case LinkErrorKind::UnknownChannel:
            return "unknown channel";
        case LinkErrorKind::Protocol:
            return "protocol";
        case LinkErrorKind::Timeout:
            return "timeout";
        case LinkErrorKind::Stalled:
            return "stalled";
    }
    return "?";
}

HostLink::HostLink(HostLinkConfig config) : config_(std::move(config)) {}

void HostLink::note_time(uint64_t now_ms) {
    // Callers may interleave clocks read at slightly different moments;
    // time never runs backwards here.
    now_ms_ = std::max(now_ms_, now_ms);
}

// Only from Idle, so a second call does nothing. If CTS is already low when start runs, the device
// wait is skipped and the handshake window starts at once.
void HostLink::start(uint64_t now_ms) {
    if (state_ != LinkState::Idle) {
        return;
    }
    note_time(now_ms);
    start_ms_ = now_ms_;
    rts_high_ = false;
    state_ = LinkState::WaitingForDevice;
    if (!cts_high_) {
        enter_handshake(now_ms_);
    }
}

// The window starts here, when the first character may be sent, and covers every later step. An
// empty control string leaves nothing to exchange, so the link goes up at once; otherwise the
// first character waits in handshake_tx_ for take_tx.
void HostLink::enter_handshake(uint64_t now_ms) {
    state_ = LinkState::Handshake;
    window_start_ms_ = now_ms;
    if (config_.control_string.empty()) {
        enter_up(now_ms);
        return;
    }
    handshake_tx_ = static_cast<uint8_t>(config_.control_string[step_]);
}

// rx_length_ is reset so the first byte after the last control character starts a frame. Frames
// queued in tx_ before this point go out through take_tx from now on.
void HostLink::enter_up(uint64_t now_ms) {
    state_ = LinkState::Up;
    handshake_tx_.reset();
    rx_length_ = 0;
    rx_progress_ms_ = now_ms;
    events_.emplace_back(HandshakeDone{});
}

void HostLink::handshake_byte(uint8_t byte, uint64_t now_ms) {
    // A byte equal to the character of this step completes our half of the
    // step whether or not we have sent ours yet: the device sends its
    // character first and then waits for ours, so it may arrive before the
    // device's RTS has been seen low. Anything else is line noise or the
    // device's differing character; the first such byte is kept for the
    // failure report.
    if (byte == static_cast<uint8_t>(config_.control_string[step_])) {
        step_received_ = true;
    } else if (!step_other_) {
        step_other_ = byte;
    }
    advance_handshake(now_ms);
}

// A step completes only when our character has gone out and the device's has come in, in either
// order. For "ab": we send 'a', 'a' arrives, step_ becomes 1 and 'b' is queued; once 'b' is sent
// and received, step_ equals the size and the link goes up.
void HostLink::advance_handshake(uint64_t now_ms) {
    while (state_ == LinkState::Handshake && step_sent_ && step_received_) {
        ++step_;
        step_sent_ = false;
        step_received_ = false;
        step_other_.reset();
        if (step_ == config_.control_string.size()) {
            enter_up(now_ms);
            return;
        }
        handshake_tx_ = static_cast<uint8_t>(config_.control_string[step_]);
    }
}

void HostLink::fail_handshake(HandshakeFailed::Reason reason) {
    // The matched prefix is the first step_ characters, then the device's character of the current
    // step if it matched, or else the first byte that differed. For "abc" with step_ 1 and a stray
    // 'x', theirs is "ax".
    std::string theirs = config_.control_string.substr(0, std::min(step_, config_.control_string.size()));
    if (step_received_) {
        theirs += config_.control_string[step_];
    } else if (step_other_) {
        theirs += static_cast<char>(*step_other_);
    }
    state_ = LinkState::HandshakeFailed;
    handshake_tx_.reset();
    events_.emplace_back(HandshakeFailed{reason, config_.control_string, std::move(theirs)});
}

void HostLink::fail(LinkErrorKind kind, std::string detail, std::string dump) {
    // Broken makes receive, take_tx, send and tick do nothing further, so each failure queues
    // exactly one LinkError.
    state_ = LinkState::Broken;
    held_since_ms_.reset();
    events_.emplace_back(LinkError{kind, std::move(detail), std::move(dump)});
}

void HostLink::receive(std::span<const uint8_t> bytes, uint64_t now_ms) {
    // Bytes are handled one at a time because the state can change inside a span. The last control
    // character switches to Up, and the bytes after it in the same span already count as frame
    // bytes. A failure ends the loop at the next byte.
    tick(now_ms);
    for (size_t i = 0; i < bytes.size(); ++i) {
        switch (state_) {
            case LinkState::WaitingForDevice:
            case LinkState::Handshake:
                handshake_byte(bytes[i], now_ms_);
                break;
            case LinkState::Up:
                rx_[rx_length_++] = bytes[i];
                rx_progress_ms_ = now_ms_;
                if (rx_length_ == kFrameSize) {
                    // frame_complete resets rx_length_ at once, so it never goes past kFrameSize.
                    frame_complete();
                }
                break;
            case LinkState::Idle:
            case LinkState::HandshakeFailed:
            case LinkState::Broken:
                return;
        }
    }
}

void HostLink::frame_complete() {
    // frame aliases rx_. rx_ stays intact until the end so that meta_message and the failure paths
    // can still dump it.
    const Frame& frame = rx_;
    // Reset before any check so that every path, failures included, leaves the next frame starting
    // at byte 0.
    rx_length_ = 0;
    switch (frame_fault(frame)) {
        case FrameFault::BadSize:
            fail(LinkErrorKind::Framing,
                 format("corrupt frame from the device: data size %u is beyond %zu", frame_data_size(frame),
                        kFramePayloadMax),
                 frame_dump(frame));
            return;
        case FrameFault::BadCheck:
            fail(LinkErrorKind::Framing,
                 format("corrupt frame from the device: check 0x%04X, computed 0x%04X", frame_stored_check(frame),
                        frame_checksum(frame)),
                 frame_dump(frame));
            return;
        case FrameFault::None:
            break;
    }
    const uint8_t id = frame_channel(frame);
    // A frame can pass its check and still name an id at or above kChannelCount.
    if (id >= kChannelCount) {
        fail(LinkErrorKind::UnknownChannel,
             format("frame from the device for channel id %u, which names no channel", static_cast<unsigned>(id)),
             frame_dump(frame));
        return;
    }
    const auto payload = frame_payload(frame);
    // Meta frames are consumed here and never delivered as ChannelData.
    if (static_cast<ChannelId>(id) == ChannelId::Meta) {
        meta_message(payload);
    } else {
        events_.emplace_back(
            ChannelData{static_cast<ChannelId>(id), std::vector<uint8_t>(payload.begin(), payload.end())});
    }
    // Stale bytes of this frame must not show in the dump of a later partial
    // one.
    rx_.fill(0);
}

void HostLink::meta_message(std::span<const uint8_t> payload) {
    // Byte 0 is the message type and byte 1 the channel id for ChannelReady.
    if (payload.size() != kMetaMessageSize) {
        fail(LinkErrorKind::Protocol,
             format("Meta message of %zu bytes from the device (a message has %zu)", payload.size(), kMetaMessageSize),
             frame_dump(rx_));
        return;
    }
    const uint8_t type = payload[0];
    if (type == kMetaTypeChannelReady) {
        const uint8_t id = payload[1];
        if (id >= kPayloadChannelCount) {
            fail(
                LinkErrorKind::Protocol,
                format("the device declared channel id %u ready, which carries no payloads", static_cast<unsigned>(id)),
                frame_dump(rx_));
            return;
        }
        // A repeated ChannelReady releases nothing new, but it still emits PeerReady below.
        if (!peer_ready_.test(id)) {
            peer_ready_.set(id);
            // Frames held for this channel go out now, in the order they were
            // queued, behind what is already on its way.
            tx_.insert(tx_.end(), held_[id].begin(), held_[id].end());
            held_[id].clear();
            held_payload_bytes_[id] = 0;
        }
        events_.emplace_back(PeerReady{static_cast<ChannelId>(id)});
        return;
    }
    if (type == kMetaTypeMax) {
        fail(LinkErrorKind::Protocol, "Meta message of type 1 from the device, which is no message type",
             frame_dump(rx_));
        return;
    }
    // Types above 1 are reserved: a newer peer may send them, and the
    // firmware ignores them too.
}

// CTS going low while waiting starts the handshake; in other states it only lets take_tx send. A
// high CTS during the handshake holds our character back while the window keeps running.
void HostLink::set_cts(bool high, uint64_t now_ms) {
    tick(now_ms);
    cts_high_ = high;
    if (!high && state_ == LinkState::WaitingForDevice) {
        enter_handshake(now_ms_);
    }
    update_hold(now_ms_);
}

// Bytes the transport holds after take_tx still count as pending, so a device that stops draining
// is caught even when tx_ is empty.
void HostLink::set_tx_backlog(size_t bytes, uint64_t now_ms) {
    tick(now_ms);
    backlog_ = bytes;
    update_hold(now_ms_);
}

bool HostLink::tx_held_pending() const {
    // Frames in held_ do not count: they wait for ChannelReady, not for CTS.
    return cts_high_ && (!tx_.empty() || backlog_ > 0);
}

void HostLink::update_hold(uint64_t now_ms) {
    if (state_ != LinkState::Up || !tx_held_pending()) {
        held_since_ms_.reset();
        return;
    }
    // Set only when empty, so repeated calls during one hold do not restart the timer. Any moment
    // with CTS low or nothing pending clears it.
    if (!held_since_ms_) {
        held_since_ms_ = now_ms;
    }
}

void HostLink::tick(uint64_t now_ms) {
    note_time(now_ms);
    switch (state_) {
        case LinkState::WaitingForDevice:
            // With device_wait_ms 5000 and start at 100, this fails from 5100 on; the handshake
            // window below uses the same >= test.
            if (now_ms_ - start_ms_ >= config_.device_wait_ms) {
                fail_handshake(HandshakeFailed::Reason::DeviceNotReady);
            }
            return;
        case LinkState::Handshake:
            if (now_ms_ - window_start_ms_ >= config_.handshake_window_ms) {
                fail_handshake(HandshakeFailed::Reason::NoMatch);
            }
            return;
        case LinkState::Up:
            update_hold(now_ms_);
            // Strictly longer: a hold that began at 2000, with tx_stall_ms 1000, fails from 3001.
            // Returning here means a Timeout and a Stalled error are never both raised on one
            // tick.
            if (held_since_ms_ && now_ms_ - *held_since_ms_ > config_.tx_stall_ms) {
                fail(LinkErrorKind::Timeout, format("the device has not accepted data for %llu ms (its RTS held high)",
                                                    static_cast<unsigned long long>(now_ms_ - *held_since_ms_)));
                return;
            }
            // Only a partly received frame can stall; a quiet link between frames never does.
            if (rx_length_ > 0 && now_ms_ - rx_progress_ms_ > config_.rx_stall_ms) {
                fail(LinkErrorKind::Stalled,
                     format("the device stopped in the middle of a frame: %zu of %zu bytes, nothing more for %llu ms",
                            rx_length_, kFrameSize, static_cast<unsigned long long>(now_ms_ - rx_progress_ms_)),
                     frame_dump(rx_));
            }
            return;
        case LinkState::Idle:
        case LinkState::HandshakeFailed:
        case LinkState::Broken:
            return;
    }
}

bool HostLink::send_probe() {
    if (state_ != LinkState::Up) {
        return false;
    }
    const std::array<uint8_t, kMetaMessageSize> message = {kMetaTypeProbe, 0};
    // Meta frames are never held, so both go straight to tx_.
    queue_frames(ChannelId::Meta, message, tx_);
    queue_frames(ChannelId::Meta, message, tx_);
    // If CTS is high, the hold timer starts now, so a stopped device ends the link tx_stall_ms
    // later.
    update_hold(now_ms_);
    return true;
}

std::vector<uint8_t> HostLink::take_tx(size_t max) {
    std::vector<uint8_t> out;
    // Nothing leaves while CTS is high, not even a handshake character.
    if (cts_high_) {
        return out;
    }
    // At most one character per step is sent. The loop repeats only if advance_handshake queued
    // the next character, because the device's character for that step was already in.
    while (state_ == LinkState::Handshake && handshake_tx_ && out.size() < max) {
        out.push_back(*handshake_tx_);
        handshake_tx_.reset();
        step_sent_ = true;
        // If the device's character of this step is already in, the next
        // one may follow at once: the device reads its FIFO in order.
        advance_handshake(now_ms_);
    }
    // If the handshake finished inside the loop, frame bytes follow in the same call, up to what
    // is left of max.
    if (state_ == LinkState::Up) {
        const size_t n = std::min(max - out.size(), tx_.size());
        out.insert(out.end(), tx_.begin(), tx_.begin() + static_cast<std::ptrdiff_t>(n));
        tx_.erase(tx_.begin(), tx_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return out;
}

size_t HostLink::tx_pending() const {
    if (final_state()) {
        return 0;
    }
    // Counts the pending handshake character and tx_ but not held_. In a final state this is 0
    // even if tx_ still holds bytes.
    return (handshake_tx_ ? 1 : 0) + tx_.size();
}

std::optional<LinkEvent> HostLink::poll_event() {
    if (events_.empty()) {
        return std::nullopt;
    }
    LinkEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
}

// Every frame adds 1024 bytes, whatever its payload size: 2500 bytes give frames of 1019, 1019 and
// 462 data bytes. An empty payload queues nothing; send returns false for one.
void HostLink::queue_frames(ChannelId channel, std::span<const uint8_t> payload, std::deque<uint8_t>& to) {
    Frame frame;
    while (!payload.empty()) {
        const size_t n = frame_build(frame, channel_index(channel), payload);
        to.insert(to.end(), frame.begin(), frame.end());
        payload = payload.subspan(n);
    }
}

// Works before the link is up: the ChannelReady frame waits in tx_ and goes out right after the
// handshake. opened_ makes a repeat call return true without a second frame.
bool HostLink::open_channel(ChannelId channel) {
    if (!is_payload_channel(channel) || final_state()) {
        return false;
    }
    const uint8_t id = channel_index(channel);
    if (opened_.test(id)) {
        return true;
    }
    opened_.set(id);
    const std::array<uint8_t, kMetaMessageSize> message = {kMetaTypeChannelReady, id};
    queue_frames(ChannelId::Meta, message, tx_);
    return true;
}

bool HostLink::send(ChannelId channel, std::span<const uint8_t> payload) {
    if (!is_payload_channel(channel) || payload.empty() || final_state()) {
        return false;
    }
    const uint8_t id = channel_index(channel);
    if (peer_ready_.test(id)) {
        queue_frames(channel, payload, tx_);
    } else {
        queue_frames(channel, payload, held_[id]);
        // Counts payload bytes, not wire bytes: a held 2500-byte payload adds 2500 here, though
        // held_ grows by 3072.
        held_payload_bytes_[id] += payload.size();
    }
    return true;
}

// No framing or alignment is added, and in a final state the bytes are dropped without a report.
void HostLink::send_raw(std::span<const uint8_t> bytes) {
    if (final_state()) {
        return;
    }
    tx_.insert(tx_.end(), bytes.begin(), bytes.end());
}

bool HostLink::peer_ready(ChannelId channel) const {
    return is_payload_channel(channel) && peer_ready_.test(channel_index(channel));
}

bool HostLink::opened(ChannelId channel) const {
    return is_payload_channel(channel) && opened_.test(channel_index(channel));
}

size_t HostLink::held_bytes(ChannelId channel) const {
    // Drops to 0 once the device declares the channel ready, since meta_message clears the count
    // when it releases the frames.
    return is_payload_channel(channel) ? held_payload_bytes_[channel_index(channel)] : 0;
}

}  // namespace wren::host
