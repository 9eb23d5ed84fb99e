// Colours, CRC-32, hexadecimal, property output and strict integer parsing.
#include <cstring>
#include <string>
#include <vector>

#include "lib/kesu/core/string.h"
#include "lib/toolbox_wren/color.h"
#include "lib/toolbox_wren/crc32.h"
#include "lib/toolbox_wren/hex.h"
#include "lib/toolbox_wren/property.h"
#include "lib/toolbox_wren/strint.h"
#include "tests/support/case_name.h"
#include "tests/support/sim_test.h"

namespace wren::test {
namespace {

// Each row pins the exact integer output, including 254 at hue 43, 252 at hue 128 and 15 at hue
// 255, so any change to the arithmetic shows up. Zero saturation gives grey at the value level,
// and zero value gives black.
TEST(Color, HsvToRgbCases) {
    struct Case {
        ColorHsv hsv;
        std::vector<int> rgb;
    };
    const Case cases[] = {
        {{0, 0, 200, 0}, {200, 200, 200}},  // no saturation: grey
        {{0, 255, 255, 0}, {255, 0, 0}},    {{43, 255, 255, 0}, {254, 255, 0}},  {{128, 255, 255, 0}, {0, 255, 252}},
        {{171, 255, 255, 0}, {0, 3, 255}},  {{215, 255, 255, 0}, {255, 0, 254}},  // the short last region starts here
        {{255, 255, 255, 0}, {255, 0, 15}}, {{0, 255, 0, 0}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        const Color got = color_hsv_to_rgb(c.hsv);
        EXPECT_EQ((std::vector<int>{got.r, got.g, got.b}), c.rgb)
            << "hsv " << int(c.hsv.h) << "," << int(c.hsv.s) << "," << int(c.hsv.v);
    }
}

TEST(Color, LaidOutBlueGreenRedAlphaWithAlphaCarriedThrough) {
    const Color red = color_hsv_to_rgb(ColorHsv{0, 255, 255, 0x7f});
    uint8_t bytes[4];
    // Copying the raw bytes shows the in-memory order: blue, green, red, alpha, so pure red lands
    // in byte 2 and the alpha of 0x7f in byte 3.
    std::memcpy(bytes, &red, sizeof bytes);
    EXPECT_EQ((std::vector<int>{bytes[0], bytes[1], bytes[2], bytes[3]}), (std::vector<int>{0, 0, 255, 0x7f}));
    EXPECT_EQ(color_hsv_to_rgb(ColorHsv{0, 0, 9, 0x11}).a, 0x11);
}

TEST(Crc32, CheckValueEmptyInputAndChaining) {
    const char* digits = "123456789";
    // 0xCBF43926 is the well-known CRC-32 check value for "123456789". With a starting value of 0
    // and zero length, the result is 0.
    EXPECT_EQ(crc32_calc_buffer(0, digits, 9), 0xCBF43926u);
    EXPECT_EQ(crc32_calc_buffer(0, digits, 0), 0u);
    const uint32_t first = crc32_calc_buffer(0, digits, 5);
    // Passing the CRC of the first 5 bytes as the starting value continues the calculation over
    // the last 4 bytes.
    EXPECT_EQ(crc32_calc_buffer(first, digits + 5, 4), 0xCBF43926u);
    // Every split point chains to the same result.
    for (size_t split = 0; split <= 9; ++split) {
        EXPECT_EQ(crc32_calc_buffer(crc32_calc_buffer(0, digits, split), digits + split, 9 - split), 0xCBF43926u)
            << "split at " << split;
    }
    const uint8_t all_ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // Four 0xFF bytes are pinned to give 0xFFFFFFFF.
    EXPECT_EQ(crc32_calc_buffer(0, all_ones, 4), 0xFFFFFFFFu);
}

TEST(Hex, NibblesAndBytes) {
    struct Case {
        char c;
        bool ok;
        uint8_t value;
    };
    // Lower and upper case hex letters are both accepted. A rejected character leaves the output
    // at its 0x77 preset.
    const Case nibbles[] = {{'0', true, 0},  {'9', true, 9},     {'A', true, 10},    {'f', true, 15},
                            {'F', true, 15}, {'g', false, 0x77}, {'G', false, 0x77}, {' ', false, 0x77}};
    for (const auto& c : nibbles) {
        uint8_t out = 0x77;
        EXPECT_EQ(hex_char_to_hex_nibble(c.c, &out), c.ok) << c.c;
        EXPECT_EQ(out, c.value) << c.c;
    }
    uint8_t byte = 0x55;
    // The first character is the high nibble: 'a','B' gives 0xAB.
    EXPECT_TRUE(hex_char_to_uint8('a', 'B', &byte));
    EXPECT_EQ(byte, 0xAB);
    EXPECT_FALSE(hex_char_to_uint8('a', 'x', &byte));
    EXPECT_EQ(byte, 0xAB);  // untouched by a failed pair
}

class HexStringTest : public SimTest {};

TEST_F(HexStringTest, StringToBytesCases) {
    struct Case {
        const char* text;
        size_t capacity;
        bool ok;
        std::vector<uint8_t> bytes;
    };
    // capacity limits how many bytes may be written. An odd last character and pairs past the
    // capacity are ignored, an empty string or zero capacity fails, and a bad pair stops the parse
    // after the pairs already converted.
    const std::vector<Case> cases = {
        {"0aFf", 8, true, {0x0A, 0xFF}},
        {"0g", 8, false, {}},
        {"abc", 8, true, {0xAB}},  // the odd last character is ignored
        {"", 8, false, {}},
        {"0011", 0, false, {}},
        {"001122", 2, true, {0x00, 0x11}},  // beyond the capacity is ignored
        {"01zz22", 8, false, {0x01}},       // stops at the first bad pair
    };
    EXPECT_FINISHED(run_firmware([&] {
        for (const auto& c : cases) {
            KesuString* s = kesu_string_alloc_set_str(c.text);
            // The 0xEE fill and the 99 preset would show up if the call left out or written
            // untouched.
            std::vector<uint8_t> out(8, 0xEE);
            size_t written = 99;
            EXPECT_EQ(hex_string_to_bytes(s, out.data(), c.capacity, &written), c.ok) << c.text;
            EXPECT_EQ(written, c.bytes.size()) << c.text;
            EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + written), c.bytes) << c.text;
            kesu_string_free(s);
        }
    }));
}

// A null string stops the system through a kesu_check instead of returning false.
TEST_F(HexStringTest, NullStringIsACheckFailure) {
    auto outcome = run_firmware([] {
        uint8_t out[2];
        hex_string_to_bytes(nullptr, out, 2, nullptr);
    });
    EXPECT_HALT(outcome, "kesu_check failed");
}

struct Emitted {
    std::string key;
    std::string value;
    bool last;
};

// Callback for PropertyValueContext: it appends each emitted key, value and last flag to the
// vector passed as the context.
void record(const char* key, const char* value, bool last, void* context) {
    static_cast<std::vector<Emitted>*>(context)->push_back({key, value, last});
}

TEST_F(HexStringTest, PropertyOutputJoinsKeyPartsAndFormatsValues) {
    std::vector<Emitted> emitted;
    EXPECT_FINISHED(run_firmware([&] {
        // The two allocated strings become ctx.key and ctx.value, freed at the end. '.' is the key
        // separator and false the initial last flag.
        PropertyValueContext ctx{kesu_string_alloc(), kesu_string_alloc(), &record, '.', false, &emitted};
        // With a format, the first 2 arguments after the count are key parts joined by sep, and
        // 1u, 7u fill "%u.%u", giving "firmware.version" and "1.7".
        property_value_out(&ctx, "%u.%u", 2, "firmware", "version", 1u, 7u);
        ctx.sep = '_';
        ctx.last = true;
        // With a null format, the argument after the 3 key parts is used as the value text, and
        // the parts are joined with the new '_' separator.
        property_value_out(&ctx, nullptr, 3, "firmware", "commit", "hash", "0123abcd");
        // A single key part is emitted without any separator.
        property_value_out(&ctx, nullptr, 1, "single", "text");
        kesu_string_free(ctx.key);
        kesu_string_free(ctx.value);
    }));
    ASSERT_EQ(emitted.size(), 3u);
    EXPECT_EQ(emitted[0].key, "firmware.version");
    EXPECT_EQ(emitted[0].value, "1.7");
    EXPECT_FALSE(emitted[0].last);
    EXPECT_EQ(emitted[1].key, "firmware_commit_hash");
    EXPECT_EQ(emitted[1].value, "0123abcd");
    // The last flag set on ctx before the call is passed through to the callback.
    EXPECT_TRUE(emitted[1].last);
    EXPECT_EQ(emitted[2].key, "single");
    EXPECT_EQ(emitted[2].value, "text");
}

// With base 0, the prefix picks the base: 0x or 0X hex, 0b binary, a leading 0 octal. Leading
// whitespace and one '+' are skipped. end points just past the last digit read, and the value
// stays at 7 on every error.
TEST(Strint, Uint32WithInferredBase) {
    struct Case {
        const char* text;
        StrintParseError error;
        uint32_t value;
        size_t end;  // offset of *end on success
    };
    const Case cases[] = {
        {"0x1F", StrintParseNoError, 31, 4},
        {"0X1f", StrintParseNoError, 31, 4},
        {"0b101", StrintParseNoError, 5, 5},
        {"017", StrintParseNoError, 15, 3},
        {"0", StrintParseNoError, 0, 1},
        {"08", StrintParseNoError, 0, 1},  // 8 is no octal digit: the number ends
        {"0x", StrintParseAbsentError, 7, 0},
        {"", StrintParseAbsentError, 7, 0},
        {"  42abc", StrintParseNoError, 42, 4},
        {"\t\r\n+9", StrintParseNoError, 9, 5},
        {"4294967295", StrintParseNoError, 4294967295u, 10},
        {"4294967296", StrintParseOverflowError, 7, 0},
        {"-1", StrintParseSignError, 7, 0},
        {"abc", StrintParseAbsentError, 7, 0},
    };
    for (const auto& c : cases) {
        uint32_t value = 7;
        char* end = nullptr;
        EXPECT_EQ(strint_to_uint32(c.text, &end, &value, 0), c.error) << "\"" << c.text << "\"";
        EXPECT_EQ(value, c.value) << "\"" << c.text << "\"";
        if (c.error == StrintParseNoError) {
            EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << "\"" << c.text << "\"";
        }
    }
}

// Each typed parser checks its own range, and a failed parse leaves the output as it was: u8 stays
// 7 after "256", and i8 stays -128 after both overflows.
TEST(Strint, TypedLimitsAndSigns) {
    uint8_t u8 = 7;
    EXPECT_EQ(strint_to_uint8("256", nullptr, &u8, 10), StrintParseOverflowError);
    EXPECT_EQ(u8, 7);
    EXPECT_EQ(strint_to_uint8("255", nullptr, &u8, 10), StrintParseNoError);
    EXPECT_EQ(u8, 255);
    EXPECT_EQ(strint_to_uint8("-1", nullptr, &u8, 10), StrintParseSignError);

    int8_t i8 = 7;
    EXPECT_EQ(strint_to_int8("-128", nullptr, &i8, 10), StrintParseNoError);
    EXPECT_EQ(i8, -128);
    EXPECT_EQ(strint_to_int8("128", nullptr, &i8, 10), StrintParseOverflowError);
    EXPECT_EQ(strint_to_int8("-129", nullptr, &i8, 10), StrintParseOverflowError);
    EXPECT_EQ(i8, -128);

    int32_t i32 = 7;
    // Only one sign character is accepted.
    EXPECT_EQ(strint_to_int32("+-5", nullptr, &i32, 10), StrintParseSignError);
    EXPECT_EQ(strint_to_int32("--5", nullptr, &i32, 10), StrintParseSignError);
    // "-2147483648" parses to INT32_MIN even though its magnitude exceeds INT32_MAX; the same
    // digits without a sign overflow.
    EXPECT_EQ(strint_to_int32("-2147483648", nullptr, &i32, 10), StrintParseNoError);
    EXPECT_EQ(i32, INT32_MIN);
    EXPECT_EQ(strint_to_int32("2147483648", nullptr, &i32, 10), StrintParseOverflowError);

    uint16_t u16 = 0;
    EXPECT_EQ(strint_to_uint16("0xFFFF", nullptr, &u16, 0), StrintParseNoError);
    EXPECT_EQ(u16, 0xFFFF);
    EXPECT_EQ(strint_to_uint16("65536", nullptr, &u16, 0), StrintParseOverflowError);
    // An explicit base is used as given; the prefix is skipped all the same.
    EXPECT_EQ(strint_to_uint16("0x10", nullptr, &u16, 10), StrintParseNoError);
    EXPECT_EQ(u16, 10);
    // Both z's are digit 35 in base 36: 35 * 36 + 35 = 1295.
    EXPECT_EQ(strint_to_uint16("zz", nullptr, &u16, 36), StrintParseNoError);
    EXPECT_EQ(u16, 35 * 36 + 35);
    // A null output still reports the result.
    EXPECT_EQ(strint_to_uint16("12", nullptr, nullptr, 10), StrintParseNoError);
}

// Each parse stops at the first character that is not a digit of its base. "1012" in base 2 reads
// 101 = 5 and ends at offset 3. In base 35, 'z' is out of range, so "yz" reads only 'y' = 34.
TEST(Strint, EveryBaseFromTwoToThirtySixReadsItsOwnDigitsOnly) {
    struct Case {
        uint8_t base;
        const char* text;
        uint32_t value;
        size_t end;
    };
    const Case cases[] = {
        {2, "1012", 5, 3},    {8, "779", 63, 2}, {10, "99a", 99, 2}, {16, "fFg", 255, 2},
        {36, "zZ!", 1295, 2}, {35, "yz", 34, 1}, {2, "0b11", 3, 4},  // the prefix is skipped whatever the base
    };
    for (const auto& c : cases) {
        uint32_t value = 7;
        char* end = nullptr;
        EXPECT_EQ(strint_to_uint32(c.text, &end, &value, c.base), StrintParseNoError) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << c.text;
    }
}

struct BadBaseCase {
    const char* name;
    uint8_t base;
};

// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const BadBaseCase& c, std::ostream* os) {
    *os << c.name;
}

