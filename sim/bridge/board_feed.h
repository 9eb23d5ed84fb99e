// A chip process's side of the board watch (board_watch.h): it tells the
// supervisor how the LED, the controls and the chip stand, so that a page
// or a script watching the board follows it.
//
// The LED is sampled, not traced: a sampling thread asks the simulation
// thread for a look every kSampleInterval of wall time while the supervisor
// reports watchers, and only what changed is sent. A person watching sees
// the PWM's effects (a 10 ms fade step, a 500 ms blink) at the rate a
// screen shows them, and a chip run in virtual time, or one nobody
// watches, pays nothing beyond an idle thread.
//
// Threads: start() and chip_stopped() on the main thread; power_on() and
// the samples on the simulation thread; watchers() on the chip server's
// I/O thread. Messages go out on the control socket, one datagram each,
// which the chip server's answers share safely.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "sim/engine/engine.h"

namespace wren::sim::bridge {

class BoardFeed {
public:
    static constexpr std::chrono::milliseconds kSampleInterval{20};

    explicit BoardFeed(int control_fd);
    ~BoardFeed();
    BoardFeed(const BoardFeed&) = delete;
    BoardFeed& operator=(const BoardFeed&) = delete;

    // Main thread, before the engine runs: starts the sampling thread.
    void start();
    // The supervisor's count of watchers ("watchers N"). Any thread.
    void watchers(uint64_t count);
    // Simulation thread, at reset: the chip runs.
    void power_on();
    // Main thread, once the engine's run() has returned (the models are
    // this thread's now): stops sampling, sends the board as it was left
    // and why the chip stopped.
    void chip_stopped(const Outcome& outcome);

private:
    void sampling_loop();
    // Simulation thread while the chip runs, the main thread after.
    void sample();
    void send(const std::string& text);

    const int control_fd_;
    std::atomic<uint64_t> watchers_{0};
    std::atomic<bool> sample_posted_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool quit_ = false;
    std::thread thread_;
    // Simulation thread (main thread after the run): what was sent last.
    std::string led_sent_;
    std::string controls_sent_;
};

}  // namespace wren::sim::bridge
