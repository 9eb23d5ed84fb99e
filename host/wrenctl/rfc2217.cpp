/*
 * Implements the RFC 2217 client codec over the shared telnet Decoder and Options. Outgoing data
 * and com-port commands are encoded into out_, which take_output drains. feed() parses server
 * bytes, and the decoder calls back on_data, on_negotiation and on_subnegotiation. These callbacks
 * collect serial data, queue negotiation replies into out_, and record the com-port state, the
 * last modem state and the last answer to each command. begin() queues the opening requests, and
 * the allow lists set in the constructor decide which offers are accepted.
 */
#include "host/wrenctl/rfc2217.h"

namespace wren::host::rfc2217 {

ClientCodec::ClientCodec() {
    // We send binary data with go-ahead suppressed and speak the com-port
    // option; the server may send binary data without go-ahead. Anything
    // else either side offers is refused.
    options_.allow_local(telnet::kOptionBinary);
    options_.allow_local(telnet::kOptionSuppressGoAhead);
    options_.allow_local(telnet::kOptionComPort);
    options_.allow_remote(telnet::kOptionBinary);
    options_.allow_remote(telnet::kOptionSuppressGoAhead);
}

void ClientCodec::begin() {
    // Each request is only queued in out_; nothing reaches the socket until the caller drains
    // take_output.
    options_.request_local(telnet::kOptionBinary, out_);
    options_.request_remote(telnet::kOptionBinary, out_);
    options_.request_local(telnet::kOptionSuppressGoAhead, out_);
    options_.request_remote(telnet::kOptionSuppressGoAhead, out_);
    options_.request_local(telnet::kOptionComPort, out_);
}

void ClientCodec::send_data(std::span<const uint8_t> data) {
    telnet::escape(data, out_);
}

void ClientCodec::command(Command command, std::span<const uint8_t> value) {
    // The com-port payload is the command code followed by its value, wrapped in a subnegotiation
    // of that option.
    std::vector<uint8_t> payload;
    payload.reserve(1 + value.size());
    payload.push_back(command);
    payload.insert(payload.end(), value.begin(), value.end());
    telnet::subnegotiation(telnet::kOptionComPort, payload, out_);
}

void ClientCodec::set_baud_rate(uint32_t baud) {
    // Big-endian, most significant byte first: 115200 (0x0001C200) becomes 00 01 C2 00.
    const uint8_t value[4] = {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                              static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)};
    command(kSetBaudRate, value);
}

void ClientCodec::set_data_size(uint8_t bits) {
    command(kSetDataSize, {&bits, 1});
}

void ClientCodec::set_parity(uint8_t parity) {
    command(kSetParity, {&parity, 1});
}

void ClientCodec::set_stop_size(uint8_t stop_size) {
    command(kSetStopSize, {&stop_size, 1});
}

void ClientCodec::set_control(uint8_t value) {
    command(kSetControl, {&value, 1});
}

void ClientCodec::set_modem_state_mask(uint8_t mask) {
    command(kSetModemStateMask, {&mask, 1});
}

std::vector<uint8_t> ClientCodec::take_output() {
    std::vector<uint8_t> out;
    // The swap hands over the buffer without copying it and leaves out_ empty for the next bytes.
    out.swap(out_);
    return out;
}

std::vector<uint8_t> ClientCodec::take_data() {
    std::vector<uint8_t> data;
    data.swap(data_);
    return data;
}

void ClientCodec::feed(std::span<const uint8_t> bytes) {
    decoder_.feed(bytes, *this);
}

void ClientCodec::on_data(std::span<const uint8_t> bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
}

void ClientCodec::on_negotiation(uint8_t verb, uint8_t option) {
    // The option table answers first, so local_enabled below already reflects this verb.
    options_.receive(verb, option, out_);
    if (option != telnet::kOptionComPort) {
        return;
    }
    // Accepted only when the server sends DO and our side is now enabled; DONT marks the option
    // refused, and other verbs leave the state unchanged.
    if (verb == telnet::kDo && options_.local_enabled(option)) {
        com_port_ = ComPort::Accepted;
    } else if (verb == telnet::kDont) {
        com_port_ = ComPort::Refused;
    }
}

void ClientCodec::on_subnegotiation(uint8_t option, std::span<const uint8_t> payload, bool /*truncated*/) {
    // A payload longer than any RFC 2217 message arrives cut: its first
    // bytes still say what it is, and nothing after it is lost.
    if (option != telnet::kOptionComPort || payload.empty()) {
        return;
    }
    const uint8_t code = payload[0];
    // Server answers carry a command's code plus kServerOffset; codes outside that range of
    // kCommandCount values are ignored.
    if (code < kServerOffset || code >= kServerOffset + kCommandCount) {
        return;
    }
    const auto command = static_cast<Command>(code - kServerOffset);
    std::vector<uint8_t> value(payload.begin() + 1, payload.end());
    // A modem-state notification with a value also sets modem_state_ from its first byte.
    if (command == kNotifyModemState && !value.empty()) {
        modem_state_ = value[0];
    }
    // Only the latest answer to each command is kept, replacing any earlier one.
    answers_[static_cast<size_t>(command)] = std::move(value);
}

}  // namespace wren::host::rfc2217
