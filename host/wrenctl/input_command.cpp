/*
 * Prints every Input channel event with the accumulated state it leaves. The event handler decodes
 * each frame, applies it to one InputState and prints a line. The run loop stops on a caught stop
 * signal, on reaching --count printed events, or when --wait expires.
 */
#include "host/wrenctl/input_command.h"

#include <array>
#include <csignal>
#include <cstdio>
#include <limits>
#include <string>

#include "host/link/channel.h"
#include "host/link/input_message.h"
#include "host/wrenctl/stop_signals.h"

namespace wren::host {

CLI::App* add_input_command(CLI::App& app, InputCommandOptions& options) {
    auto* input = app.add_subcommand("input", "the device's buttons, slide switch and encoder");
    auto* watch =
        input->add_subcommand("watch", "print every input event as it comes, with the state it leaves, until Ctrl-C");
    watch->add_option("--count", options.count, "end after this many events (0: no limit)")->capture_default_str();
    watch->add_option("--wait", options.wait_ms, "end after this many ms (0: no limit)")->capture_default_str();
    input->require_subcommand(1);
    return input;
}

int run_input_command(Session& session, const InputCommandOptions& options) {
    // Held for the whole run so the stop signals are caught here instead of ending the process;
    // the run predicate polls StopSignals::caught().
    StopSignals signals;
    InputState state;
    uint64_t printed = 0;
    session.set_event_handler([&](const LinkEvent& event) {
        const auto* data = std::get_if<ChannelData>(&event);
        if (data == nullptr || data->channel != ChannelId::Input) {
            return;
        }
        std::string error;
        const auto input = input_decode(data->payload, &error);
        // Unlike the info command, a bad event is reported and skipped rather than thrown, and it
        // does not count toward --count.
        if (!input) {
            std::fprintf(stderr, "wrenctl: the device sent a malformed input event (%s)\n", error.c_str());
            return;
        }
        // Events are applied in arrival order; the state text is correct only because every
        // decoded event passes through here.
        state.apply(*input);
        std::printf("%s -> %s\n", input_event_text(*input).c_str(), state.text().c_str());
        std::fflush(stdout);
        ++printed;
    });
    session.connect();
    session.link().open_channel(ChannelId::Input);
    // A wait of 0 becomes half the largest uint64_t, which is effectively unlimited.
    const uint64_t wait = options.wait_ms == 0 ? std::numeric_limits<uint64_t>::max() / 2 : options.wait_ms;
    session.run_for(wait,
                    [&] { return StopSignals::caught() != 0 || (options.count > 0 && printed >= options.count); });
    return 0;
}

}  // namespace wren::host
