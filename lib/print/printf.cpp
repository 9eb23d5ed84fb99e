#include "lib/print/printf.h"

#include <array>
#include <bit>
#include <cstdint>
#include <limits>

namespace {

// "z" and "t" share the long path and "j" the long long path; reading an
// argument with a type of another width would be undefined (and on a 64-bit
// host would misalign every argument after it), so hosts where these widths
// differ are refused here rather than misprinted.
static_assert(sizeof(std::size_t) == sizeof(long) && sizeof(std::ptrdiff_t) == sizeof(long));
static_assert(sizeof(std::intmax_t) == sizeof(long long) && sizeof(std::uintmax_t) == sizeof(long long));

enum PrintFlag : unsigned {
    PrintFlagZeroPad = 1u << 0,
    PrintFlagLeft = 1u << 1,
    PrintFlagPlus = 1u << 2,
    PrintFlagSpace = 1u << 3,
    PrintFlagHash = 1u << 4,
    PrintFlagUpperCase = 1u << 5,
    PrintFlagChar = 1u << 6,
    PrintFlagShort = 1u << 7,
    PrintFlagLong = 1u << 8,
    PrintFlagLongLong = 1u << 9,
    PrintFlagPrecision = 1u << 10,
    PrintFlagAdaptExponent = 1u << 11,
};

constexpr unsigned kDefaultFloatPrecision = 6;
// Fraction digits beyond this are printed as zeros: 10^9 is the largest power
// of ten that a 32-bit fraction can hold.
constexpr unsigned kMaxFractionDigits = 9;
constexpr std::array<uint32_t, kMaxFractionDigits + 1> kPowersOfTen = {
    1u, 10u, 100u, 1000u, 10000u, 100000u, 1000000u, 10000000u, 100000000u, 1000000000u};
// Above this, the integer part no longer fits the 32-bit arithmetic of the
// fixed-point path.
constexpr double kMaxFixedPoint = 1e9;
// 2^64: "g" prints integral values below it as integers.
constexpr double kIntegerLimit = 18446744073709551616.0;

struct Spec {
    unsigned flags = 0;
    unsigned width = 0;
    unsigned precision = 0;

    [[nodiscard]] bool has(unsigned flag) const {
        return (flags & flag) != 0;
    }
};

struct Sink {
    PrintOutputFunction out;
    void* buffer;
    std::size_t index;
    std::size_t maxlen;

    void put(char character) {
        out(character, buffer, index++, maxlen);
    }
};

// Holds a number's characters least significant first. Whatever arrives once
// it is full is dropped, so the characters pushed last (leading digits,
// prefix, sign) are the ones lost.
class Scratch {
public:
    static constexpr std::size_t kCapacity = 32;

