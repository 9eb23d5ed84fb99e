// The link's channels as the host numbers them: the same table as the
// firmware's, so a channel id on the wire means the same thing at both ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace wren::host {

enum class ChannelId : uint8_t {
    Input = 0,
    WifiControl = 1,
    WifiData = 2,
    StatusLights = 3,
    Cli = 4,
    Ble = 5,
    CryptoBackup = 6,
    TlsCrypto = 7,
    Matter = 8,
    SlInfo = 9,
    Debug = 10,
    Meta = 11,
};

// Ids 0..11 name a channel; a frame with a higher id names none.
inline constexpr size_t kChannelCount = 12;
// Channels that carry payloads (everything but Meta): the ones either side
// may open and declare ready.
inline constexpr size_t kPayloadChannelCount = 11;

// The channel's name as both ends print it ("Input", "Wifi", ...), or
// "Unknown" for an id that names no channel.
std::string_view channel_name(uint8_t id);
inline std::string_view channel_name(ChannelId id) {
    return channel_name(static_cast<uint8_t>(id));
}

// The channel named `text`: a name of the table (any letter case) or a
// decimal id 0..11. Nothing when it names no channel.
std::optional<ChannelId> channel_from_text(std::string_view text);

inline constexpr uint8_t channel_index(ChannelId id) {
    return static_cast<uint8_t>(id);
}

// The Meta channel's one message: "this side has opened channel N". Two
// bytes: the message type, then the channel id.
inline constexpr size_t kMetaMessageSize = 2;
inline constexpr uint8_t kMetaTypeChannelReady = 0;
// Type 1 marks the end of the type range: a frame of that type is a fault of
// the sender. Higher types are reserved and ignored.
inline constexpr uint8_t kMetaTypeMax = 1;
// A reserved type, which the firmware ignores: the host's liveness probe
// (HostLink::send_probe).
inline constexpr uint8_t kMetaTypeProbe = 0xFF;

}  // namespace wren::host
