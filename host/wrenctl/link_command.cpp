/*
 * Runs the link debugging command. It checks every channel name and hex payload first, then
 * installs an event handler that prints peer-ready notices and the payloads of the --recv
 * channels. It then connects, opens channels, queues the sends and runs the session for the wait.
 * The handler and the run_for stop test share the printed counter, so --count can end the wait
 * early. A second bounded run lets queued data drain, and bytes still held for a channel the
 * device never declared ready give exit status 1.
 */
#include "host/wrenctl/link_command.h"

#include <bitset>
#include <cstdio>

#include "host/link/channel.h"
#include "host/wrenctl/hex.h"

namespace wren::host {

namespace {

// Only channels whose index is below kPayloadChannelCount are accepted; anything else is a
// UsageError, which main turns into status 2.
ChannelId payload_channel(const std::string& text) {
    const auto channel = channel_from_text(text);
    if (!channel || channel_index(*channel) >= kPayloadChannelCount) {
        throw UsageError("\"" + text + "\" is not a payload channel (a name such as Cli or Debug, or a number 0..10)");
    }
    return *channel;
}

// Flushes after each line so a script reading the pipe sees each event as it happens.
void print_line(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int run_link_command(Session& session, const LinkCommandOptions& options) {
    // Everything the user typed is checked before the chip is reset.
    std::bitset<kPayloadChannelCount> receive;
    std::vector<ChannelId> open;
    for (const auto& text : options.recv) {
        const ChannelId channel = payload_channel(text);
        receive.set(channel_index(channel));
        // The device sends on a channel only once we have declared it ready.
        open.push_back(channel);
    }
    for (const auto& text : options.open) {
        open.push_back(payload_channel(text));
    }
    std::vector<std::pair<ChannelId, std::vector<uint8_t>>> sends;
    for (const auto& [text, hex] : options.send) {
        const ChannelId channel = payload_channel(text);
        auto payload = parse_hex(hex);
        // An empty payload is refused as well as text that is not hex.
        if (!payload || payload->empty()) {
            throw UsageError("\"" + hex + "\" is not a payload in hex (pairs of digits such as \"01 a2 ff\")");
        }
        sends.emplace_back(channel, std::move(*payload));
    }

    // Counts only the payloads actually printed, that is those on --recv channels.
    uint64_t printed = 0;
    // The handler is installed before connect(), so events that arrive as soon as the link is up
    // are already printed.
    session.set_event_handler([&](const LinkEvent& event) {
        if (const auto* ready = std::get_if<PeerReady>(&event)) {
            print_line("device ready: " + std::string(channel_name(ready->channel)));
        } else if (const auto* data = std::get_if<ChannelData>(&event)) {
            if (receive.test(channel_index(data->channel))) {
                print_line("recv " + std::string(channel_name(data->channel)) + ": " + format_hex(data->payload));
                ++printed;
            }
        }
    });
    session.connect();
    print_line("handshake ok: revision " + session.link().config().control_string);

    Channels& link = session.link();
    for (ChannelId channel : open) {
        link.open_channel(channel);
    }
    for (const auto& [channel, payload] : sends) {
        link.send(channel, payload);
    }
    // With count 0 the stop test is never true, so only wait_ms ends this run.
    session.run_for(options.wait_ms, [&] { return options.count > 0 && printed >= options.count; });
    // What the device took late may still be on its way; the link's own
    // stall limit bounds this.
    session.run_for(link.config().tx_stall_ms * 2, [&] { return link.tx_pending() == 0; });

    int status = 0;
    // Each channel still holding bytes the device never took is reported on stderr and sets status
    // 1, while the other channels' results stand.
    for (uint8_t id = 0; id < kPayloadChannelCount; ++id) {
        const auto channel = static_cast<ChannelId>(id);
        if (const size_t held = link.held_bytes(channel); held > 0) {
            std::fprintf(stderr, "wrenctl: the device did not declare %s ready within %llu ms: %zu bytes not sent\n",
                         std::string(channel_name(channel)).c_str(), static_cast<unsigned long long>(options.wait_ms),
                         held);
            status = 1;
        }
    }
    return status;
}

}  // namespace wren::host
