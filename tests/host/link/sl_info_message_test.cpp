// The SlInfo channel's messages: one property a payload.
#include "host/link/sl_info_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wren::host {
namespace {

// The payload is 259 bytes: a 129-byte key field at 0, a 129-byte value field at 129 and is_last
// at 258. Each text keeps at most 128 characters so its field still ends in a NUL, as bytes 128
// and 257 show for the 140- and 200-character inputs.
TEST(SlInfoMessage, APropertyRoundTripsAndLongTextsAreCutAt128) {
    const auto payload = sl_info_encode("sl_wifi_mac", "02:57:52:0a:0b:0c", true);
    ASSERT_EQ(payload.size(), 259u);
    EXPECT_EQ(payload[258], 1);
    EXPECT_EQ(sl_info_decode(payload), (SlInfoProperty{"sl_wifi_mac", "02:57:52:0a:0b:0c", true}));

    const auto cut = sl_info_encode(std::string(140, 'k'), std::string(200, 'v'), false);
    EXPECT_EQ(cut[128], 0);
    EXPECT_EQ(cut[257], 0);
    EXPECT_EQ(sl_info_decode(cut), (SlInfoProperty{std::string(128, 'k'), std::string(128, 'v'), false}));
}

TEST(SlInfoMessage, WhatTheDeviceCannotSendIsRefusedWithTheReason) {
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        const char* error;
    };
    // All 259 bytes are 'x', so byte 258 is no valid is_last either; the expected error names the
    // key, so the key is checked before is_last.
    std::vector<uint8_t> no_key_end(259, 'x');
    std::vector<uint8_t> no_value_end = sl_info_encode("k", "v", false);
    // Overwrites the whole value field, bytes 129 to 257 with its NUL, while the key and is_last
    // stay valid.
    std::fill(no_value_end.begin() + 129, no_value_end.begin() + 258, 'v');
    std::vector<uint8_t> bad_last = sl_info_encode("k", "v", false);
    bad_last[258] = 2;
    const Case cases[] = {
        {"Empty", {}, "0 bytes, not 259"},
        {"OneShort", std::vector<uint8_t>(258, 0), "258 bytes, not 259"},
        {"KeyWithoutNul", no_key_end, "the key has no end"},
        {"ValueWithoutNul", no_value_end, "the value has no end"},
        {"LastNeitherZeroNorOne", bad_last, "is_last is 2"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(sl_info_decode(c.payload, &error).has_value()) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST(SlInfoMessage, BytesAfterTheNulsCarryNoMeaning) {
    auto payload = sl_info_encode("key", "value", false);
    // Only the first NUL in each field matters; the fills leave the ones at 3 and 134 in place and
    // garble everything after them.
    std::fill(payload.begin() + 4, payload.begin() + 128, 0xEE);
    std::fill(payload.begin() + 135, payload.begin() + 258, 0xEE);
    EXPECT_EQ(sl_info_decode(payload), (SlInfoProperty{"key", "value", false}));
}

}  // namespace
}  // namespace wren::host
