// The Cli channel's messages: the device's debug shell as the host sees it.
//
// One message is the whole payload of one frame on the Cli channel:
//
//   offset  size    field
//   0       1       status: bits 7-6 the type, bits 5-0 the payload length
//   1       length  payload (Data only)
//
// Spawn (0x00, host to device) opens a shell; Disconnect (0x40, both ways)
// ends it, and the device answers a host's Disconnect with one of its own;
// Data (0x80 | length, both ways) carries 1..63 terminal bytes: keystrokes
// towards the device, shell output (text and ANSI sequences) back. Type 3 is
// not a message: the device stops if it receives one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wren::host {

enum class CliMessageType : uint8_t {
    Spawn = 0,
    Disconnect = 1,
    Data = 2,
};

// The most terminal bytes one Data message carries.
inline constexpr size_t kCliDataMax = 63;

struct CliMessage {
    CliMessageType type;
    std::vector<uint8_t> data;  // Data only
};

// The payloads to send: one message each. Data splits `bytes` into
// messages of at most 63 bytes, in order (none for empty input).
std::vector<uint8_t> cli_encode_spawn();
std::vector<uint8_t> cli_encode_disconnect();
std::vector<std::vector<uint8_t>> cli_encode_data(std::span<const uint8_t> bytes);

// Decodes one received payload. Nothing when it is not a message the device
// may send: empty, a length that disagrees with the payload's size, a
// Spawn, a Disconnect with a length, an empty Data, or type 3; `error`
// (when given) then says which.
std::optional<CliMessage> cli_decode(std::span<const uint8_t> payload, std::string* error = nullptr);

}  // namespace wren::host
