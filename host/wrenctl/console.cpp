/*
 * Runs the interactive console: it installs signal handlers, connects the session and waits
 * briefly for the device report, then reads lines and runs them as commands. Input registers stdin
 * as a source of the session, so the link keeps being served while the prompt waits. Before each
 * command, stdin is unregistered and the terminal is restored; the prompt is started again
 * afterwards. A signal sets g_leave, which the run_for condition checks, so the loop ends at the
 * next wakeup. History is loaded when Input is built and written back when it is destroyed.
 */
#include "host/wrenctl/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>

#include "host/wrenctl/info_command.h"
#include "host/wrenctl/line_editor.h"
#include "host/wrenctl/net_service.h"

namespace wren::host {

namespace {

constexpr const char* kPrompt = "wrenctl> ";
// How long the console waits, once the link is up, for the report that
// names the device.
constexpr uint64_t kDeviceWaitMs = 1500;
// A line from a pipe longer than this is cut (the rest is dropped).
constexpr size_t kPipedLineMax = 4096;

// --- Signals --------------------------------------------------------------------------------
// SIGTERM and SIGHUP end the console; SIGINT does not (at the prompt
// Ctrl-C is a key; a command that runs until Ctrl-C catches it itself).
volatile sig_atomic_t g_leave = 0;

// Only records the signal number. SIGINT is caught and ignored, so it neither ends the process nor
// sets g_leave.
extern "C" void wren_console_on_signal(int number) {
    if (number != SIGINT) {
        g_leave = number;
    }
}

class ConsoleSignals {
public:
    // g_leave is cleared first, so a signal from an earlier console run does not end this one.
    // sa_flags stays zero, so calls interrupted by these signals fail with EINTR, which show and
    // on_input retry or ignore.
    ConsoleSignals() {
        g_leave = 0;
        struct sigaction action {};
        action.sa_handler = &wren_console_on_signal;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < 3; ++i) {
            sigaction(kSignals[i], &action, &old_[i]);
        }
    }
    // Puts back the handlers saved by the constructor, old_[i] for kSignals[i].
    ~ConsoleSignals() {
        for (size_t i = 0; i < 3; ++i) {
            sigaction(kSignals[i], &old_[i], nullptr);
        }
    }
    ConsoleSignals(const ConsoleSignals&) = delete;
    ConsoleSignals& operator=(const ConsoleSignals&) = delete;

private:
    static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction old_[3]{};
};

// --- The terminal -----------------------------------------------------------------------------

// Raw keys while the prompt is up; the terminal as it was for every command
// and at the end. Output processing stays on, so "\n" still starts a line.
class Terminal {
public:
    Terminal() {
        // When stdin is not a terminal, or its settings cannot be read, the object stays inactive
        // and raw() does nothing.
        active_ = isatty(STDIN_FILENO) != 0 && tcgetattr(STDIN_FILENO, &saved_) == 0;
    }
    ~Terminal() {
        cooked();
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool active() const {
        return active_;
    }
    void raw() {
        if (!active_ || raw_) {
            return;
        }
        struct termios raw = saved_;
        // With ICRNL cleared, Enter arrives as '\r'; with IXON cleared, Ctrl-S and Ctrl-Q reach
        // the editor instead of pausing output.
        raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
        // Without ICANON and ISIG, keys such as Ctrl-C and Ctrl-D reach the line editor as plain
        // bytes rather than as a signal or end of file.
        raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        // read returns as soon as one byte is available, with no timer between bytes.
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        // raw_ is set only if tcsetattr succeeded, so cooked() restores only a change that took
        // effect. TCSAFLUSH drops typed input that was not read yet.
        raw_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0;
    }
    void cooked() {
        if (raw_) {
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
            raw_ = false;
        }
    }

private:
    struct termios saved_ {};
    bool active_ = false;
    bool raw_ = false;
};

// Writes the text with raw write() and no stdio buffering. It retries after EINTR and resumes
// after short writes; any other error, or a write of zero bytes, drops the rest.
void show(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        at += static_cast<size_t>(n);
    }
}

// --- History ------------------------------------------------------------------------------------

std::string history_path() {
    // A set but empty WRENCTL_HISTORY returns an empty path, which both load_history and
    // save_history treat as no file.
    if (const char* path = std::getenv("WRENCTL_HISTORY")) {
        return path;
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return std::string(home) + "/.wrenctl_history";
    }
    return {};
}

std::vector<std::string> load_history(const std::string& path) {
    std::vector<std::string> lines;
    if (path.empty()) {
        return lines;
    }
    // A missing or unreadable file gives no lines.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines, and lines longer than the editor takes, are skipped rather than cut.
        if (!line.empty() && line.size() <= LineEditor::kLineMax) {
            lines.push_back(line);
        }
    }
    return lines;
}

