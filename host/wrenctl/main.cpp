// wrenctl: the host side of the co-processor's link, for people and scripts.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "host/link/revision.h"
#include "host/wrenctl/info_command.h"
#include "host/wrenctl/input_command.h"
#include "host/wrenctl/lights_command.h"
#include "host/wrenctl/link_command.h"
#include "host/wrenctl/rfc2217_transport.h"
#include "host/wrenctl/serial_transport.h"
#include "host/wrenctl/session.h"
#include "host/wrenctl/shell_command.h"
#include "host/wrenctl/wifi_command.h"

namespace {

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 7017;
    std::string device;
    uint32_t baud = 11'250'000;
    std::string control_string{wren::host::build_revision()};
    uint64_t boot_timeout_ms = 10000;
};

std::unique_ptr<wren::host::DeviceSession> make_session(const Options& options) {
    std::unique_ptr<wren::host::Transport> transport;
    if (!options.device.empty()) {
        transport = std::make_unique<wren::host::SerialTransport>(options.device, options.baud);
    } else {
        transport = std::make_unique<wren::host::Rfc2217Transport>(options.host, options.port, options.baud);
    }
    wren::host::HostLinkConfig config;
    config.control_string = options.control_string;
    config.device_wait_ms = options.boot_timeout_ms;
    if (options.device.empty()) {
        // wren-sim paces simulated time to the wall clock but falls behind it
        // on a busy machine; the chip's one-second windows are then longer in
        // wall time, so ours are too. A board keeps the chip's own.
        constexpr uint64_t kSimulatorSlack = 5;
        config.handshake_window_ms *= kSimulatorSlack;
        config.tx_stall_ms *= kSimulatorSlack;
        config.rx_stall_ms *= kSimulatorSlack;
    }
    return std::make_unique<wren::host::DeviceSession>(std::move(transport), std::move(config));
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app{
        "wrenctl: the host side of the co-processor's link.\n"
        "Connects to wren-sim over RFC 2217 (or to a board's serial device), resets the chip,\n"
        "shakes hands and runs one subcommand."};
    app.add_option("--host", options.host, "wren-sim's address")->capture_default_str();
    auto* port = app.add_option("--port", options.port, "wren-sim's RFC 2217 port for USART0")->capture_default_str();
    app.add_option("--device", options.device, "a serial device instead of wren-sim (e.g. /dev/ttyUSB0)")
        ->excludes(port);
    app.add_option("--baud", options.baud, "the link's baud rate")->capture_default_str()->check(CLI::PositiveNumber);
    app.add_option("--control-string", options.control_string,
                   "the handshake's control string (default: this build's source revision)")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](const std::string& text) { return text.empty() ? std::string("must not be empty") : std::string(); },
            "TEXT", "not empty"));
    app.add_option("--boot-timeout", options.boot_timeout_ms,
                   "ms the device may take after the reset to get ready for the handshake")
        ->capture_default_str();

    wren::host::LinkCommandOptions link_options;
    auto* link = app.add_subcommand("link",
                                    "connect, shake hands and print the result; show the channels the device "
                                    "declares ready; send and receive raw channel payloads in hex");
    link->add_option("--open", link_options.open, "declare these channels ready on our side (names or 0..10)");
    link->add_option("--send", link_options.send, "send a raw payload on a channel once the device declares it ready")
        ->type_name("CH HEX");
    link->add_option("--recv", link_options.recv, "print the payloads received on these channels in hex (opens them)");
    link->add_option("--wait", link_options.wait_ms, "ms to run the link after the handshake")->capture_default_str();
    link->add_option("--count", link_options.count,
                     "end as soon as this many payloads have been received on the --recv channels (--wait still "
                     "bounds the run)");

    wren::host::ShellCommandOptions shell_options;
    auto* shell =
        app.add_subcommand("shell", "the device's debug shell in this terminal; `exit` or Ctrl-D in it ends wrenctl");
    shell
        ->add_option("--ready-timeout", shell_options.ready_timeout_ms,
                     "ms the device may take, once the link is up, to open its shell")
        ->capture_default_str();
    wren::host::LightsCommandOptions lights_options;
    auto* lights = wren::host::add_lights_command(app, lights_options);
    wren::host::InputCommandOptions input_options;
    auto* input = wren::host::add_input_command(app, input_options);
    wren::host::WifiCommandOptions wifi_options;
    auto* wifi = wren::host::add_wifi_command(app, wifi_options);
    wren::host::InfoCommandOptions info_options;
    auto* info = app.add_subcommand("info",
                                    "the device's platform info report (build, NWP firmware and addresses, "
                                    "security configuration) as a table");
    info->add_option("--timeout", info_options.timeout_ms,
                     "ms the device may take, once the link is up, to send the whole report")
        ->capture_default_str();
    app.require_subcommand(1);

    CLI11_PARSE(app, argc, argv);

    try {
        auto session = make_session(options);
        if (link->parsed()) {
            return wren::host::run_link_command(*session, link_options);
        }
        if (shell->parsed()) {
            return wren::host::run_shell_command(*session, shell_options);
        }
        if (lights->parsed()) {
            return wren::host::run_lights_command(*session, lights_options);
        }
        if (input->parsed()) {
            return wren::host::run_input_command(*session, input_options);
        }
        if (wifi->parsed()) {
            return wren::host::run_wifi_command(*session, wifi_options);
        }
        if (info->parsed()) {
            return wren::host::run_info_command(*session, info_options);
        }
    } catch (const wren::host::Failure& failure) {
        std::fprintf(stderr, "wrenctl: %s\n", failure.what());
        return 1;
    }
    return 0;
}
