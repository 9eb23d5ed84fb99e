// The formatter: every conversion and flag as tables of (name, expected text,
// format, arguments). Each case goes through the buffer entry point, the
// measuring form (no buffer) and the standard-output entry point, which must
// all agree on the text and on the length.
#include "lib/print/printf.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {
// Every character _putchar receives, in order; cleared before each capture.
std::string captured_stdout;
}  // namespace

// The kernel layer's version writes to the calling thread's standard output;
// this one keeps the bytes for the test to read.
void _putchar(char character) {
    captured_stdout.push_back(character);
}

namespace {

using namespace std::string_view_literals;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One format's results from the three entry points, compared by expect_all.
struct Formatted {
    int length = 0;           // vsnprintf_ into a buffer with room to spare
    std::string text;         // that buffer, up to the returned length
    bool terminated = false;  // a NUL follows the text in the buffer
    int measured_length = 0;  // vsnprintf_ without a buffer
    int stdout_length = 0;    // vprintf_
    std::string stdout_text;  // what vprintf_ sent through _putchar
};

// The tables pass their formats as data, and hold some that the compiler's
// printf checker rejects ("%k", "%b", "%#p") but this formatter defines; so
// these helpers are not declared printf-like and the checker is off for them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

Formatted format_every_way(const char* format, ...) {
    Formatted result;
    std::array<char, 256> buffer;
    // The '#' fill lets terminated detect a NUL actually written rather than a leftover zero.
    buffer.fill('#');

    va_list args;
    va_start(args, format);
    va_list copy;
    // Each call consumes its va_list, so the two vsnprintf_ calls get copies and vprintf_ takes
    // the original last; reusing one list would read arguments from where the previous call
    // stopped.
    va_copy(copy, args);
    result.length = vsnprintf_(buffer.data(), buffer.size(), format, copy);
    va_end(copy);
    va_copy(copy, args);
    result.measured_length = vsnprintf_(nullptr, 0, format, copy);
    va_end(copy);
    // Cleared just before vprintf_ so stdout_text holds only this call's output.
    captured_stdout.clear();
    result.stdout_length = vprintf_(format, args);
    va_end(args);

    // Text is kept only when it and a NUL fit in the 256 bytes, that is for lengths up to 255;
    // otherwise text stays empty and terminated false, so the case fails.
    if (result.length >= 0 && static_cast<std::size_t>(result.length) < buffer.size()) {
        result.text.assign(buffer.data(), static_cast<std::size_t>(result.length));
        result.terminated = buffer[static_cast<std::size_t>(result.length)] == '\0';
    }
    result.stdout_text = captured_stdout;
    return result;
}

// Calls the internal engine with any output function; context travels through the engine's char*
// buffer parameter, and maxlen is passed as given.
int run_engine(PrintOutputFunction out, void* context, std::size_t maxlen, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = _vsnprintf(out, static_cast<char*>(context), maxlen, format, args);
    va_end(args);
    return length;
}

#pragma GCC diagnostic pop

// run formats lazily inside expect_all; format is kept for the failure trace.
struct Case {
    const char* name;
    std::string_view expected;
    const char* format;
    std::function<Formatted()> run;
};

template <typename... Args>
Case row(const char* name, std::string_view expected, const char* format, Args... args) {
    // Arguments are captured by copy and passed through the ellipsis, where char and short promote
    // to int and float to double, as at any variadic call.
    return Case{name, expected, format, [=] { return format_every_way(format, args...); }};
}

// The standard-output path sends no NUL characters, so the expectation for it drops them.
std::string without_nuls(std::string_view text) {
    std::string result;
    for (const char c : text) {
        if (c != '\0') {
            result.push_back(c);
        }
    }
    return result;
}

// Six checks per case: the text, its terminator, both buffer lengths counting embedded NULs
// ("a\0b" has length 3), the stdout text without NULs, and its length, which still counts them.
void expect_all(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case \"" << c.name << "\", format \"" << c.format << "\"");
        const Formatted f = c.run();
        const int expected_length = static_cast<int>(c.expected.size());
        EXPECT_EQ(f.text, c.expected);
        EXPECT_EQ(f.length, expected_length);
        EXPECT_TRUE(f.terminated);
        EXPECT_EQ(f.measured_length, expected_length);
        EXPECT_EQ(f.stdout_text, without_nuls(c.expected));
        EXPECT_EQ(f.stdout_length, expected_length);
    }
}

