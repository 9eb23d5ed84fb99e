#include "host/wrenctl/shell_command.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/link/channel.h"
#include "host/link/cli_message.h"
#include "host/wrenctl/info_command.h"

namespace wren::host {

namespace {

// One pass of the loop: keys are looked at this often, the link is served
// in between.
constexpr uint64_t kStepMs = 5;
// How long a goodbye may take at least: our Disconnect out and the device's
// answer back (the link's transmit stall, longer against wren-sim, bounds it
// too).
constexpr uint64_t kGoodbyeMs = 1000;
// How long the shell waits, once the device opened it, for the report that
// names the device.
constexpr uint64_t kDeviceWaitMs = 1500;
// A link quiet for this long (nothing received, nothing sent) gets a
// liveness probe: a device that has stopped shows as a transmit stall.
constexpr uint64_t kProbeIdleMs = 2000;
constexpr const char* kHaltedHint = " - it may have halted (its log says why)";
// At the end of input (keys from a pipe or a file), the device first gets
// to answer what it was sent: a Disconnect drops the input it has not
// handled yet. We leave once it has been quiet this long, or after the
// limit.
constexpr uint64_t kSettleQuietMs = 300;
constexpr uint64_t kSettleLimitMs = 5000;

// --- The terminal ------------------------------------------------------------------------------
// The saved settings live where a signal handler can reach them: the
// handler restores the terminal at once (tcsetattr may be called from a
// handler), so that even a second signal or a hang on the way out leaves
// a usable terminal.

volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_raw = 0;
struct termios g_saved;

void restore_terminal() {
    if (g_raw != 0) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
        g_raw = 0;
    }
}

extern "C" void on_signal(int number) {
    g_signal = number;
    restore_terminal();
}

// Raw mode for the life of the object: every key reaches us as typed,
// nothing is echoed, Ctrl+C and Ctrl+Z are keys, not signals. Output
// processing stays as it was.
class RawTerminal {
public:
    RawTerminal() {
        if (isatty(STDIN_FILENO) == 0 || tcgetattr(STDIN_FILENO, &g_saved) != 0) {
            return;
        }
        struct termios raw = g_saved;
        raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
        raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        raw.c_cflag = (raw.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        g_raw = 1;
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
            g_raw = 0;
        }
    }
    ~RawTerminal() {
        restore_terminal();
    }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;
};

// The handlers for the life of the object; the old ones come back after.
// SIGPIPE is ignored meanwhile: a screen that has gone shows as a failed
// write, not as the end of the program with the terminal still raw.
class SignalGuard {
public:
    SignalGuard() {
        g_signal = 0;
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        // No SA_RESTART: a wait in progress returns, and the loop sees the
        // signal at once.
        action.sa_flags = 0;
        for (size_t i = 0; i < kSignals.size(); ++i) {
            sigaction(kSignals[i], &action, &old_[i]);
        }
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &old_pipe_);
    }
    ~SignalGuard() {
        for (size_t i = 0; i < kSignals.size(); ++i) {
            sigaction(kSignals[i], &old_[i], nullptr);
        }
        sigaction(SIGPIPE, &old_pipe_, nullptr);
    }
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;

private:
    static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
    std::array<struct sigaction, 3> old_{};
    struct sigaction old_pipe_ {};
};

void write_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // the screen is gone (a hung-up terminal): nothing to show it on
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Keys typed since the last look, without waiting. Nothing at the end of
// input (then `ended` is set).
std::vector<uint8_t> read_keys(bool& ended) {
    std::vector<uint8_t> keys;
    struct pollfd input {
        STDIN_FILENO, POLLIN, 0
    };
    while (poll(&input, 1, 0) > 0 && (input.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        uint8_t buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            break;
        }
        if (n <= 0) {
            ended = true;
            break;
        }
        keys.insert(keys.end(), buffer, buffer + n);
        if (static_cast<size_t>(n) < sizeof(buffer)) {
            break;
        }
    }
    return keys;
}

}  // namespace

