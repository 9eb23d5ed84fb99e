/*
 * Builds and parses the Cli channel's one-byte status, which holds the type in its top two bits
 * and the length in its low six, and checks a received payload against the messages the device may
 * send. For example, Data carrying 5 bytes is the status 0x85 followed by those bytes.
 */
#include "host/link/cli_message.h"

#include <algorithm>

namespace wren::host {

namespace {

// The length is masked to six bits, so callers keep it at 63 or less. Data of 63 bytes gives 0xBF.
constexpr uint8_t status_byte(CliMessageType type, size_t length) {
    return static_cast<uint8_t>((static_cast<uint8_t>(type) << 6) | (length & 0x3F));
}

// The error text is optional, and the result is always nullopt so that callers can return it
// directly.
std::optional<CliMessage> refuse(std::string* error, std::string text) {
    if (error != nullptr) {
        *error = std::move(text);
    }
    return std::nullopt;
}

}  // namespace

std::vector<uint8_t> cli_encode_spawn() {
    return {status_byte(CliMessageType::Spawn, 0)};
}

std::vector<uint8_t> cli_encode_disconnect() {
    return {status_byte(CliMessageType::Disconnect, 0)};
}

std::vector<std::vector<uint8_t>> cli_encode_data(std::span<const uint8_t> bytes) {
    std::vector<std::vector<uint8_t>> messages;
    while (!bytes.empty()) {
        // 130 bytes become messages of 63, 63 and 4.
        const size_t length = std::min(bytes.size(), kCliDataMax);
        std::vector<uint8_t> message;
        message.reserve(1 + length);
        message.push_back(status_byte(CliMessageType::Data, length));
        message.insert(message.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
        messages.push_back(std::move(message));
        bytes = bytes.subspan(length);
    }
    return messages;
}

std::optional<CliMessage> cli_decode(std::span<const uint8_t> payload, std::string* error) {
    if (payload.empty()) {
        return refuse(error, "empty Cli message");
    }
    // The top two bits give type 0..3, and the low six give length 0..63.
    const uint8_t type = payload[0] >> 6;
    const size_t length = payload[0] & 0x3F;
    // The size must match exactly, so trailing bytes are refused too. For example, 0x82 followed
    // by one byte is 2 bytes that claim a length of 2.
    if (payload.size() != 1 + length) {
        return refuse(error, "Cli message of " + std::to_string(payload.size()) + " bytes says its payload has " +
                                 std::to_string(length));
    }
    switch (type) {
        case static_cast<uint8_t>(CliMessageType::Spawn):
            // Spawn only travels from the host to the device.
            return refuse(error, "Spawn from the device");
        case static_cast<uint8_t>(CliMessageType::Disconnect):
            if (length != 0) {
                return refuse(error, "Disconnect with a payload");
            }
            return CliMessage{CliMessageType::Disconnect, {}};
        case static_cast<uint8_t>(CliMessageType::Data):
            if (length == 0) {
                return refuse(error, "empty Data message");
            }
            return CliMessage{CliMessageType::Data, {payload.begin() + 1, payload.end()}};
        default:
            // Type 3 is the only value left for two bits.
            return refuse(error, "Cli message of type 3");
    }
}

}  // namespace wren::host