// Turns made-up integers into pointers for the %p cases.
void* address(uintptr_t value) {
    return reinterpret_cast<void*>(value);  // NOLINT(performance-no-int-to-ptr): addresses made up on purpose
}

// An unknown letter prints itself and consumes no argument, so in "%q %d" the 7 still goes to %d;
// flags and width before it are dropped, and a format ending inside a specification prints nothing
// for it.
TEST(PrintFormat, LiteralTextPercentSignsAndUnknownConversions) {
    expect_all({
        row("empty format", "", ""),
        row("plain text", "hello, world\r\n", "hello, world\r\n"),
        row("percent sign", "100%", "100%%"),
        row("unknown letter prints itself", "abkc", "ab%kc"),
        row("unknown letter after flags and width", "y!", "%-5y!"),
        row("format ending after percent", "abc", "abc%"),
        row("format ending inside a specification", "abc", "abc%-08.3l"),
        row("arguments after an unknown conversion still line up", "q 7", "%q %d", 7),
    });
}

// '+' beats ' ' for d and i, u ignores both, and '#' on u adds a leading zero while d ignores it.
TEST(PrintFormat, SignedAndUnsignedDecimal) {
    expect_all({
        row("zero", "0", "%d", 0),
        row("negative", "-123", "%d", -123),
        row("i is d", "2147483647", "%i", 2147483647),
        row("most negative int", "-2147483648", "%d", std::numeric_limits<int>::min()),
        row("plus", "+5", "%+d", 5),
        row("blank", " 5", "% d", 5),
        row("plus wins over blank", "+5", "% +d", 5),
        row("plus leaves a negative alone", "-5", "%+d", -5),
        row("u ignores plus and blank", "5 5", "%+u % u", 5u, 5u),
        row("largest unsigned", "4294967295", "%u", 4294967295u),
        row("d ignores hash", "5", "%#d", 5),
        row("u with hash gets a leading zero", "05", "%#u", 5u),
    });
}

// Zero padding goes after the sign and counts it in the width, so -42 in width 5 is "-0042"; '-'
// overrides '0', and a number wider than the field is printed whole.
TEST(PrintFormat, WidthZeroPaddingAndLeftJustification) {
    expect_all({
        row("width", "   42", "%5d", 42),
        row("left", "42   |", "%-5d|", 42),
        row("zero pad keeps room for the sign", "-0042", "%05d", -42),
        row("zero pad with plus", "+0042", "%+05d", 42),
        row("zero pad with blank", " 0042", "% 05d", 42),
        row("left wins over zero pad", "42   |", "%-05d|", 42),
        row("width smaller than the number", "12345", "%2d", 12345),
        row("zero-padded hex", "0000BEEF", "%08X", 0xBEEFu),
    });
}

// Precision is the minimum digit count and, for integers, turns off zero padding; precision 0 with
// value 0 prints no digit, though width and sign still apply.
TEST(PrintFormat, Precision) {
    expect_all({
        row("precision pads with zeros", "007", "%.3d", 7),
        row("precision then width", " -007", "%5.3d", -7),
        row("precision cancels zero pad", "  007", "%05.3d", 7),
        row("precision zeros when left-justified", "007  |", "%-5.3d|", 7),
        row("precision 0 and value 0 print no digit", "|", "%.0d|", 0),
        row("a lone point is precision 0", "|", "%.u|", 0u),
        row("no digit still fills the width", "   |", "%3.0d|", 0),
        row("no digit still takes the sign", "+", "%+.0d", 0),
        row("precision 0 keeps non-zero digits", "5", "%.0d", 5),
    });
}

// Width, precision and value are taken in that order; a negative width left-justifies at its
// absolute value, and a negative precision acts as 0.
TEST(PrintFormat, StarTakesWidthAndPrecisionFromArguments) {
    expect_all({
        row("star width", "   42", "%*d", 5, 42),
        row("negative star width left-justifies", "42   |", "%*d|", -5, 42),
        row("star precision", "007", "%.*d", 3, 7),
        row("negative star precision counts as 0", "|", "%.*d|", -1, 0),
        row("negative star precision keeps digits", "7", "%.*d", -3, 7),
        row("star width and precision", "    3.14", "%*.*f", 8, 2, 3.14159),
        row("star width on a string", "ab    |", "%-*s|", 6, "ab"),
    });
}

