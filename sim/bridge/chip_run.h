// What the supervisor hands to each chip process it starts, and what a chip
// process leaves for the next one.
//
// A chip reset must bring every static of the firmware back to its initial
// value, which only a fresh process does. So wren-sim's first process (the
// supervisor) never runs firmware: it owns the listening sockets, the host's
// connection and the board control clients, and forks one chip process per
// chip run. The host's connection outlives a chip reset: the next chip
// process inherits the socket, and the connection's protocol state through
// the shared block below.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "sim/bridge/rfc2217.h"

namespace wren::sim::bridge {

// Exit statuses of a chip process, besides the program's own 0 (stopped)
// and 1 (halted): "start a fresh chip for the same connection".
inline constexpr int kChipExitRestart = 75;

// Bytes read from the host at once.
inline constexpr size_t kHostReadChunk = 4096;

// Mapped shared between the supervisor and its chip processes before the
// first fork. A chip process writes it only just before it exits with
// kChipExitRestart; the supervisor clears it for each new connection. So
// the two never write it at the same time.
struct SharedConnection {
    // The session below belongs to the connection the next chip inherits.
    bool has_session = false;
    Rfc2217Session::State session;
    // The host's rate differs from the firmware's: said once a connection.
    bool baud_warned = false;
    // Bytes the previous chip process read from the host but did not act
    // on (they follow the command that reset the chip).
    uint32_t leftover_length = 0;
    std::array<uint8_t, kHostReadChunk> leftover{};
};
static_assert(std::is_trivially_copyable_v<SharedConnection>);

// Messages between the supervisor and a chip process, one datagram each,
// as text: "<kind> [<id>] [<text>]".
//   supervisor -> chip: "cmd <id> <board command line>", "reset <id>",
//                       "hold <id>", "release <id>",
//                       "clients <count of board control clients>"
//   chip -> supervisor: "reply <id> <answer line>", "host-gone"
struct ControlMessage {
    std::string_view kind;
    uint64_t id = 0;
    std::string_view text;
};

inline ControlMessage parse_control_message(std::string_view message) {
    ControlMessage parsed;
    size_t space = message.find(' ');
    parsed.kind = message.substr(0, space);
    if (space == std::string_view::npos) {
        return parsed;
    }
    message.remove_prefix(space + 1);
    space = message.find(' ');
    const std::string_view number = message.substr(0, space);
    uint64_t id = 0;
    for (char c : number) {
        if (c < '0' || c > '9') {
            return parsed;
        }
        id = id * 10 + static_cast<uint64_t>(c - '0');
    }
    parsed.id = id;
    parsed.text = space == std::string_view::npos ? std::string_view() : message.substr(space + 1);
    return parsed;
}

inline std::string control_message(std::string_view kind, uint64_t id, std::string_view text = {}) {
    std::string message(kind);
    message += ' ';
    message += std::to_string(id);
    if (!text.empty()) {
        message += ' ';
        message += text;
    }
    return message;
}

struct ChipRun {
    int host_fd = -1;     // the host's connection (non-blocking), -1: none
    int control_fd = -1;  // datagram socket to the supervisor
    SharedConnection* shared = nullptr;
    bool start_held = false;  // board control holds the chip in reset: it does not run
};

}  // namespace wren::sim::bridge
