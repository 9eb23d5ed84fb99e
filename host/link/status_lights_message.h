// The StatusLights channel's commands, as the host sends them (host to
// device only; the device answers nothing).
//
// One command is the whole payload of one frame, 12 bytes, little-endian:
//
//   offset  size  RunPreset (id 0)                 SetBrightness (id 1)
//   0       1     preset: 0 off, 1 static colour,  brightness: IEEE-754
//                 2 fade, 3 rainbow, 4 blink       single, 0..1 (bytes 0-3)
//   1       4     colour: blue, green, red, alpha
//   5       3     no meaning (sent as 0)           bytes 4-7: no meaning
//   8       1     id
//   9       3     no meaning (sent as 0)
//
// A payload of another size, a preset above 4, a brightness outside 0..1
// (NaN included) or another id stops the device: the encoders below never
// produce one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wren::host {

enum class LightsPreset : uint8_t {
    Off = 0,
    StaticColor = 1,
    Fade = 2,
    RainbowGradient = 3,
    Blink = 4,
};

enum class LightsCommandId : uint8_t {
    RunPreset = 0,
    SetBrightness = 1,
};

struct LightsColor {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    bool operator==(const LightsColor&) const = default;
};

inline constexpr size_t kStatusLightsCommandSize = 12;

// The colour's alpha byte as we send it; the device shows no alpha.
inline constexpr uint8_t kLightsAlphaOpaque = 0xFF;

std::vector<uint8_t> status_lights_encode_run_preset(LightsPreset preset, LightsColor color = {});
// `brightness` must lie in 0..1 (not NaN); nothing otherwise.
std::optional<std::vector<uint8_t>> status_lights_encode_set_brightness(float brightness);

// A command read back from a payload (tests, tools). Nothing, with `error`
// set when given, for a payload the device would stop on.
struct LightsCommand {
    LightsCommandId id = LightsCommandId::RunPreset;
    LightsPreset preset = LightsPreset::Off;
    LightsColor color;
    float brightness = 0;
};
std::optional<LightsCommand> status_lights_decode(std::span<const uint8_t> payload, std::string* error = nullptr);

}  // namespace wren::host
