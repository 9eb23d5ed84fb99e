/*
 * Parses signed and unsigned integers strictly. One 64-bit core skips blanks, reads the sign,
 * handles the base prefix, accumulates digits against a per-sign limit, and reports sign, absent
 * and overflow errors. Each typed wrapper passes its type's limits to a template that negates the
 * magnitude and narrows it. A limit of 0 for negatives makes a minus sign an error for unsigned
 * types.
 */
#include "lib/toolbox_wren/strint.h"

#include "lib/kesu/core/check.h"

namespace {

bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Digits run 0-9, then A-Z (or a-z) for 10-35: bases beyond 36 have no
// symbols, and base 1 none but 0.
constexpr uint8_t kBaseMax = 36;

// A non-digit gets 99, which is at least every radix up to 36, so the digit loop stops on it.
int digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    return 99;
}

// Matches the lower-case letter or its upper-case form.
bool is_letter(char c, char lower) {
    return c == lower || c == lower - ('a' - 'A');
}

template <typename T>
StrintParseError parse_typed(const char* str, char** end, T* out, uint8_t base, uint64_t max_abs_negative,
                             uint64_t max_positive) {
    uint64_t magnitude = 0;
    bool negative = false;
    const StrintParseError error =
        strint_to_uint64_internal(str, end, &magnitude, &negative, base, max_abs_negative, max_positive);
    if (error == StrintParseNoError && out != nullptr) {
        // The magnitude is within the type's range for its sign, so the
        // negation is done in 64 bits where it cannot overflow.
        const int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
        *out = static_cast<T>(value);
    }
    return error;
}

}  // namespace

StrintParseError strint_to_uint64_internal(const char* str, char** end, uint64_t* abs_out, bool* negative_out,
                                           uint8_t base, uint64_t max_abs_negative, uint64_t max_positive) {
    kesu_check(base == 0 || (base >= 2 && base <= kBaseMax));
    const char* p = str;
    while (is_blank(*p)) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
        if (*p == '+' || *p == '-') {
            return StrintParseSignError;
        }
        // Even "-0" is rejected when the type allows no negatives.
        if (negative && max_abs_negative == 0) {
            return StrintParseSignError;
        }
    }
    uint8_t inferred = 10;
    bool lone_zero_prefix = false;
    if (p[0] == '0' && is_letter(p[1], 'x')) {
        inferred = 16;
        p += 2;
    } else if (p[0] == '0' && is_letter(p[1], 'b')) {
        inferred = 2;
        p += 2;
    } else if (p[0] == '0') {
        inferred = 8;
        lone_zero_prefix = true;
        p += 1;
    }
    const uint64_t radix = base == 0 ? inferred : base;
    const uint64_t limit = negative ? max_abs_negative : max_positive;
    uint64_t value = 0;
    bool any_digit = false;
    for (;; ++p) {
        const int digit = digit_value(*p);
        if (digit >= static_cast<int>(radix)) {
            break;
        }
        const auto d = static_cast<uint64_t>(digit);
        // Checks overflow before multiplying. For int8, "-128" has a limit of 128: at digit 8, 12
        // ≤ 12 and 120 ≤ 120, so it passes. For "129" the limit is 127, and 120 > 118 reports
        // overflow.
        if (value > limit / radix || value * radix > limit - d) {
            return StrintParseOverflowError;
        }
        value = value * radix + d;
        any_digit = true;
    }
    // A prefix such as "0x" with no digits after it is absent, not zero.
    if (!any_digit && !lone_zero_prefix) {
        return StrintParseAbsentError;
    }
    if (abs_out != nullptr) {
        *abs_out = value;
    }
    if (negative_out != nullptr) {
        *negative_out = negative;
    }
    if (end != nullptr) {
        *end = const_cast<char*>(p);
    }
    return StrintParseNoError;
}

StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base) {
    return parse_typed(str, end, out, base, 0, UINT32_MAX);
}

StrintParseError strint_to_int32(const char* str, char** end, int32_t* out, uint8_t base) {
    return parse_typed(str, end, out, base, uint64_t{1} << 31, INT32_MAX);
}

StrintParseError strint_to_uint16(const char* str, char** end, uint16_t* out, uint8_t base) {
    return parse_typed(str, end, out, base, 0, UINT16_MAX);
}

StrintParseError strint_to_uint8(const char* str, char** end, uint8_t* out, uint8_t base) {
    return parse_typed(str, end, out, base, 0, UINT8_MAX);
}

StrintParseError strint_to_int8(const char* str, char** end, int8_t* out, uint8_t base) {
    return parse_typed(str, end, out, base, 128, INT8_MAX);
}
