// A chip process's outside: the host's RFC 2217 connection on USART0, the
// board control commands the supervisor passes on, and the reset requests
// of both.
//
// Threads. The simulation runs on the process's main thread. One I/O thread
// serves the host's socket and the supervisor's control socket; it never
// touches a model. Work on the models goes through submit(): while the
// chip runs it is posted to the engine's inbox and runs on the simulation
// thread at the next delivery point; once the chip has stopped (halted,
// held in reset) it runs on the main thread, which then has the models to
// itself. USART0's endpoint callbacks run on the simulation thread and only
// hand bytes and line changes to the I/O thread.
//
// Flow control end to end:
// - host to chip: bytes wait in the UART model's wire queue, which the
//   firmware's RTS paces; when more than kToChipHighWater bytes wait, the
//   I/O thread stops reading the socket, so TCP pushes back on the host;
// - chip to host: when more than kFromChipHighWater bytes wait for a slow
//   (or suspended) host, the host's side of the line deasserts its RTS, as
//   a host UART with automatic flow control does when its buffer fills, and
//   the firmware's transmitter waits.
//
// Reset. DTR asserted by the host gives one reset pulse (a capacitor-coupled
// automatic reset, as on development boards): this process ends with
// kChipExitRestart after the connection's state went to the shared block,
// and the supervisor starts a fresh chip on it; so does a board "reset" or
// "release". A board "hold" stops the chip (held in reset; the connection
// is still served) until a release.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim/bridge/board_control.h"
#include "sim/bridge/chip_run.h"
#include "sim/bridge/net.h"
#include "sim/bridge/rfc2217.h"
#include "sim/engine/engine.h"
#include "sim/soc/uart_model.h"

namespace wren::sim::bridge {

inline constexpr size_t kToChipHighWater = 64 * 1024;
inline constexpr size_t kFromChipHighWater = 64 * 1024;
inline constexpr size_t kFromChipLowWater = 16 * 1024;
// Bytes from the chip reach the host in batches of up to this many, or
// once the line has been quiet for kFromChipQuietNs (about 18 byte times
// at the link's rate; far below what a person or a protocol timer notices).
inline constexpr size_t kFromChipBatchBytes = 1024;
inline constexpr Nanos kFromChipQuietNs = 16 * kNanosPerMicro;

class ChipServer {
public:
    ChipServer(const ChipRun& run, soc::UartModel& usart0);
    // Stops serving (see shutdown()).
    ~ChipServer();
    ChipServer(const ChipServer&) = delete;
    ChipServer& operator=(const ChipServer&) = delete;

    // Main thread, the engine created and not yet running: starts serving.
    void start();
    // Simulation thread, first thing at reset: attaches to USART0 and
    // drives its CTS input as the host's RTS stands.
    void power_on();
    // Main thread, once the engine's run() has returned: finishes the work
    // in flight and decides what this process does next. A stop that this
    // server asked for (a hold from board control), or a halt with
    // `stay_after_halt`, keeps serving until a reset is asked for. Returns
    // the process's exit status: 0 for another stop, 1 for a halt,
    // kChipExitRestart.
    //
    // A halted chip no longer drains USART0: it takes `receive_room` more
    // bytes from the host (its receive FIFO and a receive DMA still
    // running, soc_models_receive_room()), then its RTS rises for good and
    // the host's flow control stops; what the host sends on waits in this
    // server, and past kToChipHighWater in TCP.
    int finish(const Outcome& outcome, bool stay_after_halt, size_t receive_room = 0);
    // Main thread, after start(), instead of running the chip: board
    // control holds it in reset. Serves the connection (RTS floats high,
    // bytes sent are lost) until a release or a new host. Returns the
    // process's exit status (kChipExitRestart).
    int serve_held_in_reset();
    // Simulation thread: the chip's power failed (a planned cut fell at
    // `where`). The chip stops now; this process then ends with
    // kChipExitRestart like a reset, and a fresh chip boots from the flash
    // as the cut left it.
    [[noreturn]] void power_failed(const std::string& where);
    // Main thread, before start(): `listener` gets the supervisor's messages
    // that the server itself does not handle, on the I/O thread.
    void set_control_listener(std::function<void(const ControlMessage&)> listener) {
        control_listener_ = std::move(listener);
    }
    // Ends the I/O thread and waits for it. A chip process never needs it
    // (it ends with _exit); a test that runs a server in its own process
    // does, before the engine goes.
    void shutdown();

private:
    class LineToChip;
    class ChipEnd;
    struct Job {
        std::function<void(bool)> work;
        std::atomic<bool> claimed{false};
    };

