/*
 * Registers the `net` subcommands and runs them. With a session that lasts, each action goes to
 * that session's NetControl and the returned text is printed. Otherwise only `up` is allowed: it
 * runs a NetService in the foreground on a fresh device session until a stop signal, then prints
 * the final counts.
 */
#include "host/wrenctl/net_command.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <limits>

#include "host/wrenctl/net_service.h"
#include "host/wrenctl/stop_signals.h"

namespace wren::host {

namespace {

// How long the device may take to send the report that names its MAC.
constexpr uint64_t kReportTimeoutMs = 10000;

void print_text(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The capture's path as this process sees it: the holder that writes it
// runs elsewhere.
std::string absolute(const std::string& path) {
    // Absolute paths, and the empty path meaning no capture, pass unchanged; a relative path is
    // joined to the current directory, so "cap.pcap" run from /tmp becomes "/tmp/cap.pcap".
    if (path.empty() || path.front() == '/') {
        return path;
    }
    char here[PATH_MAX];
    // When the current directory cannot be read, the relative path is kept as given.
    if (getcwd(here, sizeof here) == nullptr) {
        return path;
    }
    return std::string(here) + "/" + path;
}

}  // namespace

// The callbacks capture options by reference and write to it during parsing, so it must outlive
// the parse; exactly one of up, down or stats must be given.
CLI::App* add_net_command(CLI::App& app, NetCommandOptions& options) {
    using Action = NetCommandOptions::Action;
    auto* net = app.add_subcommand("net", "the host's network interface through the device: a TAP carrying WifiData");
    net->require_subcommand(1);
    auto* up = net->add_subcommand("up", "bring the interface up (in the foreground without a session that lasts)");
    up->callback([&options] { options.action = Action::Up; });
    up->add_option("--tap", options.bridge.tap, "the TAP interface (made when missing; %d takes a free number)")
        ->capture_default_str();
    up->add_option("--pcap", options.bridge.pcap, "write the frames on the link to this pcap file");
    net->add_subcommand("down", "remove the interface of the session that lasts")->callback([&options] {
        options.action = Action::Down;
    });
    net->add_subcommand("stats", "frames, bytes and drops each way")->callback([&options] {
        options.action = Action::Stats;
    });
    return net;
}

int run_net_command(Session& session, const NetCommandOptions& options) {
    using Action = NetCommandOptions::Action;
    NetBridgeOptions bridge = options.bridge;
    // Resolved in the caller's directory for both the foreground run and a lasting session.
    bridge.pcap = absolute(bridge.pcap);
    if (NetControl* net = session.net()) {
        switch (options.action) {
            case Action::Up:
                print_text(net->up(bridge));
                return 0;
            case Action::Down:
                print_text(net->down());
                return 0;
            case Action::Stats:
                print_text(net->stats());
                return 0;
        }
        return 0;
    }
    // Without a lasting session, down and stats have no interface to act on.
    if (options.action != Action::Up) {
        throw Failure("no session lasts on " + session.describe() +
                      ": `net down` and `net stats` need one (`wrenctl attach`, or the console)");
    }
    // One-shot: the bridge in the foreground for as long as this runs.
    auto* device = dynamic_cast<DeviceSession*>(&session);
    if (device == nullptr) {
        throw Failure("net up needs a session on the device");
    }
    StopSignals signals;
    session.connect();
    NetService service(*device);
    // The observer holds a reference to this local service; it is cleared before returning so that
    // no event reaches the service after it is destroyed.
    session.set_observer([&service](const LinkEvent& event) { service.on_event(event); });
    // The interface takes the device's MAC, which its report names.
    session.link().open_channel(ChannelId::SlInfo);
    // Waits at most kReportTimeoutMs (10 s) for the MAC and stops early on a signal; if the MAC
    // never arrived, up() throws and the command fails.
    session.run_for(kReportTimeoutMs,
                    [&service] { return service.device_mac().has_value() || StopSignals::caught() != 0; });
    print_text(service.up(bridge));
    std::fprintf(stderr,
                 "wrenctl: the network runs until Ctrl-C (the device starts unassociated: a session that "
                 "lasts can join first)\n");
    // The huge timeout leaves a caught signal as the stop condition for the foreground run.
    session.run_for(std::numeric_limits<uint64_t>::max() / 2, [] { return StopSignals::caught() != 0; });
    // down() returns the bridge's counts, which are printed on the way out.
    print_text(service.down());
    session.set_observer(nullptr);
    return 0;
}

}  // namespace wren::host