// hh and h cut the int to 8 or 16 bits: 200 becomes 200 - 256 = -56, and 40000 becomes 40000 -
// 65536 = -25536. l, ll, z, t and j read the full host-width argument, which the following %d
// receiving 7 confirms.
TEST(PrintFormat, LengthModifiersReadTheArgumentAtItsOwnWidth) {
    expect_all({
        row("hh wraps to signed char", "-56", "%hhd", 200),
        row("hh wraps to unsigned char", "44", "%hhu", 300),
        row("h wraps to short", "-25536", "%hd", 40000),
        row("h wraps to unsigned short", "4464", "%hu", 70000),
        row("l", "-1", "%ld", -1L),
        row("l prints the host long in full", "1099511627776|7", "%lu|%d", 1ul << 40, 7),
        row("ll most negative", "-9223372036854775808", "%lld", std::numeric_limits<long long>::min()),
        row("ll largest", "18446744073709551615", "%llu", std::numeric_limits<unsigned long long>::max()),
        row("ll hex", "123456789abcdef", "%llx", 0x123456789abcdefULL),
        row("z then the next argument", "8589934592|7", "%zu|%d", std::size_t{1} << 33, 7),
        row("t", "-4", "%td", std::ptrdiff_t{-4}),
        row("j", "-5|9", "%jd|%ju", std::intmax_t{-5}, std::uintmax_t{9}),
        row("l before f is harmless", "1.500000", "%lf", 1.5),
    });
}

// %b prints binary: 5 is 101.
TEST(PrintFormat, HexOctalAndBinary) {
    expect_all({
        row("hex", "ff", "%x", 255u),
        row("upper-case hex", "ABCDEF", "%X", 0xABCDEFu),
        row("octal", "10", "%o", 8u),
        row("binary", "101", "%b", 5u),
        row("hex zero", "0", "%x", 0u),
    });
}

// '#' adds 0x, 0X, 0b or a leading 0, but not for value 0, and with zero padding the prefix counts
// in the width: 255 in "%#06x" gets four digits "00ff" behind "0x". When the digits alone fill the
// width, as "ff" in width 2, the prefix replaces them.
TEST(PrintFormat, AlternateForm) {
    expect_all({
        row("hex prefix", "0xff", "%#x", 255u),
        row("no prefix for zero", "0", "%#x", 0u),
        row("upper-case hex prefix", "0XFF", "%#X", 255u),
        row("octal leading zero", "010", "%#o", 8u),
        row("octal zero", "0", "%#o", 0u),
        row("binary prefix", "0b101", "%#b", 5u),
        row("prefix outside the blank fill", "    0xff", "%#8x", 255u),
        row("left-justified prefix", "0xff    |", "%#-8x|", 255u),
        row("prefix takes two zero-pad digits", "0x00ff", "%#06x", 255u),
        row("prefix takes two upper-case zero-pad digits", "0X00FF", "%#06X", 255u),
        row("octal zero takes one zero-pad digit", "00010", "%#05o", 8u),
        row("binary prefix takes only one digit", "0b000000101", "%#010b", 5u),
        row("digits exactly as wide as the field make room", "0x", "%#2x", 255u),
        row("with a precision the prefix is added", "0x00ff", "%#.4x", 255u),
        row("precision 0 and zero print nothing", "|", "%#.0x|", 0u),
    });
}

// Digits, padding zeros, sign and prefix share a 32-character limit: %.31f of 1.5 needs 31
// fraction digits plus the point, leaving no room for the 1, while %.30f fits exactly. Blank fill
// lies outside the limit.
TEST(PrintFormat, NumbersLongerThan32CharactersAreCut) {
    expect_all({
        row("zero pad stops at 32", "00000000000000000000000000000005", "%040d", 5),
        row("sign is dropped when the digits fill 32", "00000000000000000000000000000005", "%+040d", 5),
        row("precision stops at 32", "00000000000000000000000000000005", "%.40d", 5),
        row("64 binary digits keep the last 32", "11111111111111111111111111111111", "%llb",
            std::numeric_limits<unsigned long long>::max()),
        row("prefix is dropped when the digits fill 32", "00000000000000000000000000000000", "%#llb", 1ULL << 40),
        row("blank fill is not limited", "                                       5", "%40d", 5),
        row("fraction digits push out the integer part", ".5000000000000000000000000000000", "%.31f", 1.5),
        row("fraction digits just fit", "1.500000000000000000000000000000", "%.30f", 1.5),
    });
}

