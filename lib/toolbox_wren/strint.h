// Strict string-to-integer parsing for shell arguments: leading blanks, an
// optional sign, an optional base prefix, digits; overflow and a missing
// number are errors, never silently clamped or zero.
#pragma once

#include <cstdint>

typedef enum {
    StrintParseNoError = 0,
    StrintParseSignError = 1,
    StrintParseAbsentError = 2,
    StrintParseOverflowError = 3,
} StrintParseError;

// `base` 0 infers it from the prefix (0x hex, 0b binary, 0 octal, else
// decimal); a base of 2 to 36 is used as given, the prefix being skipped
// all the same. Any other base is a caller's mistake and stops the system
// (kesu_check). On success *end (when given) points after the last digit and
// *out (when given) holds the value; on error *out is untouched.
StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base);
StrintParseError strint_to_int32(const char* str, char** end, int32_t* out, uint8_t base);
StrintParseError strint_to_uint16(const char* str, char** end, uint16_t* out, uint8_t base);
StrintParseError strint_to_uint8(const char* str, char** end, uint8_t* out, uint8_t base);
StrintParseError strint_to_int8(const char* str, char** end, int8_t* out, uint8_t base);

StrintParseError strint_to_uint64_internal(const char* str, char** end, uint64_t* abs_out, bool* negative_out,
                                           uint8_t base, uint64_t max_abs_negative, uint64_t max_positive);
