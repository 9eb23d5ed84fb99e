// wren-link-bench: the link's throughput and host cost, end to end in real
// time. It connects to a running wren-sim-test (the firmware with its link
// echo on the Debug channel) as wrenctl does (a Session over RFC 2217),
// shakes hands, waits for Debug to be ready and then measures:
//
//   round trip   one frame out, its echo back, one at a time;
//   burst        the whole amount queued at once, timed until the last
//                echo (the echo is the only proof of arrival: socket and
//                server buffers take the host's bytes long before the
//                device has them);
//   duplex       a window of frames kept in flight both ways, measured over
//                the middle of the run, so start and drain do not count.
//
// Every echoed byte is checked against what was sent. The wire's limit is
// 1019 payload bytes per 1024-byte frame at 11 250 000 baud, 10 bits a
// byte. Host CPU per frame is this process's (getrusage) and the simulator
// chip process's (from /proc, sampled around each phase), divided by the
// frames moved in both directions.
//
// `make bench` starts wren-sim-test for it through tools/wren_sim.py, which
// hands over the port and the simulator's process id in WREN_SIM_PORT and
// WREN_SIM_PID and shows the simulator's messages if the run fails:
//
//   tools/wren_sim.py --program build/default/sim/main/wren-sim-test
//       --port 0 --board-port 0 -- build/default/bench/wren-link-bench
//
// This is a system measurement in real time, not a timed function: results
// vary with the machine's load. Exit status 0 on success, 1 with a message on
// any failure (a broken link, a wrong echo, no progress for a while), 2 for
// a bad command line.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/link/channel.h"
#include "host/link/frame.h"
#include "host/link/revision.h"
#include "host/wrenctl/rfc2217_transport.h"
#include "host/wrenctl/session.h"

namespace {

using wren::host::ChannelId;
using wren::host::Failure;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kBaud = 11'250'000;
constexpr size_t kFramePayload = 1019;
constexpr size_t kFrameBytes = 1024;
// Payload bytes per second one way when frames follow each other back to
// back: 10 bits a byte on the wire.
constexpr double kWireLimit = kBaud / 10.0 * kFramePayload / kFrameBytes;
// No echoed byte for this long is a dead link or a stuck simulator.
constexpr auto kStallLimit = std::chrono::seconds(10);
constexpr int kDuplexWindowFrames = 16;
// Less than this would measure the window filling and draining, not the
// link.
constexpr size_t kMinimumBytes = 100 * 1000;

struct Options {
    uint16_t port = 0;
    pid_t sim_pid = 0;  // 0: not known, no simulator CPU figures
    size_t bytes = 2 * 1000 * 1000;
    int round_trips = 1000;
    std::string control_string;  // empty: this build's revision
};

// "2M", "100k", "5000": a positive count with an optional decimal suffix.
std::optional<size_t> parse_size(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str()) {
        return std::nullopt;
    }
    unsigned long long scale = 1;
    if (*end == 'k' || *end == 'K') {
        scale = 1000;
        ++end;
    } else if (*end == 'M') {
        scale = 1000 * 1000;
        ++end;
    }
    if (*end != '\0' || value == 0) {
        return std::nullopt;
    }
    return static_cast<size_t>(value * scale);
}

// A default from the environment that tools/wren_sim.py sets.
template <typename T>
T from_environment(const char* name) {
    const char* text = std::getenv(name);
    return text != nullptr ? static_cast<T>(std::strtol(text, nullptr, 10)) : T{};
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds (user + system) of a process and every thread of it, from
// /proc; nothing once it has gone.
std::optional<double> proc_cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
        return std::nullopt;
    }
    // The command name may hold spaces: the fields we want follow its ')'.
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // Fields 3..13 come before utime (14) and stime (15).
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) {
            utime = std::stoull(field);
        } else if (index == 15) {
            stime = std::stoull(field);
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return children;
    }
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) {
            continue;
        }
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text;
        if (!std::getline(stat, text)) {
            continue;
        }
        const size_t paren = text.rfind(')');
        if (paren == std::string::npos) {
            continue;
        }
        std::istringstream fields(text.substr(paren + 2));
        std::string state;
        long ppid = 0;
        if (fields >> state >> ppid && ppid == parent) {
            children.push_back(static_cast<pid_t>(pid));
        }
    }
    closedir(proc);
    return children;
}

double self_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The simulator under measurement: the supervisor's process id, when known,
// for its CPU figures.
class Simulator {
public:
    explicit Simulator(pid_t pid) : pid_(pid) {}

