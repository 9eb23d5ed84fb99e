/*
 * Runs firmware code on a fresh simulated chip for each call and provides helpers that work only
 * during such a run. run_reset_handler resets the RTOS kernel, installs a stack-local Harness as
 * g_harness and runs the reset handler in an engine built from the options. The Harness owns the
 * spawned tasks' stacks and control blocks and the work queues of the test interrupt lines, so all
 * of them are freed when the run returns. harness() aborts if a helper runs outside a run.
 */
#include "tests/support/sim_test.h"

#include <deque>
#include <map>
#include <memory>
#include <utility>

#include "lib/rtos/test_hooks.h"

namespace wren::test {

namespace {

namespace exc = wren::sim::exception;

// Spare interrupt lines above the SoC's, one per priority a test asks for.
constexpr unsigned kFirstTestIrq = 100;
constexpr unsigned kTestIrqLines = 16;

struct SpawnedTask {
    rtos::Task tcb;
    std::vector<uint32_t> stack;
    std::function<void()> body;
};

struct TestIrqLine {
    uint8_t priority = 0;
    std::deque<std::function<void()>> work;
};

// State of one run; lives on the host side of the run.
struct Harness {
    std::deque<std::unique_ptr<SpawnedTask>> tasks;
    std::array<TestIrqLine, kTestIrqLines> lines;
    unsigned lines_used = 0;
    std::function<void()> body;
};

Harness* g_harness = nullptr;

Harness& harness() {
    if (g_harness == nullptr) {
        ADD_FAILURE() << "test helper used outside run_firmware";
        std::abort();
    }
    return *g_harness;
}

// There is one handler per line, instantiated at compile time, because an installed handler takes
// no argument that would tell it its line.
template <unsigned Line>
void test_irq_handler() {
    auto& work = harness().lines[Line].work;
    // Take one item per entry: a second one pended meanwhile re-pends the line.
    if (work.empty()) {
        return;
    }
    auto fn = std::move(work.front());
    work.pop_front();
    // Raising the line again before running fn gives each queued item its own entry: two items
    // pended together run in two successive handler entries.
    if (!work.empty()) {
        wren::sim::engine().cpu().raise(exc::kFirstIrq + kFirstTestIrq + Line);
    }
    fn();
}

template <unsigned... Lines>
constexpr std::array<wren::sim::ExceptionHandler, sizeof...(Lines)> make_handlers(
    std::integer_sequence<unsigned, Lines...>) {
    return {&test_irq_handler<Lines>...};
}
constexpr auto kHandlers = make_handlers(std::make_integer_sequence<unsigned, kTestIrqLines>{});

unsigned line_for_priority(uint8_t priority) {
    Harness& h = harness();
    // Masked first, so priorities that differ only in bits the CPU ignores share one line.
    priority &= wren::sim::Cpu::kPriorityMask;
    for (unsigned i = 0; i < h.lines_used; ++i) {
        if (h.lines[i].priority == priority) {
            return i;
        }
    }
    if (h.lines_used == kTestIrqLines) {
        ADD_FAILURE() << "too many distinct test interrupt priorities";
        std::abort();
    }
    // A new priority takes the next free line; the line's handler is installed, its priority set
    // and its interrupt enabled, and later calls with that priority reuse it.
    const unsigned i = h.lines_used++;
    h.lines[i].priority = priority;
    auto& cpu = wren::sim::engine().cpu();
    const unsigned exception_number = exc::kFirstIrq + kFirstTestIrq + i;
    cpu.install(exception_number, kHandlers[i], "TEST_IRQ");
    cpu.set_priority(exception_number, priority);
    cpu.enable_irq(kFirstTestIrq + i);
    return i;
}

void spawned_entry(void* argument) {
    auto* task = static_cast<SpawnedTask*>(argument);
    // Test code, whatever stack figure it was given.
    wren::sim::engine().watch_stack(0, {});
    task->body();
    rtos::task_delete(nullptr);
}

}  // namespace

SimOutcome SimTest::run_firmware(std::function<void()> body, SimOptions options) {
    return run_reset_handler(
        [body = std::move(body), options]() mutable {
            harness().body = std::move(body);
            spawn(
                "TestBody", options.body_priority,
                [] {
                    harness().body();
                    // Stopping here makes the body's return end the run as finished, instead of
                    // leaving the scheduler running with nothing to do.
                    wren::sim::engine().stop("test body finished");
                },
                options.body_stack_words);
            rtos::scheduler_start();
            wren::sim::engine().halt("scheduler_start returned");
        },
        options);
}

SimOutcome SimTest::run_reset_handler(std::function<void()> reset_handler, SimOptions options) {
    // Kernel statics are reset before each run so tasks from an earlier run in the same process do
    // not carry over.
    rtos::kernel_reset_for_new_run();
    Harness h;
    g_harness = &h;

    wren::sim::EngineConfig config;
    config.mode = options.real_time ? wren::sim::TimeMode::RealTime : wren::sim::TimeMode::Virtual;
    config.trace = options.trace;
    config.time_limit = options.time_limit_ns;
    config.halt_on_stack_overflow = options.halt_on_stack_overflow;
    config.stall_limit_seconds = options.stall_limit_seconds;
    wren::sim::Outcome outcome;
    {
        wren::sim::Engine engine(config);
        outcome = engine.run([&] { reset_handler(); });
        // The engine lives only in this block, so its trace is copied out before it is destroyed.
        trace_ = engine.trace_log();
    }
    g_harness = nullptr;

    SimOutcome result;
    result.finished = outcome.kind == wren::sim::Outcome::Kind::Stopped;
    result.halted = outcome.kind == wren::sim::Outcome::Kind::Halted;
    result.halt_message = result.halted ? outcome.message : std::string();
    result.end_time_ns = outcome.time;
    return result;
}

void run_in_isr(const std::function<void()>& fn, uint8_t priority) {
    const unsigned line = line_for_priority(priority);
    // fn is queued before the line is pended, so the handler finds it when the pend is taken.
    harness().lines[line].work.push_back(fn);
    wren::sim::engine().cpu().set_pending(exc::kFirstIrq + kFirstTestIrq + line);
}

void run_in_isr_after(uint64_t delay_ns, std::function<void()> fn, uint8_t priority) {
    const unsigned line = line_for_priority(priority);
    // The item is queued only when the event fires, so the line's queue stays empty until then.
    wren::sim::engine().schedule_in(delay_ns, [line, fn = std::move(fn)]() mutable {
        harness().lines[line].work.push_back(std::move(fn));
        wren::sim::engine().cpu().raise(exc::kFirstIrq + kFirstTestIrq + line);
    });
}

void advance_ms(uint32_t ms) {
    rtos::task_delay(ms);
}

bool wait_for(const std::function<bool()>& condition, uint32_t limit_ms) {
    // The condition is checked before each one-tick delay: with limit_ms 3 it is tested at ticks 0
    // to 3, four times in all, before the function returns false.
    for (uint32_t waited = 0;; ++waited) {
        if (condition()) {
            return true;
        }
        if (waited == limit_ms) {
            return false;
        }
        rtos::task_delay(1);
    }
}

uint64_t now_ns() {
    return wren::sim::engine().now();
}

rtos::TaskHandle spawn(const char* name, unsigned priority, std::function<void()> fn, uint32_t stack_words) {
    auto task = std::make_unique<SpawnedTask>();
    task->stack.resize(stack_words);
    task->body = std::move(fn);
    SpawnedTask* raw = task.get();
    // Kept in the harness deque through a unique_ptr, so the task's stack and TCB outlive this
    // call and keep fixed addresses.
    harness().tasks.push_back(std::move(task));
    return rtos::task_create_static(&spawned_entry, name, stack_words, raw, priority, raw->stack.data(), &raw->tcb);
}

}  // namespace wren::test