int run_shell_command(Session& session, const ShellCommandOptions& options) {
    bool ready = false;
    bool device_ended = false;
    uint64_t last_output_ms = 0;
    DeviceReport report;
    session.set_event_handler([&](const LinkEvent& event) {
        report.feed(event);
        if (const auto* peer = std::get_if<PeerReady>(&event)) {
            ready = ready || peer->channel == ChannelId::Cli;
            return;
        }
        const auto* data = std::get_if<ChannelData>(&event);
        if (data == nullptr || data->channel != ChannelId::Cli) {
            return;
        }
        std::string error;
        const auto message = cli_decode(data->payload, &error);
        if (!message) {
            throw Failure("the device sent a bad shell message: " + error);
        }
        if (message->type == CliMessageType::Disconnect) {
            device_ended = true;
        } else {
            write_all(STDOUT_FILENO, message->data.data(), message->data.size());
            last_output_ms = session.now_ms();
        }
    });
    uint64_t last_traffic_ms = 0;

    session.connect();
    Channels& link = session.link();
    // The platform info report names the device (its Wi-Fi MAC).
    report.open(link);
    link.open_channel(ChannelId::Cli);
    session.run_for(options.ready_timeout_ms, [&] { return ready; });
    if (!ready) {
        throw Failure("the device did not open its shell channel within " + std::to_string(options.ready_timeout_ms) +
                      " ms");
    }
    // The report follows once the device's network processor has answered;
    // the shell waits a little for it before it asks for the shell, so that
    // the device's line comes before the shell's first output.
    session.run_for(kDeviceWaitMs, [&] { return report.wifi_mac().has_value() || report.complete(); });
    announce_device(report, session);
    link.send(ChannelId::Cli, cli_encode_spawn());
    if (options.in_console) {
        std::fprintf(stderr, "wrenctl: shell on %s; `exit`, Ctrl-D or Ctrl-] comes back to the console\n",
                     session.describe().c_str());
    } else {
        std::fprintf(stderr, "wrenctl: shell on %s; `exit`, Ctrl-D or Ctrl-] ends it\n", session.describe().c_str());
    }

    int status = 0;
    {
        // Until here the terminal is untouched and a signal may end the
        // program as usual; from here on it ends the shell first.
        SignalGuard signals;
        RawTerminal raw;
        bool input_ended = false;
        last_traffic_ms = session.now_ms();
        bool leave = false;
        try {
            while (!device_ended && g_signal == 0 && !input_ended && !leave) {
                std::vector<uint8_t> keys = read_keys(input_ended);
                // The leave key ends the shell; what was typed before it
                // still goes.
                if (const auto at = std::find(keys.begin(), keys.end(), kShellLeaveKey); at != keys.end()) {
                    keys.erase(at, keys.end());
                    leave = true;
                }
                for (const auto& message : cli_encode_data(keys)) {
                    link.send(ChannelId::Cli, message);
                }
                const uint64_t now = session.now_ms();
                if (!keys.empty() || last_output_ms > last_traffic_ms) {
                    last_traffic_ms = std::max(now, last_output_ms);
                } else if (now >= last_traffic_ms + kProbeIdleMs && link.tx_pending() == 0) {
                    link.send_probe();
                    last_traffic_ms = now;
                }
                session.run_for(kStepMs, [&] { return device_ended || g_signal != 0; });
            }
            if (input_ended && !device_ended && g_signal == 0) {
                const uint64_t limit = session.now_ms() + kSettleLimitMs;
                session.run_for(kSettleLimitMs, [&] {
                    const uint64_t now = session.now_ms();
                    return device_ended || g_signal != 0 || now >= limit ||
                           (now >= last_output_ms + kSettleQuietMs && link.tx_pending() == 0);
                });
            }
        } catch (const LinkBroken& broken) {
            // A device that holds our transmit back, or stops in the middle
            // of a frame, has stopped answering.
            if (broken.kind() != LinkErrorKind::Timeout && broken.kind() != LinkErrorKind::Stalled) {
                throw;
            }
            throw Failure(std::string("the device stopped answering") + kHaltedHint + "\n" + broken.what());
        }
        bool answered = device_ended;
        if (!device_ended) {
            // We are the ones leaving: say so, and give the device a moment
            // to answer. A device that does not is reported: it may be gone.
            link.send(ChannelId::Cli, cli_encode_disconnect());
            const uint64_t goodbye_ms = std::max(kGoodbyeMs, link.config().tx_stall_ms);
            std::string broken;
            try {
                session.run_for(goodbye_ms, [&] { return device_ended; });
            } catch (const Failure& failure) {
                broken = std::string("\n") + failure.what();  // no answer either
            }
            answered = device_ended;
            if (!answered) {
                std::fprintf(stderr, "\nwrenctl: the device did not answer the Disconnect within %llu ms%s%s\n",
                             static_cast<unsigned long long>(goodbye_ms), kHaltedHint, broken.c_str());
            }
        }
        if (g_signal != 0) {
            status = 128 + g_signal;
        } else if (!answered) {
            status = 1;
        }
    }
    // The shell's last line has no line end of its own.
    std::fputs("\n", stderr);
    return status;
}

}  // namespace wren::host
