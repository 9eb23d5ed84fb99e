#include "lib/toolbox_wren/color.h"

Color color_hsv_to_rgb(ColorHsv hsv) {
    if (hsv.s == 0) {
        return Color{hsv.v, hsv.v, hsv.v};
    }
    // Six regions of 43 hue steps each; the last one is shorter (215-255).
    const unsigned region = hsv.h / 43u;
    const unsigned remainder = (hsv.h - region * 43u) * 6u;
    const unsigned v = hsv.v;
    const unsigned s = hsv.s;
    const auto p = static_cast<uint8_t>((v * (255u - s)) >> 8);
    const auto q = static_cast<uint8_t>((v * (255u - ((s * remainder) >> 8))) >> 8);
    const auto t = static_cast<uint8_t>((v * (255u - ((s * (255u - remainder)) >> 8))) >> 8);
    const auto value = static_cast<uint8_t>(v);
    switch (region) {
        case 0:
            return Color{value, t, p};
        case 1:
            return Color{q, value, p};
        case 2:
            return Color{p, value, t};
        case 3:
            return Color{p, q, value};
        case 4:
            return Color{t, p, value};
        default:
            return Color{value, p, q};
    }
}
