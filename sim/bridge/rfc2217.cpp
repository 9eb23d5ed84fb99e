#include "sim/bridge/rfc2217.h"

#include <array>
#include <cstring>

namespace wren::sim::bridge {

using namespace rfc2217;

Rfc2217Session::Rfc2217Session(SerialLine& line) : Rfc2217Session(line, State()) {}

Rfc2217Session::Rfc2217Session(SerialLine& line, const State& state)
    : line_(line), state_(state), decoder_(state.decoder), options_(state.options) {
    // Binary both ways: the link's frames are arbitrary bytes, and without
    // BINARY a telnet peer may rewrite CR and NUL. Go-ahead suppressed both
    // ways (full duplex). COM-PORT-OPTION is the client's to offer; a
    // client that also asks the server to take it on is humoured.
    options_.allow_local(telnet::kOptionComPort);
    options_.allow_local(telnet::kOptionBinary);
    options_.allow_remote(telnet::kOptionBinary);
    options_.allow_local(telnet::kOptionSuppressGoAhead);
    options_.allow_remote(telnet::kOptionSuppressGoAhead);
    options_.allow_remote(telnet::kOptionComPort);
}

void Rfc2217Session::greet() {
    if (state_.greeted) {
        return;
    }
    state_.greeted = true;
    options_.request_local(telnet::kOptionBinary, out_);
    options_.request_remote(telnet::kOptionBinary, out_);
    options_.request_local(telnet::kOptionSuppressGoAhead, out_);
    options_.request_remote(telnet::kOptionSuppressGoAhead, out_);
    options_.request_remote(telnet::kOptionComPort, out_);
}

size_t Rfc2217Session::feed(std::span<const uint8_t> bytes) {
    paused_ = false;
    const size_t used = decoder_.feed(bytes, *this);
    paused_ = false;
    return used;
}

Rfc2217Session::State Rfc2217Session::state() const {
    State copy = state_;
    copy.decoder = decoder_.state();
    copy.options = options_.state();
    return copy;
}

void Rfc2217Session::on_data(std::span<const uint8_t> bytes) {
    line_.write(bytes);
}

void Rfc2217Session::on_negotiation(uint8_t verb, uint8_t option) {
    const bool changed = options_.receive(verb, option, out_);
    if (changed && option == telnet::kOptionComPort && options_.remote_enabled(option)) {
        // The client now speaks COM-PORT-OPTION: tell it where CTS stands
        // before it has to ask.
        notify_modem_state(/*delta=*/false);
    }
}

void Rfc2217Session::on_subnegotiation(uint8_t option, std::span<const uint8_t> payload, bool truncated) {
    if (option != telnet::kOptionComPort || truncated || payload.empty()) {
        return;
    }
    com_port_command(payload[0], payload.subspan(1));
    if (!state_.commanded) {
        // A client may not take notifications before its own negotiation
        // is done, and the modem state goes out when the option is agreed,
        // perhaps before that. Its first command shows it is ready: the
        // state goes out again, so that it never has to do without one.
        state_.commanded = true;
        notify_modem_state(/*delta=*/false);
    }
}

void Rfc2217Session::com_port_command(uint8_t command, std::span<const uint8_t> value) {
    // A request with a value of the wrong size is not one we can answer
    // meaningfully; it is ignored, as telnet ignores what it does not know.
    const bool one_byte = value.size() == 1;
    const uint8_t v = one_byte ? value[0] : 0;
    switch (command) {
        case kSignature:
            if (value.empty()) {
                const char* text = kSignatureText;
                reply(kSignature, std::span(reinterpret_cast<const uint8_t*>(text), std::strlen(text)));
            }
            return;
        case kSetBaudRate: {
            if (value.size() != 4) {
                return;
            }
            const uint32_t baud = (uint32_t{value[0]} << 24) | (uint32_t{value[1]} << 16) | (uint32_t{value[2]} << 8) |
                                  uint32_t{value[3]};
            if (baud != 0) {
                state_.baud = baud;
                line_.set_baud(baud);
            }
            const uint32_t now = state_.baud != 0 ? state_.baud : line_.line_baud();
            const std::array<uint8_t, 4> answer{static_cast<uint8_t>(now >> 24), static_cast<uint8_t>(now >> 16),
                                                static_cast<uint8_t>(now >> 8), static_cast<uint8_t>(now)};
            reply(kSetBaudRate, answer);
            return;
        }
        case kSetDataSize:
            if (!one_byte) {
                return;
            }
            if (v >= 5 && v <= 8) {
                state_.data_size = v;
            }
            reply_byte(kSetDataSize, state_.data_size);
            return;
        case kSetParity:
            if (!one_byte) {
                return;
            }
            if (v >= 1 && v <= 5) {
                state_.parity = v;
            }
            reply_byte(kSetParity, state_.parity);
            return;
        case kSetStopSize:
            if (!one_byte) {
                return;
            }
            if (v >= 1 && v <= 3) {
                state_.stop_size = v;
            }
            reply_byte(kSetStopSize, state_.stop_size);
            return;
        case kSetControl:
            if (one_byte) {
                set_control(v);
            }
            return;
        case kNotifyLineState:
            // Nothing on this line reports errors back: an idle line.
            reply_byte(kNotifyLineState, 0);
            return;
        case kNotifyModemState:
            notify_modem_state(/*delta=*/false);
            return;
        case kFlowControlSuspend:
            // The client's buffers are full: hold the line's data until it
            // resumes. Not answered: the same command from the server
            // would ask the client to stop sending.
            state_.suspended = true;
            return;
        case kFlowControlResume:
            state_.suspended = false;
            telnet::escape(held_, out_);
            held_.clear();
            return;
        case kSetLineStateMask:
            if (one_byte) {
                state_.line_state_mask = v;
                reply_byte(kSetLineStateMask, v);
            }
            return;
        case kSetModemStateMask:
            if (one_byte) {
                state_.modem_state_mask = v;
                reply_byte(kSetModemStateMask, v);
            }
            return;
        case kPurgeData:
            if (!one_byte || v < kPurgeReceive || v > kPurgeBoth) {
                return;
            }
            if ((v & kPurgeReceive) != 0) {
                line_.purge_from_line();
                purge_from_line();
            }
            if ((v & kPurgeTransmit) != 0) {
                line_.purge_to_line();
            }
            reply_byte(kPurgeData, v);
            return;
        default:
            return;
    }
}

void Rfc2217Session::set_control(uint8_t value) {
    switch (value) {
        case kControlRequestFlowOut:
            reply_byte(kSetControl, state_.flow_out);
            return;
        case kControlFlowOutNone:
        case kControlFlowOutXonXoff:
        case kControlFlowOutHardware:
            state_.flow_out = value;
            break;
        case kControlRequestBreak:
            reply_byte(kSetControl, state_.break_on ? kControlBreakOn : kControlBreakOff);
            return;
        case kControlBreakOn:
        case kControlBreakOff:
            if (state_.break_on != (value == kControlBreakOn)) {
                state_.break_on = value == kControlBreakOn;
                line_.set_break(state_.break_on);
            }
            break;
        case kControlRequestDtr:
            reply_byte(kSetControl, state_.dtr ? kControlDtrOn : kControlDtrOff);
            return;
        case kControlDtrOn:
        case kControlDtrOff:
            // Answered first: the line's reaction to DTR may end this
            // process (a chip reset), and the answer must already be in
            // the output that the owner flushes before it goes.
            reply_byte(kSetControl, value);
            if (state_.dtr != (value == kControlDtrOn)) {
                state_.dtr = value == kControlDtrOn;
                line_.set_dtr(state_.dtr);
            }
            return;
        case kControlRequestRts:
            reply_byte(kSetControl, state_.rts ? kControlRtsOn : kControlRtsOff);
            return;
        case kControlRtsOn:
        case kControlRtsOff:
            if (state_.rts != (value == kControlRtsOn)) {
                state_.rts = value == kControlRtsOn;
                line_.set_rts(state_.rts);
            }
            break;
        case kControlRequestFlowIn:
            reply_byte(kSetControl, state_.flow_in);
            return;
        case kControlFlowInNone:
        case kControlFlowInXonXoff:
        case kControlFlowInHardware:
            state_.flow_in = value;
            break;
        case kControlFlowDcd:
        case kControlFlowDtr:
        case kControlFlowDsr:
            break;
        default:
            return;
    }
    reply_byte(kSetControl, value);
}

void Rfc2217Session::line_data(std::span<const uint8_t> bytes) {
    if (state_.suspended) {
        held_.insert(held_.end(), bytes.begin(), bytes.end());
        return;
    }
    telnet::escape(bytes, out_);
}

void Rfc2217Session::line_cts(bool asserted, bool changed) {
    state_.cts = asserted;
    if (!options_.remote_enabled(telnet::kOptionComPort)) {
        return;
    }
    if (changed || !state_.cts_reported) {
        notify_modem_state(changed);
    }
}

void Rfc2217Session::purge_from_line() {
    held_.clear();
    // What is already escaped in the output may be mixed with answers; the
    // bytes from the line not yet escaped (held) are what a purge can drop
    // without cutting a telnet command in two.
}

void Rfc2217Session::notify_modem_state(bool delta) {
    uint8_t value = state_.cts ? kModemCts : 0;
    if (delta) {
        // A change goes out when the client watches CTS or its delta bit,
        // with the bits it watches.
        if ((state_.modem_state_mask & (kModemCts | kModemDeltaCts)) == 0) {
            return;
        }
        value = static_cast<uint8_t>((value | kModemDeltaCts) & state_.modem_state_mask);
    }
    state_.cts_reported = true;
    reply_byte(kNotifyModemState, value);
}

void Rfc2217Session::reply(uint8_t command, std::span<const uint8_t> value) {
    std::array<uint8_t, 1 + telnet::Decoder::kMaxSubnegotiation> payload{};
    payload[0] = static_cast<uint8_t>(command + kServerOffset);
    const size_t n =
        value.size() < telnet::Decoder::kMaxSubnegotiation ? value.size() : telnet::Decoder::kMaxSubnegotiation;
    std::memcpy(payload.data() + 1, value.data(), n);
    telnet::subnegotiation(telnet::kOptionComPort, std::span<const uint8_t>(payload.data(), n + 1), out_);
}

void Rfc2217Session::reply_byte(uint8_t command, uint8_t value) {
    reply(command, std::span<const uint8_t>(&value, 1));
}

}  // namespace wren::sim::bridge
