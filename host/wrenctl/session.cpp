#include "host/wrenctl/session.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>

#include "host/link/wifi_message.h"

namespace wren::host {

namespace {

// Upper bound of one wait for input: the link's time-outs are checked at
// least this often.
constexpr int kStepMs = 10;
// The platform info report is 26 frames; more is not a report.
constexpr size_t kSlInfoReplayMax = 64;

// Control strings are revision hashes, but a device may send anything:
// show it printable.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
        }
    }
    return out + "\"";
}

}  // namespace

std::string handshake_failure_message(const HandshakeFailed& failure, const HostLinkConfig& config) {
    if (failure.reason == HandshakeFailed::Reason::DeviceNotReady) {
        return "handshake failed: the device did not get ready within " + std::to_string(config.device_wait_ms) +
               " ms (its RTS stayed high) - is the firmware running?";
    }
    if (failure.theirs.empty()) {
        return "handshake failed: wrenctl is revision " + quoted(failure.ours) +
               ", the device answered nothing within " + std::to_string(config.handshake_window_ms) + " ms";
    }
    return "handshake failed: wrenctl is revision " + quoted(failure.ours) + ", the device sent " +
           quoted(failure.theirs) + " - built from another source revision?";
}

std::string link_error_message(const LinkError& error) {
    std::string message = "link broken (" + std::string(link_error_kind_name(error.kind)) + "): " + error.detail;
    if (!error.dump.empty()) {
        message += "\n" + error.dump;
        if (message.back() == '\n') {
            message.pop_back();
        }
    }
    return message;
}

Session::Session() : origin_(std::chrono::steady_clock::now()) {}

uint64_t Session::now_ms() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin_).count());
}

void Session::run_for(uint64_t ms, const std::function<bool()>& done) {
    const uint64_t end = now_ms() + ms;
    deliver_replays();
    while (!(done && done())) {
        const uint64_t now = now_ms();
        if (now >= end) {
            break;
        }
        step(static_cast<int>(std::min<uint64_t>(end - now, kStepMs)));
        deliver_replays();
    }
}

void Session::add_source(int fd, std::function<void()> on_readable, std::function<bool()> wanted) {
    remove_source(fd);
    sources_.push_back(Source{fd, std::move(on_readable), std::move(wanted)});
}

void Session::remove_source(int fd) {
    std::erase_if(sources_, [fd](const Source& source) { return source.fd == fd; });
}

bool Session::wait(int own_fd, short own_events, int timeout_ms) {
    std::vector<pollfd> fds;
    fds.push_back(pollfd{own_fd, own_events, 0});
    std::vector<int> polled;
    for (const Source& source : sources_) {
        if (!source.wanted || source.wanted()) {
            fds.push_back(pollfd{source.fd, POLLIN, 0});
            polled.push_back(source.fd);
        }
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready <= 0) {
        return false;  // time-out, or a signal (the caller's loop looks at it)
    }
    // A callback may add or remove sources: look each one up again.
    for (size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        const auto it = std::find_if(sources_.begin(), sources_.end(),
                                     [fd = polled[i - 1]](const Source& source) { return source.fd == fd; });
        if (it != sources_.end()) {
            auto callback = it->on_readable;
            callback();
        }
    }
    return fds[0].revents != 0;
}

void Session::deliver(const LinkEvent& event) {
    if (observer_) {
        observer_(event);
    }
    if (handler_) {
        handler_(event);
    }
}

void Session::deliver_replays() {
    while (!replays_.empty()) {
        LinkEvent event = std::move(replays_.front());
        replays_.pop_front();
        if (handler_) {
            handler_(event);
        }
    }
}

void Session::replay_readiness(const std::function<bool(ChannelId)>& ready) {
    for (uint8_t id = 0; id < kPayloadChannelCount; ++id) {
        const auto channel = static_cast<ChannelId>(id);
        if (ready(channel)) {
            queue_replay(PeerReady{channel});
        }
    }
    deliver_replays();
}

void Session::Replay::observe(const LinkEvent& event) {
    const auto* data = std::get_if<ChannelData>(&event);
    if (data == nullptr) {
        return;
    }
    if (data->channel == ChannelId::SlInfo && sl_info_.size() < kSlInfoReplayMax) {
        sl_info_.push_back(data->payload);
    } else if (data->channel == ChannelId::WifiControl && !data->payload.empty() &&
               data->payload[0] == static_cast<uint8_t>(WifiRequestType::BackendInfo)) {
        wifi_info_ = data->payload;
    } else if (data->channel == ChannelId::Input) {
        if (const auto input = input_decode(data->payload)) {
            input_.apply(*input);
            input_seen_ = true;
        }
    }
}

