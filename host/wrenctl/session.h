// One host session with the co-processor: a transport, the link on top of
// it and the clock that drives the link. A session begins with a fresh chip
// (connecting resets it) and the handshake, then runs the link for as long
// as its user needs: one subcommand, or an interactive console that keeps
// it.
//
// Single-threaded: the session reads, ticks and writes only inside
// connect() and run_for(), and hands every link event to the handler on the
// caller's thread. Failures (a transport that cannot be reached or closes,
// a failed handshake, a broken link) are thrown as Failure with a message
// for the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/link/host_link.h"
#include "host/wrenctl/transport.h"

namespace wren::host {

class Session {
public:
    using EventHandler = std::function<void(const LinkEvent&)>;

    Session(std::unique_ptr<Transport> transport, HostLinkConfig config);

    // Receives every event except the failures, which are thrown instead.
    void set_event_handler(EventHandler handler) {
        handler_ = std::move(handler);
    }

    // Opens the transport, asserts RTS, takes the chip out of reset and
    // runs the handshake until the link is up.
    void connect();

    // Keeps the link running for `ms`, or less once `done` returns true.
    void run_for(uint64_t ms, const std::function<bool()>& done = nullptr);

    HostLink& link() {
        return link_;
    }
    Transport& transport() {
        return *transport_;
    }
    // Milliseconds since the session was created.
    uint64_t now_ms() const;

private:
    void step(int timeout_ms);
    // Moves what the link sends to the transport, as far as it takes it.
    void send();
    void dispatch();

    std::unique_ptr<Transport> transport_;
    HostLink link_;
    EventHandler handler_;
    std::chrono::steady_clock::time_point origin_;
    std::optional<bool> cts_asserted_;
    bool rts_high_ = true;
    // Taken from the link, not yet taken by the transport.
    std::vector<uint8_t> tx_out_;
};

// A broken link, as a Failure with the user's message and the kind.
class LinkBroken : public Failure {
public:
    LinkBroken(const std::string& message, LinkErrorKind kind) : Failure(message), kind_(kind) {}
    LinkErrorKind kind() const {
        return kind_;
    }

private:
    LinkErrorKind kind_;
};

// The user's message for a failed handshake, naming both revisions.
std::string handshake_failure_message(const HandshakeFailed& failure, const HostLinkConfig& config);
// The user's message for a broken link: the kind, what was seen, and the
// frame dump when there is one.
std::string link_error_message(const LinkError& error);

}  // namespace wren::host
