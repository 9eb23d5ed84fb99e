// The client side of a telnet connection carrying a serial port (RFC 854,
// 855, 856, 858 and RFC 2217's COM-PORT-OPTION), without I/O: data and
// commands go in, bytes for the socket come out; bytes from the socket go
// in, serial data and the server's notifications come out.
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

namespace wren::host::rfc2217 {

// Telnet commands.
inline constexpr uint8_t kIac = 255;
inline constexpr uint8_t kDont = 254;
inline constexpr uint8_t kDo = 253;
inline constexpr uint8_t kWont = 252;
inline constexpr uint8_t kWill = 251;
inline constexpr uint8_t kSb = 250;
inline constexpr uint8_t kSe = 240;

// Telnet options.
inline constexpr uint8_t kOptionBinary = 0;
inline constexpr uint8_t kOptionSuppressGoAhead = 3;
inline constexpr uint8_t kOptionComPort = 44;

// COM-PORT-OPTION commands, client to server; the server answers and
// notifies with the same number plus kServerOffset.
enum class Command : uint8_t {
    Signature = 0,
    SetBaudRate = 1,
    SetDataSize = 2,
    SetParity = 3,
    SetStopSize = 4,
    SetControl = 5,
    NotifyLineState = 6,
    NotifyModemState = 7,
    FlowControlSuspend = 8,
    FlowControlResume = 9,
    SetLineStateMask = 10,
    SetModemStateMask = 11,
    PurgeData = 12,
};
inline constexpr uint8_t kServerOffset = 100;
inline constexpr size_t kCommandCount = 13;

inline constexpr uint8_t kParityNone = 1;
inline constexpr uint8_t kStopSizeOne = 1;

// SET-CONTROL values used here.
inline constexpr uint8_t kControlFlowNone = 1;
inline constexpr uint8_t kControlFlowHardware = 3;
inline constexpr uint8_t kControlDtrOn = 8;
inline constexpr uint8_t kControlDtrOff = 9;
inline constexpr uint8_t kControlRtsOn = 11;
inline constexpr uint8_t kControlRtsOff = 12;

// Modem-state bits of NOTIFY-MODEMSTATE.
inline constexpr uint8_t kModemCts = 0x10;
inline constexpr uint8_t kModemDeltaCts = 0x01;

class ClientCodec {
public:
    enum class ComPort : uint8_t { Pending, Accepted, Refused };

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
    struct OptionState {
        bool enabled = false;
        bool requested = false;
    };
    enum class Parse : uint8_t { Data, Iac, Option, Sub, SubIac };

    void command(Command command, std::span<const uint8_t> value);
    void negotiate(uint8_t verb, uint8_t option);
    void subnegotiation();
    void reply(uint8_t verb, uint8_t option);
    void request(uint8_t verb, uint8_t option);

    std::vector<uint8_t> out_;
    std::vector<uint8_t> data_;
    Parse parse_ = Parse::Data;
    uint8_t verb_ = 0;
    std::vector<uint8_t> sub_;
    std::array<OptionState, 256> local_{};   // options we perform (WILL)
    std::array<OptionState, 256> remote_{};  // options the server performs (DO)
    ComPort com_port_ = ComPort::Pending;
    std::optional<uint8_t> modem_state_;
    std::array<std::optional<std::vector<uint8_t>>, kCommandCount> answers_{};
};

}  // namespace wren::host::rfc2217