// '0' is ignored for %c and %s, a null string prints (null), and precision caps how many of the
// string's characters are printed.
TEST(PrintFormat, CharactersAndStrings) {
    expect_all({
        row("character", "A", "%c", 'A'),
        row("character with width", "  A", "%3c", 'A'),
        row("left-justified character", "A  |", "%-3c|", 'A'),
        row("character pads with blanks despite zero", "  A", "%03c", 'A'),
        row("NUL character counts but is not sent to stdout", "a\0b"sv, "a%cb", '\0'),
        row("string", "hello", "%s", "hello"),
        row("precision cuts the string", "hel", "%.3s", "hello"),
        row("cut string is padded", "     hel", "%8.3s", "hello"),
        row("left-justified string", "hi      |", "%-8s|", "hi"),
        row("precision 0 prints nothing", "|", "%.0s|", "hello"),
        row("precision longer than the string", "hi", "%.10s", "hi"),
        row("string pads with blanks despite zero", "  abc", "%05s", "abc"),
        row("null string", "(null)", "%s", static_cast<const char*>(nullptr)),
    });
}

// At least eight upper-case hex digits, zero-padded and never prefixed; host addresses above 32
// bits keep every digit.
TEST(PrintFormat, PointersAreEightUpperCaseHexDigits) {
    expect_all({
        row("small address", "00001234", "%p", address(0x1234)),
        row("null", "00000000", "%p", static_cast<void*>(nullptr)),
        row("32-bit address", "DEADBEEF", "%p", address(0xDEADBEEF)),
        row("host address above 32 bits keeps every digit", "12DEADBEEF", "%p", address(0x12DEADBEEF)),
        row("no prefix even with hash", "0000ABCD", "%#p", address(0xABCD)),
    });
}

// Default precision is 6; for floating point, unlike integers, an explicit precision keeps zero
// padding; values up to 1e9 stay fixed-point, and past 9 fraction digits only zeros follow.
TEST(PrintFormat, FixedPoint) {
    expect_all({
        row("default precision", "1.500000", "%f", 1.5),
        row("negative", "-1.500000", "%f", -1.5),
        row("zero", "0.000000", "%f", 0.0),
        row("width and precision", "  3.1", "%5.1f", 3.14159),
        row("zero pad keeps room for the sign", "-003.142", "%08.3f", -3.14159),
        row("precision does not cancel zero pad", "0002.50", "%07.2f", 2.5),
        row("plus", "+2.50", "%+.2f", 2.5),
        row("blank", " 2.5", "% .1f", 2.5),
        row("left-justified", "2.50    |", "%-8.2f|", 2.5),
        row("negative with width", "   -2.50", "%8.2f", -2.5),
        row("more than 9 fraction digits are zeros", "1.500000000000", "%.12f", 1.5),
        row("1e9 is still fixed-point", "1000000000.000000", "%f", 1e9),
        row("upper-case F", "0.25", "%.2F", 0.25),
    });
}

// Only an exact binary half rounds to even: 0.125 gives 0.12, 0.1875 gives 0.188 since 7 is odd,
// 2.5 gives 2 and 3.5 gives 4. A carry can lengthen the integer part, as 9.96 becomes 10.0.
TEST(PrintFormat, FixedPointRounding) {
    expect_all({
        row("exact half rounds to even", "0.12", "%.2f", 0.125),
        row("exact half rounds odd up", "0.188", "%.3f", 0.1875),
        row("exact half to even without fraction", "2", "%.0f", 2.5),
        row("odd integer rounds half up", "4", "%.0f", 3.5),
        row("1.5 gives 2", "2", "%.0f", 1.5),
        row("half of zero stays zero", "0", "%.0f", 0.5),
        row("above half rounds up without fraction", "3", "%.0f", 2.7),
        row("below half rounds down", "0", "%.0f", 0.4),
        row("above half rounds up", "0.67", "%.2f", 0.666),
        row("fraction overflow carries into the integer", "10.0", "%.1f", 9.96),
        row("carry from a fraction of nines", "1.00", "%.2f", 0.999),
    });
}

