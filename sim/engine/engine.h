// The simulation engine: one simulated chip in this process.
//
// It owns simulated time (nanoseconds), the timeline of hardware events, the
// CPU model, the SysTick timer, the execution contexts (fibers) of the
// firmware, and an inbox through which host I/O threads hand data in.
//
// One host thread runs all of it. Firmware code runs in zero simulated time;
// time advances only when the CPU idles (wait_for_interrupt jumps to the
// next event) or busy-waits (busy_wait_ns, read_cycle_counter). Events of one
// instant run in (priority, order of scheduling) order, and the CPU takes
// its interrupts after all of them.
//
// Two ways to run: Virtual (as fast as possible; identical inputs give
// identical runs) and RealTime (the same virtual time, never allowed to run
// ahead of the monotonic wall clock).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sim/engine/cpu.h"
#include "sim/engine/fiber.h"
#include "sim/engine/systick.h"

namespace wren::sim {

using Nanos = uint64_t;

inline constexpr Nanos kNanosPerMicro = 1'000;
inline constexpr Nanos kNanosPerMilli = 1'000'000;
inline constexpr Nanos kNanosPerSecond = 1'000'000'000;

enum class TimeMode { Virtual, RealTime };

struct EngineConfig {
    TimeMode mode = TimeMode::Virtual;
    // The core clock at reset; the clock bring-up may change it.
    uint32_t core_clock_hz = 180'000'000;
    // Cycles that pass on every read of the cycle counter, so that a loop
    // spinning on it reaches its end.
    uint32_t cycles_per_counter_read = 32;
    // A CPU that reaches no delivery point for this long of wall time is
    // reported (naming the running context) and the process exits.
    double stall_limit_seconds = 5.0;
    // Host stack of each firmware context (committed lazily).
    size_t fiber_stack_bytes = 0;  // 0: the default for this build
    // What a watched context that goes past its stack limit (watch_stack)
    // causes: a warning on standard error, or a halt (for tests).
    bool halt_on_stack_overflow = false;
    // Record a trace of context switches and exception entries.
    bool trace = false;
    // Simulated time after which the run is stopped as a halt (0: none).
    Nanos time_limit = 0;
};

struct Outcome {
    enum class Kind { Stopped, Halted };
    Kind kind = Kind::Stopped;
    std::string message;
    Nanos time = 0;
};

class Engine {
public:
    using EventId = uint64_t;
    using Action = std::function<void()>;

