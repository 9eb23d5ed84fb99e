#include "sim/bridge/supervisor.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "sim/bridge/board_control.h"
#include "sim/bridge/board_watch.h"
#include "sim/bridge/net.h"

namespace wren::sim::bridge {

namespace {

constexpr const char* kHeldInReset = "error: the chip is held in reset until a host connects to USART0";
// A client that stops reading its answers is dropped past this much.
constexpr size_t kClientOutputMax = 64 * 1024;
// A chip process asked to reset gets this long to hand its connection over
// before it is killed.
constexpr auto kRestartGrace = std::chrono::seconds(5);

struct BoardClient {
    int fd = -1;
    LineSplitter splitter;
    std::deque<LineSplitter::Line> queued;  // lines not yet worked
    bool busy = false;                      // a command is with the chip
    std::string output;
    bool watching = false;  // asked for the board's events ("watch")
    bool eof = false;       // the client has sent all it will send
    bool dead = false;      // gone: drop it, with what it still had coming

    bool finished() const {
        return dead || (eof && queued.empty() && !busy && output.empty());
    }
};

class Supervisor {
public:
    explicit Supervisor(const SupervisorConfig& config)
        : config_(config),
          watch_(board_chip_reset_text(config.boot_now ? "booting" : "held until a host connects to USART0")) {
        void* block =
            mmap(nullptr, sizeof(SharedConnection), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) {
            std::fprintf(stderr, "wren-sim: mmap: %s\n", std::strerror(errno));
            std::exit(2);
        }
        shared_ = new (block) SharedConnection();
    }

    int run();

private:
    void spawn();
    // The chip process has ended (its end of the control socket closed).
    // True when a fresh chip took its place; false with the program's exit
    // status otherwise.
    bool reap(int& exit_status);
    void restart_chip();
    void kill_chip();
    void answer_all(std::map<uint64_t, int>& requests, const char* reply);

    void accept_host();
    void accept_board_client();
    void read_client(BoardClient& client);
    void work_queue(BoardClient& client);
    // Board control's "reset hold" and "reset release".
    void hold_or_release(BoardClient& client, bool hold);
    void answer(BoardClient& client, std::string_view line);
    void write_client(BoardClient& client);
    // Handles the chip process's messages; true when its end has closed.
    bool read_control();
    void tell_chip(const std::string& message);
    void tell_chip_clients();
    // Passes a change of the board (board_watch.h) on to the watchers.
    void note_board(std::string_view text);

    const SupervisorConfig& config_;
    SharedConnection* shared_ = nullptr;
    int host_fd_ = -1;
    pid_t chip_ = -1;
    int control_fd_ = -1;
    std::map<int, std::unique_ptr<BoardClient>> clients_;  // by fd
    BoardWatchState watch_;
    uint64_t next_request_ = 1;
    std::map<uint64_t, int> pending_;  // request id -> client fd
    std::map<uint64_t, int> resets_;   // reset request id -> client fd
    bool restart_asked_ = false;
    std::chrono::steady_clock::time_point restart_deadline_;
    bool held_ = false;  // board control holds the chip in reset
};

int Supervisor::run() {
    if (config_.boot_now) {
        spawn();
    }
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({config_.usart0_listen_fd, POLLIN, 0});
        fds.push_back({config_.board_listen_fd, POLLIN, 0});
        fds.push_back({control_fd_, POLLIN, 0});  // -1 is ignored by poll
        for (const auto& [fd, client] : clients_) {
            const short events =
                static_cast<short>((client->eof ? 0 : POLLIN) | (client->output.empty() ? 0 : POLLOUT));
            fds.push_back({fd, events, 0});
        }
        int timeout_ms = -1;
        if (restart_asked_) {
            const auto left = restart_deadline_ - std::chrono::steady_clock::now();
            timeout_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
            if (timeout_ms < 0) {
                timeout_ms = 0;
            }
        }
        if (poll(fds.data(), fds.size(), timeout_ms) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "wren-sim: poll: %s\n", std::strerror(errno));
            return 2;
        }

        if (fds[2].revents != 0) {
            const bool closed = read_control();
            if (control_fd_ >= 0 && (closed || (fds[2].revents & (POLLHUP | POLLERR)) != 0)) {
                // Only the chip process's end of the socket can close it:
                // the chip process is gone.
                int status = 0;
                if (!reap(status)) {
                    return status;
                }
            }
        }
        if (restart_asked_ && chip_ > 0 && std::chrono::steady_clock::now() >= restart_deadline_) {
            std::fprintf(stderr, "wren-sim: the chip process did not hand its connection over in time; killing it\n");
            kill_chip();
            restart_chip();
        }
        if ((fds[0].revents & POLLIN) != 0) {
            accept_host();
        }
        if ((fds[1].revents & POLLIN) != 0) {
            accept_board_client();
        }
        for (size_t i = 3; i < fds.size(); ++i) {
            auto it = clients_.find(fds[i].fd);
            if (it == clients_.end() || fds[i].revents == 0) {
                continue;
            }
            BoardClient& client = *it->second;
            if ((fds[i].revents & POLLOUT) != 0) {
                write_client(client);
            }
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                read_client(client);
            }
        }
        // Clients that are done, or gone, leave here (not while the poll
        // results still name their descriptors).
        bool left = false;
        for (auto it = clients_.begin(); it != clients_.end();) {
            if (it->second->finished()) {
                close(it->first);
                it = clients_.erase(it);
                left = true;
            } else {
                ++it;
            }
        }
        if (left) {
            tell_chip_clients();
        }
    }
}

