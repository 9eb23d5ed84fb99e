#include "host/wrenctl/rfc2217.h"

namespace wren::host::rfc2217 {

namespace {

// A subnegotiation longer than any RFC 2217 message is cut here: a broken
// server cannot make us buffer without end.
constexpr size_t kSubnegotiationMax = 64;

bool local_supported(uint8_t option) {
    return option == kOptionBinary || option == kOptionSuppressGoAhead || option == kOptionComPort;
}

bool remote_supported(uint8_t option) {
    return option == kOptionBinary || option == kOptionSuppressGoAhead;
}

void append_escaped(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
    for (uint8_t byte : bytes) {
        out.push_back(byte);
        if (byte == kIac) {
            out.push_back(kIac);
        }
    }
}

}  // namespace

void ClientCodec::request(uint8_t verb, uint8_t option) {
    OptionState& state = (verb == kWill || verb == kWont) ? local_[option] : remote_[option];
    state.requested = true;
    out_.insert(out_.end(), {kIac, verb, option});
}

void ClientCodec::reply(uint8_t verb, uint8_t option) {
    out_.insert(out_.end(), {kIac, verb, option});
}

void ClientCodec::begin() {
    request(kWill, kOptionBinary);
    request(kDo, kOptionBinary);
    request(kWill, kOptionSuppressGoAhead);
    request(kDo, kOptionSuppressGoAhead);
    request(kWill, kOptionComPort);
}

void ClientCodec::send_data(std::span<const uint8_t> data) {
    append_escaped(out_, data);
}

void ClientCodec::command(Command command, std::span<const uint8_t> value) {
    out_.insert(out_.end(), {kIac, kSb, kOptionComPort, static_cast<uint8_t>(command)});
    append_escaped(out_, value);
    out_.insert(out_.end(), {kIac, kSe});
}

void ClientCodec::set_baud_rate(uint32_t baud) {
    const uint8_t value[4] = {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                              static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)};
    command(Command::SetBaudRate, value);
}

void ClientCodec::set_data_size(uint8_t bits) {
    command(Command::SetDataSize, {&bits, 1});
}

void ClientCodec::set_parity(uint8_t parity) {
    command(Command::SetParity, {&parity, 1});
}

void ClientCodec::set_stop_size(uint8_t stop_size) {
    command(Command::SetStopSize, {&stop_size, 1});
}

void ClientCodec::set_control(uint8_t value) {
    command(Command::SetControl, {&value, 1});
}

void ClientCodec::set_modem_state_mask(uint8_t mask) {
    command(Command::SetModemStateMask, {&mask, 1});
}

std::vector<uint8_t> ClientCodec::take_output() {
    std::vector<uint8_t> out;
    out.swap(out_);
    return out;
}

std::vector<uint8_t> ClientCodec::take_data() {
    std::vector<uint8_t> data;
    data.swap(data_);
    return data;
}

void ClientCodec::feed(std::span<const uint8_t> bytes) {
    for (uint8_t byte : bytes) {
        switch (parse_) {
            case Parse::Data:
                if (byte == kIac) {
                    parse_ = Parse::Iac;
                } else {
                    data_.push_back(byte);
                }
                break;
            case Parse::Iac:
                if (byte == kIac) {
                    data_.push_back(kIac);
                    parse_ = Parse::Data;
                } else if (byte == kDo || byte == kDont || byte == kWill || byte == kWont) {
                    verb_ = byte;
                    parse_ = Parse::Option;
                } else if (byte == kSb) {
                    sub_.clear();
                    parse_ = Parse::Sub;
                } else {
                    // NOP, go-ahead, a stray SE and the other one-byte
                    // commands mean nothing on a serial port.
                    parse_ = Parse::Data;
                }
                break;
            case Parse::Option:
                negotiate(verb_, byte);
                parse_ = Parse::Data;
                break;
            case Parse::Sub:
                if (byte == kIac) {
                    parse_ = Parse::SubIac;
                } else if (sub_.size() < kSubnegotiationMax) {
                    sub_.push_back(byte);
                }
                break;
            case Parse::SubIac:
                if (byte == kIac) {
                    if (sub_.size() < kSubnegotiationMax) {
                        sub_.push_back(kIac);
                    }
                    parse_ = Parse::Sub;
                } else {
                    // IAC SE ends it; any other command after IAC ends a
                    // malformed one the same way rather than swallowing
                    // the data that follows.
                    subnegotiation();
                    parse_ = Parse::Data;
                }
                break;
        }
    }
}

void ClientCodec::negotiate(uint8_t verb, uint8_t option) {
    // Answer only what changes an option's state, so that two ends never
    // answer each other's answers for ever (RFC 854's rule).
    switch (verb) {
        case kDo: {
            OptionState& state = local_[option];
            if (!local_supported(option)) {
                reply(kWont, option);
            } else if (!state.enabled) {
                if (!state.requested) {
                    reply(kWill, option);
                }
                state.enabled = true;
            }
            state.requested = false;
            if (option == kOptionComPort) {
                com_port_ = ComPort::Accepted;
            }
            break;
        }
        case kDont: {
            OptionState& state = local_[option];
            if (state.enabled) {
                reply(kWont, option);
            }
            state.enabled = false;
            state.requested = false;
            if (option == kOptionComPort) {
                com_port_ = ComPort::Refused;
            }
            break;
        }
        case kWill: {
            OptionState& state = remote_[option];
            if (!remote_supported(option)) {
                reply(kDont, option);
            } else if (!state.enabled) {
                if (!state.requested) {
                    reply(kDo, option);
                }
                state.enabled = true;
            }
            state.requested = false;
            break;
        }
        case kWont: {
            OptionState& state = remote_[option];
            if (state.enabled) {
                reply(kDont, option);
            }
            state.enabled = false;
            state.requested = false;
            break;
        }
        default:
            break;
    }
}

void ClientCodec::subnegotiation() {
    if (sub_.size() < 2 || sub_[0] != kOptionComPort) {
        return;
    }
    const uint8_t code = sub_[1];
    if (code < kServerOffset || code >= kServerOffset + kCommandCount) {
        return;
    }
    const auto command = static_cast<Command>(code - kServerOffset);
    std::vector<uint8_t> value(sub_.begin() + 2, sub_.end());
    if (command == Command::NotifyModemState && !value.empty()) {
        modem_state_ = value[0];
    }
    answers_[static_cast<size_t>(command)] = std::move(value);
}

}  // namespace wren::host::rfc2217