void save_history(const std::string& path, const std::vector<std::string>& lines) {
    if (path.empty()) {
        return;
    }
    // The user's own file: commands may hold network names.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // If the file cannot be opened, the history is simply not saved.
    if (fd < 0) {
        return;
    }
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    // The whole history goes out in one write whose result is discarded.
    const ssize_t n = ::write(fd, text.data(), text.size());
    (void)n;
    close(fd);
}

// --- Input --------------------------------------------------------------------------------------

// Lines from standard input, as the session runs: edited at a prompt on a
// terminal, taken as they come from a pipe.
class Input {
public:
    // The completer and the stored history are given to the editor before any key is read.
    Input(Session& session, Terminal& terminal, const ConsoleHooks& hooks)
        : session_(session), terminal_(terminal), editor_(kPrompt) {
        editor_.set_completer(hooks.complete);
        editor_.set_history(load_history(history_path()));
    }
    ~Input() {
        // Stopping first unregisters stdin and restores the terminal; the editor's history is then
        // written out.
        stop();
        save_history(history_path(), editor_.history());
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // Shows the prompt and watches the keys.
    void start() {
        // Only a terminal gets raw mode and a prompt; piped input is read without one.
        if (terminal_.active()) {
            terminal_.raw();
            show(editor_.begin());
        }
        session_.add_source(STDIN_FILENO, [this] { on_input(); });
    }
    // Gives the terminal back (for a command).
    void stop() {
        // Runs before each command and again at the end. cooked() does nothing when the terminal
        // is not raw, so calling it twice leaves the terminal as it was.
        session_.remove_source(STDIN_FILENO);
        terminal_.cooked();
    }

    bool has_line() const {
        return !lines_.empty();
    }
    std::string take_line() {
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        return line;
    }
    bool ended() const {
        // Queued lines are still handed out after end of input, so a last piped line without a
        // newline still runs.
        return ended_ && lines_.empty();
    }

private:
    void on_input() {
        uint8_t buffer[512];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // An interrupted read or a read with nothing ready changes nothing; on_input is called
        // again later.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            return;
        }
        // End of input and other read errors are handled alike: an unfinished piped line is
        // queued, and stdin is unregistered so the session stops watching it.
        if (n <= 0) {
            if (!partial_.empty()) {
                lines_.push_back(std::move(partial_));
                partial_.clear();
            }
            ended_ = true;
            session_.remove_source(STDIN_FILENO);
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            terminal_.active() ? key(buffer[i]) : piped(buffer[i]);
        }
    }

    void key(uint8_t byte) {
        std::string screen;
        // feed puts the redraw text into screen; it is written in a single show call once the
        // outcome is handled.
        switch (editor_.feed(byte, screen)) {
            case LineEditor::Outcome::Line:
                lines_.push_back(editor_.line());
                break;
            case LineEditor::Outcome::Interrupt:
                // After an interrupt, a fresh prompt is drawn in the same screen update.
                screen += editor_.begin();
                break;
            case LineEditor::Outcome::EndOfInput:
                ended_ = true;
                break;
            case LineEditor::Outcome::Editing:
                break;
        }
        show(screen);
    }

    void piped(uint8_t byte) {
        if (byte == '\n') {
            // Handles CRLF input: "ls\r\n" gives "ls".
            if (!partial_.empty() && partial_.back() == '\r') {
                partial_.pop_back();
            }
            lines_.push_back(std::move(partial_));
            partial_.clear();
        } else if (partial_.size() < kPipedLineMax) {
            partial_ += static_cast<char>(byte);
        }
    }