    bool known() const {
        return pid_ > 0;
    }
    // CPU seconds of the simulator: the supervisor and the chip process it
    // forked for our connection (the chip runs the firmware and serves the
    // socket).
    double cpu_seconds() const {
        if (!known()) {
            return 0;
        }
        double total = proc_cpu_seconds(pid_).value_or(0);
        for (pid_t child : children_of(pid_)) {
            total += proc_cpu_seconds(child).value_or(0);
        }
        return total;
    }

private:
    pid_t pid_;
};

// The byte at stream offset `i`: a pattern that does not repeat with the
// frame size, so a lost, doubled or reordered frame shows.
uint8_t pattern(uint64_t i) {
    return static_cast<uint8_t>(i * 131 + (i >> 10));
}

// The Debug channel's two streams: what we sent, what came back, checked
// byte by byte against the pattern.
class EchoStream {
public:
    // Queues `bytes` more of the pattern on the link.
    void send(wren::host::Channels& link, size_t bytes) {
        std::vector<uint8_t> payload(bytes);
        for (size_t i = 0; i < bytes; ++i) {
            payload[i] = pattern(sent_ + i);
        }
        if (!link.send(ChannelId::Debug, payload)) {
            throw Failure("the link refused a payload on Debug");
        }
        sent_ += bytes;
    }

    void on_event(const wren::host::LinkEvent& event) {
        const auto* data = std::get_if<wren::host::ChannelData>(&event);
        if (data == nullptr || data->channel != ChannelId::Debug) {
            return;
        }
        for (uint8_t byte : data->payload) {
            if (byte != pattern(echoed_)) {
                throw Failure("the echo differs from what was sent at stream offset " + std::to_string(echoed_));
            }
            ++echoed_;
        }
        if (echoed_ > sent_) {
            throw Failure("more bytes came back on Debug than were sent");
        }
        last_progress_ = Clock::now();
    }

    uint64_t sent() const {
        return sent_;
    }
    uint64_t echoed() const {
        return echoed_;
    }
    uint64_t in_flight() const {
        return sent_ - echoed_;
    }

    // Throws when no echo has arrived for too long.
    void check_progress() const {
        if (Clock::now() - last_progress_ > kStallLimit) {
            throw Failure("no echo for " + std::to_string(kStallLimit.count()) + " s with " +
                          std::to_string(in_flight()) + " bytes in flight");
        }
    }
    void mark_progress() {
        last_progress_ = Clock::now();
    }

private:
    uint64_t sent_ = 0;
    uint64_t echoed_ = 0;
    Clock::time_point last_progress_ = Clock::now();
};

// CPU of both processes around a phase.
class CpuMeter {
public:
    explicit CpuMeter(const Simulator& sim) : sim_(sim), self_(self_cpu_seconds()), child_(sim.cpu_seconds()) {}
    double self() const {
        return self_cpu_seconds() - self_;
    }
    double child() const {
        return sim_.cpu_seconds() - child_;
    }

private:
    const Simulator& sim_;
    double self_;
    double child_;
};

struct Row {
    std::string name;
    double to_device = 0;  // payload bytes/s
    double to_host = 0;
    double seconds = 0;
    double frames = 0;  // both directions
    double self_cpu = 0;
    double child_cpu = 0;
    std::string note;
};

double frames_for(uint64_t bytes) {
    return static_cast<double>((bytes + kFramePayload - 1) / kFramePayload);
}

// Runs the session until `done`, failing when the echo stalls.
void run_until(wren::host::Session& session, EchoStream& echo, const std::function<bool()>& done) {
    echo.mark_progress();
    while (!done()) {
        session.run_for(50, done);
        echo.check_progress();
    }
}

Row round_trips(wren::host::Session& session, EchoStream& echo, const Simulator& sim, int count,
                std::vector<double>& times) {
    CpuMeter cpu(sim);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const uint64_t target = echo.echoed() + kFramePayload;
        const auto sent_at = Clock::now();
        echo.send(session.link(), kFramePayload);
        run_until(session, echo, [&] { return echo.echoed() >= target; });
        times.push_back(seconds_since(sent_at));
    }
    Row row;
    row.name = "round trip";
    row.seconds = seconds_since(start);
    row.to_device = row.to_host = count * static_cast<double>(kFramePayload) / row.seconds;
    row.frames = 2.0 * count;
    row.self_cpu = cpu.self();
    row.child_cpu = cpu.child();
    return row;
}

