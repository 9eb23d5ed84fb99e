/*
 * Wraps one channel of a session as a blocking client. The constructor installs an event handler
 * that notes when this channel is declared ready and queues its payloads. connect, receive and
 * flush each run the session loop with a stop condition, then check the state that handler left
 * behind.
 */
#include "host/wrenctl/channel_client.h"

namespace wren::host {

ChannelClient::ChannelClient(Session& session, ChannelId channel) : session_(session), channel_(channel) {
    session_.set_event_handler([this](const LinkEvent& event) {
        if (const auto* peer = std::get_if<PeerReady>(&event)) {
            // Once this channel has been declared ready, the flag stays true, whatever channel
            // later events name.
            ready_ = ready_ || peer->channel == channel_;
        } else if (const auto* data = std::get_if<ChannelData>(&event)) {
            if (data->channel == channel_) {
                received_.push_back(data->payload);
            }
        }
    });
}

void ChannelClient::connect(uint64_t ready_ms) {
    session_.connect();
    session_.link().open_channel(channel_);
    session_.run_for(ready_ms, [this] { return ready_; });
    // run_for also returns when time runs out, so the flag is checked again here.
    if (!ready_) {
        throw Failure("the device did not open its " + std::string(channel_name(channel_)) + " channel within " +
                      std::to_string(ready_ms) + " ms");
    }
}

void ChannelClient::send(std::span<const uint8_t> payload) {
    session_.link().send(channel_, payload);
}

std::vector<uint8_t> ChannelClient::receive(uint64_t timeout_ms, const std::string& what) {
    // Payloads that arrived earlier are handed out first; the loop runs only while the queue is
    // empty.
    session_.run_for(timeout_ms, [this] { return !received_.empty(); });
    if (received_.empty()) {
        throw Failure("the device did not answer (" + what + ") within " + std::to_string(timeout_ms) + " ms");
    }
    auto payload = std::move(received_.front());
    received_.pop_front();
    return payload;
}

void ChannelClient::flush() {
    Channels& link = session_.link();
    // Waits twice the link's stall limit, for example 1000 ms when tx_stall_ms is 500. flush
    // returns without an error if payloads are still pending then.
    session_.run_for(link.config().tx_stall_ms * 2, [&] { return link.tx_pending() == 0; });
}

}  // namespace wren::host
