// `wrenctl lights ...`: sets the device's status light over the link's
// StatusLights channel.
//
//   wrenctl lights off | static RRGGBB | fade RRGGBB | rainbow | blink RRGGBB
//   wrenctl lights brightness 0..1
//
// Connects (which resets the chip), waits for the device to open its
// StatusLights channel, sends the one command and returns once it is on
// the wire. The device keeps running after wrenctl leaves, so the light
// stays as set. The brightness persists across presets on the device, but
// a reset (the next wrenctl) brings it back to 1.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/link/status_lights_message.h"
#include "host/wrenctl/session.h"

namespace wren::host {

struct LightsCommandOptions {
    std::string effect;    // off, static, fade, rainbow, blink, brightness
    std::string argument;  // the colour or the brightness
    // How long the device may take, once the link is up, to open its
    // StatusLights channel.
    uint64_t ready_timeout_ms = 5000;
};

// A colour as typed: "RRGGBB", six hexadecimal digits in either case, red
// first, with an optional leading '#'.
std::optional<LightsColor> lights_color_from_text(std::string_view text);
// "rrggbb".
std::string lights_color_text(LightsColor color);

// Adds the `lights` subcommand and its effects to `app`; the options land in
// `options`. Returns the subcommand (parsed() tells whether it was given).
CLI::App* add_lights_command(CLI::App& app, LightsCommandOptions& options);

// Checks the options (a Failure for a bad colour or brightness, before the
// chip is touched), then runs the command on a session that is not
// connected yet. Returns the exit status.
int run_lights_command(Session& session, const LightsCommandOptions& options);

}  // namespace wren::host