class StrintBadBaseTest : public SimTest, public ::testing::WithParamInterface<BadBaseCase> {};

// No base means "one digit value per symbol" outside 2..36 (and 0, inferred):
// base 1 would read only zeros, and from 37 on the terminating NUL, whose
// "digit value" is below the base, would be read as a digit and the parse
// would go on past the end of the string. A caller's mistake: it stops the
// system.
TEST_P(StrintBadBaseTest, IsACheckFailure) {
    // base is copied into the lambda because the lambda captures by value.
    const uint8_t base = GetParam().base;
    auto outcome = run_firmware([base] {
        uint32_t value = 0;
        // The digits end before the string does: a parse that read past
        // the NUL would find more.
        const char text[] = {'0', '0', '\0', '1', '1', '\0'};
        strint_to_uint32(text, nullptr, &value, base);
    });
    EXPECT_HALT(outcome, "kesu_check failed");
}

// 1 is below the range and 37, 100 and 255 are above it, 255 being the largest uint8_t base; 0 is
// left out because it selects base inference.
INSTANTIATE_TEST_SUITE_P(Cases, StrintBadBaseTest,
                         ::testing::Values(BadBaseCase{"One", 1}, BadBaseCase{"ThirtySeven", 37},
                                           BadBaseCase{"Hundred", 100}, BadBaseCase{"Max", 255}),
                         CaseName());

}  // namespace
}  // namespace wren::test
