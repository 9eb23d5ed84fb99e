// One channel of a session as a request/answer client: opens the channel,
// waits until the device has declared it ready, sends payloads and hands
// out what the device sends on it, one payload at a time, with time-outs.
// The wrenctl commands of the keys and TLS channels are built on it.
//
// Single-threaded, like the session: waiting runs the link.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/link/channel.h"
#include "host/wrenctl/session.h"

namespace wren::host {

class ChannelClient {
public:
    // Takes the session's event handler. The session must not be connected
    // yet: connect() does it.
    ChannelClient(Session& session, ChannelId channel);

    // Connects the session, opens the channel and waits up to `ready_ms` for
    // the device to declare it ready (Failure otherwise).
    void connect(uint64_t ready_ms);
    void send(std::span<const uint8_t> payload);
    // The next payload from the device, waiting up to `timeout_ms`;
    // Failure naming `what` when none comes.
    std::vector<uint8_t> receive(uint64_t timeout_ms, const std::string& what);
    // Runs the link until everything queued has gone out (bounded by the
    // link's own stall limit).
    void flush();

    Session& session() {
        return session_;
    }

private:
    Session& session_;
    ChannelId channel_;
    bool ready_ = false;
    std::deque<std::vector<uint8_t>> received_;
};

}  // namespace wren::host
