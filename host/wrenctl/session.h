// One host session with the co-processor, as the wrenctl commands see it:
// channels to open and send on, events from the device, and the clock that
// keeps it all running.
//
// Two kinds:
// - DeviceSession holds the link itself: a transport, the link on top of
//   it and the clock that drives it. It begins with a fresh chip
//   (connecting resets it) and the handshake, then runs the link for as
//   long as its user needs: one subcommand, the console, or a session
//   holder serving other commands (`wrenctl attach`).
// - AttachedSession (attached_session.h) runs on a session holder's link,
//   through its local socket, without touching the chip.
// A session that lasts serves one command after another: connect() on a
// session already up does not reset anything; it replays the device's
// readiness (PeerReady for every channel it has declared ready) to the new
// command's handler, and opening a channel that an earlier command opened
// replays what that channel's state needs (the platform info report, what
// is held and selected on Input).
//
// Single-threaded: the session reads, ticks and writes only inside
// connect() and run_for(), and hands every link event to the observer and
// the handler on the caller's thread. Other descriptors (a terminal, a TAP,
// clients of a holder) can be watched in the same loop (add_source).
// Failures (a transport that cannot be reached or closes, a failed
// handshake, a broken link) are thrown as Failure with a message for the
// user.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/link/host_link.h"
#include "host/link/input_message.h"
#include "host/wrenctl/transport.h"

namespace wren::host {

struct NetBridgeOptions;

// What a command uses of the link: its channels and their readiness.
class Channels {
public:
    virtual ~Channels() = default;
    // Declares `channel` ready on our side (the device may send on it).
    virtual bool open_channel(ChannelId channel) = 0;
    // Sends `payload` on `channel` in frames of at most 1019 bytes, held
    // until the device has declared the channel ready.
    virtual bool send(ChannelId channel, std::span<const uint8_t> payload) = 0;
    virtual bool peer_ready(ChannelId channel) const = 0;
    // Bytes sent that have not left for the wire yet (0: all have).
    virtual size_t tx_pending() const = 0;
    // Payload bytes of `channel` held until the device declares it ready.
    virtual size_t held_bytes(ChannelId channel) const = 0;
    virtual const HostLinkConfig& config() const = 0;
    // A liveness probe for a quiet link (HostLink::send_probe).
    virtual bool send_probe() = 0;
};

// The host's network interface of a session that lasts: the bridge runs in
// the process that holds the link (the holder or the console), so that it
// lives as long as the session. Each call returns the text to show and
// throws Failure.
class NetControl {
public:
    virtual ~NetControl() = default;
    virtual std::string up(const NetBridgeOptions& options) = 0;
    virtual std::string down() = 0;
    virtual std::string stats() = 0;
};

class Session {
public:
    using EventHandler = std::function<void(const LinkEvent&)>;

    virtual ~Session() = default;

    // Receives every event except the failures, which are thrown instead.
    // A command sets it; the next command replaces it.
    void set_event_handler(EventHandler handler) {
        handler_ = std::move(handler);
    }
    // Sees every event from the device before the handler, for the life of
    // the session (the session's own users: the network bridge, a holder's
    // clients). Replays are for the handler only.
    void set_observer(EventHandler observer) {
        observer_ = std::move(observer);
    }

    // Makes the session ready for a command: for a fresh session, connects
    // (and so resets the chip) and waits for the link; for one already up,
    // replays the device's readiness to the handler.
    virtual void connect() = 0;

    // Keeps the session running for `ms`, or less once `done` returns true.
    void run_for(uint64_t ms, const std::function<bool()>& done = nullptr);

    virtual Channels& link() = 0;
    // What the session reaches, for messages ("wren-sim at 127.0.0.1:7017").
    virtual std::string describe() const = 0;
    // The host network of a session that lasts; null for a one-shot
    // session (a command then runs the bridge itself, in the foreground).
    virtual NetControl* net() {
        return nullptr;
    }
    // Milliseconds since the session was created.
    uint64_t now_ms() const;
    // Whether the session has ended for good (a broken link, a closed
    // connection, a holder gone): nothing more can run on it.
    virtual bool ended() const = 0;

