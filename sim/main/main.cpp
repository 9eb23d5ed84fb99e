// wren-sim: the co-processor as one Linux process, with its outside
// interfaces: USART0 as an RFC 2217 server, the log UART on standard output
// or in a file, and the board's controls on a line protocol.
//
// The process that starts is the supervisor (sim/bridge/supervisor.h): it
// binds the loopback ports and forks a chip process for every chip run,
// since only a fresh process brings every firmware static back to its
// reset value. run_chip() below is the body of a chip process.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/board.h"
#include "sim/bridge/board_feed.h"
#include "sim/bridge/board_view.h"
#include "sim/bridge/chip_server.h"
#include "sim/bridge/net.h"
#include "sim/bridge/pcap_air.h"
#include "sim/bridge/supervisor.h"
#include "sim/bridge/tap_air.h"
#include "sim/engine/engine.h"
#include "sim/main/image.h"
#include "sim/nwp/flash_image.h"
#include "sim/nwp/nwp_crypto.h"
#include "sim/nwp/nwp_flash.h"
#include "sim/nwp/wifi_world.h"
#include "sim/soc/log_uart.h"
#include "sim/soc/soc_models.h"
#include "sim/soc/trng_model.h"
#include "sim/soc/uart_model.h"

namespace {

struct Options {
    bool virtual_time = false;
    // 0 means no limit: run_chip schedules the stop only when this is above 0, and any value above
    // 0 also keeps a halted chip from waiting for a reset.
    double stop_after_ms = 0;
    // 0 means no injected halt; otherwise each chip run schedules a halt at this many ms of
    // simulated time.
    double inject_halt_ms = 0;
    double stall_limit_s = 5.0;
    // One value seeds the SoC random generator, the network processor's generator (XORed with its
    // own default), the in-memory flash and any planned power cut, so a given --seed repeats a
    // run.
    uint64_t seed = wren::sim::soc::kDefaultTrngSeed;
    uint16_t port = 7017;
    uint16_t board_port = 7018;
    std::string log_file;
    std::string ready_file;
    bool boot_now = false;
    bool exit_on_halt = false;
    std::string wifi_world_file;
    std::string air;
    // Prepared by the first process, used by every chip run.
    std::optional<std::vector<wren::sim::nwp::AccessPoint>> wifi_world;
    // Opened by the supervisor before any fork, so every chip process inherits it; -1 when --air
    // is not given.
    int tap_fd = -1;
    std::string pcap_air;
    int pcap_air_fd = -1;
    // Points into a shared anonymous mapping made in main; stays nullptr if that mapping fails,
    // and chip runs then go on without it.
    wren::sim::nwp::WorldChanges* world_changes = nullptr;
    std::string flash_file;
    std::string wifi_mac;
    std::string ble_address;
    std::string power_cut;
    bool halt_on_stack_overflow = false;
    // Range-checked to 0..65535 by the parser; 0 asks for any free port.
    int board_http = -1;  // the board view's port, -1: no board view
};

// --power-cut: where the first chip run loses its power.
struct PowerCutOption {
    // Chooses the case: true uses ms, false uses plan.
    bool at_time = false;
    double ms = 0;
    wren::sim::nwp::PowerCutPlan plan;
};

// Splits at the first colon into a kind and a number, and returns nullopt on any malformed input.
// For example, "at:250" gives at_time with ms 250, and "erase:3" gives an Erase trigger with count
// 3.
std::optional<PowerCutOption> parse_power_cut(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    const std::string kind = text.substr(0, colon);
    const std::string number = text.substr(colon + 1);
    PowerCutOption option;
    char* end = nullptr;
    if (kind == "at") {
        option.at_time = true;
        option.ms = std::strtod(number.c_str(), &end);
        // The check on end rejects trailing text such as "at:5x". The check !(ms > 0) rejects
        // zero, negatives and NaN, because a comparison with NaN is false.
        if (number.empty() || *end != '\0' || !(option.ms > 0)) {
            return std::nullopt;
        }
        return option;
    }
    using Trigger = wren::sim::nwp::PowerCutPlan::Trigger;
    if (kind == "program") {
        option.plan.trigger = Trigger::Program;
    } else if (kind == "erase") {
        option.plan.trigger = Trigger::Erase;
    } else if (kind == "flash") {
        option.plan.trigger = Trigger::Operation;
    } else {
        return std::nullopt;
    }
    const unsigned long long count = std::strtoull(number.c_str(), &end, 10);
    // strtoull accepts a leading minus and negates the result, so "flash:-1" would parse as a huge
    // count without the check on number[0]. A count of 0 is rejected, and so is "flash:" through
    // the empty check.
    if (number.empty() || number[0] == '-' || *end != '\0' || count == 0) {
        return std::nullopt;
    }
    option.plan.count = count;
    return option;
}

// Formats nanoseconds with millisecond precision; for example, 1500000000 gives "1.500 s".
std::string seconds(wren::sim::Nanos t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(t) / 1e9);
    return text;
}