void Supervisor::spawn() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        std::fprintf(stderr, "wren-sim: socketpair: %s\n", std::strerror(errno));
        std::exit(2);
    }
    // Whatever sits in this process's stdio buffers would be written twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t supervisor = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "wren-sim: fork: %s\n", std::strerror(errno));
        std::exit(2);
    }
    if (pid == 0) {
        // The chip process ends with the supervisor, whatever ends it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != supervisor) {
            _exit(2);
        }
        close(pair[0]);
        close(config_.usart0_listen_fd);
        close(config_.board_listen_fd);
        for (const auto& [fd, client] : clients_) {
            close(fd);
        }
        ChipRun run;
        run.host_fd = host_fd_;
        run.control_fd = pair[1];
        run.shared = shared_;
        run.start_held = held_;
        const int status = config_.run_chip(run);
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(status);
    }
    close(pair[1]);
    chip_ = pid;
    control_fd_ = pair[0];
    restart_asked_ = false;
    tell_chip_clients();
}

bool Supervisor::reap(int& exit_status) {
    int status = 0;
    while (waitpid(chip_, &status, 0) < 0 && errno == EINTR) {
    }
    close(control_fd_);
    control_fd_ = -1;
    chip_ = -1;
    restart_asked_ = false;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kChipExitRestart) {
        restart_chip();
        return true;
    }
    if (WIFEXITED(status)) {
        exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "wren-sim: the chip's process ended on signal %d (%s)\n", WTERMSIG(status),
                     strsignal(WTERMSIG(status)));
        exit_status = 128 + WTERMSIG(status);
    } else {
        exit_status = 2;
    }
    return false;
}

void Supervisor::restart_chip() {
    answer_all(pending_, "error: the chip was reset before it answered");
    spawn();
    // A reset that board control asked for is done once the new chip runs.
    answer_all(resets_, "ok");
}

void Supervisor::kill_chip() {
    if (chip_ <= 0) {
        return;
    }
    kill(chip_, SIGKILL);
    while (waitpid(chip_, nullptr, 0) < 0 && errno == EINTR) {
    }
    chip_ = -1;
    close(control_fd_);
    control_fd_ = -1;
    restart_asked_ = false;
}

void Supervisor::answer_all(std::map<uint64_t, int>& requests, const char* reply) {
    // Answering may pass a client's next command on, which adds to these
    // maps: take them first.
    const std::map<uint64_t, int> taken = std::move(requests);
    requests.clear();
    for (const auto& [id, fd] : taken) {
        auto it = clients_.find(fd);
        if (it != clients_.end()) {
            answer(*it->second, reply);
        }
    }
}

void Supervisor::accept_host() {
    const int fd = accept_connection(config_.usart0_listen_fd);
    if (fd < 0) {
        return;
    }
    // A new host resets its co-processor: the old connection (if any) goes,
    // and so does the chip that served it.
    kill_chip();
    note_board(board_chip_reset_text("by a new host on USART0"));
    if (host_fd_ >= 0) {
        close(host_fd_);
    }
    host_fd_ = fd;
    *shared_ = SharedConnection();
    std::fprintf(stderr, "wren-sim: a host connected to USART0: chip reset\n");
    spawn();
    answer_all(pending_, "error: the chip was reset by a new host connection");
    answer_all(resets_, "ok");
}

void Supervisor::accept_board_client() {
    const int fd = accept_connection(config_.board_listen_fd);
    if (fd < 0) {
        return;
    }
    auto client = std::make_unique<BoardClient>();
    client->fd = fd;
    clients_.emplace(fd, std::move(client));
    tell_chip_clients();
}

void Supervisor::read_client(BoardClient& client) {
    char buffer[1024];
    const ssize_t n = recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) {
        // The client has said all it will say (it may still read): what
        // it sent is answered, then the connection closes.
        client.eof = true;
        return;
    }
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            client.dead = true;
        }
        return;
    }
    std::vector<LineSplitter::Line> lines;
    client.splitter.feed(std::string_view(buffer, static_cast<size_t>(n)), lines);
    for (auto& line : lines) {
        client.queued.push_back(std::move(line));
    }
    work_queue(client);
}

