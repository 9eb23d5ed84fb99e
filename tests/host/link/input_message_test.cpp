// The Input channel's events as the host decodes and prints them, and the
// absolute state it keeps from them.
#include "host/link/input_message.h"

#include <gtest/gtest.h>

#include <vector>

namespace wren::host {
namespace {

TEST(InputMessage, DecodesEachDeviceAndPrintsItAsWrenctlDoes) {
    struct Case {
        std::vector<uint8_t> payload;
        const char* text;
    };
    // Byte 0 selects button, switch or encoder. For a button, byte 2 is the button and byte 3 is
    // press (0) or release (1). For the encoder, bytes 2 and 3 are a signed 16-bit step, low byte
    // first, so FF FF is -1 and 00 80 is -32768.
    const Case cases[] = {
        {{0, 0, 0, 0}, "button ok press"},      {{0, 0xAA, 1, 1}, "button back release"},  // byte 1 means nothing
        {{0, 0, 2, 0}, "button start press"},   {{1, 0, 3, 0x77}, "switch apps"},          // nor byte 3 of a switch
        {{1, 0, 0, 0}, "switch vyx"},           {{1, 0, 4, 0}, "switch settings"},
        {{2, 0, 0x01, 0x00}, "encoder +1"},     {{2, 0, 0xFF, 0xFF}, "encoder -1"},
        {{2, 0, 0xFF, 0x7F}, "encoder +32767"}, {{2, 0, 0x00, 0x80}, "encoder -32768"},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto event = input_decode(c.payload, &error);
        ASSERT_TRUE(event) << c.text << ": " << error;
        EXPECT_EQ(input_event_text(*event), c.text);
        // Re-encoding writes zero wherever decoding ignored a byte: byte 1 of every event, and
        // byte 3 of a switch event.
        std::vector<uint8_t> normalised = c.payload;
        normalised[1] = 0;
        if (normalised[0] == 1) {
            normalised[3] = 0;
        }
        EXPECT_EQ(input_encode(*event), normalised) << c.text;
    }
}

TEST(InputMessage, RefusesWhatTheDeviceNeverSends) {
    struct Case {
        std::vector<uint8_t> payload;
        const char* error;
    };
    const Case cases[] = {
        {{0, 0, 0}, "an input event is 4 bytes, not 3"},  {{0, 0, 0, 0, 0}, "an input event is 4 bytes, not 5"},
        {{3, 0, 0, 0}, "input device 3 does not exist"},  {{0, 0, 3, 0}, "button 3 does not exist"},
        {{0, 0, 0, 2}, "button action 2 does not exist"}, {{1, 0, 5, 0}, "switch position 5 does not exist"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(input_decode(c.payload, &error)) << c.error;
        // The decoder's error text must match the case exactly.
        EXPECT_EQ(error, c.error);
    }
}

TEST(InputMessage, StateFollowsPressesReleasesTheSwitchAndTheEncoderTotal) {
    InputState state;
    EXPECT_EQ(state.text(), "buttons: none, switch: ?, encoder: 0");
    auto apply = [&](std::vector<uint8_t> payload) { state.apply(*input_decode(payload)); };
    // Moves the switch to position 2 (off), then presses ok and start.
    apply({1, 0, 2, 0});
    apply({0, 0, 0, 0});
    apply({0, 0, 2, 0});
    EXPECT_EQ(state.text(), "buttons: ok start, switch: off, encoder: 0");
    // Releases ok; encoder steps of -3 (FD FF) and +1 leave a running total of -2.
    apply({0, 0, 0, 1});
    apply({2, 0, 0xFD, 0xFF});
    apply({2, 0, 0x01, 0x00});
    EXPECT_EQ(state.text(), "buttons: start, switch: off, encoder: -2");
    EXPECT_FALSE(state.pressed(InputButton::Ok));
    EXPECT_TRUE(state.pressed(InputButton::Start));
    EXPECT_EQ(state.position(), InputSwitchPosition::Off);
}

}  // namespace
}  // namespace wren::host
