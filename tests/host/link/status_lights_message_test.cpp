// The StatusLights channel's commands as the host encodes them, byte for
// byte, and the checks that keep wrenctl from sending one the device would
// stop on.
#include "host/link/status_lights_message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace wren::host {
namespace {

// A command is 12 bytes: the preset in byte 0, the colour in bytes 1 to 3 as blue, green, red,
// alpha 0xFF in byte 4, and command id 0 from byte 8. So {0x12, 0x34, 0x56} goes out as 0x56,
// 0x34, 0x12.
TEST(StatusLightsMessage, RunPresetCarriesThePresetTheColourAsBlueGreenRedAlphaAndTheId) {
    struct Case {
        const char* name;
        LightsPreset preset;
        LightsColor color;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"static red", LightsPreset::StaticColor, {0xFF, 0x00, 0x00}, {1, 0x00, 0x00, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0}},
        {"fade", LightsPreset::Fade, {0x12, 0x34, 0x56}, {2, 0x56, 0x34, 0x12, 0xFF, 0, 0, 0, 0, 0, 0, 0}},
        {"blink", LightsPreset::Blink, {0, 0xFF, 0}, {4, 0x00, 0xFF, 0x00, 0xFF, 0, 0, 0, 0, 0, 0, 0}},
        {"off", LightsPreset::Off, {}, {0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0}},
        {"rainbow", LightsPreset::RainbowGradient, {}, {3, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(status_lights_encode_run_preset(c.preset, c.color), c.bytes) << c.name;
        // Decoding the expected bytes must give the preset and colour back, so encode and decode
        // agree on the layout.
        const auto decoded = status_lights_decode(c.bytes);
        ASSERT_TRUE(decoded) << c.name;
        EXPECT_EQ(decoded->preset, c.preset) << c.name;
        EXPECT_EQ(decoded->color, c.color) << c.name;
    }
}

TEST(StatusLightsMessage, SetBrightnessIsALittleEndianSingleThenIdOne) {
    // 0.5 is the single 0x3F000000 and 1.0 is 0x3F800000, written low byte first in bytes 0 to 3;
    // bytes 4 to 7 stay zero and byte 8 holds id 1.
    const auto half = status_lights_encode_set_brightness(0.5f);
    ASSERT_TRUE(half);
    EXPECT_EQ(*half, (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x3F, 0, 0, 0, 0, 1, 0, 0, 0}));
    const auto one = status_lights_encode_set_brightness(1.0f);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3F, 0, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_FLOAT_EQ(status_lights_decode(*half)->brightness, 0.5f);
    // Only values in the closed range 0 to 1 are encoded; NaN and infinity fail as well, while 0.0
    // itself passes.
    for (float bad :
         {-0.001f, 1.001f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        EXPECT_FALSE(status_lights_encode_set_brightness(bad)) << bad;
    }
    EXPECT_TRUE(status_lights_encode_set_brightness(0.0f));
}

TEST(StatusLightsMessage, DecodeRefusesWhatTheDeviceWouldStopOn) {
    std::string error;
    EXPECT_FALSE(status_lights_decode(std::vector<uint8_t>(13, 0), &error));
    EXPECT_EQ(error, "a command is 12 bytes, not 13");
    auto preset = status_lights_encode_run_preset(LightsPreset::Off);
    preset[0] = 5;
    EXPECT_FALSE(status_lights_decode(preset, &error));
    EXPECT_EQ(error, "preset 5 does not exist");
    auto id = status_lights_encode_run_preset(LightsPreset::Off);
    // Byte 8 starts the command id; only 0, run preset, and 1, set brightness, exist.
    id[8] = 2;
    EXPECT_FALSE(status_lights_decode(id, &error));
    EXPECT_EQ(error, "command id 2 does not exist");
    auto brightness = *status_lights_encode_set_brightness(1.0f);
    // Raising the top byte from 0x3F to 0x40 puts the single above 1.0, outside the range encode
    // accepts, so decode refuses it too.
    brightness[3] = 0x40;  // 2.0
    EXPECT_FALSE(status_lights_decode(brightness, &error));
}

}  // namespace
}  // namespace wren::host
