/*
 * Builds the two 12-byte StatusLights commands and reads them back, with encoders and decoder
 * sharing one set of offsets. Each command starts from a zero-filled buffer, so unused bytes go
 * out as 0, and the id sits at byte 8. RunPreset puts the preset at byte 0 and the colour after
 * it, while SetBrightness lays a little-endian float over bytes 0-3. The decoder refuses the
 * payloads the header lists as stopping the device: wrong size, unknown id, a preset above 4, or a
 * brightness outside 0..1.
 */
#include "host/link/status_lights_message.h"

#include <cmath>
#include <cstring>

namespace wren::host {

namespace {

constexpr size_t kPresetOffset = 0;
constexpr size_t kColorOffset = 1;  // blue, green, red, alpha
// SetBrightness reuses byte 0, the preset's byte, as the start of its float, so only the id at
// byte 8 tells the two layouts apart.
constexpr size_t kBrightnessOffset = 0;
constexpr size_t kIdOffset = 8;
// Blink is the last enumerator, so any preset byte above this value, 4, names no preset.
constexpr uint8_t kPresetMax = static_cast<uint8_t>(LightsPreset::Blink);

void put_float_le(std::vector<uint8_t>& out, size_t offset, float value) {
    static_assert(sizeof(float) == 4);
    uint32_t bits = 0;
    // memcpy takes the float's bit pattern without breaking aliasing rules, and shifting that
    // integer writes it least significant byte first on any host.
    std::memcpy(&bits, &value, sizeof bits);
    for (size_t i = 0; i < 4; ++i) {
        out[offset + i] = static_cast<uint8_t>(bits >> (8 * i));
    }
}

// Reverses put_float_le: the bytes 00 00 80 3F assemble to 0x3F800000, whose bits read as 1.0f.
float get_float_le(std::span<const uint8_t> in, size_t offset) {
    uint32_t bits = 0;
    for (size_t i = 0; i < 4; ++i) {
        bits |= static_cast<uint32_t>(in[offset + i]) << (8 * i);
    }
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Returns false so it can be used in an expression; the callers here ignore the result and return
// nullopt themselves.
bool fail(std::string* error, const std::string& text) {
    if (error != nullptr) {
        *error = text;
    }
    return false;
}

}  // namespace

std::vector<uint8_t> status_lights_encode_run_preset(LightsPreset preset, LightsColor color) {
    std::vector<uint8_t> out(kStatusLightsCommandSize, 0);
    out[kPresetOffset] = static_cast<uint8_t>(preset);
    out[kColorOffset + 0] = color.blue;
    out[kColorOffset + 1] = color.green;
    out[kColorOffset + 2] = color.red;
    // LightsColor has no alpha, so byte 4 is always kLightsAlphaOpaque whatever colour is given.
    out[kColorOffset + 3] = kLightsAlphaOpaque;
    out[kIdOffset] = static_cast<uint8_t>(LightsCommandId::RunPreset);
    return out;
}

std::optional<std::vector<uint8_t>> status_lights_encode_set_brightness(float brightness) {
    // The range test is negated, so NaN, which fails every comparison, is refused; -0.0f passes
    // because it compares equal to 0.
    if (!(brightness >= 0.0f && brightness <= 1.0f)) {
        return std::nullopt;
    }
    std::vector<uint8_t> out(kStatusLightsCommandSize, 0);
    put_float_le(out, kBrightnessOffset, brightness);
    out[kIdOffset] = static_cast<uint8_t>(LightsCommandId::SetBrightness);
    return out;
}

std::optional<LightsCommand> status_lights_decode(std::span<const uint8_t> payload, std::string* error) {
    if (payload.size() != kStatusLightsCommandSize) {
        fail(error, "a command is " + std::to_string(kStatusLightsCommandSize) + " bytes, not " +
                        std::to_string(payload.size()));
        return std::nullopt;
    }
    LightsCommand command;
    const uint8_t id = payload[kIdOffset];
    if (id == static_cast<uint8_t>(LightsCommandId::RunPreset)) {
        // The byte is checked before the cast, so no preset value without a name is ever stored.
        if (payload[kPresetOffset] > kPresetMax) {
            fail(error, "preset " + std::to_string(payload[kPresetOffset]) + " does not exist");
            return std::nullopt;
        }
        command.id = LightsCommandId::RunPreset;
        command.preset = static_cast<LightsPreset>(payload[kPresetOffset]);
        // The alpha byte at offset 4 is not read back; only the three colour bytes are kept.
        command.color.blue = payload[kColorOffset + 0];
        command.color.green = payload[kColorOffset + 1];
        command.color.red = payload[kColorOffset + 2];
        return command;
    }
    if (id == static_cast<uint8_t>(LightsCommandId::SetBrightness)) {
        command.id = LightsCommandId::SetBrightness;
        // The float is decoded first, then checked with the same NaN-refusing test the encoder
        // uses.
        command.brightness = get_float_le(payload, kBrightnessOffset);
        if (!(command.brightness >= 0.0f && command.brightness <= 1.0f)) {
            fail(error, "a brightness outside 0..1");
            return std::nullopt;
        }
        return command;
    }
    // Every id other than 0 and 1 ends here.
    fail(error, "command id " + std::to_string(id) + " does not exist");
    return std::nullopt;
}

}  // namespace wren::host
