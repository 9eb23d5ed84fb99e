// Shared helpers for the kernel's simulated-time tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/rtos/rtos.h"
#include "sim/engine/engine.h"
#include "tests/support/sim_test.h"

namespace rtos_test {

inline constexpr uint64_t kTickNs = 1'000'000;

// Keeps the CPU busy for `ns` of simulated time: ticks and interrupts are
// taken meanwhile, so equal-priority tasks can be sliced and higher ones can
// preempt.
inline void spin_ns(uint64_t ns) {
    wren::sim::engine().busy_wait_ns(ns);
}

// Spins until the tick count reaches `tick` (in small steps so that a switch
// lands close to the tick).
inline void spin_until_tick(rtos::Tick tick) {
    while (static_cast<int32_t>(rtos::tick_count() - tick) < 0) {
        spin_ns(20'000);
    }
}

// Looks a task up by name in a snapshot (a failure and an empty entry when
// it is not there).
inline const rtos::TaskStatus& find_status(const std::vector<rtos::TaskStatus>& snapshot, const std::string& name) {
    for (const auto& status : snapshot) {
        if (name == status.name) {
            return status;
        }
    }
    ADD_FAILURE() << "no task named " << name << " in the snapshot";
    static const rtos::TaskStatus missing{nullptr, "", 0, rtos::TaskState::Invalid, 0, 0, 0, nullptr, 0};
    return missing;
}

inline std::vector<rtos::TaskStatus> snapshot(uint32_t* total_run_time = nullptr) {
    std::vector<rtos::TaskStatus> statuses(rtos::task_count() + 4);
    const uint32_t filled =
        rtos::task_system_state(statuses.data(), static_cast<uint32_t>(statuses.size()), total_run_time);
    statuses.resize(filled);
    return statuses;
}

// A message queue of uint32_t items with its storage.
template <uint32_t Length>
struct WordQueue {
    rtos::Queue control;
    std::array<uint32_t, Length> storage{};
    rtos::QueueHandle handle =
        rtos::queue_create_static(Length, sizeof(uint32_t), reinterpret_cast<uint8_t*>(storage.data()), &control);
};

// A stream buffer carrying up to Capacity bytes.
template <size_t Capacity>
struct Stream {
    rtos::StreamBuffer control;
    std::array<uint8_t, Capacity + 1> storage{};
    rtos::StreamBufferHandle handle;
    explicit Stream(size_t trigger_level)
        : handle(rtos::stream_buffer_create_static(storage.size(), trigger_level, storage.data(), &control)) {}
};

class KernelTest : public wren::test::SimTest {};

}  // namespace rtos_test
