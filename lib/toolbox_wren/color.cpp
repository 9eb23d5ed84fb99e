/*
 * Converts byte-range HSV to RGB in integer arithmetic by splitting the hue into six sectors and
 * scaling value by saturation into the three mixed channels p, q and t.
 */
#include "lib/toolbox_wren/color.h"

namespace {

// Sets the fields by name, so the blue-green-red-alpha memory order of Color does not matter to
// callers.
Color rgb(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    Color color{};
    color.r = r;
    color.g = g;
    color.b = b;
    color.a = a;
    return color;
}

}  // namespace

Color color_hsv_to_rgb(ColorHsv hsv) {
    if (hsv.s == 0) {
        return rgb(hsv.v, hsv.v, hsv.v, hsv.a);
    }
    // Six regions of 43 hue steps each; the last one is shorter (215-255).
    const unsigned region = hsv.h / 43u;
    // The offset inside the sector, scaled by 6, spans 0 to 252. For h=128 the sector is 2 and the
    // offset is (128-86)*6=252.
    const unsigned remainder = (hsv.h - region * 43u) * 6u;
    const unsigned v = hsv.v;
    const unsigned s = hsv.s;
    // For h=0, s=255 and v=255, p=0 and t=(255*(255-254))>>8=0, so sector 0 gives pure red
    // (255,0,0).
    const auto p = static_cast<uint8_t>((v * (255u - s)) >> 8);
    const auto q = static_cast<uint8_t>((v * (255u - ((s * remainder) >> 8))) >> 8);
    const auto t = static_cast<uint8_t>((v * (255u - ((s * (255u - remainder)) >> 8))) >> 8);
    const auto value = static_cast<uint8_t>(v);
    switch (region) {
        case 0:
            return rgb(value, t, p, hsv.a);
        case 1:
            return rgb(q, value, p, hsv.a);
        case 2:
            return rgb(p, value, t, hsv.a);
        case 3:
            return rgb(p, q, value, hsv.a);
        case 4:
            return rgb(t, p, value, hsv.a);
        default:
            return rgb(value, p, q, hsv.a);
    }
}