Row burst(wren::host::Session& session, EchoStream& echo, const Simulator& sim, size_t bytes) {
    CpuMeter cpu(sim);
    const uint64_t target = echo.echoed() + bytes;
    const auto start = Clock::now();
    echo.send(session.link(), bytes);
    std::optional<double> handed_over;
    run_until(session, echo, [&] {
        if (!handed_over && session.link().tx_pending() == 0) {
            handed_over = seconds_since(start);
        }
        return echo.echoed() >= target;
    });
    Row row;
    row.name = "burst";
    row.seconds = seconds_since(start);
    // Only the echo proves arrival: the socket's and the server's buffers
    // take the host's bytes long before the device has them.
    row.to_device = row.to_host = static_cast<double>(bytes) / row.seconds;
    row.frames = 2 * frames_for(bytes);
    row.self_cpu = cpu.self();
    row.child_cpu = cpu.child();
    char note[160];
    std::snprintf(note, sizeof note,
                  "all queued at once; the host had written everything after %.3f s, the last echo came at %.3f s",
                  handed_over.value_or(row.seconds), row.seconds);
    row.note = note;
    return row;
}

Row duplex(wren::host::Session& session, EchoStream& echo, const Simulator& sim, size_t bytes) {
    const uint64_t base_sent = echo.sent();
    const uint64_t base_echoed = echo.echoed();
    const uint64_t window = kDuplexWindowFrames * kFramePayload;
    // Measured between 10 % and 90 % of the echo: the window fills and
    // drains outside it.
    const uint64_t from = base_echoed + bytes / 10;
    const uint64_t to = base_echoed + bytes - bytes / 10;
    std::optional<Clock::time_point> start;
    uint64_t start_sent = 0;
    uint64_t start_echoed = 0;
    std::optional<CpuMeter> cpu;
    Row row;
    row.name = "duplex";
    run_until(session, echo, [&] {
        while (echo.sent() - base_sent < bytes && echo.in_flight() + kFramePayload <= window) {
            echo.send(session.link(), std::min<uint64_t>(kFramePayload, bytes - (echo.sent() - base_sent)));
        }
        if (!start && echo.echoed() >= from) {
            start = Clock::now();
            start_sent = echo.sent();
            start_echoed = echo.echoed();
            cpu.emplace(sim);
        }
        if (start && row.seconds == 0 && echo.echoed() >= to) {
            row.seconds = seconds_since(*start);
            row.to_device = static_cast<double>(echo.sent() - start_sent) / row.seconds;
            row.to_host = static_cast<double>(echo.echoed() - start_echoed) / row.seconds;
            row.frames = frames_for(echo.sent() - start_sent) + frames_for(echo.echoed() - start_echoed);
            row.self_cpu = cpu->self();
            row.child_cpu = cpu->child();
        }
        return echo.echoed() >= base_echoed + bytes;
    });
    if (row.seconds == 0) {
        throw Failure("the duplex phase moved too little to measure");
    }
    row.note = "middle 80 %, " + std::to_string(kDuplexWindowFrames) + " frames in flight";
    return row;
}

void print_table(const std::vector<Row>& rows, const std::vector<double>& round_trip_s, size_t bytes, bool sim_known) {
    std::printf("\nwire limit: %.3f MB/s payload each way (%zu of %zu bytes a frame at %u baud, 10 bits a byte)\n",
                kWireLimit / 1e6, kFramePayload, kFrameBytes, kBaud);
    std::printf("amount: %zu bytes a throughput phase\n", bytes);
    std::ifstream loadavg("/proc/loadavg");
    std::string load;
    if (std::getline(loadavg, load)) {
        std::printf("machine load (1, 5, 15 min; tasks): %s\n", load.c_str());
    }
    std::printf("\n");
    std::printf("%-11s %12s %12s %8s %8s %9s %13s %13s\n", "phase", "to device", "to host", "% wire", "time s",
                "frames", "wrenctl us/f", "wren-sim us/f");
    for (const Row& row : rows) {
        std::printf("%-11s %8.3f MB/s %7.3f MB/s %7.1f%% %8.2f %9.0f %13.1f %13.1f\n", row.name.c_str(),
                    row.to_device / 1e6, row.to_host / 1e6, 100.0 * std::min(row.to_device, row.to_host) / kWireLimit,
                    row.seconds, row.frames, 1e6 * row.self_cpu / row.frames, 1e6 * row.child_cpu / row.frames);
    }
    if (!sim_known) {
        std::printf("  wren-sim us/f: not measured (no --sim-pid)\n");
    }
    for (const Row& row : rows) {
        if (!row.note.empty()) {
            std::printf("  %s: %s\n", row.name.c_str(), row.note.c_str());
        }
    }
    std::vector<double> sorted = round_trip_s;
    std::sort(sorted.begin(), sorted.end());
    auto at = [&](double q) { return sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5)]; };
    // The wire alone: the frame out, then its echo back, 10 bits a byte.
    const double wire_s = 2.0 * kFrameBytes * 10 / kBaud;
    std::printf("\nround trip of one full frame, %zu samples (the wire alone: %.2f ms, %.3f MB/s):\n", sorted.size(),
                1e3 * wire_s, kFramePayload / wire_s / 1e6);
    const struct {
        const char* name;
        double seconds;
    } marks[] = {{"min", at(0)}, {"p50", at(0.5)}, {"p99", at(0.99)}, {"worst", at(1)}};
    for (const auto& mark : marks) {
        std::printf("  %-5s %6.2f ms  %6.3f MB/s  %6.1f%% of wire\n", mark.name, 1e3 * mark.seconds,
                    kFramePayload / mark.seconds / 1e6, 100.0 * wire_s / mark.seconds);
    }
}

