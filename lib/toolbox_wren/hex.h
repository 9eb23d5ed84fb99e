// Hexadecimal text to bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/kesu/core/string.h"

// 0-9, A-F, a-f; anything else returns false and leaves *nibble untouched.
bool hex_char_to_hex_nibble(char c, uint8_t* nibble);
// Two nibble characters, high first; *value is written only when both are valid.
bool hex_char_to_uint8(char hi, char low, uint8_t* value);
// Converts character pairs from the start of `string` until half its length
// or `bytes_count` bytes are produced, counting them in *bytes_written (when
// given). Stops with false at the first invalid pair. An empty string or a
// bytes_count of 0 gives false; an odd last character is ignored; text beyond
// bytes_count bytes is ignored. Null string or bytes: check failure.
bool hex_string_to_bytes(const KesuString* string, uint8_t* bytes, size_t bytes_count, size_t* bytes_written);
