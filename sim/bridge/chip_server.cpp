#include "sim/bridge/chip_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "sim/bridge/board_control.h"
#include "sim/nwp/flash_image.h"
#include "sim/nwp/nwp_flash.h"

namespace wren::sim::bridge {

namespace {

// How long a handed-over connection may take to take the last answers.
constexpr int kHandOverFlushMs = 1000;
// While the host is held back, how often the wire queue is looked at again.
constexpr int kBackpressurePollMs = 5;
// Rates within this share of each other are the same rate to a UART.
constexpr double kBaudTolerance = 0.02;

}  // namespace

// The session's view of the line: runs on the I/O thread and hands every
// change of the chip's side over as work on the models.
class ChipServer::LineToChip final : public SerialLine {
public:
    explicit LineToChip(ChipServer& server) : server_(server) {}

    void write(std::span<const uint8_t> bytes) override {
        if (!server_.chip_takes_data() && !server_.halted_.load()) {
            return;  // a chip held in reset, or on its way out, receives nothing
        }
        server_.check_baud();
        const size_t n = bytes.size();
        server_.to_chip_in_flight_ += n;
        server_.submit([&s = server_, copy = std::vector<uint8_t>(bytes.begin(), bytes.end()), n](bool running) {
            if (running) {
                s.uart_.send(copy);
                s.to_chip_queued_ = s.uart_.send_pending();
            } else {
                s.halted_receive(n);
            }
            s.to_chip_in_flight_ -= n;
        });
    }

    void set_rts(bool asserted) override {
        server_.submit([&s = server_, asserted](bool running) {
            s.host_rts_ = asserted;
            if (running) {
                s.drive_cts();
            }
        });
    }

    void set_dtr(bool asserted) override {
        // DTR reaches the reset pin through a capacitor, as on development
        // boards with an automatic reset: asserting it gives one pulse, a
        // fresh chip once this command is answered; holding it asserted, or
        // releasing it, does nothing more. So a client that opens the port
        // with DTR asserted (pyserial's default) gets a chip that boots.
        // While board control holds the reset line, a pulse changes nothing.
        if (asserted && !server_.held_.load()) {
            server_.restart_pending_ = true;
            server_.session_->pause();
        }
    }

    void set_break(bool on) override {
        if (!on || !server_.chip_takes_data()) {
            return;
        }
        // A break reaches the UART as a NUL character received with its
        // break flag.
        server_.submit([&s = server_](bool running) {
            if (running) {
                const uint8_t nul = 0;
                s.uart_.force_line_error(soc::UartLineError::Break);
                s.uart_.send(std::span<const uint8_t>(&nul, 1));
            }
        });
    }

    void set_baud(uint32_t /*baud*/) override {
        // Compared when data passes: clients set a default rate on open
        // and the one they mean right after.
    }

    void purge_to_line() override {
        server_.submit([&s = server_](bool running) {
            if (running) {
                s.uart_.discard_pending();
                s.to_chip_queued_ = s.uart_.send_pending();
            } else {
                s.halted_held_ = 0;
                s.to_chip_queued_ = 0;
            }
        });
    }

    void purge_from_line() override {
        std::lock_guard lock(server_.from_chip_mutex_);
        server_.from_chip_.clear();
    }

    uint32_t line_baud() const override {
        return server_.firmware_baud_.load();
    }

private:
    ChipServer& server_;
};

// USART0's outside end: runs on the simulation thread, never blocks.
class ChipServer::ChipEnd final : public soc::UartEndpoint {
public:
    explicit ChipEnd(ChipServer& server) : server_(server) {}

