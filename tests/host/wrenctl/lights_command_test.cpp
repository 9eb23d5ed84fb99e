// wrenctl lights: the colours it takes on its command line.
#include "host/wrenctl/lights_command.h"

#include <gtest/gtest.h>

#include <optional>

namespace wren::host {
namespace {

// Parsing accepts exactly six hex digits in either case, with one optional leading '#' and nothing
// else: no blanks, separators or short forms. The pairs go red, green, blue in turn.
TEST(LightsColorText, IsSixHexDigitsRedFirst) {
    struct Case {
        const char* text;
        std::optional<LightsColor> color;
    };
    const Case cases[] = {
        {"ff0000", LightsColor{255, 0, 0}},
        {"#00Ff80", LightsColor{0, 255, 128}},
        {"123456", LightsColor{0x12, 0x34, 0x56}},
        {"fff", std::nullopt},
        {"ff 00 00", std::nullopt},
        {"ff:000", std::nullopt},
        {"ff00000", std::nullopt},
        {"gg0000", std::nullopt},
        {"", std::nullopt},
        {"#", std::nullopt},
        {" ff0000", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lights_color_from_text(c.text), c.color) << "\"" << c.text << "\"";
    }
    // Formatting goes the other way, with lowercase digits and no '#'.
    EXPECT_EQ(lights_color_text(LightsColor{0xAB, 0x01, 0xFF}), "ab01ff");
}

}  // namespace
}  // namespace wren::host