    // Watches `fd` while the session runs: `on_readable` runs (on the
    // caller's thread, between link steps) when it has input and `wanted`
    // (when given) says it should be read now: a source whose data would
    // only queue up behind a busy link waits instead. One source a
    // descriptor; remove it before closing the descriptor.
    void add_source(int fd, std::function<void()> on_readable, std::function<bool()> wanted = nullptr);
    void remove_source(int fd);

protected:
    Session();
    // One step: waits at most `timeout_ms` for input, then moves the link.
    virtual void step(int timeout_ms) = 0;
    // Waits up to `timeout_ms` for `own_fd` (the session's own descriptor)
    // to be ready for `own_events`, or for a wanted source to have input,
    // whose callbacks it then runs. Returns whether `own_fd` is ready.
    bool wait(int own_fd, short own_events, int timeout_ms);
    // Hands an event from the device to the observer, then the handler;
    // failures are thrown.
    void deliver(const LinkEvent& event);
    // Hands replayed events (queued by queue_replay) to the handler.
    void deliver_replays();
    void queue_replay(LinkEvent event) {
        replays_.push_back(std::move(event));
    }
    // Replays PeerReady for every channel `ready` says the device has
    // declared, and delivers it.
    void replay_readiness(const std::function<bool(ChannelId)>& ready);

    // What a later command needs to see of channels opened before it: the
    // platform info report (sent once after boot), the Wi-Fi state (the
    // last info message on WifiControl), what is held and selected on Input
    // (reported when the channel opens).
    class Replay {
    public:
        void observe(const LinkEvent& event);
        // The payloads that bring a newcomer on `channel` up to date.
        std::vector<std::vector<uint8_t>> payloads(ChannelId channel) const;

    private:
        std::vector<std::vector<uint8_t>> sl_info_;
        std::vector<uint8_t> wifi_info_;
        InputState input_;
        bool input_seen_ = false;
    };

private:
    struct Source {
        int fd;
        std::function<void()> on_readable;
        std::function<bool()> wanted;
    };

    EventHandler handler_;
    EventHandler observer_;
    std::deque<LinkEvent> replays_;
    std::vector<Source> sources_;
    std::chrono::steady_clock::time_point origin_;
};

// The session on the link itself.
class DeviceSession : public Session, private Channels {
public:
    DeviceSession(std::unique_ptr<Transport> transport, HostLinkConfig config);

    // Opens the transport, asserts RTS, takes the chip out of reset and
    // runs the handshake until the link is up. Once up: replays.
    void connect() override;

    Channels& link() override {
        return *this;
    }
    std::string describe() const override {
        return transport_->describe();
    }
    NetControl* net() override {
        return net_;
    }
    bool ended() const override {
        return closed_ || link_.state() == LinkState::Broken || link_.state() == LinkState::HandshakeFailed;
    }
    // A session that lasts serves the network through `net` (not owned).
    void set_net(NetControl* net) {
        net_ = net;
    }

    // The link itself, for the session's own users (a holder, benchmarks).
    HostLink& host_link() {
        return link_;
    }
    // What a newcomer on `channel` needs to see (see Session::Replay).
    std::vector<std::vector<uint8_t>> replay_payloads(ChannelId channel) const {
        return replay_.payloads(channel);
    }
    Transport& transport() {
        return *transport_;
    }

    // --- Channels ---
    bool open_channel(ChannelId channel) override;
    bool send(ChannelId channel, std::span<const uint8_t> payload) override {
        return link_.send(channel, payload);
    }
    bool peer_ready(ChannelId channel) const override {
        return link_.peer_ready(channel);
    }
    size_t tx_pending() const override {
        return link_.tx_pending();
    }
    size_t held_bytes(ChannelId channel) const override {
        return link_.held_bytes(channel);
    }
    const HostLinkConfig& config() const override {
        return link_.config();
    }
    bool send_probe() override {
        return link_.send_probe();
    }

private:
    void step(int timeout_ms) override;
    // Moves what the link sends to the transport, as far as it takes it.
    void flush_tx();
    void dispatch();

    std::unique_ptr<Transport> transport_;
    HostLink link_;
    Replay replay_;
    NetControl* net_ = nullptr;
    std::optional<bool> cts_asserted_;
    bool rts_high_ = true;
    bool connected_ = false;
    bool closed_ = false;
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
