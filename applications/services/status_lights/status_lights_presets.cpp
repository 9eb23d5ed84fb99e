// The presets: each a small state machine stepped by the service's timer.
// Instances come from the firmware heap (zero-filled), so every field not
// set here starts at 0.
#include <cstdlib>

#include "applications/services/status_lights/status_lights.h"

namespace {

typedef struct {
    Color color;
} StaticColor;

typedef struct {
    uint8_t tick;
    Color color;
} Fade;

typedef struct {
    ColorHsv color;
} RainbowGradient;

typedef struct {
    Color color;
    bool is_on;
} Blink;

// The hue wheel of the rainbow is walked at this value: dim enough for a
// status light in a room.
constexpr uint8_t kRainbowValue = 16;
constexpr uint8_t kRainbowSaturation = 255;
constexpr uint8_t kOpaque = 255;

// Fade's level rises 1..128 over the first half of the 256 ticks and falls
// 127..0 over the second; 128 is full scale.
constexpr unsigned kFadeFullScale = 128;

template <typename Instance>
void* alloc_with_color(const Color* color) {
    auto* instance = static_cast<Instance*>(malloc(sizeof(Instance)));
    instance->color = *color;
    return instance;
}

void free_instance(void* instance) {
    free(instance);
}

void static_color_run(void* instance, Color* out) {
    *out = static_cast<StaticColor*>(instance)->color;
}

void fade_run(void* instance, Color* out) {
    auto* fade = static_cast<Fade*>(instance);
    const unsigned level = fade->tick < kFadeFullScale ? fade->tick + 1u : static_cast<uint8_t>(~fade->tick);
    fade->tick = static_cast<uint8_t>(fade->tick + 1u);
    // Alpha is left as the caller set it.
    out->r = static_cast<uint8_t>(fade->color.r * level / kFadeFullScale);
    out->g = static_cast<uint8_t>(fade->color.g * level / kFadeFullScale);
    out->b = static_cast<uint8_t>(fade->color.b * level / kFadeFullScale);
}

void* rainbow_alloc(const Color* /*color*/) {
    // The requested colour plays no part: the wheel starts at red.
    auto* rainbow = static_cast<RainbowGradient*>(malloc(sizeof(RainbowGradient)));
    rainbow->color = ColorHsv{0, kRainbowSaturation, kRainbowValue, kOpaque};
    return rainbow;
}

void rainbow_run(void* instance, Color* out) {
    auto* rainbow = static_cast<RainbowGradient*>(instance);
    rainbow->color.h = static_cast<uint8_t>(rainbow->color.h + 1u);
    *out = color_hsv_to_rgb(rainbow->color);
}

void blink_run(void* instance, Color* out) {
    auto* blink = static_cast<Blink*>(instance);
    if (blink->is_on) {
        *out = Color{};
        out->a = kOpaque;
    } else {
        *out = blink->color;
    }
    blink->is_on = !blink->is_on;
}

}  // namespace

const StatusLightsPresetBase status_lights_preset_static_color = {
    1000,  // re-applied every second, so a brightness change always shows
    &alloc_with_color<StaticColor>,
    &free_instance,
    &static_color_run,
};

const StatusLightsPresetBase status_lights_preset_fade = {
    10,  // 256 steps: one cycle every 2.56 s
    &alloc_with_color<Fade>,
    &free_instance,
    &fade_run,
};

const StatusLightsPresetBase status_lights_preset_rainbow_gradient = {
    16,  // 256 hues: one turn every 4.096 s
    &rainbow_alloc,
    &free_instance,
    &rainbow_run,
};

const StatusLightsPresetBase status_lights_preset_blink = {
    500,
    &alloc_with_color<Blink>,
    &free_instance,
    &blink_run,
};

const StatusLightsPresetBase* const status_lights_preset_list[StatusLightsPresetsCount] = {
    nullptr,
    &status_lights_preset_static_color,
    &status_lights_preset_fade,
    &status_lights_preset_rainbow_gradient,
    &status_lights_preset_blink,
};