    // --- work on the models ---------------------------------------------------
    // Runs work(true) on the simulation thread while the chip runs, or
    // work(false) on the main thread once it has stopped; exactly once
    // either way. Any thread.
    void submit(std::function<void(bool chip_running)> work);
    void chip_stopped();
    int serve_until_exit();
    void request_exit(int status);
    void request_stop(const std::string& reason);

    // --- I/O thread -----------------------------------------------------------
    void io_loop();
    void open_session();
    void read_host();
    void host_bytes(std::span<const uint8_t> bytes);
    void write_host();
    void host_gone();
    void pull_from_chip();
    void read_control();
    void control_message_received(const ControlMessage& message);
    void begin_restart(std::span<const uint8_t> leftover, const char* reason);
    void power_cut(uint64_t id, const BoardCommand& command);
    void check_baud();
    bool chip_takes_data() const;
    // Once the chip has halted (main thread): `n` more bytes reached it.
    void halted_receive(size_t n);
    void halted_rts_rises();
    void answer_hold();
    bool to_chip_backpressured() const;
    // Answers board command `id`, unless it was answered already.
    void reply(uint64_t id, const std::string& text);
    void send_reply(uint64_t id, const std::string& text);

    // --- simulation thread ----------------------------------------------------
    void drive_cts();

    const ChipRun run_;
    soc::UartModel& uart_;
    SharedConnection* const shared_;
    std::unique_ptr<LineToChip> line_;
    std::unique_ptr<ChipEnd> end_;

    // Work on the models.
    std::mutex work_mutex_;
    std::condition_variable work_cv_;
    bool running_ = false;
    std::vector<std::shared_ptr<Job>> in_flight_;
    std::deque<std::function<void(bool)>> after_stop_;
    bool stop_requested_ = false;
    int exit_status_ = -1;
    std::atomic<bool> chip_running_{false};

    // I/O thread.
    std::thread io_;
    std::atomic<bool> quit_{false};
    WakeFd wake_;
    int host_fd_ = -1;
    std::unique_ptr<Rfc2217Session> session_;
    std::atomic<bool> held_{false};          // board control holds the chip in reset
    std::atomic<uint64_t> hold_request_{0};  // the hold to answer once stopped
    bool restart_pending_ = false;           // a restart is due once feed() returns
    bool restarting_ = false;                // the connection is handed over: stop reading
    bool host_source_ = false;
    bool board_source_ = false;
    uint64_t cts_seen_ = 0;
    std::atomic<size_t> to_chip_in_flight_{0};
    std::atomic<size_t> to_chip_queued_{0};
    std::atomic<bool> refresh_outstanding_{false};
    std::atomic<bool> backlog_reported_{false};

    // Handed from the simulation thread to the I/O thread.
    std::mutex from_chip_mutex_;
    std::vector<uint8_t> from_chip_;
    bool cts_asserted_ = false;
    bool cts_known_ = false;
    uint64_t cts_changes_ = 0;
    std::atomic<size_t> io_backlog_{0};
    std::atomic<uint32_t> firmware_baud_{0};

    // Once the chip has halted (main thread): what its UART still takes,
    // what waits beyond it, and whether its RTS has risen.
    std::atomic<bool> halted_{false};
    size_t halted_room_ = 0;
    size_t halted_held_ = 0;
    bool halted_rts_high_ = false;

    // Simulation thread (or the main thread once the chip has stopped).
    bool host_present_ = false;
    bool host_rts_ = false;
    bool backlogged_ = false;

    // The power failed: set on the simulation thread, acted on by the I/O
    // thread (a restart).
    std::atomic<bool> power_lost_{false};
    std::function<void(const ControlMessage&)> control_listener_;

    // Answers to board commands: each once.
    std::mutex reply_mutex_;
    std::set<uint64_t> unanswered_;
    std::set<uint64_t> clicks_;
};

}  // namespace wren::sim::bridge
