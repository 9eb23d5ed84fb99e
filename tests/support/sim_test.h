// GoogleTest support for code that runs on the simulated chip.
//
// SimTest boots the RTOS on the simulator in virtual time and runs a test
// body as a task. Everything inside the body runs in firmware context: it may
// block, create tasks, let simulated time pass, and run lambdas in interrupt
// context. The body returns -> the simulation stops and the test continues on
// the host side, where the outcome (finished or halted, with the message) can
// be inspected.
//
//   TEST_F(SimTest, DelayEndsAtItsTick) {
//       run_firmware([&] {
//           rtos::Tick start = rtos::tick_count();
//           rtos::task_delay(5);
//           EXPECT_EQ(rtos::tick_count() - start, 5u);
//       });
//   }
//
// Halts: a body that halts the chip (assertion, crash) never returns; the
// outcome records the halt message:
//
//   auto outcome = run_firmware([&] { rtos::task_priority_set(nullptr, 32); });
//   EXPECT_HALT(outcome, "priority < kMaxPriorities");
//
// Each test is its own process under CTest (gtest_discover_tests), so a
// halted chip never leaks into the next test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "lib/rtos/rtos.h"
#include "sim/engine/engine.h"

namespace wren::test {

struct SimOutcome {
    bool finished = false;     // the body returned
    bool halted = false;       // the chip halted (assertion, crash)
    std::string halt_message;  // why it halted
    uint64_t end_time_ns = 0;  // simulated time at the end
};

struct SimOptions {
    unsigned body_priority = 16;                         // priority of the task running the body
    uint32_t body_stack_words = 1024;                    // its firmware stack figure
    bool trace = false;                                  // record an engine trace (see trace())
    bool real_time = false;                              // pace simulated time to the wall clock
    uint64_t time_limit_ns = 600ull * 1'000'000'000ull;  // simulated-time limit of one run
    // Wall time without a delivery point after which the CPU counts as stuck
    // (0: not watched, for a harness that holds the chip still on purpose).
    double stall_limit_seconds = 5.0;
    // A firmware task whose frames go past its stack as the chip would fill
    // it halts the run ("stack overflow: ..."); false: a warning on standard
    // error. The test body and spawn()ed tasks run test code and are not
    // limited. In the sanitized build (unoptimised, with red zones) frames
    // vary too much against the chip's for a halt (the deepest paths through
    // unoptimised standard containers are over 6 times the chip's, against
    // 5 for the median path): there it warns.
#if WREN_SANITIZE
    bool halt_on_stack_overflow = false;
#else
    bool halt_on_stack_overflow = true;
#endif
};

class SimTest : public ::testing::Test {
protected:
    // Boots a fresh simulated chip (virtual time), starts the scheduler and
    // runs `body` as a task. Returns when the body returns, the chip halts,
    // or the simulated-time limit passes (reported as a halt).
    SimOutcome run_firmware(std::function<void()> body, SimOptions options = {});

    // Boots a fresh simulated chip (virtual time) and runs `reset_handler`
    // on the main stack as the core's reset handler, with the scheduler not
    // started: it is the firmware's start-up, which starts the scheduler
    // itself. Returns when the simulation is stopped (a body calls
    // wren::sim::engine().stop(...)), the chip halts, or the time limit
    // passes. The helpers below work inside it as in run_firmware
    // (options.body_priority and body_stack_words are not used).
    SimOutcome run_reset_handler(std::function<void()> reset_handler, SimOptions options = {});

    // The engine trace of the last run (options.trace = true).
    const std::vector<std::string>& trace() const {
        return trace_;
    }

private:
    std::vector<std::string> trace_;
};

// --- Helpers usable inside a body (firmware context) -----------------------

// Runs `fn` in interrupt context right now (a dedicated test interrupt line,
// NVIC priority `priority`, default the lowest level allowed to call the
// kernel). Returns after the handler has returned; a switch requested by the
// handler happens at its exit, before this returns to a lower-priority task.
void run_in_isr(const std::function<void()>& fn, uint8_t priority = 0x28);

// Schedules `fn` to run in interrupt context `delay_ns` of simulated time from
// now (an event on the timeline that pends the test interrupt).
void run_in_isr_after(uint64_t delay_ns, std::function<void()> fn, uint8_t priority = 0x28);

// Lets `ms` ticks of simulated time pass for the calling task (task_delay).
void advance_ms(uint32_t ms);

// Polls `condition` once a tick until it is true or `limit_ms` ticks pass.
// Returns whether it became true.
bool wait_for(const std::function<bool()>& condition, uint32_t limit_ms);

// Current simulated time.
uint64_t now_ns();

// Creates a task running `fn` (memory owned by the harness, freed at the end
// of the run). Returns its handle.
rtos::TaskHandle spawn(const char* name, unsigned priority, std::function<void()> fn, uint32_t stack_words = 1024);

// A case of a table of tests that halt the chip: its name (case_name.h
// names the test after it), what the body does and what the halt message
// contains. A halted chip's statics stay behind, so such a table is a
// parameterised test, one process a case, never a loop in one test.
struct HaltCase {
    const char* name;
    std::function<void()> action;
    const char* message;
};

inline void PrintTo(const HaltCase& c, std::ostream* os) {
    *os << c.name;
}

}  // namespace wren::test

// Asserts that the outcome is a halt whose message contains `text`.
#define EXPECT_HALT(outcome, text)                                          \
    do {                                                                    \
        const auto& wren_outcome_ = (outcome);                              \
        EXPECT_TRUE(wren_outcome_.halted) << "the chip did not halt";       \
        EXPECT_NE(wren_outcome_.halt_message.find(text), std::string::npos) \
            << "halt message: \"" << wren_outcome_.halt_message << "\"";    \
    } while (0)

// Asserts that the body ran to its end without a halt.
#define EXPECT_FINISHED(outcome)                                                                   \
    do {                                                                                           \
        const auto& wren_outcome_ = (outcome);                                                     \
        EXPECT_TRUE(wren_outcome_.finished) << "halted: \"" << wren_outcome_.halt_message << "\""; \
    } while (0)
