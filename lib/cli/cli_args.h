// Argument helpers for command bodies.
//
// Each works on a KesuString holding the arguments not read yet (the text
// after the command name). A word ends at the first space. The reading
// functions remove what they read and trim spaces, LF, CR and TAB from both
// ends of the rest, so that the next read starts at the next word; on
// failure the string is left as it was. Null arguments are check failures.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/kesu/core/string.h"

// Index of the first space, or the whole length when there is none.
size_t args_get_first_word_length(const KesuString* args);
// The length of what is left.
size_t args_length(const KesuString* args);

// Reads a first word that starts with a decimal number (optional sign,
// 32-bit signed range; characters after the digits within the word are
// ignored) into *value. False when the first word is empty or is not such a
// number.
bool args_read_int_and_trim(KesuString* args, int* value);
// Copies the first word into `word`; false when it is empty.
bool args_read_string_and_trim(KesuString* args, KesuString* word);
// As args_read_string_and_trim, except that a first word opening with '"'
// runs to the next '"' (spaces included) and is copied without the quotes.
// False for an empty word or an opening quote that is never closed.
bool args_read_probably_quoted_string_and_trim(KesuString* args, KesuString* word);
// Parses the first word as exactly `count` bytes written as 2 x `count`
// hexadecimal digits (either case). True at once for `count` 0. The word is
// not removed.
bool args_read_hex_bytes(const KesuString* args, uint8_t* bytes, size_t count);
// Two hexadecimal digits, high first, to a byte; false (and *value
// untouched) when either is not a hexadecimal digit.
bool args_char_to_hex(char hi_nibble, char low_nibble, uint8_t* value);
