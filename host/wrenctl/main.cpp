// wrenctl: the host side of the co-processor's link, for people and scripts.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/link/revision.h"
#include "host/wrenctl/attach_command.h"
#include "host/wrenctl/attach_socket.h"
#include "host/wrenctl/attached_session.h"
#include "host/wrenctl/console.h"
#include "host/wrenctl/info_command.h"
#include "host/wrenctl/input_command.h"
#include "host/wrenctl/keys_command.h"
#include "host/wrenctl/lights_command.h"
#include "host/wrenctl/link_command.h"
#include "host/wrenctl/net_command.h"
#include "host/wrenctl/rfc2217_transport.h"
#include "host/wrenctl/serial_transport.h"
#include "host/wrenctl/session.h"
#include "host/wrenctl/shell_command.h"
#include "host/wrenctl/tls_command.h"
#include "host/wrenctl/wifi_command.h"

namespace {

// Global options shared by every subcommand and the console; an empty device means the simulator,
// reached over RFC 2217 at host and port.
struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 7017;
    std::string device;
    uint32_t baud = 11'250'000;
    std::string control_string{wren::host::build_revision()};
    uint64_t boot_timeout_ms = 10000;
};

// Only the simulator path lengthens the handshake window and both stall limits, each by
// kSimulatorSlack; with a serial device the defaults are kept. The boot timeout becomes
// device_wait_ms either way.
wren::host::HostLinkConfig link_config(const Options& options) {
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
    return config;
}

// A non-empty --device picks a serial port, otherwise the simulator's network port; both use the
// same baud, and the session takes ownership of the transport.
std::unique_ptr<wren::host::DeviceSession> make_session(const Options& options) {
    std::unique_ptr<wren::host::Transport> transport;
    if (!options.device.empty()) {
        transport = std::make_unique<wren::host::SerialTransport>(options.device, options.baud);
    } else {
        transport = std::make_unique<wren::host::Rfc2217Transport>(options.host, options.port, options.baud);
    }
    return std::make_unique<wren::host::DeviceSession>(std::move(transport), link_config(options));
}

// The device the options name, as the session holder's socket is named.
std::string target(const Options& options) {
    return options.device.empty() ? options.host + ":" + std::to_string(options.port) : options.device;
}

// The session of a holder attached to the device when there is one (its
// chip is not reset), a session of our own otherwise.
std::unique_ptr<wren::host::Session> open_session(const Options& options) {
    // A Failure while forming the socket path means no holder could have been set up for this
    // target, so a session of our own is made instead.
    std::string path;
    try {
        path = wren::host::session_socket_path(target(options));
    } catch (const wren::host::Failure&) {
        return make_session(options);  // no holder can be there either
    }
    // A negative descriptor means no holder answered on the socket, so the command connects on its
    // own.
    const int fd = wren::host::connect_session_socket(path);
    if (fd >= 0) {
        return std::make_unique<wren::host::AttachedSession>(fd, path, link_config(options));
    }
    return make_session(options);
}

// Every command that runs on a session, on the command line and in the
// console.
struct Commands {
    // Each subcommand pointer sits next to the options it fills. run() reads the pointers'
    // parsed() state, so a Commands is meant for exactly one add_to() followed by one parse.
    CLI::App* link = nullptr;
    wren::host::LinkCommandOptions link_options;
    CLI::App* shell = nullptr;
    wren::host::ShellCommandOptions shell_options;
    CLI::App* lights = nullptr;
    wren::host::LightsCommandOptions lights_options;
    CLI::App* input = nullptr;
    wren::host::InputCommandOptions input_options;
    CLI::App* wifi = nullptr;
    wren::host::WifiCommandOptions wifi_options;
    CLI::App* info = nullptr;
    wren::host::InfoCommandOptions info_options;
    CLI::App* net = nullptr;
    wren::host::NetCommandOptions net_options;
    CLI::App* keys = nullptr;
    CLI::App* keys_backup = nullptr;
    CLI::App* keys_restore = nullptr;
    wren::host::KeysCommandOptions keys_options;
    CLI::App* tls = nullptr;
    CLI::App* tls_cert = nullptr;
    CLI::App* tls_sign = nullptr;
    wren::host::TlsCommandOptions tls_options;

