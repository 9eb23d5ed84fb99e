#include "host/wrenctl/session.h"

#include <algorithm>
#include <cstdio>

namespace wren::host {

namespace {

// Upper bound of one wait for input: the link's time-outs are checked at
// least this often.
constexpr int kStepMs = 10;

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

Session::Session(std::unique_ptr<Transport> transport, HostLinkConfig config)
    : transport_(std::move(transport)), link_(std::move(config)), origin_(std::chrono::steady_clock::now()) {}

uint64_t Session::now_ms() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin_).count());
}

void Session::connect() {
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
}

void Session::run_for(uint64_t ms, const std::function<bool()>& done) {
    const uint64_t end = now_ms() + ms;
    while (!(done && done())) {
        const uint64_t now = now_ms();
        if (now >= end) {
            break;
        }
        step(static_cast<int>(std::min<uint64_t>(end - now, kStepMs)));
    }
}

// The link hands out a frame at a time, and only what the transport takes
// leaves it: a device that holds the line back leaves the rest queued where
// the link's stall detection sees it.
constexpr size_t kTakeChunk = 1024;

void Session::send() {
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

void Session::step(int timeout_ms) {
    // Anything the link may send goes out before we wait.
    send();
    std::vector<uint8_t> in;
    const bool open = transport_->read(in, timeout_ms);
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
    send();
    dispatch();
    if (!open) {
        throw Failure("the connection to " + transport_->describe() + " closed");
    }
}

void Session::dispatch() {
    while (auto event = link_.poll_event()) {
        if (const auto* failed = std::get_if<HandshakeFailed>(&*event)) {
            throw Failure(handshake_failure_message(*failed, link_.config()));
        }
        if (const auto* error = std::get_if<LinkError>(&*event)) {
            throw LinkBroken(link_error_message(*error), error->kind);
        }
        if (handler_) {
            handler_(*event);
        }
    }
}

}  // namespace wren::host