// Lower-case whatever the conversion letter, and '0' pads with blanks; '+' and '-' still show.
TEST(PrintFormat, NotANumberAndInfinity) {
    expect_all({
        row("nan", "nan", "%f", kNan),
        row("nan with width", "  nan", "%5f", kNan),
        row("left-justified nan", "nan  |", "%-5f|", kNan),
        row("inf", "inf", "%f", kInf),
        row("inf with plus", "+inf", "%+f", kInf),
        row("negative inf", "-inf", "%f", -kInf),
        row("zero pad fills with blanks", "  inf", "%05f", kInf),
        row("F does not upper-case", "inf nan", "%F %F", kInf, kNan),
        row("e form", "nan", "%e", kNan),
        row("G form", "-inf", "%G", -kInf),
    });
}

TEST(PrintFormat, Exponential) {
    expect_all({
        row("default precision", "1.234568e+04", "%e", 12345.678),
        row("zero", "0.000000e+00", "%e", 0.0),
        row("upper-case and negative exponent", "1.500000E-07", "%E", 1.5e-7),
        row("negative value", "-1.23e+05", "%.2e", -123456.0),
        row("precision 0 rounds half to even", "2e+04", "%.0e", 25000.0),
        row("three-digit exponent", "1.000000e+100", "%e", 1e100),
        row("three-digit negative exponent", "1.000000e-100", "%e", 1e-100),
        row("mantissa rounding up to 10 moves the exponent", "1.00e+01", "%.2e", 9.999),
        row("smallest subnormal", "4.940656e-324", "%e", std::numeric_limits<double>::denorm_min()),
        row("largest double", "1.797693e+308", "%e", std::numeric_limits<double>::max()),
        row("width goes to the mantissa", "   1.250e+03", "%12.3e", 1250.0),
        row("left-justified pads after the exponent", "1.250e+03   |", "%-12.3e|", 1250.0),
        row("zero pad in the mantissa", "0001.250e+03", "%012.3e", 1250.0),
        row("zero pad with a sign", "-001.250e+03", "%+012.3e", -1250.0),
        row("f above 1e9", "2.000000e+09", "%f", 2e9),
        row("F above 1e9", "2.000000E+09", "%F", 2e9),
        row("f above 1e9 keeps precision and sign", "-3.00e+10", "%.2f", -3e10),
        row("f above 1e9 keeps the width", "      3.00e+10", "%14.2f", 3e10),
    });
}

TEST(PrintFormat, Adaptive) {
    expect_all({
        row("integral value is an integer", "3", "%g", 3.0),
        row("negative integral value", "-42", "%g", -42.0),
        row("zero", "0", "%g", 0.0),
        row("integer with width", "    3|", "%5g|", 3.0),
        row("integer with plus", "+3", "%+g", 3.0),
        row("integer with zero pad", "-0003", "%05g", -3.0),
        row("integer ignores the precision", "1000", "%.3g", 1000.0),
        row("large integral value", "1000000000000000", "%g", 1e15),
        row("integral value from 2^64 is exponential", "1.000000e+20", "%g", 1e20),
        row("small value keeps the default precision", "1.000000e-05", "%g", 0.00001),
        row("small value loses one given digit", "1.00e-05", "%.3g", 0.00001),
        row("large value keeps the default precision", "1.500000e+06", "%g", 1500000.25),
        row("upper-case G", "1.500000E-07", "%G", 1.5e-7),
        row("fixed-point below 1", "0.500000", "%g", 0.5),
        row("fixed-point keeps the significant digits", "1234.57", "%g", 1234.5678),
        row("given precision counts significant digits", "2.50", "%.3g", 2.5),
        row("lower bound of fixed-point", "0.000100000", "%g", 1e-4),
    });
}