// Loops because write may take only part of the buffer, and retries writes interrupted by a
// signal. Any other error drops the rest of the bytes.
void write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // a log that cannot be written must not stop the chip
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Tells whoever started the program where it listens: a small JSON object
// written to a temporary name and renamed, so that a reader sees the whole
// file or none.
// The board view's port is 0 when there is no board view.
bool write_ready_file(const std::string& path, uint16_t usart0_port, uint16_t board_port, uint16_t board_view_port) {
    // The temporary file sits next to the target, so rename stays within one filesystem and
    // replaces the target in one step.
    const std::string temporary = path + ".tmp";
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    // fprintf returns a negative value on error, and fclose can still fail while flushing the
    // buffer. Both results are checked, and the temporary file is removed on either failure.
    const bool written =
        std::fprintf(file, "{\"usart0\": %u, \"board\": %u, \"board_view\": %u, \"pid\": %ld}\n", unsigned{usart0_port},
                     unsigned{board_port}, unsigned{board_view_port}, static_cast<long>(getpid())) > 0;
    if (std::fclose(file) != 0 || !written) {
        std::remove(temporary.c_str());
        return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// One chip run, from reset to its end: the body of a chip process. Returns
// the process's exit status.
int run_chip(const wren::sim::bridge::ChipRun& run, const Options& options, int log_fd,
             const std::optional<PowerCutOption>& power_cut) {
    // Both random generators are seeded before the engine is built, so every draw of this run
    // follows from options.seed.
    wren::sim::EngineConfig config;
    wren::sim::soc::trng_set_seed(options.seed);
    wren::sim::nwp::nwp_crypto().set_trng_seed(options.seed ^ wren::sim::nwp::kDefaultNwpTrngSeed);
    config.mode = options.virtual_time ? wren::sim::TimeMode::Virtual : wren::sim::TimeMode::RealTime;
    config.stall_limit_seconds = options.stall_limit_s;
    config.halt_on_stack_overflow = options.halt_on_stack_overflow;
    wren::sim::Engine chip(config);
    // Without --wifi-world nothing is set here, and the built-in world stays in place.
    if (options.wifi_world) {
        wren::sim::nwp::wifi_world().set_access_points(*options.wifi_world);
    }
    // Run-time changes to the world go to the shared mapping, so a later chip process sees what an
    // earlier one changed; it may be nullptr.
    wren::sim::nwp::wifi_world().keep_changes_in(options.world_changes);
    // The air objects wrap descriptors the supervisor opened; they live for this chip run only.
    std::optional<wren::sim::bridge::TapAir> air;
    if (options.tap_fd >= 0) {
        air.emplace(options.tap_fd);
    }
    std::optional<wren::sim::bridge::PcapAir> air_capture;
    if (options.pcap_air_fd >= 0) {
        air_capture.emplace(options.pcap_air_fd);
    }

    if (log_fd >= 0) {
        // Every chip run of the program appends to the one file, opened (and
        // emptied) once by the supervisor; each write goes out at once.
        log_uart_set_sink([log_fd](std::string_view bytes) { write_fully(log_fd, bytes); });
    }
    // The stop is an ordinary engine event at simulated time stop_after_ms * 1e6 ns, so in virtual
    // time it falls at the same point on every run.
    if (options.stop_after_ms > 0) {
        chip.schedule_at(
            static_cast<wren::sim::Nanos>(options.stop_after_ms * 1e6),
            [] { wren::sim::engine().stop("--stop-after reached"); }, /*priority=*/1 << 30);
    }
    if (options.inject_halt_ms > 0) {
        chip.schedule_at(
            static_cast<wren::sim::Nanos>(options.inject_halt_ms * 1e6),
            [] { wren::sim::engine().halt("halt injected by --inject-halt-at"); }, /*priority=*/1 << 30);
    }

    // A timed cut tears the flash at that instant (seeded) and then stops the engine. A counted
    // cut hands a copy of the plan, carrying the run's seed, to the flash chip, which stops the
    // engine itself when the chosen operation is reached.
    if (power_cut && power_cut->at_time) {
        chip.schedule_at(static_cast<wren::sim::Nanos>(power_cut->ms * 1e6), [ms = power_cut->ms, seed = options.seed] {
            wren::sim::nwp::nwp_flash().cut_power_now(seed);
            wren::sim::engine().stop("power cut at " + std::to_string(static_cast<uint64_t>(ms)) + " ms (--power-cut)");
        });
    } else if (power_cut) {
        wren::sim::nwp::PowerCutPlan plan = power_cut->plan;
        plan.seed = options.seed;
        wren::sim::nwp::flash_chip().plan_power_cut(plan, [](const std::string& where) {
            wren::sim::engine().stop("power cut at " + where + " (--power-cut)");
        });
    }

    // The feed outlives the server, whose I/O thread hands it the count of
    // watchers.
    wren::sim::bridge::BoardFeed feed(run.control_fd);
    // The server carries USART0's UART model to the host connection of this run.
    wren::sim::bridge::ChipServer server(run, wren::sim::soc::uart_model(SocUartUsart0));
    // Of the control messages, only "watchers" is passed on, with its id used as the count.
    server.set_control_listener([&feed](const wren::sim::bridge::ControlMessage& message) {
        if (message.kind == "watchers") {
            feed.watchers(message.id);
        }
    });
    feed.start();
    server.start();
    // A run that starts held never builds a running core: the feed reports Stopped at time 0, and
    // the server's held-in-reset loop supplies the exit status.
    if (run.start_held) {
        feed.chip_stopped(wren::sim::Outcome{wren::sim::Outcome::Kind::Stopped, "held in reset by board control", 0});
        return server.serve_held_in_reset();
    }
    // The body runs on the reset context. image_main does not return, so run ends only through a
    // stop or a halt, whose Outcome comes back here.
    const wren::sim::Outcome outcome = chip.run([&server, &feed] {
        // The board's controls stand at rest from power-on: the firmware
        // reads the switch position at start.
        wren::sim::board::board();
        server.power_on();
        feed.power_on();
        wren::sim::image_main();
    });
    feed.chip_stopped(outcome);
    // Model output is flushed before the outcome line, so the final log bytes come before the stop
    // or halt report.
    wren::sim::soc::soc_models_flush();
    std::fflush(stdout);
    if (outcome.kind == wren::sim::Outcome::Kind::Halted) {
        std::fprintf(stderr, "wren-sim: the chip halted at %s of simulated time: %s\n", seconds(outcome.time).c_str(),
                     outcome.message.c_str());
    } else {
        std::fprintf(stderr, "wren-sim: stopped at %s of simulated time: %s\n", seconds(outcome.time).c_str(),
                     outcome.message.c_str());
    }
    std::fflush(stderr);
    // A halted chip waits for the host to reset it, unless the run was to
    // end anyway.
    const bool stay_after_halt = !options.exit_on_halt && options.stop_after_ms <= 0;
    // The receive room of USART0's model goes to finish together with the outcome.
    return server.finish(outcome, stay_after_halt, wren::sim::soc::soc_models_receive_room(SocUartUsart0));
}

}  // namespace

// Validates every option before it opens files or binds ports, so a bad option exits with status 2
// and leaves nothing behind. It then prepares shared state and listeners once and hands the chip
// runs to the supervisor, which forks one process per run.
int main(int argc, char** argv) {
    Options options;
    CLI::App app{
        "wren-sim: the wireless co-processor on a simulated SoC.\n"
        "Runs paced to the wall clock unless --virtual is given. USART0 (the host link) is an RFC 2217\n"
        "server on 127.0.0.1; the chip is held in reset until a host connects to it, and each new host\n"
        "connection resets it. The log UART goes to standard output. The board's controls are on a\n"
        "line protocol (send \"help\" to the board control port)."};
    app.add_flag("--virtual", options.virtual_time, "run in virtual time, as fast as possible (same inputs, same run)");
    app.add_option("--stop-after", options.stop_after_ms,
                   "stop after this many ms of simulated time of a chip run, and exit")
        ->check(CLI::PositiveNumber);
    app.add_option("--inject-halt-at", options.inject_halt_ms,
                   "halt the chip at this simulated time in ms of each chip run (tries the halt path)")
        ->check(CLI::PositiveNumber);
    app.add_option("--seed", options.seed,
                   "seed of the true random number generator (fixed by default, so runs repeat)")
        ->capture_default_str();
    app.add_option("--stall-limit", options.stall_limit_s,
                   "seconds of wall time a CPU may run without reaching a delivery point before it is "
                   "reported as stuck (0: never)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_option("--port", options.port, "TCP port of USART0's RFC 2217 server on 127.0.0.1 (0: any free port)")
        ->capture_default_str();
    app.add_option("--board-port", options.board_port,
                   "TCP port of the board control interface on 127.0.0.1 (0: any free port)")
        ->capture_default_str();
    app.add_option("--log-file", options.log_file,
                   "write the log UART's output to this file instead of standard output");
    app.add_option("--ready-file", options.ready_file,
                   "once listening, write the ports to this file as JSON: "
                   "{\"usart0\": N, \"board\": N, \"board_view\": N (0: none), \"pid\": N}");
    app.add_flag("--boot-now", options.boot_now, "boot the chip at once instead of waiting for a host on USART0");
    app.add_flag("--exit-on-halt", options.exit_on_halt,
                 "exit (status 1) when the chip halts, instead of waiting for the host to reset it");
    app.add_option("--wifi-world", options.wifi_world_file,
                   "the Wi-Fi world: access points from a JSON scenario file (default: a small built-in world)");
    app.add_option("--air", options.air,
                   "where the access points' LAN goes: tap:NAME, a Linux TAP interface (created if missing when run "
                   "as root); default: nowhere");
    app.add_option("--pcap-air", options.pcap_air,
                   "write every frame on the air between the station and its access point to this pcap file "
                   "(emptied at start; chip resets append)");
    app.add_option("--flash", options.flash_file,
                   "keep the chip's flash in this file, created as a factory-fresh device when missing or empty "
                   "(without it the flash lasts for this run)");
    app.add_option("--wifi-mac", options.wifi_mac,
                   "report this Wi-Fi MAC address (xx:xx:xx:xx:xx:xx) instead of the flash image's");
    app.add_option("--ble-address", options.ble_address,
                   "report this BLE address (xx:xx:xx:xx:xx:xx, most significant byte first) instead of the flash "
                   "image's");
    app.add_option("--power-cut", options.power_cut,
                   "cut the power during a chip run: program:N, erase:N or flash:N (during the N-th flash "
                   "program, erase or operation of either kind) or at:MS (simulated time); the flash operation in "
                   "progress is left torn and wren-sim stops (status 0)");
    app.add_flag("--halt-on-stack-overflow", options.halt_on_stack_overflow,
                 "halt the chip when a thread goes past its stack as the chip would fill it, instead of a "
                 "warning on standard error (for tests)");
    app.add_option("--board-http", options.board_http,
                   "serve the live board view (a web page) on this TCP port of 127.0.0.1 (0: any free port)")
        ->check(CLI::Range(0, 65535));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // --help ends well; any other parse error is a bad option: status 2,
        // whatever the parser's own code for it.
        const int status = app.exit(error);
        // app.exit prints help or the error and returns the parser's code; only 0 is kept, and
        // everything else becomes 2.
        return status == 0 ? 0 : 2;
    }

    std::optional<PowerCutOption> power_cut;
    if (!options.power_cut.empty()) {
        // Parsed here rather than in each chip run, so a bad value is reported once, before any
        // fork.
        power_cut = parse_power_cut(options.power_cut);
        if (!power_cut) {
            std::fprintf(stderr, "wren-sim: --power-cut takes program:N, erase:N, flash:N or at:MS, not %s\n",
                         options.power_cut.c_str());
            return 2;
        }
    }
    std::optional<wren::sim::nwp::MacAddress6> wifi_mac;
    std::optional<wren::sim::nwp::MacAddress6> ble_address;
    if (!options.wifi_mac.empty()) {
        wifi_mac = wren::sim::nwp::parse_mac(options.wifi_mac);
        if (!wifi_mac) {
            std::fprintf(stderr, "wren-sim: --wifi-mac takes xx:xx:xx:xx:xx:xx, not %s\n", options.wifi_mac.c_str());
            return 2;
        }
    }
    if (!options.ble_address.empty()) {
        ble_address = wren::sim::nwp::parse_mac(options.ble_address);
        if (!ble_address) {
            std::fprintf(stderr, "wren-sim: --ble-address takes xx:xx:xx:xx:xx:xx, not %s\n",
                         options.ble_address.c_str());
            return 2;
        }
        // Written most significant byte first; kept as the controller reports it.
        std::reverse(ble_address->begin(), ble_address->end());
    }
    // Called even when neither option is given, with both values empty.
    wren::sim::nwp::set_identity_override(wifi_mac, ble_address);
    // Without --flash, the flash lives in memory, seeded from options.seed, and lasts only for
    // this process and its chip runs.
    if (options.flash_file.empty()) {
        wren::sim::nwp::flash_use_memory(options.seed);
    } else {
        std::string error;
        bool created = false;
        // created reports whether the file was missing or empty and was made into a factory-fresh
        // device.
        if (!wren::sim::nwp::flash_use_file(options.flash_file, error, &created)) {
            std::fprintf(stderr, "wren-sim: %s\n", error.c_str());
            return 2;
        }
        std::fprintf(stderr, "wren-sim: flash in %s%s\n", options.flash_file.c_str(),
                     created ? " (a factory-fresh device)" : "");
    }

    // A peer that goes away must show as an error on its socket, not end
    // the process.
    std::signal(SIGPIPE, SIG_IGN);

    int log_fd = -1;
    if (!options.log_file.empty()) {
        // O_TRUNC empties the file once, here in the supervisor. O_APPEND then puts every write of
        // every forked chip process at the end of the file, whatever offset the others have
        // reached.
        log_fd = open(options.log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        if (log_fd < 0) {
            std::fprintf(stderr, "wren-sim: cannot open the log file %s: %s\n", options.log_file.c_str(),
                         std::strerror(errno));
            return 2;
        }
    }

    std::string error;
    if (!options.wifi_world_file.empty()) {
        // Loaded once; each chip process receives it as part of the Options it inherits.
        options.wifi_world = wren::sim::nwp::load_world_file(options.wifi_world_file, error);
        if (!options.wifi_world) {
            std::fprintf(stderr, "wren-sim: bad Wi-Fi world: %s\n", error.c_str());
            return 2;
        }
    }
    // The world outlives the chip: its run-time changes live in memory
    // shared with every chip process.
    void* changes =
        mmap(nullptr, sizeof(wren::sim::nwp::WorldChanges), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    // A MAP_SHARED anonymous mapping stays shared across fork, unlike the rest of the memory,
    // which each chip process gets a private copy of.
    if (changes != MAP_FAILED) {
        options.world_changes = static_cast<wren::sim::nwp::WorldChanges*>(changes);
    }
    if (!options.air.empty()) {
        // rfind with position 0 only tests for the prefix, and substr(4) strips "tap:" to leave
        // the interface name.
        if (options.air.rfind("tap:", 0) != 0) {
            std::fprintf(stderr, "wren-sim: --air takes tap:NAME, not \"%s\"\n", options.air.c_str());
            return 2;
        }
        options.tap_fd = wren::sim::bridge::tap_open(options.air.substr(4), error);
        if (options.tap_fd < 0) {
            std::fprintf(stderr, "wren-sim: %s\n", error.c_str());
            return 2;
        }
    }
    if (!options.pcap_air.empty()) {
        options.pcap_air_fd = wren::sim::bridge::pcap_air_open(options.pcap_air, error);
        if (options.pcap_air_fd < 0) {
            std::fprintf(stderr, "wren-sim: %s\n", error.c_str());
            return 2;
        }
    }
    // Port 0 binds any free port; the listener reports the actual port, which is the one printed
    // and written to the ready file.
    const wren::sim::bridge::Listener usart0 = wren::sim::bridge::listen_loopback(options.port, error);
    if (usart0.fd < 0) {
        std::fprintf(stderr, "wren-sim: cannot serve USART0 on %s\n", error.c_str());
        return 2;
    }
    const wren::sim::bridge::Listener board = wren::sim::bridge::listen_loopback(options.board_port, error);
    if (board.fd < 0) {
        std::fprintf(stderr, "wren-sim: cannot serve board control on %s\n", error.c_str());
        return 2;
    }
    std::fprintf(stderr, "wren-sim: USART0 on rfc2217://127.0.0.1:%u\n", unsigned{usart0.port});
    std::fprintf(stderr, "wren-sim: board control on 127.0.0.1:%u\n", unsigned{board.port});
    if (options.tap_fd >= 0) {
        std::fprintf(stderr, "wren-sim: the access points' LAN on TAP interface %s\n", options.air.substr(4).c_str());
    }
    wren::sim::bridge::Listener board_http;
    if (options.board_http >= 0) {
        board_http = wren::sim::bridge::listen_loopback(static_cast<uint16_t>(options.board_http), error);
        if (board_http.fd < 0) {
            std::fprintf(stderr, "wren-sim: cannot serve the board view on %s\n", error.c_str());
            return 2;
        }
        std::fprintf(stderr, "wren-sim: board view on http://127.0.0.1:%u/\n", unsigned{board_http.port});
    }
    // Written only after every listener is bound, so a reader finds ports that already accept
    // connections. The board view port is 0 when there is none.
    if (!options.ready_file.empty() &&
        !write_ready_file(options.ready_file, usart0.port, board.port, board_http.fd >= 0 ? board_http.port : 0)) {
        std::fprintf(stderr, "wren-sim: cannot write the ready file %s: %s\n", options.ready_file.c_str(),
                     std::strerror(errno));
        return 2;
    }
    if (!options.boot_now) {
        std::fprintf(stderr, "wren-sim: the chip is held in reset until a host connects to USART0\n");
    }
    std::fflush(stderr);

    if (board_http.fd >= 0) {
        // Its own process, started before the supervisor's first fork; it
        // works the board through board control like any other client.
        wren::sim::bridge::BoardViewConfig view;
        view.http_listen_fd = board_http.fd;
        view.http_port = board_http.port;
        view.board_port = board.port;
        // The view process gets copies of these descriptors through fork and closes them; log_fd
        // and pcap_air_fd may be -1 here.
        view.close_in_child = {usart0.fd, board.fd, log_fd, options.pcap_air_fd};
        if (wren::sim::bridge::board_view_start(view) < 0) {
            std::fprintf(stderr, "wren-sim: cannot start the board view: %s\n", std::strerror(errno));
            return 2;
        }
        // Only the view process serves HTTP, so the supervisor drops its copy of the listening
        // socket.
        close(board_http.fd);
    }

    wren::sim::bridge::SupervisorConfig supervisor;
    supervisor.usart0_listen_fd = usart0.fd;
    supervisor.board_listen_fd = board.fd;
    supervisor.boot_now = options.boot_now;
    // options and power_cut are captured by reference; they live in main until supervise returns.
    supervisor.run_chip = [&options, log_fd, &power_cut](const wren::sim::bridge::ChipRun& run) {
        return run_chip(run, options, log_fd, power_cut);
    };
    // supervise owns the listeners from here on, and its return value is the process's exit
    // status.
    return wren::sim::bridge::supervise(supervisor);
}
