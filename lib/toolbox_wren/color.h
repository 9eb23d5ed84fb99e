// Colours of the status LED and the integer HSV-to-RGB conversion.
#pragma once

#include <cstdint>

typedef struct {
    uint8_t r;
    uint8_t g;
    uint8_t b;
} Color;

// Hue over the full byte: 0-255 is one turn of the colour wheel.
typedef struct {
    uint8_t h;
    uint8_t s;
    uint8_t v;
} ColorHsv;

// Integer conversion (no floating point): every intermediate value stays
// below 2^16, so it is exact and cheap in an effect's inner loop.
Color color_hsv_to_rgb(ColorHsv hsv);