std::vector<std::vector<uint8_t>> Session::Replay::payloads(ChannelId channel) const {
    if (channel == ChannelId::SlInfo) {
        return sl_info_;
    }
    if (channel == ChannelId::WifiControl) {
        if (wifi_info_.empty()) {
            return {};
        }
        return {wifi_info_};
    }
    std::vector<std::vector<uint8_t>> out;
    if (channel != ChannelId::Input || !input_seen_) {
        return out;
    }
    // What the device reports when the channel opens: the buttons held,
    // then the switch's position.
    for (uint8_t b = 0; b < kInputButtonCount; ++b) {
        const auto button = static_cast<InputButton>(b);
        if (input_.pressed(button)) {
            InputEvent press;
            press.device = InputDevice::Button;
            press.button = button;
            press.action = InputAction::Press;
            out.push_back(input_encode(press));
        }
    }
    if (const auto position = input_.position()) {
        InputEvent selected;
        selected.device = InputDevice::Switch;
        selected.position = *position;
        out.push_back(input_encode(selected));
    }
    return out;
}

DeviceSession::DeviceSession(std::unique_ptr<Transport> transport, HostLinkConfig config)
    : transport_(std::move(transport)), link_(std::move(config)) {}

void DeviceSession::connect() {
    if (connected_) {
        replay_readiness([this](ChannelId channel) { return link_.peer_ready(channel); });
        return;
    }
    transport_->open();
    // Presence first, then the reset line: the firmware looks for us as
    // soon as its link service starts.
    link_.start(now_ms());
    rts_high_ = link_.rts();
    transport_->set_rts(!rts_high_);
    transport_->set_dtr(false);
    while (link_.state() != LinkState::Up) {
        step(kStepMs);
    }
    connected_ = true;
}

bool DeviceSession::open_channel(ChannelId channel) {
    if (link_.opened(channel)) {
        // Opened by an earlier command: what the device sent when it
        // opened will not come again.
        for (auto& payload : replay_.payloads(channel)) {
            queue_replay(ChannelData{channel, std::move(payload)});
        }
        return true;
    }
    return link_.open_channel(channel);
}

// The link hands out a frame at a time, and only what the transport takes
// leaves it: a device that holds the line back leaves the rest queued where
// the link's stall detection sees it.
constexpr size_t kTakeChunk = 1024;

void DeviceSession::flush_tx() {
    for (;;) {
        if (tx_out_.empty()) {
            tx_out_ = link_.take_tx(kTakeChunk);
            if (tx_out_.empty()) {
                return;
            }
        }
        const size_t taken = transport_->write(tx_out_, /*timeout_ms=*/0);
        tx_out_.erase(tx_out_.begin(), tx_out_.begin() + static_cast<std::ptrdiff_t>(taken));
        if (!tx_out_.empty()) {
            return;
        }
    }
}

void DeviceSession::step(int timeout_ms) {
    // Anything the link may send goes out before we wait.
    flush_tx();
    std::vector<uint8_t> in;
    // Wait for the device, for room to write what waits, or for a source;
    // then take what the transport has (which also moves on what it holds).
    const bool backlog = !tx_out_.empty() || transport_->tx_backlog() > 0;
    wait(transport_->poll_fd(), static_cast<short>(POLLIN | (backlog ? POLLOUT : 0)), timeout_ms);
    const bool open = transport_->read(in, 0);
    const uint64_t now = now_ms();
    // The line state first: a notification and the data behind it come in
    // that order on the wire.
    if (auto cts = transport_->cts_asserted(); cts && cts != cts_asserted_) {
        cts_asserted_ = cts;
        link_.set_cts(!*cts, now);
    }
    if (!in.empty()) {
        link_.receive(in, now);
    }
    link_.set_tx_backlog(tx_out_.size() + transport_->tx_backlog(), now);
    link_.tick(now);
    if (link_.rts() != rts_high_) {
        rts_high_ = link_.rts();
        transport_->set_rts(!rts_high_);
    }
    flush_tx();
    dispatch();
    if (!open) {
        closed_ = true;
        throw Failure("the connection to " + transport_->describe() + " closed");
    }
}

void DeviceSession::dispatch() {
    while (auto event = link_.poll_event()) {
        if (const auto* failed = std::get_if<HandshakeFailed>(&*event)) {
            throw Failure(handshake_failure_message(*failed, link_.config()));
        }
        if (const auto* error = std::get_if<LinkError>(&*event)) {
            throw LinkBroken(link_error_message(*error), error->kind);
        }
        replay_.observe(*event);
        deliver(*event);
    }
}

}  // namespace wren::host