    void on_byte(uint8_t byte) override {
        size_t held = 0;
        size_t backlog = 0;
        {
            std::lock_guard lock(server_.from_chip_mutex_);
            server_.from_chip_.push_back(byte);
            held = server_.from_chip_.size();
            backlog = held + server_.io_backlog_.load();
        }
        if (backlog > kFromChipHighWater && !server_.backlogged_) {
            server_.backlogged_ = true;
            server_.backlog_reported_ = true;
            server_.drive_cts();
        }
        // The bytes go to the host in batches: a full one at once, the rest
        // once the line has been quiet for a moment. So the I/O thread
        // wakes, and a TCP segment leaves, once per batch, not per byte.
        Engine& chip = engine();
        last_byte_at_ = chip.now();
        if (held == kFromChipBatchBytes) {
            server_.wake_.notify();
        } else if (!flush_pending_) {
            flush_pending_ = true;
            chip.schedule_at(last_byte_at_ + kFromChipQuietNs, [this] { flush_when_quiet(); });
        }
    }

    void on_rts(bool high) override {
        {
            std::lock_guard lock(server_.from_chip_mutex_);
            server_.cts_asserted_ = !high;
            server_.cts_known_ = true;
            ++server_.cts_changes_;
        }
        server_.wake_.notify();
    }

    void on_baud_rate(uint32_t baud) override {
        server_.firmware_baud_ = baud;
    }

private:
    void flush_when_quiet() {
        Engine& chip = engine();
        if (chip.now() < last_byte_at_ + kFromChipQuietNs) {
            // Bytes still flow: look again once they may have stopped.
            chip.schedule_at(last_byte_at_ + kFromChipQuietNs, [this] { flush_when_quiet(); });
            return;
        }
        flush_pending_ = false;
        bool waiting = false;
        {
            std::lock_guard lock(server_.from_chip_mutex_);
            waiting = !server_.from_chip_.empty();
        }
        if (waiting) {
            server_.wake_.notify();
        }
    }

