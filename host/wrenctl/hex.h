// Hexadecimal payloads on wrenctl's command line and in its output.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wren::host {

// Pairs of hex digits, either case, optionally separated by spaces, colons,
// commas or dashes between pairs ("0a1b", "0A 1B", "0a:1b"). Nothing for an
// odd digit count, a separator inside a pair or any other character.
std::optional<std::vector<uint8_t>> parse_hex(std::string_view text);

// "0A 1B 2C": upper-case pairs separated by one space.
std::string format_hex(std::span<const uint8_t> bytes);

}  // namespace wren::host
