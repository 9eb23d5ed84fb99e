// What the device sends, checked with the host's own decoders: a payload
// of a channel that the host cannot decode is a fault of the firmware (the
// two ends share one contract), whatever the host sent it.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "host/link/channel.h"

namespace wren::fuzz {

// Why the host cannot take `payload` from the device on `channel`, or
// nothing when it can (or the channel has no codec: WifiData, Debug).
std::optional<std::string> device_payload_fault(host::ChannelId channel, std::span<const uint8_t> payload);

}  // namespace wren::fuzz
