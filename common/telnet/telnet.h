// Telnet (RFC 854, 855) for a serial port carried over TCP: a byte-stream
// decoder that separates data from commands, the escaping of data and
// subnegotiations for the way out, and option negotiation. Both ends of
// RFC 2217 in this project stand on it: wren-sim's server (sim/bridge) and
// wrenctl's client (host/wrenctl).
//
// Everything here is plain data and pure functions over it: no sockets, no
// threads. The state structures are trivially copyable on purpose: a chip
// reset hands a live connection of wren-sim to a fresh process, and the
// connection's telnet state (a command cut in half by a TCP segment, the
// options agreed with the client) travels with it as bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace wren::telnet {

inline constexpr uint8_t kSe = 240;    // end of subnegotiation
inline constexpr uint8_t kNop = 241;   // no operation
inline constexpr uint8_t kSb = 250;    // start of subnegotiation
inline constexpr uint8_t kWill = 251;  // sender will use an option
inline constexpr uint8_t kWont = 252;  // sender will not use it
inline constexpr uint8_t kDo = 253;    // sender asks the receiver to use it
inline constexpr uint8_t kDont = 254;  // sender asks the receiver not to
inline constexpr uint8_t kIac = 255;   // "interpret as command"

inline constexpr uint8_t kOptionBinary = 0;
inline constexpr uint8_t kOptionEcho = 1;
inline constexpr uint8_t kOptionSuppressGoAhead = 3;
inline constexpr uint8_t kOptionComPort = 44;

// What the decoder finds in the stream, in order.
class Handler {
public:
    virtual ~Handler() = default;
    // A run of data bytes, unescaped.
    virtual void on_data(std::span<const uint8_t> bytes) = 0;
    // WILL, WONT, DO or DONT for `option`.
    virtual void on_negotiation(uint8_t verb, uint8_t option) = 0;
    // IAC SB <option> <payload> IAC SE, the payload unescaped. A payload
    // longer than the decoder keeps arrives cut and `truncated` is set.
    virtual void on_subnegotiation(uint8_t option, std::span<const uint8_t> payload, bool truncated) = 0;
    // Any other command (NOP, AYT, BRK, ...).
    virtual void on_command(uint8_t command) {
        (void)command;
    }
    // Asked after every command and subnegotiation: true makes feed()
    // return at once, leaving the rest of its bytes unconsumed.
    virtual bool stop_feeding() const {
        return false;
    }
};

// Splits a telnet byte stream. Bytes may arrive cut anywhere: a command
// begun in one feed() ends in the next.
class Decoder {
public:
    // Longest subnegotiation payload kept; RFC 2217's are a few bytes, the
    // longest a signature text.
    static constexpr size_t kMaxSubnegotiation = 256;

    struct State {
        enum class Step : uint8_t { Data, Iac, Verb, SbOption, SbData, SbIac };
        Step step = Step::Data;
        uint8_t verb = 0;
        uint8_t sb_option = 0;
        bool sb_truncated = false;
        uint16_t sb_length = 0;
        std::array<uint8_t, kMaxSubnegotiation> sb_payload{};
    };

    Decoder() = default;
    explicit Decoder(const State& state) : state_(state) {}

    // Decodes `bytes`, reporting to `handler`, and returns how many were
    // consumed: all of them, unless the handler asks to stop after a
    // command or subnegotiation (asked only then, so the decoder always
    // stops between two telnet units, never inside one).
    size_t feed(std::span<const uint8_t> bytes, Handler& handler);

    const State& state() const {
        return state_;
    }

private:
    State state_;
};

// Appends `bytes` to `out` as telnet data (IAC doubled).
void escape(std::span<const uint8_t> bytes, std::vector<uint8_t>& out);
// Appends IAC <verb> <option>.
void negotiation(uint8_t verb, uint8_t option, std::vector<uint8_t>& out);
// Appends IAC SB <option> <payload, IAC doubled> IAC SE.
void subnegotiation(uint8_t option, std::span<const uint8_t> payload, std::vector<uint8_t>& out);

// Option negotiation without loops, with at most one request of ours in
// flight per option and side: a party answers a request only when it
// changes the option's state, and never answers an answer.
class Options {
public:
    struct State {
        // Per option: bit 0 we use it, bit 1 we asked (WILL/WONT sent, no
        // answer yet), bit 2 the peer uses it, bit 3 we asked the peer
        // (DO/DONT sent, no answer yet).
        std::array<uint8_t, 256> flags{};
        // Options we agree to use, and options we agree the peer uses.
        std::array<bool, 256> local_allowed{};
        std::array<bool, 256> remote_allowed{};
    };

    Options() = default;
    explicit Options(const State& state) : state_(state) {}

    void allow_local(uint8_t option) {
        state_.local_allowed[option] = true;
    }
    void allow_remote(uint8_t option) {
        state_.remote_allowed[option] = true;
    }

    // Asks to use `option` ourselves (WILL) / the peer to use it (DO);
    // appends the request unless it is already on or asked for.
    void request_local(uint8_t option, std::vector<uint8_t>& out);
    void request_remote(uint8_t option, std::vector<uint8_t>& out);

    // A WILL/WONT/DO/DONT from the peer: updates the state and appends the
    // answer it needs, if any. Returns true when the option's state changed.
    bool receive(uint8_t verb, uint8_t option, std::vector<uint8_t>& out);

    bool local_enabled(uint8_t option) const {
        return (state_.flags[option] & kLocalOn) != 0;
    }
    bool remote_enabled(uint8_t option) const {
        return (state_.flags[option] & kRemoteOn) != 0;
    }

    const State& state() const {
        return state_;
    }

private:
    static constexpr uint8_t kLocalOn = 1;
    static constexpr uint8_t kLocalAsked = 2;
    static constexpr uint8_t kRemoteOn = 4;
    static constexpr uint8_t kRemoteAsked = 8;

    State state_;
};

}  // namespace wren::telnet
