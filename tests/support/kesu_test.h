// GoogleTest support for kernel-layer code: boots the kernel layer on the
// simulated chip as the firmware's main does, in virtual time, and runs the
// test body as a KesuThread.
//
// Boot: kesu_init, a log handler that captures every byte of log output,
// log level debug, kesu_hal_init_early, then (optionally) `before_scheduler`
// on the main stack, a KesuThread "Init" (as main creates it) and the
// scheduler. "Init" runs kesu_hal_init (optional), starts the KesuThread
// "TestBody" running the body, and becomes the thread reaper, as the real
// "Init" does. The body's return stops the simulation.
//
//   TEST_F(KesuTest, DebugLineCarriesTickAndTag) {
//       auto outcome = run_kernel([] {
//           kesu_log_print_format(KesuLogLevelDebug, "Tag", "x=%d", 1);
//       });
//       EXPECT_FINISHED(outcome);
//       EXPECT_THAT(log_lines(), Contains("0 \x1b[0;34m[D][Tag] \x1b[0mx=1"));
//   }
//
// A crash halts the chip: the outcome carries the crash message, and the
// captured log the whole report. Each test runs in a process of its own
// (gtest_discover_tests), and a test boots the kernel layer once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/support/sim_test.h"

namespace wren::test {

struct KesuTestOptions {
    SimOptions sim;
    uint32_t body_stack_bytes = 8192;  // firmware figure of the body thread's stack
    bool hal_init = true;              // "Init" runs kesu_hal_init before the body
    // Runs on the main stack after the kernel layer is up, before the
    // scheduler starts (the context of main).
    std::function<void()> before_scheduler;
};

class KesuTest : public SimTest {
protected:
    SimOutcome run_kernel(std::function<void()> body, KesuTestOptions options = {});

    // The teardown checks that the next run_kernel's body, once returned,
    // left the firmware heap where it was when it started (or at its last
    // mark_heap_baseline()): whatever the body allocated, it freed.
    void expect_heap_balanced() {
        heap_balance_expected_ = true;
    }
    void TearDown() override;

    // Everything written to the log outputs so far, and the same split at
    // "\r\n" (without it; a last piece without line end is kept as it is).
    static const std::string& log_text();
    static std::vector<std::string> log_lines();

private:
    bool heap_balance_expected_ = false;
};

// --- Helpers usable inside a body (and on the host side) --------------------

// Inside a body: the heap balance is counted from here (expect_heap_balanced), for
// a body that first sets up what it keeps, such as a service's tables.
void mark_heap_baseline();

// The captured log so far, and a way to forget it.
std::string captured_log();
void clear_captured_log();

// "<tick> <colour>[<letter>][<tag>] \e[0m<message>" as the log writes it
// (without the line end), for comparisons.
std::string log_line(uint32_t tick, const char* colour, const char* letter, const char* tag,
                     const std::string& message);

}  // namespace wren::test
