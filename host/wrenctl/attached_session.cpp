/*
 * Lets a wrenctl command run on a session held by the holder instead of on a link of its own,
 * speaking attach_protocol messages over an AttachConnection. Each blocking call queues a message,
 * then keeps stepping until the answer's flag is set or a timeout passes. The flags are welcomed_
 * for connect, confirmed_ for open_channel and reply_ for request. step pumps the socket and hands
 * each message to handle, which updates the shared state. Payloads for a channel the device has
 * not yet declared ready are held in held_ and sent once PeerReady arrives.
 */
#include "host/wrenctl/attached_session.h"

#include <poll.h>

#include <algorithm>

#include "host/link/frame.h"
#include "host/wrenctl/net_bridge.h"

namespace wren::host {

namespace {

// How long the holder may take to welcome us, and to open a channel.
constexpr uint64_t kWelcomeMs = 5000;
constexpr uint64_t kOpenMs = 5000;

}  // namespace

AttachedSession::AttachedSession(int fd, std::string socket_path, HostLinkConfig config)
    : connection_(fd), socket_path_(std::move(socket_path)), config_(std::move(config)) {}

AttachedSession::~AttachedSession() = default;

std::string AttachedSession::describe() const {
    // where_ holds the Welcome text, so before the welcome the session is named by its socket.
    return where_.empty() ? "the session at " + socket_path_ : where_;
}

void AttachedSession::connect() {
    if (welcomed_) {
        // A second connect does not greet the holder again; it only reports again the channels the
        // holder has already declared ready.
        replay_readiness([this](ChannelId channel) { return ready_.test(channel_index(channel)); });
        return;
    }
    connection_.queue(attach::hello(config_.control_string));
    run_for(kWelcomeMs, [this] { return welcomed_; });
    if (!welcomed_) {
        throw Failure("the session holder at " + socket_path_ + " did not answer within " + std::to_string(kWelcomeMs) +
                      " ms");
    }
}

bool AttachedSession::open_channel(ChannelId channel) {
    if (channel_index(channel) >= kPayloadChannelCount) {
        return false;
    }
    opened_.set(channel_index(channel));
    // Also for a channel opened before: the holder then replays what a
    // newcomer on it needs, before it says the channel is open. Waiting for
    // that keeps the order a command sees as on a link of its own: what the
    // channel held comes before anything the command's own requests cause.
    const uint8_t id = channel_index(channel);
    confirmed_.reset(id);
    connection_.queue(attach::open(channel));
    run_for(kOpenMs, [this, id] { return confirmed_.test(id); });
    if (!confirmed_.test(id)) {
        throw Failure("the session holder did not open " + std::string(channel_name(channel)) + " within " +
                      std::to_string(kOpenMs) + " ms");
    }
    return true;
}

bool AttachedSession::send(ChannelId channel, std::span<const uint8_t> payload) {
    if (payload.empty() || channel_index(channel) >= kPayloadChannelCount) {
        return false;
    }
    // Cuts the payload into pieces that each fit one frame, keeping their order. Example: 2500
    // bytes become 1019, 1019 and 462 when kFramePayloadMax is 1019.
    for (size_t at = 0; at < payload.size(); at += kFramePayloadMax) {
        const auto piece = payload.subspan(at, std::min(kFramePayloadMax, payload.size() - at));
        if (peer_ready(channel)) {
            send_now(channel, piece);
        } else {
            held_[channel_index(channel)].emplace_back(piece.begin(), piece.end());
        }
    }
    return true;
}

void AttachedSession::send_now(ChannelId channel, std::span<const uint8_t> payload) {
    connection_.queue(attach::send(channel, payload));
    // Together with drained_, this count tells how many Sends have not yet left the holder.
    ++sent_;
}

bool AttachedSession::send_probe() {
    connection_.queue(attach::request({"probe"}));
    return true;
}

size_t AttachedSession::tx_pending() const {
    // An estimate in whole frames. Example: 7 sent and 4 drained gives 3 * kFrameSize.
    return static_cast<size_t>(sent_ - drained_) * kFrameSize;
}

size_t AttachedSession::held_bytes(ChannelId channel) const {
    size_t bytes = 0;
    for (const auto& payload : held_[channel_index(channel)]) {
        bytes += payload.size();
    }
    return bytes;
}

void AttachedSession::step(int timeout_ms) {
    if (!connection_.flush()) {
        ended("the session holder went away (" + connection_.error() + ")");
    }
    // POLLOUT is asked for only while bytes wait to be written, so an idle connection does not
    // wake the poll at once.
    const short events = static_cast<short>(POLLIN | (connection_.pending_out() > 0 ? POLLOUT : 0));
    wait(connection_.fd(), events, timeout_ms);
    const bool open = connection_.read_available();
    // A reply ends the step: what follows it (the end of the session after
    // a detach) is for a later one, once the caller has its answer.
    while (!reply_) {
        auto message = connection_.next();
        if (!message) {
            break;
        }
        handle(std::move(*message));
    }
    // A closed stream ends the session only when no reply is waiting, so a detach still returns
    // its answer first.
    if (!open && !reply_) {
        ended("the session holder went away (" + connection_.error() + ")");
    }
}

void AttachedSession::handle(attach::Message message) {
    using attach::Type;
    // Every call to ended throws, so no case here falls through into the next one.
    switch (message.type) {
        case Type::Welcome:
            welcomed_ = true;
            where_ = message.text;
            return;
        case Type::Refused:
            ended_ = true;
            throw Failure("the session holder refused: " + message.text);
        case Type::Ended:
            ended(message.text);
        case Type::PeerReady: {
            const uint8_t id = channel_index(message.channel);
            ready_.set(id);
            auto& held = held_[id];
            // Held payloads go out in the order they were given, before the command learns that
            // the channel is ready, so nothing it sends afterwards can overtake them.
            while (!held.empty()) {
                send_now(message.channel, held.front());
                held.pop_front();
            }
            deliver(PeerReady{message.channel});
            return;
        }
        case Type::Data:
            deliver(ChannelData{message.channel, std::move(message.payload)});
            return;
        case Type::Opened:
            confirmed_.set(channel_index(message.channel));
            return;
        case Type::Drained:
            // The holder reports a running total, so the latest count replaces the previous one
            // instead of being added to it.
            drained_ = message.number;
            return;
        case Type::Reply:
            reply_ = std::make_pair(static_cast<int>(message.number), std::move(message.text));
            return;
        case Type::Hello:
        case Type::Open:
        case Type::Send:
        case Type::Request:
            ended("the session holder sent a message of a command");
    }
}

void AttachedSession::ended(const std::string& why) {
    ended_ = true;
    throw Failure("the session on " + describe() + " ended: " + why);
}

std::pair<int, std::string> AttachedSession::request(const std::vector<std::string>& words, uint64_t timeout_ms) {
    connect();
    // Clearing reply_ before the request is sent keeps a reply left over from an earlier call from
    // being taken as this call's answer.
    reply_.reset();
    connection_.queue(attach::request(words));
    run_for(timeout_ms, [this] { return reply_.has_value(); });
    if (!reply_) {
        throw Failure("the session holder did not answer within " + std::to_string(timeout_ms) + " ms");
    }
    auto answer = std::move(*reply_);
    reply_.reset();
    return answer;
}

std::string AttachedSession::net_request(std::vector<std::string> words) {
    auto [status, text] = request(words);
    // A non-zero status becomes a Failure that carries the holder's own text.
    if (status != 0) {
        throw Failure(text);
    }
    return text;
}

std::string AttachedSession::up(const NetBridgeOptions& options) {
    return net_request({"net", "up", "--tap", options.tap, "--pcap", options.pcap});
}

std::string AttachedSession::down() {
    return net_request({"net", "down"});
}

std::string AttachedSession::stats() {
    return net_request({"net", "stats"});
}

}  // namespace wren::host
