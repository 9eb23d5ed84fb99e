/*
 * Runs the `wifi` subcommand. add_wifi_command registers its options with CLI11. run_wifi_command
 * first checks and encodes any connect request, then starts a WifiClient on the session and sends
 * one request. The client's event handler sorts each decoded WifiControl message into one of two
 * lists: responses, which answer requests, and infos, which are unrequested BackendInfo state
 * messages. call() waits for the response list to grow, while watch() and print_next_info() print
 * infos from the index shown_ onward. printable, wifi_scan_table and wifi_info_line build the text
 * that is printed.
 */
#include "host/wrenctl/wifi_command.h"

#include <csignal>
#include <cstdio>
#include <iostream>

#include "host/link/channel.h"
#include "host/wrenctl/stop_signals.h"

namespace wren::host {

namespace {

// The device answers on WifiControl only once its Wi-Fi service has started
// the NWP; the link's own readiness comes first.
constexpr uint64_t kReadyTimeoutMs = 10000;
// After a join's response the association's info message follows at once.
constexpr uint64_t kInfoAfterJoinMs = 2000;

// Flushes after every line so that watch output appears as each info message arrives, even when
// stdout is a pipe or a file.
void print_line(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string mac_text(const std::array<uint8_t, 6>& mac) {
    return format_mac(mac);
}

// Collects the device's WifiControl messages; a message the device may not
// send breaks the session.
class WifiClient {
public:
    // The handler captures this, so it refers to a client that run_wifi_command keeps alive for
    // every session run. A WifiControl payload that does not decode throws Failure from inside the
    // event dispatch, which ends the command.
    explicit WifiClient(Session& session) : session_(session) {
        session_.set_event_handler([this](const LinkEvent& event) {
            if (const auto* data = std::get_if<ChannelData>(&event)) {
                if (data->channel != ChannelId::WifiControl) {
                    return;  // WifiData: the host's frames are not ours to use
                }
                std::string error;
                auto message = wifi_decode_response(data->payload, &error);
                if (!message) {
                    throw Failure("the device sent a bad Wifi message: " + error);
                }
                // Info messages come unrequested, so they are kept apart from responses; otherwise
                // call() could take an info message for the answer to its request.
                if (message->type == WifiRequestType::BackendInfo) {
                    infos_.push_back(message->info);
                } else {
                    responses_.push_back(std::move(*message));
                }
            }
        });
    }

    void start() {
        // connect() comes first because both channels are opened on the link it sets up; per the
        // header, this is also where the device is reset.
        session_.connect();
        Channels& link = session_.link();
        link.open_channel(ChannelId::WifiControl);
        link.open_channel(ChannelId::WifiData);
        session_.run_for(kReadyTimeoutMs, [&] { return link.peer_ready(ChannelId::WifiControl); });
        // run_for does not say whether the predicate or the time ended it, so readiness is checked
        // again here.
        if (!link.peer_ready(ChannelId::WifiControl)) {
            throw Failure("the device did not open its Wi-Fi channel within " + std::to_string(kReadyTimeoutMs) +
                          " ms");
        }
        // In a session that lasts, the last info message comes again at
        // once: it is the state now, not news.
        session_.run_for(0);
        // Every info message that came before this point counts as shown, so watch and
        // print_next_info print only later ones, while current() still returns the latest for
        // status.
        shown_ = infos_.size();
    }

    // The state the last info message told, if one came in this session.
    std::optional<WifiBackendInfo> current() const {
        if (infos_.empty()) {
            return std::nullopt;
        }
        return infos_.back();
    }

    // Sends a request and waits for its response.
    WifiResponse call(const std::vector<uint8_t>& request, uint64_t timeout_ms, const char* what) {
        // The first response after `before` is taken as this request's answer; this holds because
        // only one request is in flight at a time.
        const size_t before = responses_.size();
        session_.link().send(ChannelId::WifiControl, request);
        // The predicate also ends on a caught stop signal, so Ctrl-C does not wait out the timeout
        // (60000 ms by default).
        session_.run_for(timeout_ms, [&] { return responses_.size() > before || StopSignals::caught() != 0; });
        if (responses_.size() <= before) {
            if (StopSignals::caught() != 0) {
                throw Failure(std::string(what) + " interrupted");
            }
            // The division truncates: 1500 ms is reported as "1 s" and 500 ms as "0 s".
            throw Failure("the device did not answer the " + std::string(what) + " within " +
                          std::to_string(timeout_ms / 1000) + " s");
        }
        return responses_[before];
    }

    // Runs until `done` says so, printing every info message that arrives.
    void watch(uint64_t count, uint64_t wait_ms) {
        // Ends when a stop signal is caught, when `count` messages are printed (0: no count
        // limit), or when `wait_ms` has elapsed on the session's clock.
        size_t printed = 0;
        // With wait_ms 0 the limit is UINT64_MAX, so only the count or a stop signal ends the
        // loop.
        const uint64_t limit = wait_ms == 0 ? UINT64_MAX : wait_ms;
        const uint64_t start = session_.now_ms();
        while (StopSignals::caught() == 0 && (count == 0 || printed < count) && session_.now_ms() - start < limit) {
            // Runs in 100 ms slices, so the time limit and the stop signal are checked at least
            // that often even when no message comes.
            session_.run_for(100, [&] { return infos_.size() > shown_ || StopSignals::caught() != 0; });
            // Stops at `count` even when more messages are queued; for example, with count 3 and
            // five messages in one slice, the last two are never printed.
            for (; shown_ < infos_.size() && (count == 0 || printed < count); ++shown_, ++printed) {
                print_line(wifi_info_line(infos_[shown_]));
            }
        }
    }

    // Waits up to `ms` for the next info message; prints it if one came.
    void print_next_info(uint64_t ms) {
        // No stop signal ends this wait, so without an info message it lasts the full `ms` (2000
        // after a join). Every message that arrived is printed, which may be more than one.
        session_.run_for(ms, [&] { return infos_.size() > shown_; });
        for (; shown_ < infos_.size(); ++shown_) {
            print_line(wifi_info_line(infos_[shown_]));
        }
    }

private:
    Session& session_;
    std::vector<WifiResponse> responses_;
    std::vector<WifiBackendInfo> infos_;
    size_t shown_ = 0;
};

// Prints the status's text and its name, and returns 1, which becomes the exit status.
int report_failure(const char* what, const WifiResponse& response) {
    std::fprintf(stderr, "wrenctl: %s failed: %s (%s)\n", what, std::string(wifi_status_text(response.status)).c_str(),
                 std::string(wifi_status_name(response.status)).c_str());
    return 1;
}

// Reads one line; a trailing CR from CRLF input is dropped. An empty line yields an empty
// passphrase, which a protected security then rejects.
std::string read_passphrase() {
    std::string line;
    if (!std::getline(std::cin, line)) {
        throw Failure("no passphrase on standard input");
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

}  // namespace

// The backslash is escaped as well, so a literal "\x41" in an SSID cannot be taken for an escape:
// "a\b" prints as "a\x5Cb", and byte 0xC3 prints as "\xC3".
std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            // Eight bytes hold "\xNN" and its terminating NUL.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
        }
    }
    return out;
}

std::string wifi_scan_table(const WifiResponse& response) {
    std::string table;
    char line[160];
    std::snprintf(line, sizeof line, "%-34s %-16s %s\n", "SSID", "SECURITY", "SIGNAL");
    table += line;
    for (const WifiScanEntry& network : response.networks) {
        std::snprintf(line, sizeof line, "%-34s %-16s %d dBm\n", printable(network.ssid).c_str(),
                      std::string(wifi_security_name(network.security)).c_str(), network.rssi_dbm());
        table += line;
    }
    // No newline follows the count because print_line adds one; this gives "1 network" or "3
    // networks".
    table += std::to_string(response.networks.size()) + (response.networks.size() == 1 ? " network" : " networks");
    return table;
}

std::string wifi_info_line(const WifiBackendInfo& info) {
    std::string line(wifi_state_name(info.state));
    // Only the Connected state carries BSSID, channel and signal; every other state prints as its
    // name alone.
    if (info.state == WifiBackendState::Connected) {
        line += " to " + mac_text(info.bssid) + " channel " + std::to_string(info.channel) + " signal " +
                std::to_string(info.rssi) + " dBm";
    }
    return line;
}

CLI::App* add_wifi_command(CLI::App& app, WifiCommandOptions& options) {
    using Action = WifiCommandOptions::Action;
    auto* wifi =
        app.add_subcommand("wifi", "the device's Wi-Fi station: scan, connect, disconnect, status, mac, watch");
    wifi->add_option("--timeout", options.timeout_ms, "ms the device may take to answer a request")
        ->capture_default_str();
    wifi->require_subcommand(1);
    // Each subcommand's callback stores its Action when CLI11 parses it. `options` is captured by
    // reference, so it must outlive the parse.
    auto action = [&options](Action chosen) { return [&options, chosen] { options.action = chosen; }; };
    wifi->add_subcommand("scan", "the networks the station hears")->callback(action(Action::Scan));
    auto* connect = wifi->add_subcommand("connect", "join a network");
    connect->callback(action(Action::Connect));
    connect->add_option("ssid", options.ssid, "the network's name")->required();
    connect->add_option("--passphrase", options.passphrase,
                        "the network's passphrase (- reads it from standard input)");
    connect->add_option("--security", options.security,
                        "open, wpa, wpa2, wep, wpa-wpa2, wpa3 or wpa3-transition (default: wpa2 with a passphrase, "
                        "open without)");
    connect->add_flag("--watch", options.watch, "stay and print the info messages after the join");
    wifi->add_subcommand("disconnect", "leave the network")->callback(action(Action::Disconnect));
    wifi->add_subcommand("status", "the station's MAC address and state")->callback(action(Action::Status));
    wifi->add_subcommand("mac", "the station's MAC address")->callback(action(Action::Mac));
    auto* watch = wifi->add_subcommand("watch", "print every info message as it comes, until Ctrl-C");
    watch->callback(action(Action::Watch));
    // connect and watch share --count and --wait, which write the same fields.
    for (auto* sub : {connect, watch}) {
        sub->add_option("--count", options.count, "end after this many info messages");
        sub->add_option("--wait", options.wait_ms, "end after this many ms");
    }
    return wifi;
}

int run_wifi_command(Session& session, const WifiCommandOptions& options) {
    using Action = WifiCommandOptions::Action;
    // Everything the user gave is checked before the device is reset.
    std::vector<uint8_t> connect;
    if (options.action == Action::Connect) {
        std::string passphrase;
        if (options.passphrase) {
            // When --passphrase is absent the passphrase stays empty; "-" reads it from standard
            // input.
            passphrase = *options.passphrase == "-" ? read_passphrase() : *options.passphrase;
        }
        // Default: --passphrase without --security gives Wpa2; neither option gives Open. An
        // explicit --security overrides both.
        WifiSecurity security = options.passphrase ? WifiSecurity::Wpa2 : WifiSecurity::Open;
        if (!options.security.empty()) {
            const auto named = wifi_security_from_name(options.security);
            if (!named) {
                throw Failure("unknown security \"" + options.security +
                              "\" (open, wpa, wpa2, wep, wpa-wpa2, wpa3, wpa3-transition)");
            }
            security = *named;
        }
        // For example, `--passphrase ""` with the default Wpa2 fails here, before the device is
        // reset.
        if (security != WifiSecurity::Open && passphrase.empty()) {
            throw Failure(std::string(wifi_security_name(security)) +
                          " needs a passphrase (--passphrase P, or --passphrase - to read it from standard input)");
        }
        if (security == WifiSecurity::Open && !passphrase.empty()) {
            throw Failure("an open network takes no passphrase (give --security for a protected one)");
        }
        std::string error;
        // The encoder may still reject the SSID or passphrase; its error text becomes the Failure.
        auto request = wifi_encode_connect(options.ssid, passphrase, security, &error);
        if (!request) {
            throw Failure(error);
        }
        connect = std::move(*request);
    }

    // Held for the whole run; call() and watch() poll StopSignals::caught() to end early.
    StopSignals signals;
    WifiClient client(session);
    client.start();
    switch (options.action) {
        case Action::Scan: {
            const WifiResponse response = client.call(wifi_encode_scan(), options.timeout_ms, "scan");
            if (response.status != WifiStatus::Ok) {
                return report_failure("scan", response);
            }
            print_line(wifi_scan_table(response));
            return 0;
        }
        case Action::Connect: {
            const WifiResponse response = client.call(connect, options.timeout_ms, "connect");
            if (response.status != WifiStatus::Ok) {
                // The temporary string lives until the end of the full expression, so its c_str()
                // stays valid for the whole report_failure call.
                return report_failure(("connect to " + printable(options.ssid)).c_str(), response);
            }
            print_line("joined " + printable(options.ssid));
            // Runs even without --watch, because the association's info message follows the join's
            // response within kInfoAfterJoinMs.
            client.print_next_info(kInfoAfterJoinMs);
            if (options.watch) {
                client.watch(options.count, options.wait_ms);
            }
            return 0;
        }
        case Action::Disconnect: {
            const WifiResponse response = client.call(wifi_encode_disconnect(), options.timeout_ms, "disconnect");
            if (response.status != WifiStatus::Ok) {
                return report_failure("disconnect", response);
            }
            print_line("disconnected");
            return 0;
        }
        case Action::Mac:
        case Action::Status: {
            // Mac and Status both send the init request, whose response carries the MAC address.
            const WifiResponse response = client.call(wifi_encode_init(), options.timeout_ms, "request");
            if (response.status != WifiStatus::Ok) {
                return report_failure("reading the MAC address", response);
            }
            if (options.action == Action::Mac) {
                print_line(mac_text(response.mac));
                return 0;
            }
            print_line("mac:   " + mac_text(response.mac));
            // Without an info message in this session, the session began
            // with a reset: the station starts unassociated.
            const auto info = client.current();
            // Without an info message in this session the state shows as "disconnected".
            print_line("state: " + (info ? wifi_info_line(*info) : std::string("disconnected")));
            return 0;
        }
        case Action::Watch:
            client.watch(options.count, options.wait_ms);
            return 0;
    }
    // Reached only if `action` holds a value outside the enum.
    return 0;
}

}  // namespace wren::host
