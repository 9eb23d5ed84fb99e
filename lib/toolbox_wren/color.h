// Colours of the status LED and the integer HSV-to-RGB conversion.
//
// A colour is four bytes in the order blue, green, red, alpha: the layout
// in which the host sends a colour on the status-light channel, so a
// command's colour is used as it arrived. Alpha carries no light; the LED
// shows red, green and blue only.
#pragma once

#include <cstdint>

typedef struct {
    uint8_t b;
    uint8_t g;
    uint8_t r;
    uint8_t a;
} Color;

// Hue over the full byte: 0-255 is one turn of the colour wheel. Alpha is
// carried through the conversion unchanged.
typedef struct {
    uint8_t h;
    uint8_t s;
    uint8_t v;
    uint8_t a;
} ColorHsv;

static_assert(sizeof(Color) == 4 && sizeof(ColorHsv) == 4, "colours are four bytes, without padding");

// Integer conversion (no floating point): every intermediate value stays
// below 2^16, so it is exact and cheap in an effect's inner loop. Any
// context.
Color color_hsv_to_rgb(ColorHsv hsv);
