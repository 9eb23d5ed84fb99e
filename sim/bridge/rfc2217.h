// The serial-port side of an RFC 2217 connection: the telnet session with
// one client, the COM-PORT-OPTION commands it sends and the answers and
// notifications it gets. No I/O: bytes from the client go in through
// feed(), everything for the client collects in an output buffer that the
// owner sends, and the serial line is driven through a SerialLine.
//
// Conventions of the line (the client is the host end of a UART whose
// other end is the chip):
// - RTS and DTR are the client's outputs; "asserted" is the client's
//   "on". The owner turns them into pin levels (asserted = low).
// - CTS is the client's input: the chip's RTS output, reported to the
//   client in the modem state (bit 4) with the delta-CTS bit (bit 0) on
//   every change.
// - Baud rate, data size, parity, stop size and flow control settings are
//   accepted and echoed: the wire runs at whatever the firmware programs.
//
// Single-threaded: the owner serialises every call.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/telnet/rfc2217.h"
#include "common/telnet/telnet.h"

namespace wren::sim::bridge {

namespace rfc2217 = ::wren::telnet::rfc2217;

// The serial line that the session drives, as its owner wires it.
class SerialLine {
public:
    virtual ~SerialLine() = default;
    // Data from the client for the line (already unescaped).
    virtual void write(std::span<const uint8_t> bytes) = 0;
    virtual void set_rts(bool asserted) = 0;
    virtual void set_dtr(bool asserted) = 0;
    virtual void set_break(bool on) = 0;
    // The rate the client asked for (never 0).
    virtual void set_baud(uint32_t baud) = 0;
    // Drops the bytes queued towards the line (transmit purge).
    virtual void purge_to_line() = 0;
    // Drops the line's bytes that the owner has not handed to the session
    // yet (receive purge; the session drops what it holds itself).
    virtual void purge_from_line() = 0;
    // The rate the line runs at now, answered when the client asks before
    // it has set one (0: not known).
    virtual uint32_t line_baud() const = 0;
};

class Rfc2217Session final : private telnet::Handler {
public:
    // Everything a connection's session carries from one chip run to the
    // next (the connection stays open across a reset). Trivially copyable.
    struct State {
        telnet::Decoder::State decoder;
        telnet::Options::State options;
        uint32_t baud = 0;  // as the client set it; 0: not set
        uint8_t data_size = 8;
        uint8_t parity = 1;     // none
        uint8_t stop_size = 1;  // one stop bit
        uint8_t flow_out = rfc2217::kControlFlowOutNone;
        uint8_t flow_in = rfc2217::kControlFlowInNone;
        uint8_t line_state_mask = 0;
        uint8_t modem_state_mask = 0xFF;
        bool rts = false;
        bool dtr = false;
        bool break_on = false;
        bool suspended = false;     // the client asked us to hold data
        bool greeted = false;       // our option requests went out
        bool cts = false;           // CTS as last reported to the client
        bool cts_reported = false;  // a modem state went out at all
        bool commanded = false;     // the client has sent a command
    };

    static constexpr const char* kSignatureText = "wren-sim USART0";

    // A new connection's session, or one resumed from `state`.
    explicit Rfc2217Session(SerialLine& line);
    Rfc2217Session(SerialLine& line, const State& state);

    // The options this server asks for when a client connects: BINARY both
    // ways, SUPPRESS-GO-AHEAD both ways, COM-PORT-OPTION from the client.
    // Once per connection (a no-op on a resumed session).
    void greet();

    // Decodes bytes from the client. Returns how many were consumed: all
    // of them unless pause() was called from one of the line's calls, in
    // which case decoding stopped right after that command.
    size_t feed(std::span<const uint8_t> bytes);
    // Stops the feed() in progress after the current command.
    void pause() {
        paused_ = true;
    }

    // Data from the line for the client: escaped into the output, or held
    // while the client has suspended the flow.
    void line_data(std::span<const uint8_t> bytes);
    // The line's CTS (the chip's RTS output, asserted = low level) is now
    // `asserted`; `changed` says whether it changed since the last call,
    // even if it is back where it was. Notifies the client when its mask
    // lets the change through.
    void line_cts(bool asserted, bool changed);
    // Discards data from the line not yet sent to the client.
    void purge_from_line();

    // What is waiting for the client; the owner sends it and erases what
    // went out.
    std::vector<uint8_t>& output() {
        return out_;
    }
    // Data held while the client has suspended the flow.
    size_t held_bytes() const {
        return held_.size();
    }

    State state() const;
    const State& settings() const {
        return state_;
    }

private:
    void on_data(std::span<const uint8_t> bytes) override;
    void on_negotiation(uint8_t verb, uint8_t option) override;
    void on_subnegotiation(uint8_t option, std::span<const uint8_t> payload, bool truncated) override;
    bool stop_feeding() const override {
        return paused_;
    }

    void com_port_command(uint8_t command, std::span<const uint8_t> value);
    void set_control(uint8_t value);
    void reply(uint8_t command, std::span<const uint8_t> value);
    void reply_byte(uint8_t command, uint8_t value);
    void notify_modem_state(bool delta);

    SerialLine& line_;
    State state_;
    telnet::Decoder decoder_;
    telnet::Options options_;
    std::vector<uint8_t> out_;
    std::vector<uint8_t> held_;
    bool paused_ = false;
};

}  // namespace wren::sim::bridge