int run(const Options& options) {
    const Simulator sim(options.sim_pid);
    try {
        wren::host::HostLinkConfig config;
        config.control_string =
            options.control_string.empty() ? std::string(wren::host::build_revision()) : options.control_string;
        wren::host::DeviceSession session(
            std::make_unique<wren::host::Rfc2217Transport>("127.0.0.1", options.port, kBaud), config);
        EchoStream echo;
        session.set_event_handler([&](const wren::host::LinkEvent& event) { echo.on_event(event); });
        // A new connection resets the chip: this is its boot, up to the end
        // of the handshake, as a host sees it.
        const auto connect_start = Clock::now();
        session.connect();
        const double boot_s = seconds_since(connect_start);
        session.link().open_channel(ChannelId::Debug);
        session.run_for(5000, [&] { return session.link().peer_ready(ChannelId::Debug); });
        if (!session.link().peer_ready(ChannelId::Debug)) {
            throw Failure("the device did not declare Debug ready within 5 s - is this the test image?");
        }
        std::printf("wren-link-bench: wren-sim-test on port %u, handshake ok (revision %s), Debug ready\n",
                    unsigned{options.port}, config.control_string.c_str());
        std::printf("boot: %.1f ms of wall time from the host's connection to the end of the handshake\n",
                    1e3 * boot_s);
        std::fflush(stdout);

        std::vector<Row> rows;
        std::vector<double> round_trip_s;
        rows.push_back(round_trips(session, echo, sim, options.round_trips, round_trip_s));
        rows.push_back(burst(session, echo, sim, options.bytes));
        rows.push_back(duplex(session, echo, sim, options.bytes));
        print_table(rows, round_trip_s, options.bytes, sim.known());
        return 0;
    } catch (const Failure& failure) {
        std::fprintf(stderr, "wren-link-bench: %s\n", failure.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    options.port = from_environment<uint16_t>("WREN_SIM_PORT");
    options.sim_pid = from_environment<pid_t>("WREN_SIM_PID");
    CLI::App app{
        "wren-link-bench: the link's throughput and host cost against a running wren-sim-test.\n"
        "Run it through tools/wren_sim.py (make bench does), which starts wren-sim-test and sets\n"
        "WREN_SIM_PORT and WREN_SIM_PID."};
    app.add_option("--port", options.port, "USART0 port of the wren-sim-test to measure (default: $WREN_SIM_PORT)")
        ->check(CLI::Range(1, 65535));
    app.add_option("--sim-pid", options.sim_pid,
                   "its process id, for the simulator's CPU figures (default: $WREN_SIM_PID)");
    std::string bytes = "2M";
    app.add_option("--bytes", bytes, "payload moved in each throughput phase (at least 100k)")
        ->capture_default_str()
        ->check([](const std::string& text) {
            const auto size = parse_size(text);
            return size && *size >= kMinimumBytes ? std::string() : "a count of at least 100k (e.g. 500k, 2M)";
        });
    app.add_option("--round-trips", options.round_trips, "one-frame round trips timed")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--control-string", options.control_string,
                   "revision to shake hands with (default: this build's), to measure a simulator of another build");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? 0 : 2;
    }
    options.bytes = *parse_size(bytes);
    if (options.port == 0) {
        std::fprintf(stderr,
                     "wren-link-bench: no wren-sim-test to measure: give --port, or run it through tools/wren_sim.py "
                     "(make bench does)\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    try {
        return run(options);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "wren-link-bench: %s\n", failure.what());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "wren-link-bench: %s\n", error.what());
        return 1;
    }
}