    // The same registrations build the real command line, each console line's parser and the
    // parser used for console help and completion, so the three offer the same commands.
    void add_to(CLI::App& app) {
        link = app.add_subcommand("link",
                                  "connect, shake hands and print the result; show the channels the device "
                                  "declares ready; send and receive raw channel payloads in hex");
        link->add_option("--open", link_options.open, "declare these channels ready on our side (names or 0..10)");
        link->add_option("--send", link_options.send,
                         "send a raw payload on a channel once the device declares it ready")
            ->type_name("CH HEX");
        link->add_option("--recv", link_options.recv,
                         "print the payloads received on these channels in hex (opens them)");
        link->add_option("--wait", link_options.wait_ms, "ms to run the link after the handshake")
            ->capture_default_str();
        link->add_option("--count", link_options.count,
                         "end as soon as this many payloads have been received on the --recv channels (--wait still "
                         "bounds the run)");

        shell = app.add_subcommand("shell",
                                   "the device's debug shell in this terminal; `exit`, Ctrl-D or Ctrl-] in it ends it");
        shell
            ->add_option("--ready-timeout", shell_options.ready_timeout_ms,
                         "ms the device may take, once the link is up, to open its shell")
            ->capture_default_str();
        lights = wren::host::add_lights_command(app, lights_options);
        input = wren::host::add_input_command(app, input_options);
        wifi = wren::host::add_wifi_command(app, wifi_options);
        info = app.add_subcommand("info",
                                  "the device's platform info report (build, NWP firmware and addresses, "
                                  "security configuration) as a table");
        info->add_option("--timeout", info_options.timeout_ms,
                         "ms the device may take, once the link is up, to send the whole report")
            ->capture_default_str();
        net = wren::host::add_net_command(app, net_options);

        keys = app.add_subcommand("keys", "back up, restore or wipe the device's key store");
        // backup and restore both write keys_options.file, and wipe takes no option;
        // require_subcommand(1) makes a bare `keys` a parse error.
        keys_backup = keys->add_subcommand("backup", "save the key area to FILE (20480 bytes, mode 0600)");
        keys_backup->add_option("FILE", keys_options.file, "the backup file")->required();
        keys_restore =
            keys->add_subcommand("restore", "wipe the key area, write FILE into it and check that it reads back equal");
        // restore also rejects a file that does not exist, at parse time, before any session is
        // opened.
        keys_restore->add_option("FILE", keys_options.file, "a backup file")->required()->check(CLI::ExistingFile);
        keys->add_subcommand("wipe", "erase the whole key area (every key of both partitions)");
        keys->require_subcommand(1);

        tls = app.add_subcommand("tls", "the device's TLS identity: its certificate and signatures by its key");
        tls->add_option("--key", tls_options.key, "device or intermediate")->capture_default_str();
        tls_cert = tls->add_subcommand("cert", "the stored certificate of the key");
        tls_cert->add_option("--format", tls_options.format, "pem or der")->capture_default_str();
        tls_cert->add_option("--out", tls_options.out, "file to write (- for stdout)")->capture_default_str();
        tls_sign = tls->add_subcommand("sign", "an ECDSA P-256/SHA-256 signature by the key of up to 800 bytes");
        tls_sign->add_option("--in", tls_options.in, "the message file (- for stdin)")->capture_default_str();
        tls_sign->add_option("--out", tls_options.out, "DER signature file (default: hex on stdout)");
        // connect needs no stored pointer: run() picks Connect whenever neither cert nor sign was
        // parsed, and require_subcommand(1) ensures one of the three was.
        auto* tls_connect = tls->add_subcommand(
            "connect", "TLS 1.3 to HOST:PORT with the device's certificate, the key's signature made by the device");
        tls_connect->add_option("TARGET", tls_options.target, "HOST:PORT")->required();
        tls_connect->add_option("--ca", tls_options.ca, "PEM file of the certificates that may sign the server's")
            ->check(CLI::ExistingFile);
        tls_connect->add_option("--servername", tls_options.servername, "the name the server's certificate must carry");
        tls_connect->add_option("--send", tls_options.send, "a line to send once connected; the answer is shown");
        tls_connect->add_option("--wait", tls_options.answer_wait_ms, "ms of silence that end the server's answer")
            ->capture_default_str();
        tls->require_subcommand(1);
    }

