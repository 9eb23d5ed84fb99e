/*
 * Sets the device's status light: one effect from a fixed table, or the brightness.
 * add_lights_command registers a subcommand for each table entry plus brightness. Each one's
 * callback records its name in LightsCommandOptions. run_lights_command turns those options into a
 * StatusLights payload before connecting. It then waits for the device's channel, sends the
 * payload and waits for it to leave the transmit queue.
 */
#include "host/wrenctl/lights_command.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host/link/channel.h"
#include "host/wrenctl/hex.h"

namespace wren::host {

namespace {

// One row per effect subcommand: the name it is invoked by, the preset sent, its help text, and
// the type name shown for its colour argument.
struct Effect {
    const char* name;
    LightsPreset preset;
    const char* help;
    const char* argument;  // nullptr: takes none
};

constexpr Effect kEffects[] = {
    {"off", LightsPreset::Off, "turn the light off", nullptr},
    {"static", LightsPreset::StaticColor, "a steady colour", "RRGGBB"},
    {"fade", LightsPreset::Fade, "a colour fading in and out (2.56 s a cycle)", "RRGGBB"},
    {"rainbow", LightsPreset::RainbowGradient, "a slow walk round the colour wheel (4.1 s a turn)", nullptr},
    {"blink", LightsPreset::Blink, "a colour blinking (half a second on, half off)", "RRGGBB"},
};

// Builds the payload and sets `description` to the text printed on success. Every bad input throws
// UsageError here, before any connection is made.
std::vector<uint8_t> command_payload(const LightsCommandOptions& options, std::string& description) {
    if (options.effect == "brightness") {
        const std::string& text = options.argument;
        char* end = nullptr;
        const float value = std::strtof(text.c_str(), &end);
        // The whole string must be a finite number. "0.5x" stops `end` at 'x' and is rejected,
        // while "inf" and "nan" parse but are not finite. The 0..1 range is checked by the
        // encoder, which returns nothing outside it.
        if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value)) {
            throw UsageError("\"" + text + "\" is not a brightness (a number from 0 to 1, such as 0.5)");
        }
        auto payload = status_lights_encode_set_brightness(value);
        if (!payload) {
            throw UsageError("brightness " + text + " is outside 0..1");
        }
        description = "brightness " + text;
        return *payload;
    }
    for (const Effect& effect : kEffects) {
        if (options.effect != effect.name) {
            continue;
        }
        // Effects without an argument send this colour unchanged, and their description is only
        // the effect's name.
        LightsColor color;
        description = effect.name;
        if (effect.argument != nullptr) {
            const auto parsed = lights_color_from_text(options.argument);
            if (!parsed) {
                throw UsageError("\"" + options.argument +
                                 "\" is not a colour (six hexadecimal digits RRGGBB, such as ff0000)");
            }
            color = *parsed;
            description += " " + lights_color_text(color);
        }
        return status_lights_encode_run_preset(effect.preset, color);
    }
    // Reached when options.effect matches no table entry.
    throw UsageError("\"" + options.effect + "\" is not an effect of wrenctl lights");
}

}  // namespace

// An optional leading '#' is dropped, so "#ff8000" and "ff8000" both give {255, 128, 0}.
std::optional<LightsColor> lights_color_from_text(std::string_view text) {
    if (!text.empty() && text.front() == '#') {
        text.remove_prefix(1);
    }
    // Exactly six digits: parse_hex alone would also take separators.
    if (text.size() != 6) {
        return std::nullopt;
    }
    // Rejects separators such as "ff 800", which would otherwise give parse_hex six characters
    // that still parse.
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
            return std::nullopt;
        }
    }
    const auto bytes = parse_hex(text);
    if (!bytes) {
        return std::nullopt;
    }
    // Six checked digits always parse into exactly three bytes, read as red, green and blue.
    return LightsColor{(*bytes)[0], (*bytes)[1], (*bytes)[2]};
}

std::string lights_color_text(LightsColor color) {
    char text[8];
    // The result is always six lower-case digits; the 8-byte buffer holds them and the terminator.
    std::snprintf(text, sizeof text, "%02x%02x%02x", color.red, color.green, color.blue);
    return text;
}

CLI::App* add_lights_command(CLI::App& app, LightsCommandOptions& options) {
    auto* lights = app.add_subcommand("lights", "set the device's status light (an effect, or the brightness)");
    lights
        ->add_option("--ready-timeout", options.ready_timeout_ms,
                     "ms the device may take, once the link is up, to open its status-light channel")
        ->capture_default_str();
    for (const Effect& effect : kEffects) {
        auto* sub = lights->add_subcommand(effect.name, effect.help);
        // The callback runs only if this subcommand is chosen on the command line, and records its
        // name for command_payload. `options` must outlive parsing.
        sub->callback([&options, name = effect.name] { options.effect = name; });
        if (effect.argument != nullptr) {
            // Colour effects and brightness share options.argument; require_subcommand(1) ensures
            // only one of them fills it.
            sub->add_option("colour", options.argument, "the colour as RRGGBB, such as ff0000 for red")
                ->required()
                ->type_name(effect.argument);
        }
    }
    auto* brightness = lights->add_subcommand(
        "brightness", "the brightness of every effect from now on, 0 to 1 (gamma-corrected on the device)");
    brightness->callback([&options] { options.effect = "brightness"; });
    brightness->add_option("value", options.argument, "0 (dark) to 1 (full)")->required()->type_name("0..1");
    lights->require_subcommand(1);
    return lights;
}

int run_lights_command(Session& session, const LightsCommandOptions& options) {
    std::string description;
    // The payload is built before connecting, so a usage error never resets the chip.
    const std::vector<uint8_t> payload = command_payload(options, description);

    session.connect();
    Channels& link = session.link();
    // Unlike info and input, this opens no channel itself: it waits for the device to declare
    // StatusLights ready, then checks again because run_for can also return on timeout.
    session.run_for(options.ready_timeout_ms, [&] { return link.peer_ready(ChannelId::StatusLights); });
    if (!link.peer_ready(ChannelId::StatusLights)) {
        throw Failure("the device did not open its status-light channel within " +
                      std::to_string(options.ready_timeout_ms) + " ms");
    }
    link.send(ChannelId::StatusLights, payload);
    // The link's own stall limit bounds this: a device that stops taking
    // frames breaks the link, which throws.
    session.run_for(link.config().tx_stall_ms * 2, [&] { return link.tx_pending() == 0; });
    if (link.tx_pending() != 0) {
        throw Failure("the command could not be sent");
    }
    std::printf("lights: %s\n", description.c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace wren::host