void Supervisor::work_queue(BoardClient& client) {
    while (!client.busy && !client.queued.empty() && !client.dead) {
        const LineSplitter::Line line = std::move(client.queued.front());
        client.queued.pop_front();
        if (line.too_long) {
            answer(client, "error: line too long (at most " + std::to_string(kBoardLineMax) + " characters)");
            continue;
        }
        const BoardParse parse = board_parse(line.text);
        if (!parse.command) {
            if (!parse.error.empty()) {
                answer(client, "error: " + parse.error);
            }
            continue;
        }
        if (parse.command->verb == BoardCommand::Verb::Help) {
            answer(client, board_help());
            continue;
        }
        if (parse.command->verb == BoardCommand::Verb::Watch) {
            // The board as it stands follows the answer at once.
            std::string reply = "ok";
            for (const std::string& event : watch_.lines()) {
                reply += "\n" + event;
            }
            client.watching = true;
            tell_chip_clients();
            answer(client, reply);
            continue;
        }
        const bool reset = parse.command->verb == BoardCommand::Verb::Reset;
        if (reset && parse.command->reset != BoardCommand::ResetMode::Pulse) {
            hold_or_release(client, parse.command->reset == BoardCommand::ResetMode::Hold);
            continue;
        }
        if (chip_ <= 0) {
            answer(client, kHeldInReset);
            continue;
        }
        const uint64_t id = next_request_++;
        client.busy = true;
        if (reset) {
            resets_[id] = client.fd;
            restart_asked_ = true;
            restart_deadline_ = std::chrono::steady_clock::now() + kRestartGrace;
            tell_chip(control_message("reset", id));
        } else {
            pending_[id] = client.fd;
            tell_chip(control_message("cmd", id, line.text));
        }
    }
}

void Supervisor::hold_or_release(BoardClient& client, bool hold) {
    const bool was_held = held_;
    held_ = hold;
    // Without a chip process (no host yet) there is nothing to stop or to
    // boot: the next chip process starts held, or not.
    if (chip_ <= 0 || hold == was_held) {
        answer(client, "ok");
        return;
    }
    const uint64_t id = next_request_++;
    client.busy = true;
    if (hold) {
        pending_[id] = client.fd;  // the chip answers once it has stopped
        tell_chip(control_message("hold", id));
        return;
    }
    // Answered once the fresh chip runs, as a reset.
    resets_[id] = client.fd;
    restart_asked_ = true;
    restart_deadline_ = std::chrono::steady_clock::now() + kRestartGrace;
    tell_chip(control_message("release", id));
}

void Supervisor::answer(BoardClient& client, std::string_view line) {
    client.busy = false;
    if (client.dead) {
        return;
    }
    client.output.append(line);
    client.output.push_back('\n');
    write_client(client);
    if (client.output.size() > kClientOutputMax) {
        client.dead = true;
        return;
    }
    work_queue(client);
}

void Supervisor::write_client(BoardClient& client) {
    while (!client.output.empty()) {
        const ssize_t n = send(client.fd, client.output.data(), client.output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            client.output.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;
        }
        client.dead = true;
        return;
    }
}

bool Supervisor::read_control() {
    for (;;) {
        char buffer[2048];
        const ssize_t n = recv(control_fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) {
            return n == 0;
        }
        const ControlMessage message = parse_control_message(std::string_view(buffer, static_cast<size_t>(n)));
        if (message.kind == "host-gone") {
            if (host_fd_ >= 0) {
                close(host_fd_);
                host_fd_ = -1;
                std::fprintf(stderr, "wren-sim: the host left USART0; the chip keeps running\n");
            }
            continue;
        }
        if (message.kind == "view") {
            note_board(message.text);
            continue;
        }
        if (message.kind != "reply") {
            continue;
        }
        for (auto* requests : {&pending_, &resets_}) {
            auto it = requests->find(message.id);
            if (it == requests->end()) {
                continue;
            }
            if (requests == &resets_) {
                restart_asked_ = false;  // refused: the chip stays as it is
            }
            const int fd = it->second;
            requests->erase(it);
            auto client = clients_.find(fd);
            if (client != clients_.end()) {
                answer(*client->second, message.text);
            }
        }
    }
}

void Supervisor::tell_chip(const std::string& message) {
    if (control_fd_ < 0) {
        return;
    }
    // A datagram socket: the message goes whole or not at all. The chip
    // process reads its control socket on a thread of its own, so the
    // queue never stays full for long.
    if (send(control_fd_, message.data(), message.size(), MSG_NOSIGNAL) < 0) {
        std::fprintf(stderr, "wren-sim: cannot reach the chip process: %s\n", std::strerror(errno));
    }
}

void Supervisor::tell_chip_clients() {
    tell_chip(control_message("clients", clients_.size()));
    size_t watchers = 0;
    for (const auto& [fd, client] : clients_) {
        watchers += client->watching ? 1 : 0;
    }
    tell_chip(control_message("watchers", watchers));
}

void Supervisor::note_board(std::string_view text) {
    const auto event = watch_.update(text);
    if (!event) {
        return;
    }
    for (const auto& [fd, client] : clients_) {
        if (!client->watching || client->dead) {
            continue;
        }
        // Unasked lines: they do not end a command (busy stays as it is).
        client->output.append(*event);
        client->output.push_back('\n');
        write_client(*client);
        if (client->output.size() > kClientOutputMax) {
            client->dead = true;
        }
    }
}

}  // namespace

int supervise(const SupervisorConfig& config) {
    Supervisor supervisor(config);
    return supervisor.run();
}

}  // namespace wren::sim::bridge