    // Runs the command that was parsed; -1 when none was.
    int run(wren::host::Session& session) {
        // Tests the commands in a fixed order and runs the first one parsed; the root parsers
        // accept at most one subcommand, so at most one matches.
        if (link->parsed()) {
            return wren::host::run_link_command(session, link_options);
        }
        if (shell->parsed()) {
            return wren::host::run_shell_command(session, shell_options);
        }
        if (lights->parsed()) {
            return wren::host::run_lights_command(session, lights_options);
        }
        if (input->parsed()) {
            return wren::host::run_input_command(session, input_options);
        }
        if (wifi->parsed()) {
            return wren::host::run_wifi_command(session, wifi_options);
        }
        if (info->parsed()) {
            return wren::host::run_info_command(session, info_options);
        }
        if (net->parsed()) {
            return wren::host::run_net_command(session, net_options);
        }
        if (keys->parsed()) {
            // keys always has exactly one of its three subcommands, so when neither backup nor
            // restore was parsed, it was wipe.
            keys_options.action = keys_backup->parsed()    ? wren::host::KeysAction::Backup
                                  : keys_restore->parsed() ? wren::host::KeysAction::Restore
                                                           : wren::host::KeysAction::Wipe;
            return wren::host::run_keys_command(session, keys_options);
        }
        if (tls->parsed()) {
            tls_options.action = tls_cert->parsed()   ? wren::host::TlsAction::Cert
                                 : tls_sign->parsed() ? wren::host::TlsAction::Sign
                                                      : wren::host::TlsAction::Connect;
            return wren::host::run_tls_command(session, tls_options);
        }
        return -1;
    }
};

// One console line: the words parsed as a command and run on the session.
int run_console_line(wren::host::Session& session, const std::vector<std::string>& words) {
    // A fresh parser is built for each line so options from an earlier line cannot carry over; the
    // shell is told it runs inside the console.
    CLI::App app{"wrenctl console"};
    Commands commands;
    commands.add_to(app);
    commands.shell_options.in_console = true;
    app.require_subcommand(1);
    // An unknown first word is reported as a Failure naming it, before any parsing is tried.
    const auto named = app.get_subcommands([&words](const CLI::App* sub) { return sub->get_name() == words.front(); });
    if (named.empty()) {
        throw wren::host::Failure("no command " + words.front() + " (`help` lists the commands)");
    }
    // CLI11's vector form of parse() takes the arguments last first, hence the reversal.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError& error) {
        // Any other parse error becomes a Failure that points at `help`.
        throw wren::host::Failure(std::string(error.what()) + " (`help` lists the commands)");
    }
    return commands.run(session);
}

// The console's `help`: every command with what it does.
std::string console_help(const CLI::App& root) {
    // Lists each subcommand with its description, the name padded to eight columns and each line
    // cut to 255 characters by snprintf. It then adds help and exit, which are console words and
    // not subcommands.
    std::string text = "Commands (each takes --help):\n";
    char line[256];
    for (const CLI::App* sub : root.get_subcommands([](const CLI::App*) { return true; })) {
        std::snprintf(line, sizeof line, "  %-8s %s\n", sub->get_name().c_str(), sub->get_description().c_str());
        text += line;
    }
    text +=
        "  help     this list\n"
        "  exit     leave the console (also quit, or Ctrl-D)\n"
        "Tab completes, the arrows recall earlier lines; in the device's shell, Ctrl-] comes back here.\n";
    return text;
}

