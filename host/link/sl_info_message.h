// The SlInfo channel's messages: the co-processor's platform info report,
// one property per payload, sent once after the device boots (when the host
// has declared the channel ready).
//
//   offset  size  field
//   0       129   key: text, NUL-terminated (at most 128 characters)
//   129     129   value: text, NUL-terminated (at most 128 characters)
//   258     1     is_last: 1 on the report's last property, else 0
//
// Bytes after each NUL carry no meaning. The device sends, the host only
// receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wren::host {

inline constexpr size_t kSlInfoPayloadSize = 259;
inline constexpr size_t kSlInfoTextMax = 128;

struct SlInfoProperty {
    std::string key;
    std::string value;
    bool last = false;
    bool operator==(const SlInfoProperty&) const = default;
};

// The payload the device sends for one property: texts longer than 128
// characters are cut, as the device cuts them.
std::vector<uint8_t> sl_info_encode(std::string_view key, std::string_view value, bool last);

// Decodes one received payload. Nothing when it is not one: a size other
// than 259, a field without its NUL, an is_last other than 0 or 1; `error`
// (when given) then says which.
std::optional<SlInfoProperty> sl_info_decode(std::span<const uint8_t> payload, std::string* error = nullptr);

}  // namespace wren::host
