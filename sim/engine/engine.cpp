/*
 * Runs one simulated chip's firmware on a single host thread, switching between firmware fibers
 * with Boost.Context and tracking each fiber's state here. run() starts the reset handler on a
 * fresh "main" fiber and regains control only when finish() jumps back to the host fiber.
 * Simulated time moves forward only inside busy_wait_ns() and wait_for_interrupt(). Each pass
 * there drains the inbox that other threads fill through post(), paces against the wall clock in
 * RealTime mode, and runs due events from a binary heap over reusable slots. A watcher thread
 * reads the atomic progress counter and ends the process if it stops moving.
 */
#include "sim/engine/engine.h"

#include <boost/context/detail/fcontext.hpp>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
// Under AddressSanitizer, every fiber switch is announced to it with the new stack's bounds.
#define WREN_ASAN 1
#else
#define WREN_ASAN 0
#endif

namespace wren::sim {

namespace ctx = boost::context::detail;

namespace {

// Time in ns times clock in Hz needs more than 64 bits. At 180 MHz, 64 bits overflow after about
// 100 s of simulated time.
__extension__ typedef unsigned __int128 Wide;

// Set by the constructor and cleared by the destructor, so at most one engine exists at a time.
Engine* g_engine = nullptr;

#if WREN_ASAN
constexpr size_t kDefaultFiberStack = 1024 * 1024;
#else
constexpr size_t kDefaultFiberStack = 256 * 1024;
#endif

// Transfer record handed across a switch: who we came from.
struct SwitchFrom {
    // The context being left. The receiving side stores its saved context in on_resumed().
    Fiber* fiber;
};

}  // namespace

// Aborts rather than returning a null reference.
Engine& engine() {
    if (g_engine == nullptr) {
        std::fprintf(stderr, "wren-sim: no simulated chip exists\n");
        std::abort();
    }
    return *g_engine;
}

bool engine_exists() {
    return g_engine != nullptr;
}

Engine::Engine(EngineConfig config)
    : config_(config),
      core_clock_hz_(config.core_clock_hz),
      cpu_(*this),
      systick_(*this),
      stacks_(config.fiber_stack_bytes != 0 ? config.fiber_stack_bytes : kDefaultFiberStack) {
    // A second live engine is fatal rather than silently replacing the global.
    if (g_engine != nullptr) {
        std::fprintf(stderr, "wren-sim: only one simulated chip may exist at a time\n");
        std::abort();
    }
    g_engine = this;
    // The host fiber stands for the thread that calls run(). It has no pooled stack, and its
    // context is filled in when the first switch leaves it.
    host_fiber_.name = "host";
    current_ = &host_fiber_;
}

Engine::~Engine() {
    // The watcher thread must be joined before the object it reads goes away.
    stop_monitor();
    g_engine = nullptr;
}

// ---------------------------------------------------------------------------
// Run, halt, stop
// ---------------------------------------------------------------------------

Outcome Engine::run(std::function<void()> reset_handler) {
    if (ran_) {
        std::fprintf(stderr, "wren-sim: an engine runs once\n");
        std::abort();
    }
    ran_ = true;
    reset_handler_ = std::move(reset_handler);
    wall_origin_ = std::chrono::steady_clock::now();
    sim_origin_ = now_;
    // Priority 1<<30 sorts this event after normal-priority events of the same instant, so those
    // still run. It ends the run as a halt.
    if (config_.time_limit != 0) {
        schedule_at(
            config_.time_limit,
            [this] {
                halt("simulated time limit of " + std::to_string(config_.time_limit / kNanosPerMilli) + " ms reached");
            },
            /*priority=*/1 << 30);
    }
    if (config_.stall_limit_seconds > 0) {
        monitor_ = std::thread([this] { stall_monitor(); });
    }
    // If the reset handler returns, the chip halts. The entry lambda captures nothing because
    // fiber entries are plain function pointers.
    Fiber* main_stack = fiber_create(
        "main",
        [](void* self) {
            auto* engine_ = static_cast<Engine*>(self);
            engine_->reset_handler_();
            engine_->halt("the reset handler returned");
        },
        this);
    // Returns only when finish() jumps back to the host fiber's context.
    fiber_switch(main_stack);
    // Back on the host thread: the chip halted or the run was stopped.
    stop_monitor();
    return outcome_;
}

// Records the outcome, then leaves the current fiber for the host fiber and never comes back. That
// is why it is noreturn.
void Engine::finish(Outcome::Kind kind, std::string message) {
    outcome_.kind = kind;
    outcome_.message = std::move(message);
    outcome_.time = now_;
    if (config_.trace) {
        trace(std::string(kind == Outcome::Kind::Halted ? "halt: " : "stop: ") + outcome_.message);
    }
    // No firmware context runs again: the host thread leaves for good, and
    // the fibers are never resumed (they are not unwound either, exactly as
    // a halted core never returns from where it stopped).
    Fiber* from = current_;
    current_ = &host_fiber_;
#if WREN_ASAN
    // A null fake-stack slot tells the sanitizer the fiber being left will never resume.
    __sanitizer_start_switch_fiber(nullptr, host_fiber_.asan_bottom, host_fiber_.asan_size);
#endif
    SwitchFrom record{from};
    ctx::jump_fcontext(host_fiber_.context, &record);
    std::abort();  // never resumed
}

void Engine::halt(std::string message) {
    finish(Outcome::Kind::Halted, std::move(message));
}

void Engine::stop(std::string reason) {
    finish(Outcome::Kind::Stopped, std::move(reason));
}

// ---------------------------------------------------------------------------
// Fibers
// ---------------------------------------------------------------------------

Fiber* Engine::fiber_create(const char* name, void (*entry)(void*), void* argument) {
    // The stack comes from the pool. make_fcontext receives the top address because the stack
    // grows downward.
    auto fiber = std::make_unique<Fiber>();
    fiber->name = name;
    fiber->entry = entry;
    fiber->argument = argument;
    fiber->stack_bottom = stacks_.take();
    fiber->stack_size = stacks_.stack_bytes();
    void* top = static_cast<char*>(fiber->stack_bottom) + fiber->stack_size;
    fiber->context = ctx::make_fcontext(top, fiber->stack_size, [](ctx::transfer_t t) {
        // On a fiber's first entry, the switcher's context is saved here, as fiber_switch does
        // after a normal resume. current_ was already set to this fiber before the jump.
        engine().on_resumed(t.data, t.fctx);
        Fiber* self = engine().current_;
        self->entry(self->argument);
        engine().halt(std::string("execution context \"") + self->name + "\" returned");
    });
    // The engine owns the Fiber, so the raw pointer stays valid until fiber_destroy().
    Fiber* raw = fiber.get();
    fibers_.push_back(std::move(fiber));
    return raw;
}

void Engine::fiber_destroy(Fiber* fiber) {
    // A fiber cannot free the stack it is running on.
    if (fiber == current_) {
        halt("cpu: an execution context cannot release itself while it runs");
    }
    // A pointer not found in fibers_ is silently ignored.
    for (auto it = fibers_.begin(); it != fibers_.end(); ++it) {
        if (it->get() == fiber) {
            stacks_.give_back(fiber->stack_bottom);
            watch_what_.erase(fiber);
            fibers_.erase(it);
            return;
        }
    }
}

void Engine::fiber_rename(Fiber* fiber, const char* name) {
    fiber->name = name;
    if (fiber == current_) {
        // The watcher thread reads this name, hence the atomic.
        running_name_.store(name, std::memory_order_relaxed);
    }
}

void Engine::fiber_switch(Fiber* to) {
    Fiber* from = current_;
    // Switching to the running fiber would save and reload the same context, so it returns at
    // once.
    if (to == from) {
        return;
    }
    // Set before the jump so code on the target fiber sees itself as current.
    current_ = to;
    running_name_.store(to->name, std::memory_order_relaxed);
    // The record lives on this fiber's stack. The target reads it in on_resumed() immediately,
    // while this fiber is still suspended.
    SwitchFrom record{from};
#if WREN_ASAN
    // The host fiber has no pooled stack, so it uses the bounds the sanitizer reported when the
    // host was first left.
    const void* bottom = to->stack_bottom != nullptr ? to->stack_bottom : to->asan_bottom;
    const size_t size = to->stack_bottom != nullptr ? to->stack_size : to->asan_size;
    __sanitizer_start_switch_fiber(&from->asan_fake_stack, bottom, size);
#endif
    // Returns only when some other fiber switches back to this one.
    ctx::transfer_t t = ctx::jump_fcontext(to->context, &record);
    on_resumed(t.data, t.fctx);
}

void Engine::on_resumed(void* from_record, void* from_context) {
    auto* record = static_cast<SwitchFrom*>(from_record);
    Fiber* from = record->fiber;
    // Saving the leaving fiber's context lets a later fiber_switch() resume it where it jumped
    // out.
    from->context = from_context;
#if WREN_ASAN
    const void* old_bottom = nullptr;
    size_t old_size = 0;
    __sanitizer_finish_switch_fiber(current_->asan_fake_stack, &old_bottom, &old_size);
    // The host thread's stack bounds are known only from the sanitizer's report here.
    if (from == &host_fiber_) {
        host_fiber_.asan_bottom = old_bottom;
        host_fiber_.asan_size = old_size;
    }
#endif
}

void Engine::watch_stack(size_t limit_bytes, std::string what) {
    Fiber* f = current_;
    // The caller's frame begins where its return address was pushed; its
    // own locals count as the watched code's.
    f->watch_base = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    // Zero means "not sampled yet" to sample_stack() and watched_stack_peak().
    f->watch_deepest = 0;
    f->watch_limit = limit_bytes;
    f->watch_reported = false;
    watch_what_[f] = std::move(what);
}

size_t Engine::watched_stack_peak(const Fiber* fiber) const {
    if (fiber == nullptr || fiber->watch_base == 0 || fiber->watch_deepest == 0) {
        return 0;
    }
    // For example, base 0x7000 and deepest 0x6800 give 2048 bytes.
    return fiber->watch_base - fiber->watch_deepest;
}

void Engine::stack_over_limit(Fiber* fiber) {
    // Set first so sample_stack() reports a fiber only once, even when the warning path returns.
    fiber->watch_reported = true;
    const auto it = watch_what_.find(fiber);
    const std::string message = std::string("stack overflow: \"") + fiber->name + "\" " +
                                (it != watch_what_.end() ? it->second : std::string("went past its limit"));
    if (config_.halt_on_stack_overflow) {
        halt(message);
    }
    std::fprintf(stderr, "wren-sim: warning: %s\n", message.c_str());
}

size_t Engine::fiber_stack_free_min(const Fiber* fiber) const {
    if (fiber == nullptr || fiber->stack_bottom == nullptr) {
        return 0;
    }
    return stacks_.untouched_bytes(fiber->stack_bottom);
}

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------

uint64_t Engine::cycles() const {
    // Cycles are counted from the last clock change, rounding down. With base 1000 cycles at 0 ns,
    // 1000 ns later at 180 MHz gives 1000 + 180 = 1180.
    const Wide elapsed = now_ - cycle_base_time_;
    return cycle_base_ + static_cast<uint64_t>(elapsed * core_clock_hz_ / kNanosPerSecond);
}

Nanos Engine::time_of_cycle(uint64_t cycle) const {
    // A cycle already reached maps to the rebase instant, not an earlier time.
    if (cycle <= cycle_base_) {
        return cycle_base_time_;
    }
    const Wide delta = cycle - cycle_base_;
    // Rounds up to find the first instant where cycles() reaches the target. One cycle at 180 MHz
    // gives ceil(5.56) = 6 ns, and cycles() at 6 ns is 1.
    const Wide ns = (delta * kNanosPerSecond + core_clock_hz_ - 1) / core_clock_hz_;
    return cycle_base_time_ + static_cast<Nanos>(ns);
}

void Engine::set_core_clock_hz(uint32_t hz) {
    // A zero clock would divide by zero in time_of_cycle().
    if (hz == 0) {
        halt("clock: the core clock cannot stop");
    }
    // Rebasing must happen before the rate changes, so that cycles already counted at the old rate
    // stay fixed.
    cycle_base_ = cycles();
    cycle_base_time_ = now_;
    core_clock_hz_ = hz;
    systick_.on_clock_change();
}

uint32_t Engine::read_cycle_counter() {
    // The read costs this many cycles as a busy-wait. For example, 32 cycles at 180 MHz is 178 ns.
    // The result wraps at 32 bits like the hardware counter.
    const Nanos quantum = time_of_cycle(cycles() + config_.cycles_per_counter_read) - now_;
    busy_wait_ns(quantum);
    return static_cast<uint32_t>(cycles());
}

void Engine::run_events_at_now() {
    // Every event of this instant runs before the CPU is woken, including
    // events that those events schedule for the same instant.
    while (!timeline_empty() && next_event_time() <= now_) {
        // The loop re-reads the heap after every action, so events the action adds for this
        // instant also run.
        const uint32_t slot = heap_.front().slot;
        heap_remove(0);
        Slot& running = slot_at(slot);
        // Not pending while running, so cancel() of its own id returns false. The slot is released
        // only after the action returns, so it is not reused during a nested busy-wait.
        running.pending = false;
        running.action();
        release_slot(slot);
    }
}

// Each delivery point counts as progress and samples the stack.
void Engine::busy_wait_ns(Nanos ns) {
    count_progress();
    sample_stack();
    const Nanos target = now_ + ns;
    for (;;) {
        // Inbox actions run at the current simulated time, before time advances.
        if (inbox_has_items()) {
            drain_inbox();
            cpu_.deliver();
        }
        // An event at exactly `target` runs before the wait returns, because the comparison is <=.
        const bool event_first = !timeline_empty() && next_event_time() <= target;
        const Nanos next = event_first ? next_event_time() : target;
        if (config_.mode == TimeMode::RealTime) {
            pace_until(next, /*wake_on_inbox=*/false);
        }
        // Time never moves backward.
        if (next > now_) {
            now_ = next;
        }
        if (!event_first) {
            return;
        }
        run_events_at_now();
        cpu_.deliver();
    }
}

void Engine::wait_for_interrupt() {
    count_progress();
    sample_stack();
    if (inbox_has_items()) {
        drain_inbox();
    }
    // Sleeps until the CPU model has a wakeup. Each pass either drains the inbox or jumps to the
    // next event and runs it.
    while (!cpu_.wakeup_pending()) {
        if (timeline_empty()) {
            // In Virtual mode with no outside sources, nothing can ever arrive, so the chip halts
            // instead of hanging.
            if (config_.mode == TimeMode::Virtual && outside_sources_.load() == 0) {
                halt("cpu: asleep with no event that could ever wake it");
            }
            sleep_on_inbox();
            drain_inbox();
            continue;
        }
        const Nanos next = next_event_time();
        if (config_.mode == TimeMode::RealTime) {
            if (!pace_until(next, /*wake_on_inbox=*/true)) {
                drain_inbox();
                continue;
            }
        } else if (inbox_has_items()) {
            drain_inbox();
            continue;
        }
        if (next > now_) {
            now_ = next;
        }
        count_progress();
        run_events_at_now();
    }
    cpu_.deliver();
}

// Wall time elapsed since run() started, offset onto the simulated time at that moment.
Nanos Engine::wall_now_as_sim() const {
    const auto elapsed = std::chrono::steady_clock::now() - wall_origin_;
    return sim_origin_ + static_cast<Nanos>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

bool Engine::pace_until(Nanos when, bool wake_on_inbox) {
    // A chip that lags behind the wall clock catches up without reading it
    // for every event: the clock only moves on.
    if (when <= wall_seen_) {
        return true;
    }
    wall_seen_ = wall_now_as_sim();
    if (when <= wall_seen_) {
        return true;
    }
    const auto deadline = wall_origin_ + std::chrono::nanoseconds(when - sim_origin_);
    // While asleep_ is set, the watcher does not count the wait as a stall.
    asleep_ = true;
    std::unique_lock lock(inbox_mutex_);
    for (;;) {
        if (wake_on_inbox && !inbox_.empty()) {
            lock.unlock();
            asleep_ = false;
            // The outside event happened now on the wall clock: stamp it so,
            // never earlier than simulated time already is.
            const Nanos wall = wall_now_as_sim();
            if (wall > now_) {
                // Clamped to `when` so the inbox action never lands after the next event.
                now_ = wall < when ? wall : when;
            }
            return false;
        }
        // Spurious wakeups, or notifications when wake_on_inbox is false, loop back to wait for
        // the same deadline.
        if (inbox_cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
            break;
        }
    }
    asleep_ = false;
    return true;
}

void Engine::sleep_on_inbox() {
    asleep_ = true;
    std::unique_lock lock(inbox_mutex_);
    // No deadline: returns only once the inbox holds something.
    inbox_cv_.wait(lock, [this] { return !inbox_.empty(); });
    asleep_ = false;
    if (config_.mode == TimeMode::RealTime) {
        const Nanos wall = wall_now_as_sim();
        if (wall > now_) {
            now_ = wall;
        }
    }
}

// ---------------------------------------------------------------------------
// Timeline and inbox
// ---------------------------------------------------------------------------

Engine::EventId Engine::schedule_at(Nanos when, Action action, int priority) {
    // The sequence number keeps events of equal time and priority in the order they were
    // scheduled.
    return schedule_at_marked(when, std::move(action), next_sequence_++, priority);
}

Engine::EventId Engine::schedule_at_marked(Nanos when, Action action, uint64_t order_mark, int priority) {
    // A time in the past runs at the current instant.
    if (when < now_) {
        when = now_;
    }
    uint32_t slot = 0;
    if (!free_slots_.empty()) {
        slot = free_slots_.back();
        free_slots_.pop_back();
    } else {
        slot = slot_count_++;
        // Blocks hold 64 slots. Slot 64 gives 64>>6 = 1, which needs a second block.
        if ((slot >> kSlotBlockShift) >= slot_blocks_.size()) {
            slot_blocks_.push_back(std::make_unique<Slot[]>(size_t{1} << kSlotBlockShift));
        }
    }
    Slot& s = slot_at(slot);
    s.action = std::move(action);
    s.pending = true;
    // The new last element is the hole that heap_up() fills.
    heap_.emplace_back();
    heap_up(heap_.size() - 1, HeapEntry{Key{when, priority, order_mark}, slot});
    // The id names the slot and its generation: once the event has run or
    // been cancelled, the slot's next use has another generation.
    return (static_cast<EventId>(s.generation) << 32) | (static_cast<EventId>(slot) + 1);
}

Engine::EventId Engine::schedule_in(Nanos delay, Action action, int priority) {
    return schedule_at(now_ + delay, std::move(action), priority);
}

bool Engine::cancel(EventId id) {
    const uint64_t low = id & 0xFFFF'FFFFu;
    // A zero low half or an unissued slot cannot name an event.
    if (low == 0 || low > slot_count_) {
        return false;
    }
    const auto slot = static_cast<uint32_t>(low - 1);
    Slot& s = slot_at(slot);
    // An event that already ran, was cancelled, or is running now is not pending. Its slot reused
    // under a newer generation fails the check too.
    if (!s.pending || s.generation != static_cast<uint32_t>(id >> 32)) {
        return false;
    }
    heap_remove(s.heap_index);
    s.pending = false;
    release_slot(slot);
    return true;
}

void Engine::release_slot(uint32_t index) {
    Slot& s = slot_at(index);
    // Clearing the action destroys its captures now, not at the slot's next use.
    s.action = nullptr;
    ++s.generation;
    s.heap_index = kNotInHeap;
    free_slots_.push_back(index);
}

void Engine::heap_up(size_t index, const HeapEntry entry) {
    // `index` is a hole that `entry` fills once its place is found.
    while (index > 0) {
        const size_t parent = (index - 1) / 2;
        // Strict less-than stops at an equal key. Equal keys are impossible anyway because
        // sequences are unique.
        if (!(entry.key < heap_[parent].key)) {
            break;
        }
        // heap_place() also updates the slot's heap_index, which cancel() relies on.
        heap_place(index, heap_[parent]);
        index = parent;
    }
    heap_place(index, entry);
}

void Engine::heap_down(size_t index, const HeapEntry entry) {
    const size_t n = heap_.size();
    for (;;) {
        size_t child = 2 * index + 1;
        if (child >= n) {
            break;
        }
        // The smaller child moves up so the heap property holds for both subtrees.
        if (child + 1 < n && heap_[child + 1].key < heap_[child].key) {
            ++child;
        }
        if (!(heap_[child].key < entry.key)) {
            break;
        }
        heap_place(index, heap_[child]);
        index = child;
    }
    heap_place(index, entry);
}

void Engine::heap_remove(size_t index) {
    const HeapEntry last = heap_.back();
    heap_.pop_back();
    // The removed entry was the last one, so no hole remains.
    if (index == heap_.size()) {
        return;
    }
    // The moved entry may be smaller than the removed one's parent, or larger than its children,
    // so it sifts the needed way.
    if (index > 0 && last.key < heap_[(index - 1) / 2].key) {
        heap_up(index, last);
    } else {
        heap_down(index, last);
    }
}

void Engine::post(Action action) {
    {
        std::lock_guard lock(inbox_mutex_);
        inbox_.push_back(std::move(action));
        // The flag lets inbox_has_items() check without taking the lock. It is set under the lock,
        // so it never shows true with an empty queue.
        inbox_nonempty_.store(true, std::memory_order_release);
    }
    inbox_cv_.notify_one();
}

void Engine::drain_inbox() {
    std::deque<Action> items;
    {
        std::lock_guard lock(inbox_mutex_);
        // Swapping lets actions run without the lock. Anything they post waits for the next drain.
        items.swap(inbox_);
        inbox_nonempty_.store(false, std::memory_order_release);
    }
    for (auto& item : items) {
        item();
    }
}

void Engine::add_outside_source() {
    outside_sources_.fetch_add(1);
}

void Engine::remove_outside_source() {
    outside_sources_.fetch_sub(1);
    // Wakes threads blocked on the inbox condition variable so they re-check their conditions.
    inbox_cv_.notify_all();
}

// ---------------------------------------------------------------------------
// Diagnostics
// ---------------------------------------------------------------------------

void Engine::trace(const std::string& line) {
    if (!config_.trace) {
        return;
    }
    char stamp[32];
    // Every line starts with the simulated time in ns, right-aligned to 12 columns.
    std::snprintf(stamp, sizeof stamp, "%12" PRIu64 " ", now_);
    trace_.push_back(stamp + line);
}

void Engine::note_exception_entry(unsigned exception_number) {
    if (!config_.trace) {
        return;
    }
    // With no name for the exception, only its number is written.
    const char* n = cpu_.name(exception_number);
    trace("exception " + std::to_string(exception_number) + (n ? std::string(" ") + n : std::string()));
}

void Engine::stop_monitor() {
    // run() and the destructor both call this. After the first join the thread is no longer
    // joinable, so the second call does nothing.
    if (!monitor_.joinable()) {
        return;
    }
    {
        std::lock_guard lock(monitor_mutex_);
        monitor_stop_ = true;
    }
    monitor_cv_.notify_all();
    monitor_.join();
}

void Engine::stall_monitor() {
    using namespace std::chrono;
    const auto limit = duration_cast<steady_clock::duration>(duration<double>(config_.stall_limit_seconds));
    uint64_t last = progress_.load();
    auto last_change = steady_clock::now();
    std::unique_lock lock(monitor_mutex_);
    while (!monitor_stop_) {
        // Polls every 50 ms. With a 5.0 s limit, a stall is reported between 5 and about 5.05 s
        // after progress last changed.
        if (monitor_cv_.wait_for(lock, milliseconds(50), [this] { return monitor_stop_.load(); })) {
            break;
        }
        const uint64_t p = progress_.load();
        const auto t = steady_clock::now();
        // Any progress, or a deliberate sleep, restarts the stall timer.
        if (p != last || asleep_.load()) {
            last = p;
            last_change = t;
            continue;
        }
        if (t - last_change >= limit) {
            const char* name = running_name_.load();
            std::fprintf(stderr,
                         "wren-sim: error: the CPU is stuck in \"%s\": it reached no interrupt delivery point "
                         "(wait, delay, cycle-counter read or interrupt unmask) for %.1f s of wall time\n",
                         name, config_.stall_limit_seconds);
            std::fflush(stderr);
            // Exits at once with status 3, with no destructors and no unwinding, because the
            // simulation thread is stuck.
            std::_Exit(3);
        }
    }
}

}  // namespace wren::sim
