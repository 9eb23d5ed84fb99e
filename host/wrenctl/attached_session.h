// A session on a session holder's link (`wrenctl attach`), reached through
// its local socket: the command opens channels, sends and receives on them
// as on a link of its own, and the chip is not reset.
//
// Readiness: the holder tells which channels the device has declared ready
// (all of them when the command arrives, then each as it comes); payloads
// for a channel not ready yet wait here, as the link would hold them.
// tx_pending() counts the payloads the holder has not yet put on the wire.
//
// The session ends with a Failure when the holder goes away or ends the
// session (a broken link, a detach), with the holder's reason.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/wrenctl/attach_socket.h"
#include "host/wrenctl/session.h"

namespace wren::host {

class AttachedSession : public Session, private Channels, private NetControl {
public:
    // Takes a connected socket (connect_session_socket); `config` carries
    // this build's revision and the link's limits for the commands.
    AttachedSession(int fd, std::string socket_path, HostLinkConfig config);
    ~AttachedSession() override;

    // The first time: greets the holder and waits for its welcome. Then:
    // replays the readiness it knows to the handler.
    void connect() override;
    Channels& link() override {
        return *this;
    }
    std::string describe() const override;
    NetControl* net() override {
        return this;
    }
    bool ended() const override {
        return ended_;
    }

    // Asks the holder itself (`status`, `detach`, `net up ...`) and waits
    // for its answer: the status (an exit status) and the text.
    std::pair<int, std::string> request(const std::vector<std::string>& words, uint64_t timeout_ms = 10000);

    // --- Channels ---
    bool open_channel(ChannelId channel) override;
    bool send(ChannelId channel, std::span<const uint8_t> payload) override;
    bool peer_ready(ChannelId channel) const override {
        return ready_.test(channel_index(channel));
    }
    size_t tx_pending() const override;
    size_t held_bytes(ChannelId channel) const override;
    const HostLinkConfig& config() const override {
        return config_;
    }
    // Asks the holder to probe its link (no answer: a dead device ends the
    // holder's session, and so this one).
    bool send_probe() override;

    // --- NetControl ---
    std::string up(const NetBridgeOptions& options) override;
    std::string down() override;
    std::string stats() override;

private:
    void step(int timeout_ms) override;
    void handle(attach::Message message);
    void send_now(ChannelId channel, std::span<const uint8_t> payload);
    std::string net_request(std::vector<std::string> words);
    [[noreturn]] void ended(const std::string& why);

    AttachConnection connection_;
    std::string socket_path_;
    HostLinkConfig config_;
    std::string where_;
    bool welcomed_ = false;
    bool ended_ = false;
    std::bitset<kPayloadChannelCount> ready_;
    std::bitset<kPayloadChannelCount> opened_;
    std::bitset<kPayloadChannelCount> confirmed_;
    std::array<std::deque<std::vector<uint8_t>>, kPayloadChannelCount> held_;
    uint32_t sent_ = 0;
    uint32_t drained_ = 0;
    std::optional<std::pair<int, std::string>> reply_;
};

}  // namespace wren::host
