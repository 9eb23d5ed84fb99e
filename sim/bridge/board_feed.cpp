#include "sim/bridge/board_feed.h"

#include <sys/socket.h>

#include "sim/board/board.h"
#include "sim/bridge/board_control.h"
#include "sim/bridge/board_watch.h"
#include "sim/bridge/chip_run.h"

namespace wren::sim::bridge {

BoardFeed::BoardFeed(int control_fd) : control_fd_(control_fd) {}

BoardFeed::~BoardFeed() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void BoardFeed::start() {
    thread_ = std::thread([this] { sampling_loop(); });
}

void BoardFeed::watchers(uint64_t count) {
    {
        // Under the lock, so that the sampling thread cannot miss the wake
        // between its look at the count and its wait.
        std::lock_guard lock(mutex_);
        watchers_ = count;
    }
    wake_.notify_all();
}

void BoardFeed::power_on() {
    send(board_chip_running_text());
    sample();
}

void BoardFeed::chip_stopped(const Outcome& outcome) {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    sample();
    send(outcome.kind == Outcome::Kind::Halted ? board_chip_halted_text(outcome.message)
                                               : board_chip_reset_text(outcome.message));
}

void BoardFeed::sampling_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Asleep while nobody watches; then one look per interval.
        wake_.wait(lock, [this] { return quit_ || watchers_.load() > 0; });
        wake_.wait_for(lock, kSampleInterval, [this] { return quit_; });
        if (quit_) {
            return;
        }
        // One look in flight at a time: a chip too busy to take it soon
        // gets no pile of them.
        if (watchers_.load() == 0 || sample_posted_.exchange(true)) {
            continue;
        }
        engine().post([this] {
            sample();
            sample_posted_ = false;
        });
    }
}

void BoardFeed::sample() {
    const board::Board& b = board::board();
    std::string led = "led " + board_led_text(b.led());
    if (led != led_sent_) {
        send(led);
        led_sent_ = std::move(led);
    }
    std::string controls = board_controls_text(b);
    if (controls != controls_sent_) {
        send(controls);
        controls_sent_ = std::move(controls);
    }
}

void BoardFeed::send(const std::string& text) {
    // A datagram goes whole or not at all; a supervisor that is gone ends
    // this process through the chip server anyway.
    const std::string message = control_message("view", 0, text);
    ::send(control_fd_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace wren::sim::bridge