    Session& session_;
    Terminal& terminal_;
    LineEditor editor_;
    std::deque<std::string> lines_;
    std::string partial_;
    bool ended_ = false;
};

}  // namespace

int run_console(Session& session, const ConsoleHooks& hooks) {
    ConsoleSignals signals;
    session.connect();
    // A session of our own keeps the host's network for as long as we run.
    std::unique_ptr<NetService> net;
    // Only a DeviceSession gets the info and Wi-Fi data channels and a NetService; other sessions
    // skip this step.
    if (auto* device = dynamic_cast<DeviceSession*>(&session)) {
        device->host_link().open_channel(ChannelId::SlInfo);
        device->host_link().open_channel(ChannelId::WifiData);
        net = std::make_unique<NetService>(*device);
        device->set_net(net.get());
        // The observer passes every link event to the NetService, separately from any event
        // handler a command installs.
        session.set_observer([&net](const LinkEvent& event) { net->on_event(event); });
    }
    {
        DeviceReport report;
        // The report's handler lasts only for this block. It is removed before the device is
        // announced, so the first command starts with no handler.
        session.set_event_handler([&report](const LinkEvent& event) { report.feed(event); });
        report.open(session.link());
        // Stops once the Wi-Fi MAC is known or the report is complete, or after 1.5 s.
        // announce_device then works with whatever has arrived.
        session.run_for(kDeviceWaitMs, [&] { return report.wifi_mac().has_value() || report.complete(); });
        session.set_event_handler(nullptr);
        announce_device(report, session);
    }
    std::fprintf(stderr, "wrenctl: console on %s; `help` lists the commands, `exit` or Ctrl-D leaves\n",
                 session.describe().c_str());

    int status = 0;
    {
        Terminal terminal;
        Input input(session, terminal, hooks);
        // Each turn watches stdin and runs the session until a line, the end of input or a leaving
        // signal. The terminal is then given back before the command runs.
        while (g_leave == 0) {
            input.start();
            // The wait has practically no time limit; only the condition ends it.
            session.run_for(std::numeric_limits<uint64_t>::max() / 2,
                            [&] { return input.has_line() || input.ended() || g_leave != 0; });
            // No line means the input ended or g_leave was set, and either one leaves the loop.
            if (!input.has_line()) {
                break;
            }
            const std::string line = input.take_line();
            input.stop();
            std::vector<std::string> words;
            std::string error;
            // A line that split_command_line rejects is reported, and the prompt comes back.
            if (!split_command_line(line, words, &error)) {
                std::fprintf(stderr, "wrenctl: %s\n", error.c_str());
                continue;
            }
            if (words.empty()) {
                continue;
            }
            // exit and quit are handled here and never reach hooks.run.
            if (words[0] == "exit" || words[0] == "quit") {
                break;
            }
            if (words[0] == "help") {
                std::fputs(hooks.help().c_str(), stdout);
                std::fflush(stdout);
                continue;
            }
            try {
                // connect runs again before each command. For an attached session, later calls
                // replay the known readiness to the handler the command installs.
                session.connect();
                // The command's own exit status is dropped; only a session that ended sets status.
                hooks.run(session, words);
            } catch (const Failure& failure) {
                std::fprintf(stderr, "wrenctl: %s\n", failure.what());
            }
            // Removes whatever handler the command installed, such as a ChannelClient's, whose
            // captured object may no longer exist.
            session.set_event_handler(nullptr);
            std::fflush(stdout);
            if (session.ended()) {
                status = 1;
                break;
            }
        }
        // Also leaves raw mode if the loop exited while the prompt was up.
        input.stop();
    }
    // Takes the host interface down if a command brought it up, and prints NetService's report.
    if (net && net->is_up()) {
        std::fprintf(stderr, "%s\n", net->down().c_str());
    }
    // The observer's lambda refers to net, so it is cleared before net is destroyed on return.
    session.set_observer(nullptr);
    return status;
}

}  // namespace wren::host