    ChipServer& server_;
    // Simulation thread: when the last byte came, whether a look at a quiet
    // line is on the timeline.
    Nanos last_byte_at_ = 0;
    bool flush_pending_ = false;
};

ChipServer::ChipServer(const ChipRun& run, soc::UartModel& usart0)
    : run_(run),
      uart_(usart0),
      shared_(run.shared),
      line_(std::make_unique<LineToChip>(*this)),
      end_(std::make_unique<ChipEnd>(*this)),
      host_fd_(run.host_fd) {
    if (host_fd_ >= 0 && shared_->has_session) {
        host_rts_ = shared_->session.rts;
    }
}

ChipServer::~ChipServer() {
    shutdown();
}

void ChipServer::shutdown() {
    if (!io_.joinable()) {
        return;
    }
    quit_ = true;
    wake_.notify();
    io_.join();
}

void ChipServer::start() {
    if (host_fd_ >= 0) {
        // Registered before the chip runs, so that a chip in virtual time
        // that idles at once waits for the host instead of stopping.
        engine().add_outside_source();
        host_source_ = true;
    }
    {
        std::lock_guard lock(work_mutex_);
        running_ = true;
    }
    chip_running_ = true;
    io_ = std::thread([this] { io_loop(); });
}

void ChipServer::power_on() {
    uart_.attach(end_.get());
    host_present_ = host_fd_ >= 0;
    drive_cts();
    {
        std::lock_guard lock(from_chip_mutex_);
        cts_asserted_ = !uart_.rts_output();
        cts_known_ = true;
    }
    wake_.notify();
}

void ChipServer::drive_cts() {
    // Low (the firmware may send) only while a host is there, asserts its
    // RTS, and has room for more.
    uart_.set_cts_input(!(host_present_ && host_rts_ && !backlogged_));
}

// ---------------------------------------------------------------------------
// Work on the models
// ---------------------------------------------------------------------------

void ChipServer::submit(std::function<void(bool)> work) {
    std::lock_guard lock(work_mutex_);
    if (!running_) {
        after_stop_.push_back(std::move(work));
        work_cv_.notify_all();
        return;
    }
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    in_flight_.push_back(job);
    // The job stays listed until it has run: an inbox item is lost when the
    // chip stops in the middle of draining the inbox, and chip_stopped()
    // then runs what was never claimed.
    engine().post([this, job] {
        if (!job->claimed.exchange(true)) {
            job->work(true);
        }
        std::lock_guard relock(work_mutex_);
        std::erase(in_flight_, job);
    });
}

void ChipServer::chip_stopped() {
    std::vector<std::shared_ptr<Job>> unfinished;
    {
        std::lock_guard lock(work_mutex_);
        running_ = false;
        unfinished.swap(in_flight_);
    }
    chip_running_ = false;
    for (const auto& job : unfinished) {
        if (!job->claimed.exchange(true)) {
            job->work(false);
        }
    }
    // Bytes of a batch the chip never finished (its quiet-line look will
    // not run now) and those its UART flushed at the stop.
    wake_.notify();
}

int ChipServer::serve_until_exit() {
    std::unique_lock lock(work_mutex_);
    for (;;) {
        work_cv_.wait(lock, [this] { return !after_stop_.empty() || exit_status_ >= 0; });
        if (!after_stop_.empty()) {
            auto work = std::move(after_stop_.front());
            after_stop_.pop_front();
            lock.unlock();
            work(false);
            lock.lock();
            continue;
        }
        return exit_status_;
    }
}

void ChipServer::request_exit(int status) {
    std::lock_guard lock(work_mutex_);
    if (exit_status_ < 0) {
        exit_status_ = status;
    }
    work_cv_.notify_all();
}

void ChipServer::request_stop(const std::string& reason) {
    {
        std::lock_guard lock(work_mutex_);
        if (stop_requested_) {
            return;
        }
        stop_requested_ = true;
    }
    submit([reason](bool running) {
        if (running) {
            engine().stop(reason);
        }
    });
}

int ChipServer::finish(const Outcome& outcome, bool stay_after_halt, size_t receive_room) {
    bool ours = false;
    {
        std::lock_guard lock(work_mutex_);
        ours = stop_requested_;
    }
    if (outcome.kind == Outcome::Kind::Halted && !ours) {
        // Work on the models still in flight runs below, with the chip
        // stopped: bytes it carried count against what the halted UART
        // takes.
        halted_room_ = receive_room;
        halted_ = true;
    }
    chip_stopped();
    if (halted_ && halted_room_ == 0) {
        halted_rts_rises();
    }
    {
        // A click whose release was still on the timeline will never end.
        std::set<uint64_t> clicks;
        {
            std::lock_guard lock(reply_mutex_);
            clicks = clicks_;
        }
        for (uint64_t id : clicks) {
            reply(id, "error: the chip stopped before the click ended");
        }
    }
    if (outcome.kind == Outcome::Kind::Stopped && !ours) {
        return 0;
    }
    if (ours) {
        // Held in reset: the chip's pins let go, and its RTS line floats
        // high (deasserted) for the host.
        {
            std::lock_guard lock(from_chip_mutex_);
            cts_asserted_ = false;
            cts_known_ = true;
            ++cts_changes_;
        }
        wake_.notify();
        answer_hold();
    }
    if (outcome.kind == Outcome::Kind::Halted && !stay_after_halt) {
        return 1;
    }
    return serve_until_exit();
}

int ChipServer::serve_held_in_reset() {
    {
        std::lock_guard lock(work_mutex_);
        stop_requested_ = true;
    }
    held_ = true;
    return finish(Outcome{Outcome::Kind::Stopped, "held in reset by board control", 0}, /*stay_after_halt=*/true);
}

void ChipServer::answer_hold() {
    const uint64_t id = hold_request_.exchange(0);
    if (id != 0) {
        send_reply(id, "ok");
    }
}

void ChipServer::halted_receive(size_t n) {
    if (!halted_) {
        return;  // held in reset, or restarting: the bytes are lost
    }
    const size_t taken = std::min(n, halted_room_);
    halted_room_ -= taken;
    halted_held_ += n - taken;
    // Held back from the socket like bytes the firmware's RTS holds, but for
    // good: past kToChipHighWater the host's TCP window closes.
    to_chip_queued_ = halted_held_;
    if (halted_room_ == 0) {
        halted_rts_rises();
    }
}

void ChipServer::halted_rts_rises() {
    if (halted_rts_high_) {
        return;
    }
    halted_rts_high_ = true;
    // Its receive FIFO full, the UART raises RTS: the host's flow control
    // stops, as on the chip, and its stall detection takes over.
    {
        std::lock_guard lock(from_chip_mutex_);
        if (cts_asserted_ || !cts_known_) {
            cts_asserted_ = false;
            cts_known_ = true;
            ++cts_changes_;
        }
    }
    wake_.notify();
}

// ---------------------------------------------------------------------------
// I/O thread
// ---------------------------------------------------------------------------

bool ChipServer::chip_takes_data() const {
    return chip_running_.load() && !held_.load() && !restarting_;
}

bool ChipServer::to_chip_backpressured() const {
    return to_chip_in_flight_.load() + to_chip_queued_.load() > kToChipHighWater;
}

void ChipServer::io_loop() {
    if (host_fd_ >= 0) {
        open_session();
    }
    for (;;) {
        pollfd fds[3] = {
            {run_.control_fd, POLLIN, 0},
            {wake_.fd(), POLLIN, 0},
            {host_fd_, 0, 0},
        };
        const bool held_back = to_chip_backpressured();
        if (host_fd_ >= 0 && !restarting_) {
            fds[2].events = static_cast<short>((held_back ? 0 : POLLIN) | (session_->output().empty() ? 0 : POLLOUT));
        }
        if (poll(fds, 3, held_back ? kBackpressurePollMs : -1) < 0 && errno != EINTR) {
            std::fprintf(stderr, "wren-sim: poll: %s\n", std::strerror(errno));
            std::_Exit(2);
        }
        if (fds[0].revents != 0) {
            read_control();
        }
        if (fds[1].revents != 0) {
            wake_.drain();
        }
        if (power_lost_.exchange(false) && !restarting_) {
            begin_restart({}, "the power failed");
        }
        pull_from_chip();
        if (host_fd_ >= 0 && !restarting_ && (fds[2].revents & POLLOUT) != 0) {
            write_host();
        }
        if (host_fd_ >= 0 && !restarting_ && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            read_host();
        }
        if (held_back && !refresh_outstanding_.exchange(true)) {
            // The wire queue drains on the simulation thread; look at it
            // there.
            submit([this](bool running) {
                to_chip_queued_ = running ? uart_.send_pending() : halted_held_;
                refresh_outstanding_ = false;
                wake_.notify();
            });
        }
        if (restarting_ || quit_) {
            // This process is on its way out; the main thread ends it.
            return;
        }
    }
}

void ChipServer::open_session() {
    if (shared_->has_session) {
        session_ = std::make_unique<Rfc2217Session>(*line_, shared_->session);
        const std::vector<uint8_t> leftover(shared_->leftover.begin(),
                                            shared_->leftover.begin() + shared_->leftover_length);
        shared_->leftover_length = 0;
        if (!leftover.empty()) {
            host_bytes(leftover);
        }
    } else {
        session_ = std::make_unique<Rfc2217Session>(*line_);
        session_->greet();
    }
    write_host();
}

void ChipServer::read_host() {
    uint8_t buffer[kHostReadChunk];
    const ssize_t n = recv(host_fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        host_gone();
        return;
    }
    if (n > 0) {
        host_bytes(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
    }
}

void ChipServer::host_bytes(std::span<const uint8_t> bytes) {
    const size_t used = session_->feed(bytes);
    if (restart_pending_) {
        begin_restart(bytes.subspan(used), "reset by the host (DTR)");
        return;
    }
    write_host();
}

void ChipServer::write_host() {
    if (host_fd_ < 0) {
        return;
    }
    std::vector<uint8_t>& out = session_->output();
    if (!out.empty()) {
        const ssize_t n = send(host_fd_, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            out.erase(out.begin(), out.begin() + n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            host_gone();
            return;
        }
    }
    io_backlog_ = out.size() + session_->held_bytes();
    if (backlog_reported_ && io_backlog_.load() < kFromChipLowWater) {
        backlog_reported_ = false;
        submit([this](bool running) {
            backlogged_ = false;
            if (running) {
                drive_cts();
            }
        });
    }
}

void ChipServer::host_gone() {
    close(host_fd_);
    host_fd_ = -1;
    session_.reset();
    io_backlog_ = 0;
    // The supervisor keeps its own descriptor of the connection for the
    // next chip: it lets go of it too.
    const std::string message = "host-gone";
    send(run_.control_fd, message.data(), message.size(), MSG_NOSIGNAL);
    if (host_source_) {
        engine().remove_outside_source();
        host_source_ = false;
    }
    // Nobody drives the host's RTS any more: the line floats high, and the
    // chip keeps running.
    submit([this](bool running) {
        host_present_ = false;
        backlogged_ = false;
        if (running) {
            drive_cts();
        }
    });
}

void ChipServer::pull_from_chip() {
    std::vector<uint8_t> bytes;
    bool asserted = false;
    bool known = false;
    uint64_t changes = 0;
    {
        std::lock_guard lock(from_chip_mutex_);
        bytes.swap(from_chip_);
        asserted = cts_asserted_;
        known = cts_known_;
        changes = cts_changes_;
    }
    if (!session_ || restarting_) {
        return;  // nobody listens: the bytes fall off the line
    }
    if (!bytes.empty()) {
        check_baud();
        session_->line_data(bytes);
    }
    if (known) {
        // Several changes between two looks may leave the level where it
        // was; the client still hears that it moved.
        const bool changed = changes != cts_seen_ || asserted != session_->settings().cts;
        cts_seen_ = changes;
        session_->line_cts(asserted, changed);
    }
    write_host();
}

void ChipServer::check_baud() {
    if (!session_ || shared_->baud_warned) {
        return;
    }
    const uint32_t host = session_->settings().baud;
    const uint32_t chip = firmware_baud_.load();
    if (host == 0 || chip == 0) {
        return;
    }
    const double difference = host > chip ? host - chip : chip - host;
    if (difference <= kBaudTolerance * chip) {
        return;
    }
    shared_->baud_warned = true;
    std::fprintf(stderr,
                 "wren-sim: warning: the host set USART0 to %u baud, the firmware runs it at %u baud; bytes pass "
                 "at the firmware's rate\n",
                 host, chip);
}

void ChipServer::read_control() {
    char buffer[2048];
    const ssize_t n = recv(run_.control_fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) {
        // The supervisor is gone; so is the point of this process.
        std::fflush(stdout);
        std::_Exit(2);
    }
    if (n > 0) {
        control_message_received(parse_control_message(std::string_view(buffer, static_cast<size_t>(n))));
    }
}

void ChipServer::control_message_received(const ControlMessage& message) {
    if (message.kind == "clients") {
        const bool wanted = message.id > 0;
        if (wanted != board_source_) {
            board_source_ = wanted;
            if (wanted) {
                engine().add_outside_source();
            } else {
                engine().remove_outside_source();
            }
        }
        return;
    }
    if (message.kind == "reset") {
        if (held_) {
            send_reply(message.id, "error: the chip is held in reset (reset release lets it boot)");
            return;
        }
        // Answered by the supervisor once the fresh chip runs.
        if (!restarting_) {
            begin_restart({}, "reset from board control");
        }
        return;
    }
    if (message.kind == "hold") {
        if (held_ || restarting_) {
            send_reply(message.id, "ok");
            return;
        }
        // Answered once the chip has stopped (finish()).
        held_ = true;
        hold_request_ = message.id;
        request_stop("held in reset by board control");
        return;
    }
    if (message.kind == "release") {
        // Answered by the supervisor once the fresh chip runs.
        if (!restarting_) {
            begin_restart({}, "released from reset by board control");
        }
        return;
    }
    if (message.kind != "cmd") {
        if (control_listener_) {
            control_listener_(message);
        }
        return;
    }
    const BoardParse parse = board_parse(message.text);
    {
        std::lock_guard lock(reply_mutex_);
        unanswered_.insert(message.id);
        if (parse.command && parse.command->verb == BoardCommand::Verb::Click) {
            clicks_.insert(message.id);
        }
    }
    if (!parse.command) {
        reply(message.id, "error: " + parse.error);
        return;
    }
    const uint64_t id = message.id;
    if (parse.command->verb == BoardCommand::Verb::PowerCut) {
        power_cut(id, *parse.command);
        return;
    }
    submit([this, id, command = *parse.command](bool running) {
        board_execute(command, running, [this, id](std::string answer) { reply(id, answer); });
    });
}

void ChipServer::begin_restart(std::span<const uint8_t> leftover, const char* reason) {
    restarting_ = true;
    request_stop(reason);
    if (host_fd_ >= 0 && session_) {
        // The next chip process takes the connection over where this one
        // stops reading: the session's state, and the bytes read past the
        // command that asked for the reset.
        shared_->session = session_->state();
        shared_->has_session = true;
        const size_t n = std::min(leftover.size(), shared_->leftover.size());
        std::copy_n(leftover.begin(), n, shared_->leftover.begin());
        shared_->leftover_length = static_cast<uint32_t>(n);
        send_all(host_fd_, session_->output(), kHandOverFlushMs);
        session_->output().clear();
    } else {
        shared_->has_session = false;
        shared_->leftover_length = 0;
    }
    request_exit(kChipExitRestart);
}

void ChipServer::power_cut(uint64_t id, const BoardCommand& command) {
    if (held_ || restarting_) {
        reply(id, "error: the chip is not running (reset it)");
        return;
    }
    submit([this, id, command](bool running) {
        if (!running) {
            reply(id, "error: the chip is not running (reset it)");
            return;
        }
        using CutAt = BoardCommand::CutAt;
        if (command.cut_at == CutAt::Now) {
            reply(id, "ok");
            nwp::nwp_flash().cut_power_now();
            power_failed("a cut from board control");
        }
        if (command.cut_at == CutAt::Time) {
            engine().schedule_in(static_cast<Nanos>(command.counts) * kNanosPerMilli, [this, ms = command.counts] {
                nwp::nwp_flash().cut_power_now();
                power_failed(std::to_string(ms) + " ms after board control asked");
            });
            reply(id, "ok");
            return;
        }
        nwp::PowerCutPlan plan;
        plan.trigger = command.cut_at == CutAt::Program ? nwp::PowerCutPlan::Trigger::Program
                       : command.cut_at == CutAt::Erase ? nwp::PowerCutPlan::Trigger::Erase
                                                        : nwp::PowerCutPlan::Trigger::Operation;
        plan.count = static_cast<uint64_t>(command.counts);
        plan.seed = engine().now() + 1;
        nwp::flash_chip().plan_power_cut(plan, [this](const std::string& where) { power_failed(where); });
        reply(id, "ok");
    });
}

void ChipServer::power_failed(const std::string& where) {
    {
        std::lock_guard lock(work_mutex_);
        stop_requested_ = true;
    }
    power_lost_ = true;
    wake_.notify();
    engine().stop("power cut at " + where);
}

void ChipServer::reply(uint64_t id, const std::string& text) {
    {
        std::lock_guard lock(reply_mutex_);
        if (unanswered_.erase(id) == 0) {
            return;
        }
        clicks_.erase(id);
    }
    send_reply(id, text);
}

void ChipServer::send_reply(uint64_t id, const std::string& text) {
    // One datagram a message: threads that answer at once do not mix.
    const std::string message = control_message("reply", id, text);
    send(run_.control_fd, message.data(), message.size(), MSG_NOSIGNAL);
}

}  // namespace wren::sim::bridge