    explicit Engine(EngineConfig config = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Runs `reset_handler` on the main stack as the core's reset handler,
    // until the chip halts or the simulation is stopped. Once per engine.
    Outcome run(std::function<void()> reset_handler);

    // Halts the chip for good: no firmware context runs again and run()
    // returns with Kind::Halted and the message. Callable from any firmware
    // context or event.
    [[noreturn]] void halt(std::string message);
    // Ends the simulation without a fault (tests, a time limit of the
    // program): run() returns with Kind::Stopped.
    [[noreturn]] void stop(std::string reason);

    // --- Time ---------------------------------------------------------------
    Nanos now() const {
        return now_;
    }
    TimeMode mode() const {
        return config_.mode;
    }
    uint32_t core_clock_hz() const {
        return core_clock_hz_;
    }
    void set_core_clock_hz(uint32_t hz);
    // Cycles of the core clock since reset (no side effect).
    uint64_t cycles() const;
    // First instant at which cycles() >= cycle.
    Nanos time_of_cycle(uint64_t cycle) const;
    // The data watchpoint unit's cycle counter as firmware reads it: a few
    // cycles pass on every read (a delivery point).
    uint32_t read_cycle_counter();
    // Spins the CPU for `ns`: events due meanwhile run at their own time and
    // interrupts are taken as the masks allow.
    void busy_wait_ns(Nanos ns);
    // Wait-for-interrupt: sleeps until an exception is pending that would
    // wake the core, then takes what the masks allow.
    void wait_for_interrupt();

    // --- Timeline -----------------------------------------------------------
    // Lower `priority` runs first among events of one instant.
    EventId schedule_at(Nanos when, Action action, int priority = 0);
    EventId schedule_in(Nanos delay, Action action, int priority = 0);
    bool cancel(EventId id);
    size_t events_pending() const {
        return heap_.size();
    }
    // Order among events of one instant is fixed when they are scheduled. A
    // model that keeps one event and moves it lazily (instead of cancelling
    // and scheduling again at every change) takes an order mark at each
    // change and schedules with the last one, so that its event sorts as
    // the cancelled-and-rescheduled one would have.
    uint64_t take_order_mark() {
        return next_sequence_++;
    }
    EventId schedule_at_marked(Nanos when, Action action, uint64_t order_mark, int priority = 0);

    // --- Outside world ------------------------------------------------------
    // Thread-safe: queue `action` to run on the simulation thread at the
    // next delivery point that lets time pass (stamped with the simulated
    // time of that moment). Wakes a sleeping CPU.
    void post(Action action);
    // While at least one outside source is registered, a CPU asleep with an
    // empty timeline waits for the inbox instead of halting as dead.
    void add_outside_source();
    void remove_outside_source();

    // --- Models -------------------------------------------------------------
    Cpu& cpu() {
        return cpu_;
    }
    SysTick& systick() {
        return systick_;
    }
    // The core's debug units: the data watchpoint unit's cycle counter runs
    // from where it was enabled; a debugger may be attached.
    struct CoreDebug {
        bool cycle_counter_enabled = false;
        uint64_t cycle_counter_base = 0;
        bool debugger_attached = false;
    };
    CoreDebug& core_debug() {
        return core_debug_;
    }

    // --- Execution contexts ---------------------------------------------------
    Fiber* fiber_create(const char* name, void (*entry)(void*), void* argument);
    // Releases a fiber that is not running (its stack returns to the pool).
    void fiber_destroy(Fiber* fiber);
    void fiber_switch(Fiber* to);
    Fiber* current_fiber() const {
        return current_;
    }
    void fiber_rename(Fiber* fiber, const char* name);
    size_t fiber_stack_free_min(const Fiber* fiber) const;
    size_t fiber_stack_bytes() const {
        return stacks_.stack_bytes();
    }

    // --- Stack use of firmware code -------------------------------------------
    // A fiber's host stack holds more than the firmware's frames: the
    // simulator's own (interrupt delivery, context switches, the models under
    // a register access) run on it too, at any depth. So the firmware's own
    // use is sampled instead: at every point where firmware calls into the
    // simulator in thread mode (each delivery point, busy-wait and
    // wait-for-interrupt), the depth of the stack at that call is noted for
    // the running fiber. Frames of interrupt handlers are never counted (on
    // the chip they run on the main stack).
    //
    // Starts watching the current fiber from the caller's frame down. Past
    // `limit_bytes` below it (0: no limit), the fiber is reported once:
    // "<name> <what>" as a warning on standard error, or a halt with that
    // message when the engine is configured to halt (then `what` should say
    // what the limit means, in the firmware's terms).
    void watch_stack(size_t limit_bytes, std::string what);
    // Deepest sampled use of the watched code of `fiber`, in host bytes (0
    // for a fiber that is not watched or has not been sampled yet).
    size_t watched_stack_peak(const Fiber* fiber) const;
    // Notes the running fiber's current depth (see above). Cheap: a compare
    // unless the depth is a new deepest.
    void sample_stack() {
        Fiber* f = current_;
        if (f->watch_base == 0 || cpu_.ipsr() != 0) {
            return;
        }
        const auto sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        if (f->watch_deepest == 0 || sp < f->watch_deepest) {
            f->watch_deepest = sp;
            if (f->watch_limit != 0 && f->watch_base - sp > f->watch_limit && !f->watch_reported) {
                stack_over_limit(f);
            }
        }
    }

    // --- Diagnostics ----------------------------------------------------------
    bool tracing() const {
        return config_.trace;
    }
    void trace(const std::string& line);
    const std::vector<std::string>& trace_log() const {
        return trace_;
    }
    void note_exception_entry(unsigned exception_number);
    uint64_t delivery_points() const {
        return progress_.load(std::memory_order_relaxed);
    }

private:
    struct Key {
        Nanos when;
        int priority;
        uint64_t sequence;
        bool operator<(const Key& other) const {
            if (when != other.when)
                return when < other.when;
            if (priority != other.priority)
                return priority < other.priority;
            return sequence < other.sequence;
        }
    };

    [[noreturn]] void finish(Outcome::Kind kind, std::string message);
    void stack_over_limit(Fiber* fiber);
    void on_resumed(void* from_fiber, void* from_context);
    void run_events_at_now();
    void drain_inbox();
    bool inbox_has_items() const {
        return inbox_nonempty_.load(std::memory_order_acquire);
    }
    // Real time: wait until the wall clock reaches `when`; returns false if
    // woken earlier by the inbox (now_ then moved to the wall clock's time).
    bool pace_until(Nanos when, bool wake_on_inbox);
    Nanos wall_now_as_sim() const;
    void sleep_on_inbox();
    void stall_monitor();
    void stop_monitor();
    void count_progress() {
        progress_.fetch_add(1, std::memory_order_relaxed);
    }

    EngineConfig config_;
    Nanos now_ = 0;
    uint32_t core_clock_hz_;
    uint64_t cycle_base_ = 0;
    Nanos cycle_base_time_ = 0;

    Cpu cpu_;
    SysTick systick_;
    CoreDebug core_debug_;

    // The timeline: a binary heap of slot numbers over a pool of slots that
    // are reused, so that scheduling, running and cancelling allocate
    // nothing once the pool has grown to the most events ever pending. Each
    // slot knows its place in the heap (a cancel takes it out at once). An
    // event runs in its slot, which is released after it returns: an event
    // may busy-wait and so run further events, and one that halts the chip
    // never returns (its slot is freed with the engine). The pool grows in
    // blocks that never move, so a running event's slot stays where it is.
    struct Slot {
        Action action;
        uint32_t generation = 0;  // bumped at each release: stale ids miss
        uint32_t heap_index = 0;
        bool pending = false;
    };
    static constexpr uint32_t kNotInHeap = UINT32_MAX;
    bool timeline_empty() const {
        return heap_.empty();
    }
    // A heap entry carries its event's key, so that ordering the heap
    // touches only the heap's own array.
    struct HeapEntry {
        Key key;
        uint32_t slot;
    };
    Nanos next_event_time() const {
        return heap_.front().key.when;
    }
    void heap_place(size_t index, const HeapEntry& entry) {
        heap_[index] = entry;
        slot_at(entry.slot).heap_index = static_cast<uint32_t>(index);
    }
    void heap_up(size_t index, HeapEntry entry);
    void heap_down(size_t index, HeapEntry entry);
    void heap_remove(size_t index);
    void release_slot(uint32_t index);

    static constexpr uint32_t kSlotBlockShift = 6;
    Slot& slot_at(uint32_t index) {
        return slot_blocks_[index >> kSlotBlockShift][index & ((1u << kSlotBlockShift) - 1)];
    }
    std::vector<std::unique_ptr<Slot[]>> slot_blocks_;
    uint32_t slot_count_ = 0;
    std::vector<uint32_t> free_slots_;
    std::vector<HeapEntry> heap_;
    uint64_t next_sequence_ = 1;

    std::mutex inbox_mutex_;
    std::condition_variable inbox_cv_;
    std::deque<Action> inbox_;
    std::atomic<bool> inbox_nonempty_{false};
    std::atomic<int> outside_sources_{0};

    FiberStackPool stacks_;
    std::vector<std::unique_ptr<Fiber>> fibers_;
    Fiber host_fiber_;
    Fiber* current_ = nullptr;
    std::function<void()> reset_handler_;
    Outcome outcome_;
    bool ran_ = false;

    std::chrono::steady_clock::time_point wall_origin_;
    Nanos sim_origin_ = 0;
    Nanos wall_seen_ = 0;  // the wall clock (as simulated time) when last read

    std::atomic<uint64_t> progress_{0};
    std::atomic<bool> asleep_{false};
    std::atomic<bool> monitor_stop_{false};
    std::atomic<const char*> running_name_{""};
    std::thread monitor_;
    std::mutex monitor_mutex_;
    std::condition_variable monitor_cv_;

    std::vector<std::string> trace_;
    std::unordered_map<const Fiber*, std::string> watch_what_;
};

// The engine of the chip being simulated in this process. Firmware-facing
// models and the RTOS port reach it through here; it is an error to call
// this when no engine exists.
Engine& engine();
bool engine_exists();

}  // namespace wren::sim