// A buffer of size n receives at most n - 1 characters and a NUL, size 0 is left untouched, and
// each case returns the full length: "%d" of 1234567 into 4 bytes leaves "123" and returns 7.
TEST(PrintFormat, BufferTooSmallKeepsTheStartAndReturnsTheFullLength) {
    struct Truncation {
        const char* name;
        std::size_t size;
        std::string_view expected_buffer;
        int expected_length;
        std::function<int(char*, std::size_t)> run;
    };
    const auto number = [](char* buffer, std::size_t size) { return snprintf_(buffer, size, "%d", 1234567); };
    const std::vector<Truncation> cases = {
        {"seven digits into four bytes", 4, "123\0############"sv, 7, number},
        {"one byte holds only the NUL", 1, "\0###############"sv, 7, number},
        {"zero bytes are left alone", 0, "################"sv, 7, number},
        {"exact fit", 8, "1234567\0########"sv, 7, number},
        {"blank fill is cut too", 3, "  \0#############"sv, 5,
         [](char* buffer, std::size_t size) { return snprintf_(buffer, size, "%5d", 1); }},
        {"text after a cut conversion still counts", 4, "abc\0############"sv, 8,
         [](char* buffer, std::size_t size) { return snprintf_(buffer, size, "ab%sgh", "cdef"); }},
    };
    for (const Truncation& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<char, 16> buffer;
        buffer.fill('#');
        EXPECT_EQ(c.run(buffer.data(), c.size), c.expected_length);
        EXPECT_EQ(std::string_view(buffer.data(), buffer.size()), c.expected_buffer);
    }
}

// With a null buffer the limit is ignored and only the length comes back.
TEST(PrintFormat, NullBufferMeasuresWhateverTheLimit) {
    EXPECT_EQ(snprintf_(nullptr, 0, "%s-%d", "abc", 42), 6);
    EXPECT_EQ(snprintf_(nullptr, 100, "%s-%d", "abc", 42), 6);
}

// printf_ returns the count of characters sent, here 4.
TEST(PrintFormat, PrintfWritesToStandardOutputAndReturnsTheLength) {
    captured_stdout.clear();
    EXPECT_EQ(printf_("%s=%d\n", "x", 5), 4);
    EXPECT_EQ(captured_stdout, "x=5\n");
}

// One call to an output function, with its arguments.
struct OutputCall {
    char character;
    std::size_t index;
    std::size_t maxlen;
    bool operator==(const OutputCall&) const = default;
};

// context is the vector the test passes through run_engine.
void record_output(char character, void* context, std::size_t index, std::size_t maxlen) {
    static_cast<std::vector<OutputCall>*>(context)->push_back({character, index, maxlen});
}

// After the characters, the NUL goes to index length when that is below maxlen, else to maxlen - 1
// (index 1 for maxlen 2, over the 'b'), and nowhere for maxlen 0; the return stays 2 in every
// case.
TEST(PrintEngine, EmitsEachCharacterAtItsIndexThenANulAtTheEndOrAtTheLimit) {
    struct EngineCase {
        const char* name;
        std::size_t maxlen;
        std::vector<OutputCall> expected;
    };
    const std::vector<EngineCase> cases = {
        {"room to spare", 10, {{'a', 0, 10}, {'b', 1, 10}, {'\0', 2, 10}}},
        {"NUL at the limit when the output is longer", 2, {{'a', 0, 2}, {'b', 1, 2}, {'\0', 1, 2}}},
        {"no NUL with no room at all", 0, {{'a', 0, 0}, {'b', 1, 0}}},
    };
    for (const EngineCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<OutputCall> calls;
        EXPECT_EQ(run_engine(record_output, &calls, c.maxlen, "a%c", 'b'), 2);
        EXPECT_EQ(calls, c.expected);
    }
}

// Only _out_buffer takes a null buffer as a request to measure; any other
// output function may use the pointer as an optional context.
TEST(PrintEngine, NullContextStillReachesACustomOutputFunction) {
    // Static because the lambda must capture nothing to convert to a function pointer.
    static std::string seen;
    seen.clear();
    const PrintOutputFunction keep = [](char character, void* context, std::size_t, std::size_t) {
        if (context == nullptr) {
            seen.push_back(character);
        }
    };
    EXPECT_EQ(run_engine(keep, nullptr, 10, "x%dz", 1), 3);
    // The terminating NUL also reaches the function, so seen holds four characters.
    EXPECT_EQ(seen, std::string_view("x1z\0", 4));
}

}  // namespace