// What may follow `before` on a console line: the subcommands and options
// of the command named so far.
std::vector<std::string> console_words(const CLI::App& root, const std::vector<std::string>& before) {
    // Walks down the subcommand tree along the words before the cursor; words that name no
    // subcommand at the current level, such as option values, leave the position where it is. E.g.
    // {tls, --key, device} stays at tls and offers cert, sign and connect, plus tls's long options
    // with "--" in front.
    const CLI::App* at = &root;
    for (const std::string& word : before) {
        for (const CLI::App* sub : at->get_subcommands([](const CLI::App*) { return true; })) {
            if (sub->get_name() == word) {
                at = sub;
                break;
            }
        }
    }
    std::vector<std::string> words;
    for (const CLI::App* sub : at->get_subcommands([](const CLI::App*) { return true; })) {
        words.push_back(sub->get_name());
    }
    for (const CLI::Option* option : at->get_options()) {
        for (const std::string& name : option->get_lnames()) {
            words.push_back("--" + name);
        }
    }
    // help, exit and quit are offered only as the first word of a line.
    if (before.empty()) {
        words.insert(words.end(), {"help", "exit", "quit"});
    }
    return words;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app{
        "wrenctl: the host side of the co-processor's link.\n"
        "Connects to wren-sim over RFC 2217 (or to a board's serial device), resets the chip,\n"
        "shakes hands and runs one subcommand; while `wrenctl attach` holds the device, the\n"
        "subcommands share its session instead. Without a subcommand: the console."};
    app.add_option("--host", options.host, "wren-sim's address")->capture_default_str();
    auto* port = app.add_option("--port", options.port, "wren-sim's RFC 2217 port for USART0")->capture_default_str();
    // --device excludes --port, so a serial device and the simulator's port cannot both be given.
    app.add_option("--device", options.device, "a serial device instead of wren-sim (e.g. /dev/ttyUSB0)")
        ->excludes(port);
    app.add_option("--baud", options.baud, "the link's baud rate")->capture_default_str()->check(CLI::PositiveNumber);
    // The validator returns an error text only for an empty control string; an empty string from
    // the validator means the value passes.
    app.add_option("--control-string", options.control_string,
                   "the handshake's control string (default: this build's source revision)")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](const std::string& text) { return text.empty() ? std::string("must not be empty") : std::string(); },
            "TEXT", "not empty"));
    app.add_option("--boot-timeout", options.boot_timeout_ms,
                   "ms the device may take after the reset to get ready for the handshake")
        ->capture_default_str();

    Commands commands;
    commands.add_to(app);
    wren::host::AttachOptions attach_options;
    auto* attach = app.add_subcommand("attach",
                                      "connect and keep the session in the background: the commands that follow run "
                                      "on it instead of resetting the device, until `wrenctl detach`");
    attach->add_flag("--foreground", attach_options.foreground, "stay in the foreground until Ctrl-C");
    auto* detach = app.add_subcommand("detach", "end the session that `wrenctl attach` keeps");
    // No subcommand: the interactive console.
    app.require_subcommand(0, 1);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // --help ends well; any other parse error is a bad option: status 2,
        // whatever the parser's own code for it.
        const int status = app.exit(error);
        return status == 0 ? 0 : 2;
    }

    try {
        // attach always makes a session of its own, never a holder's, and hands it to run_attach
        // together with the socket path that later commands look for.
        if (attach->parsed()) {
            return wren::host::run_attach(make_session(options), wren::host::session_socket_path(target(options)),
                                          attach_options);
        }
        if (detach->parsed()) {
            // detach needs only the socket path and the link settings, no session of its own.
            return wren::host::run_detach(wren::host::session_socket_path(target(options)), link_config(options));
        }
        // Uses a holder's session when one answers, otherwise a new one.
        auto session = open_session(options);
        // run() returns -1 only when no subcommand was given, which falls through to the console.
        if (const int status = commands.run(*session); status >= 0) {
            return status;
        }
        // A second parser, separate from the one just parsed, serves completion and help; it lives
        // until main returns, so the lambdas may capture it by reference for the whole console
        // run. Each line still builds its own parser in run_console_line.
        CLI::App names{"wrenctl console"};
        Commands listed;
        listed.add_to(names);
        wren::host::ConsoleHooks hooks;
        hooks.run = &run_console_line;
        hooks.complete = [&names](const std::vector<std::string>& before) { return console_words(names, before); };
        hooks.help = [&names] { return console_help(names); };
        return wren::host::run_console(*session, hooks);
    } catch (const wren::host::UsageError& error) {
        std::fprintf(stderr, "wrenctl: %s\n", error.what());
        return 2;
    } catch (const wren::host::Failure& failure) {
        std::fprintf(stderr, "wrenctl: %s\n", failure.what());
        return 1;
    }
}
