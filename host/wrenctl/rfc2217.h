// The client side of a telnet connection carrying a serial port (RFC 2217's
// COM-PORT-OPTION), without I/O: data and commands go in, bytes for the
// socket come out; bytes from the socket go in, serial data and the
// server's notifications come out. The telnet layer and the option codes
// are the ones wren-sim's server uses (common/telnet).
//
// What wrenctl needs of it: binary transmission both ways, suppress
// go-ahead, the com-port option, the port's baud rate and frame format,
// RTS/DTR and flow-control settings, and the server's modem-state
// notifications (our CTS). Every 0xFF byte, in data or inside a
// subnegotiation, travels doubled.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/telnet/rfc2217.h"
#include "common/telnet/telnet.h"

namespace wren::host::rfc2217 {

using namespace ::wren::telnet::rfc2217;

class ClientCodec final : private telnet::Handler {
public:
    enum class ComPort : uint8_t { Pending, Accepted, Refused };

    ClientCodec();

    // Queues the opening offers: binary both ways, suppress go-ahead both
    // ways, and our use of the com-port option.
    void begin();

    // --- To the server ---------------------------------------------------------------
    void send_data(std::span<const uint8_t> data);
    void set_baud_rate(uint32_t baud);
    void set_data_size(uint8_t bits);
    void set_parity(uint8_t parity);
    void set_stop_size(uint8_t stop_size);
    void set_control(uint8_t value);
    void set_modem_state_mask(uint8_t mask);
    // Bytes for the socket, in the order they were queued.
    std::vector<uint8_t> take_output();

    // --- From the server -------------------------------------------------------------
    // Parses bytes from the socket (any split). Negotiation answers are
    // queued for take_output().
    void feed(std::span<const uint8_t> bytes);
    // Serial data received so far.
    std::vector<uint8_t> take_data();
    ComPort com_port() const {
        return com_port_;
    }
    // The last modem state the server notified, if any.
    std::optional<uint8_t> modem_state() const {
        return modem_state_;
    }
    // The value of the server's last answer to `command`, if any.
    const std::optional<std::vector<uint8_t>>& answer(Command command) const {
        return answers_[static_cast<size_t>(command)];
    }

private:
    void on_data(std::span<const uint8_t> bytes) override;
    void on_negotiation(uint8_t verb, uint8_t option) override;
    void on_subnegotiation(uint8_t option, std::span<const uint8_t> payload, bool truncated) override;

    void command(Command command, std::span<const uint8_t> value);

    std::vector<uint8_t> out_;
    std::vector<uint8_t> data_;
    telnet::Decoder decoder_;
    telnet::Options options_;
    ComPort com_port_ = ComPort::Pending;
    std::optional<uint8_t> modem_state_;
    std::array<std::optional<std::vector<uint8_t>>, kCommandCount> answers_{};
};

}  // namespace wren::host::rfc2217
