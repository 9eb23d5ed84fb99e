/*
 * Drives HostPeer, the host end of the link attached to USART0's outside end in simulated time.
 * start() attaches as the UART endpoint, starts the link at the current simulated millisecond,
 * seeds CTS from the firmware's RTS and begins a self-rescheduling tick. Every input is fed to
 * link_ and then to pump(): a received byte, an RTS change, a tick or an action call. pump() hands
 * the link's outgoing bytes to the model, reports the model's backlog, mirrors our RTS and drains
 * link events into the observed state. The wait helpers poll conditions on that state through
 * wait_for.
 */
#include "tests/support/host_peer.h"

#include "host/link/revision.h"
#include "tests/support/sim_test.h"

namespace wren::test {

namespace {

// An empty control string selects this build's revision. device_wait_ms passes through unchanged.
host::HostLinkConfig link_config(const HostPeerOptions& options) {
    host::HostLinkConfig config;
    config.control_string =
        options.control_string.empty() ? std::string(host::build_revision()) : options.control_string;
    config.device_wait_ms = options.device_wait_ms;
    return config;
}

}  // namespace

// link_ is built from options_ because options has already been moved from. options_ is declared
// before link_, so it is initialised first.
HostPeer::HostPeer(HostPeerOptions options) : options_(std::move(options)), link_(link_config(options_)) {}

// Cancels the pending tick, whose lambda captures this, so it cannot run after destruction.
HostPeer::~HostPeer() {
    stop();
}

// Integer division truncates, so 1 999 999 ns reads as 1 ms.
uint64_t HostPeer::now_ms() const {
    return sim::engine().now() / sim::kNanosPerMilli;
}

void HostPeer::start() {
    // A non-null model_ marks the peer as started, so a second start() does nothing.
    if (model_ != nullptr) {
        return;
    }
    model_ = &sim::soc::uart_model(SocUartUsart0);
    model_->attach(this);
    const uint64_t now = now_ms();
    link_.start(now);
    // Attaching reports no level: take the firmware's RTS as it stands.
    link_.set_cts(model_->rts_output(), now);
    pump();
    schedule_tick();
}

void HostPeer::stop() {
    if (model_ == nullptr) {
        return;
    }
    // The engine may already be gone when the destructor runs after the chip stopped. Then only
    // local state is cleared.
    if (sim::engine_exists()) {
        if (tick_event_) {
            sim::engine().cancel(*tick_event_);
        }
        model_->attach(nullptr);
    }
    tick_event_.reset();
    model_ = nullptr;
}

void HostPeer::schedule_tick() {
    // Each tick schedules the next, so one event is pending at a time, and tick_event_ keeps its
    // id for stop().
    tick_event_ = sim::engine().schedule_in(options_.tick_period_ns, [this] { tick(); });
}

void HostPeer::tick() {
    // Cleared first because this id belongs to the event that is running now.
    tick_event_.reset();
    link_.tick(now_ms());
    pump();
    schedule_tick();
}

void HostPeer::on_byte(uint8_t byte) {
    // Raw bytes are recorded before the link parses them, so corrupt input stays visible.
    wire_received_.push_back(byte);
    link_.receive({&byte, 1}, now_ms());
    pump();
}

void HostPeer::on_rts(bool high) {
    link_.set_cts(high, now_ms());
    pump();
}

void HostPeer::pump() {
    if (model_ == nullptr) {
        return;
    }
    const uint64_t now = now_ms();
    // Whole frames go to the model at once: it paces them at the wire rate
    // and holds them while the firmware's RTS is high. What it still holds
    // counts as pending for the link's transmit stall.
    if (auto out = link_.take_tx(); !out.empty()) {
        model_->send(out);
    }
    link_.set_tx_backlog(model_->send_pending(), now);
    // hold_rts overrides the link. rts_applied_ starts empty, so the first pump always sets the
    // model's CTS input.
    const bool rts_high = rts_hold_ || link_.rts();
    if (rts_applied_ != rts_high) {
        rts_applied_ = rts_high;
        model_->set_cts_input(rts_high);
    }
    // The queue is drained completely on each pump. A later HandshakeFailed or LinkError replaces
    // an earlier one, and every event is also appended to events_.
    while (auto event = link_.poll_event()) {
        if (std::holds_alternative<host::HandshakeDone>(*event)) {
            up_at_ms_ = now;
        } else if (const auto* failed = std::get_if<host::HandshakeFailed>(&*event)) {
            handshake_failure_ = *failed;
        } else if (const auto* ready = std::get_if<host::PeerReady>(&*event)) {
            ready_order_.push_back(ready->channel);
        } else if (const auto* data = std::get_if<host::ChannelData>(&*event)) {
            payloads_[host::channel_index(data->channel)].push_back(data->payload);
        } else if (const auto* error = std::get_if<host::LinkError>(&*event)) {
            error_ = *error;
        }
        events_.push_back(std::move(*event));
    }
}

bool HostPeer::wait_handshake(uint32_t timeout_ms) {
    // Stops waiting early on a failed handshake but returns up(), so a failure gives false.
    wait_for([&] { return up() || handshake_failure_.has_value(); }, timeout_ms);
    return up();
}

bool HostPeer::wait_peer_ready(host::ChannelId channel, uint32_t timeout_ms) {
    return wait_for([&] { return link_.peer_ready(channel); }, timeout_ms);
}

bool HostPeer::wait_payloads(host::ChannelId channel, size_t count, uint32_t timeout_ms) {
    return wait_for([&] { return payloads(channel).size() >= count; }, timeout_ms);
}

bool HostPeer::wait_error(uint32_t timeout_ms) {
    return wait_for([&] { return error_.has_value(); }, timeout_ms);
}

bool HostPeer::wait_sent(uint32_t timeout_ms) {
    // Both the link's queue and the model's backlog must be empty. A detached model counts as
    // holding nothing.
    return wait_for([&] { return link_.tx_pending() == 0 && (model_ == nullptr || model_->send_pending() == 0); },
                    timeout_ms);
}

bool HostPeer::open_channel(host::ChannelId channel) {
    const bool queued = link_.open_channel(channel);
    pump();
    return queued;
}

bool HostPeer::send(host::ChannelId channel, std::span<const uint8_t> payload) {
    const bool queued = link_.send(channel, payload);
    pump();
    return queued;
}

void HostPeer::send_raw(std::span<const uint8_t> bytes) {
    link_.send_raw(bytes);
    pump();
}

void HostPeer::hold_rts(bool hold) {
    rts_hold_ = hold;
    pump();
}

const std::vector<std::vector<uint8_t>>& HostPeer::payloads(host::ChannelId channel) const {
    static const std::vector<std::vector<uint8_t>> kNone;
    const uint8_t id = host::channel_index(channel);
    // An index outside payloads_ yields a shared empty list instead of reading past the array.
    return id < payloads_.size() ? payloads_[id] : kNone;
}

std::vector<uint8_t> HostPeer::received_bytes(host::ChannelId channel) const {
    std::vector<uint8_t> joined;
    for (const auto& payload : payloads(channel)) {
        joined.insert(joined.end(), payload.begin(), payload.end());
    }
    return joined;
}

}  // namespace wren::test