    void push(char character) {
        if (length_ < kCapacity) {
            chars_[length_++] = character;
        }
    }
    void drop_last() {
        --length_;
    }
    [[nodiscard]] bool full() const {
        return length_ == kCapacity;
    }
    [[nodiscard]] std::size_t length() const {
        return length_;
    }
    [[nodiscard]] char operator[](std::size_t i) const {
        return chars_[i];
    }

private:
    std::array<char, kCapacity> chars_{};
    std::size_t length_ = 0;
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

unsigned parse_unsigned(const char*& format) {
    unsigned value = 0;
    while (is_digit(*format)) {
        value = value * 10u + static_cast<unsigned>(*format++ - '0');
    }
    return value;
}

bool wants_sign(bool negative, const Spec& spec) {
    return negative || spec.has(PrintFlagPlus) || spec.has(PrintFlagSpace);
}

void push_sign(Scratch& scratch, bool negative, const Spec& spec) {
    if (negative) {
        scratch.push('-');
    } else if (spec.has(PrintFlagPlus)) {
        scratch.push('+');
    } else if (spec.has(PrintFlagSpace)) {
        scratch.push(' ');
    }
}

// Zero padding goes between the digits and the sign, so the place the sign
// will take is left free.
void push_zero_padding(Scratch& scratch, bool negative, const Spec& spec) {
    if (!spec.has(PrintFlagZeroPad) || spec.has(PrintFlagLeft)) {
        return;
    }
    unsigned width = spec.width;
    if (width > 0 && wants_sign(negative, spec)) {
        --width;
    }
    while (scratch.length() < width && !scratch.full()) {
        scratch.push('0');
    }
}

// A zero-padded number is already as wide as it can be, so only a number
// without zero padding gets blanks on the left.
void emit_reversed(Sink& sink, const Scratch& scratch, const Spec& spec) {
    const std::size_t start = sink.index;
    if (!spec.has(PrintFlagLeft) && !spec.has(PrintFlagZeroPad)) {
        for (std::size_t i = scratch.length(); i < spec.width; ++i) {
            sink.put(' ');
        }
    }
    for (std::size_t i = scratch.length(); i > 0; --i) {
        sink.put(scratch[i - 1]);
    }
    if (spec.has(PrintFlagLeft)) {
        while (sink.index - start < spec.width) {
            sink.put(' ');
        }
    }
}

// Text is padded with blanks whatever the zero-pad flag says.
void emit_padded(Sink& sink, const char* text, std::size_t length, const Spec& spec) {
    std::size_t padding = spec.width > length ? spec.width - length : 0;
    if (!spec.has(PrintFlagLeft)) {
        for (; padding > 0; --padding) {
            sink.put(' ');
        }
    }
    for (std::size_t i = 0; i < length; ++i) {
        sink.put(text[i]);
    }
    for (; padding > 0; --padding) {
        sink.put(' ');
    }
}

std::size_t bounded_length(const char* text, const Spec& spec) {
    std::size_t length = 0;
    while (text[length] != '\0' && (!spec.has(PrintFlagPrecision) || length < spec.precision)) {
        ++length;
    }
    return length;
}

void format_integer(Sink& sink, uint64_t magnitude, bool negative, unsigned base, Spec spec) {
    if (spec.has(PrintFlagPrecision)) {
        spec.flags &= ~PrintFlagZeroPad;
    }
    if (magnitude == 0) {
        spec.flags &= ~PrintFlagHash;
    }
    const char* digits = spec.has(PrintFlagUpperCase) ? "0123456789ABCDEF" : "0123456789abcdef";

    Scratch scratch;
    if (magnitude != 0 || !spec.has(PrintFlagPrecision)) {
        do {
            scratch.push(digits[magnitude % base]);
            magnitude /= base;
        } while (magnitude != 0 && !scratch.full());
    }
    while (scratch.length() < spec.precision && !scratch.full()) {
        scratch.push('0');
    }
    push_zero_padding(scratch, negative, spec);

    if (spec.has(PrintFlagHash)) {
        // Without a precision, digits that already fill the field give up
        // their leading place(s) to the prefix, so "%#06x" stays 6 wide; the
        // price is that a value exactly as wide as the field loses digits.
        const bool fills = scratch.length() == spec.precision || scratch.length() == spec.width;
        if (!spec.has(PrintFlagPrecision) && scratch.length() > 0 && fills) {
            scratch.drop_last();
            if (base == 16 && scratch.length() > 0) {
                scratch.drop_last();
            }
        }
        if (base == 16) {
            scratch.push(spec.has(PrintFlagUpperCase) ? 'X' : 'x');
        } else if (base == 2) {
            scratch.push('b');
        }
        scratch.push('0');
    }
    push_sign(scratch, negative, spec);
    emit_reversed(sink, scratch, spec);
}

bool format_special_value(Sink& sink, double value, const Spec& spec) {
    constexpr double kMax = std::numeric_limits<double>::max();
    if (value != value) {
        emit_padded(sink, "nan", 3, spec);
    } else if (value > kMax) {
        const bool plus = spec.has(PrintFlagPlus);
        emit_padded(sink, plus ? "+inf" : "inf", plus ? 4 : 3, spec);
    } else if (value < -kMax) {
        emit_padded(sink, "-inf", 4, spec);
    } else {
        return false;
    }
    return true;
}

struct FixedPoint {
    uint32_t whole;
    uint32_t fraction;  // exactly `fraction_digits` decimal digits
};

// Rounds a magnitude of at most kMaxFixedPoint to `fraction_digits` places.
// Above half a unit rounds up. Exactly half rounds to an even last digit,
// except that a last digit of 0 also rounds up; with no fraction, an exact
// half rounds the integer to even.
FixedPoint round_fixed_point(double magnitude, unsigned fraction_digits) {
    uint32_t whole = static_cast<uint32_t>(magnitude);
    const double remainder = magnitude - whole;
    if (fraction_digits == 0) {
        if (remainder > 0.5 || (remainder == 0.5 && (whole & 1u) != 0)) {
            ++whole;
        }
        return {whole, 0};
    }
    const uint32_t scale = kPowersOfTen[fraction_digits];
    const double scaled = remainder * scale;
    uint32_t fraction = static_cast<uint32_t>(scaled);
    const double excess = scaled - fraction;
    if (excess > 0.5 || (excess == 0.5 && (fraction == 0 || (fraction & 1u) != 0))) {
        ++fraction;
        if (fraction >= scale) {
            fraction = 0;
            ++whole;
        }
    }
    return {whole, fraction};
}

void format_exponential(Sink& sink, double value, Spec spec);

void format_fixed_point(Sink& sink, double value, Spec spec) {
    if (format_special_value(sink, value, spec)) {
        return;
    }
    if (value > kMaxFixedPoint || value < -kMaxFixedPoint) {
        format_exponential(sink, value, spec);
        return;
    }
    const bool negative = value < 0;
    const unsigned precision = spec.has(PrintFlagPrecision) ? spec.precision : kDefaultFloatPrecision;
    const unsigned fraction_digits = precision < kMaxFractionDigits ? precision : kMaxFractionDigits;
    const FixedPoint rounded = round_fixed_point(negative ? -value : value, fraction_digits);

    Scratch scratch;
    for (unsigned i = fraction_digits; i < precision && !scratch.full(); ++i) {
        scratch.push('0');
    }
    if (precision > 0) {
        uint32_t fraction = rounded.fraction;
        for (unsigned i = 0; i < fraction_digits; ++i) {
            scratch.push(static_cast<char>('0' + fraction % 10));
            fraction /= 10;
        }
        scratch.push('.');
    }
    uint32_t whole = rounded.whole;
    do {
        scratch.push(static_cast<char>('0' + whole % 10));
        whole /= 10;
    } while (whole != 0);
    push_zero_padding(scratch, negative, spec);
    push_sign(scratch, negative, spec);
    emit_reversed(sink, scratch, spec);
}

// Multiplies `magnitude` by 10^exponent. The largest factors come first so
// that a tiny (even subnormal) value climbs into the normal range before the
// small factors are applied, and a huge one falls without overflowing. The
// result is within a few units in the last place, well below the 10
// significant digits that are ever printed.
double scale_by_power_of_ten(double magnitude, int exponent) {
    static constexpr std::array<double, 9> kBinaryPowers = {1e1, 1e2, 1e4, 1e8, 1e16, 1e32, 1e64, 1e128, 1e256};
    const unsigned steps = exponent < 0 ? 0u - static_cast<unsigned>(exponent) : static_cast<unsigned>(exponent);
    for (std::size_t i = kBinaryPowers.size(); i > 0; --i) {
        if ((steps >> (i - 1) & 1u) != 0) {
            magnitude = exponent < 0 ? magnitude / kBinaryPowers[i - 1] : magnitude * kBinaryPowers[i - 1];
        }
    }
    return magnitude;
}

// floor(log10(magnitude)) for a finite magnitude above 0. The binary exponent
// times log10(2) (as 78913 / 2^18) gives an estimate within one of the
// answer; scaling by the estimate then settles it.
int decimal_exponent(double magnitude) {
    const auto bits = std::bit_cast<uint64_t>(magnitude);
    const int biased = static_cast<int>(bits >> 52);
    const int binary = biased != 0 ? biased - 1023 : -1074 + (63 - std::countl_zero(bits));
    int exponent = (binary * 78913) >> 18;
    while (scale_by_power_of_ten(magnitude, -exponent) >= 10.0) {
        ++exponent;
    }
    while (scale_by_power_of_ten(magnitude, -exponent) < 1.0) {
        --exponent;
    }
    return exponent;
}

void format_exponential(Sink& sink, double value, Spec spec) {
    if (format_special_value(sink, value, spec)) {
        return;
    }
    const bool negative = value < 0;
    const double magnitude = negative ? -value : value;
    unsigned precision = spec.has(PrintFlagPrecision) ? spec.precision : kDefaultFloatPrecision;

    if (spec.has(PrintFlagAdaptExponent) && magnitude < kIntegerLimit) {
        const auto integral = static_cast<uint64_t>(magnitude);
        if (static_cast<double>(integral) == magnitude) {
            spec.flags &= ~(PrintFlagHash | PrintFlagPrecision);
            spec.precision = 0;
            format_integer(sink, integral, negative, 10, spec);
            return;
        }
    }

    int exponent = magnitude == 0 ? 0 : decimal_exponent(magnitude);
    if (spec.has(PrintFlagAdaptExponent)) {
        if (magnitude >= 1e-4 && magnitude < 1e6) {
            const int significant = static_cast<int>(precision) - exponent - 1;
            spec.precision = significant > 0 ? static_cast<unsigned>(significant) : 0;
            spec.flags = (spec.flags | PrintFlagPrecision) & ~PrintFlagAdaptExponent;
            format_fixed_point(sink, value, spec);
            return;
        }
        if (spec.has(PrintFlagPrecision) && precision > 0) {
            --precision;
        }
    }

    double mantissa = scale_by_power_of_ten(magnitude, -exponent);
    // A mantissa such as 9.9999997 rounds to 10 at the printed precision;
    // moving to the next exponent keeps it a single digit before the point.
    const unsigned fraction_digits = precision < kMaxFractionDigits ? precision : kMaxFractionDigits;
    if (round_fixed_point(mantissa, fraction_digits).whole >= 10) {
        mantissa /= 10;
        ++exponent;
    }

    const unsigned exponent_width = (exponent < -99 || exponent > 99) ? 5 : 4;  // "e", sign, digits
    Spec mantissa_spec = spec;
    mantissa_spec.flags = (spec.flags | PrintFlagPrecision) & ~PrintFlagAdaptExponent;
    mantissa_spec.precision = precision;
    mantissa_spec.width = (spec.has(PrintFlagLeft) || spec.width <= exponent_width) ? 0 : spec.width - exponent_width;

    const std::size_t start = sink.index;
    format_fixed_point(sink, negative ? -mantissa : mantissa, mantissa_spec);
    sink.put(spec.has(PrintFlagUpperCase) ? 'E' : 'e');
    const Spec exponent_spec{PrintFlagZeroPad | PrintFlagPlus, exponent_width - 1, 0};
    format_integer(sink, static_cast<uint64_t>(exponent < 0 ? -exponent : exponent), exponent < 0, 10, exponent_spec);
    if (spec.has(PrintFlagLeft)) {
        while (sink.index - start < spec.width) {
            sink.put(' ');
        }
    }
}

unsigned parse_flags(const char*& format) {
    unsigned flags = 0;
    for (;; ++format) {
        switch (*format) {
            case '-':
                flags |= PrintFlagLeft;
                break;
            case '+':
                flags |= PrintFlagPlus;
                break;
            case ' ':
                flags |= PrintFlagSpace;
                break;
            case '#':
                flags |= PrintFlagHash;
                break;
            case '0':
                flags |= PrintFlagZeroPad;
                break;
            default:
                return flags;
        }
    }
}

unsigned parse_length(const char*& format) {
    switch (*format) {
        case 'l':
            ++format;
            if (*format == 'l') {
                ++format;
                return PrintFlagLong | PrintFlagLongLong;
            }
            return PrintFlagLong;
        case 'h':
            ++format;
            if (*format == 'h') {
                ++format;
                return PrintFlagShort | PrintFlagChar;
            }
            return PrintFlagShort;
        case 'j':
            ++format;
            return PrintFlagLongLong;
        case 'z':
        case 't':
            ++format;
            return PrintFlagLong;
        default:
            return 0;
    }
}

}  // namespace

void _out_buffer(char character, void* buffer, std::size_t index, std::size_t maxlen) {
    if (index < maxlen) {
        static_cast<char*>(buffer)[index] = character;
    }
}

void _out_null(char /*character*/, void* /*buffer*/, std::size_t /*index*/, std::size_t /*maxlen*/) {}

void _out_char(char character, void* /*buffer*/, std::size_t /*index*/, std::size_t /*maxlen*/) {
    if (character != '\0') {
        _putchar(character);
    }
}

// Every argument is read here, in the one function that owns `va`: a va_list
// handed to another function by value may not be used again by its owner.
int _vsnprintf(PrintOutputFunction out, char* buffer, std::size_t maxlen, const char* format, va_list va) {
    if (buffer == nullptr && out == _out_buffer) {
        out = _out_null;
    }
    Sink sink{out, buffer, 0, maxlen};

    while (*format != '\0') {
        if (*format != '%') {
            sink.put(*format++);
            continue;
        }
        ++format;

        Spec spec;
        spec.flags = parse_flags(format);
        if (is_digit(*format)) {
            spec.width = parse_unsigned(format);
        } else if (*format == '*') {
            const int width = va_arg(va, int);
            if (width < 0) {
                spec.flags |= PrintFlagLeft;
                spec.width = 0u - static_cast<unsigned>(width);
            } else {
                spec.width = static_cast<unsigned>(width);
            }
            ++format;
        }
        if (*format == '.') {
            spec.flags |= PrintFlagPrecision;
            ++format;
            if (is_digit(*format)) {
                spec.precision = parse_unsigned(format);
            } else if (*format == '*') {
                const int precision = va_arg(va, int);
                spec.precision = precision > 0 ? static_cast<unsigned>(precision) : 0;
                ++format;
            }
        }
        spec.flags |= parse_length(format);
        if (*format == '\0') {
            break;
        }

        const char conversion = *format++;
        switch (conversion) {
            case 'd':
            case 'i': {
                spec.flags &= ~PrintFlagHash;
                long long value = 0;
                if (spec.has(PrintFlagLongLong)) {
                    value = va_arg(va, long long);
                } else if (spec.has(PrintFlagLong)) {
                    value = va_arg(va, long);
                } else {
                    const int promoted = va_arg(va, int);
                    value = spec.has(PrintFlagChar)    ? static_cast<signed char>(promoted)
                            : spec.has(PrintFlagShort) ? static_cast<short>(promoted)
                                                       : promoted;
                }
                const bool negative = value < 0;
                const auto bits = static_cast<uint64_t>(value);
                format_integer(sink, negative ? 0u - bits : bits, negative, 10, spec);
                break;
            }
            case 'u':
            case 'x':
            case 'X':
            case 'o':
            case 'b': {
                spec.flags &= ~(PrintFlagPlus | PrintFlagSpace);
                unsigned base = 10;
                if (conversion == 'x' || conversion == 'X') {
                    base = 16;
                } else if (conversion == 'o') {
                    base = 8;
                } else if (conversion == 'b') {
                    base = 2;
                }
                if (conversion == 'X') {
                    spec.flags |= PrintFlagUpperCase;
                }
                uint64_t value = 0;
                if (spec.has(PrintFlagLongLong)) {
                    value = va_arg(va, unsigned long long);
                } else if (spec.has(PrintFlagLong)) {
                    value = va_arg(va, unsigned long);
                } else {
                    const unsigned promoted = va_arg(va, unsigned);
                    value = spec.has(PrintFlagChar)    ? static_cast<unsigned char>(promoted)
                            : spec.has(PrintFlagShort) ? static_cast<unsigned short>(promoted)
                                                       : promoted;
                }
                format_integer(sink, value, /*negative=*/false, base, spec);
                break;
            }
            case 'f':
            case 'F':
                if (conversion == 'F') {
                    spec.flags |= PrintFlagUpperCase;
                }
                format_fixed_point(sink, va_arg(va, double), spec);
                break;
            case 'e':
            case 'E':
            case 'g':
            case 'G':
                if (conversion == 'g' || conversion == 'G') {
                    spec.flags |= PrintFlagAdaptExponent;
                }
                if (conversion == 'E' || conversion == 'G') {
                    spec.flags |= PrintFlagUpperCase;
                }
                format_exponential(sink, va_arg(va, double), spec);
                break;
            case 'c': {
                const char character = static_cast<char>(va_arg(va, int));
                emit_padded(sink, &character, 1, spec);
                break;
            }
            case 's': {
                const char* text = va_arg(va, const char*);
                if (text == nullptr) {
                    text = "(null)";
                }
                emit_padded(sink, text, bounded_length(text, spec), spec);
                break;
            }
            case 'p': {
                // The chip's pointers are 32 bits wide, hence 8 digits. A
                // 64-bit host pointer above 32 bits gets the extra digits it
                // needs: cutting it to 8 would print a different address.
                const auto address = reinterpret_cast<uintptr_t>(va_arg(va, void*));
                format_integer(sink, address, /*negative=*/false, 16,
                               Spec{PrintFlagZeroPad | PrintFlagUpperCase, /*width=*/8, /*precision=*/0});
                break;
            }
            default:
                sink.put(conversion);
                break;
        }
    }

    if (maxlen > 0) {
        out('\0', buffer, sink.index < maxlen ? sink.index : maxlen - 1, maxlen);
    }
    return static_cast<int>(sink.index);
}

int vprintf_(const char* format, va_list va) {
    return _vsnprintf(_out_char, nullptr, std::numeric_limits<std::size_t>::max(), format, va);
}

int vsnprintf_(char* buffer, std::size_t count, const char* format, va_list va) {
    return _vsnprintf(_out_buffer, buffer, count, format, va);
}

int snprintf_(char* buffer, std::size_t count, const char* format, ...) {
    va_list va;
    va_start(va, format);
    const int length = vsnprintf_(buffer, count, format, va);
    va_end(va);
    return length;
}

int printf_(const char* format, ...) {
    va_list va;
    va_start(va, format);
    const int length = vprintf_(format, va);
    va_end(va);
    return length;
}
