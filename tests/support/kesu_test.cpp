/*
 * Runs a test body on the kernel layer inside one simulated run and keeps that run's log and heap
 * figures in host globals. run_kernel resets those globals, points g_boot at its stack-local Boot,
 * and gives run_reset_handler a start-up that initialises the kernel, captures the log, creates
 * "Init" and starts the scheduler. "Init" starts "TestBody", and that thread's return stops the
 * engine. The body thread records free heap before and after the body, and TearDown compares the
 * two only when a balance was asked for and the body returned.
 */
#include "tests/support/kesu_test.h"

#include <utility>

#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/log.h"
#include "lib/kesu/core/memmgr.h"
#include "lib/kesu/core/thread.h"
#include "targets/wren/kesu_hal/kesu_hal.h"

namespace wren::test {

namespace {

// Host memory: the capture belongs to the harness, not to the firmware heap,
// so heap figures seen by a test are the firmware's own.
std::string g_log;

struct Boot {
    std::function<void()> body;
    KesuTestOptions options;
};
// Set only while run_kernel runs; the start-up lambda and both thread entries read the body and
// options through it, since the threads are started with no context.
Boot* g_boot = nullptr;

// Free heap at the body's start (or its last mark) and at its return.
struct HeapBalance {
    bool checked = false;
    bool body_returned = false;
    size_t baseline = 0;
    size_t at_return = 0;
};
HeapBalance g_heap;

void capture(const uint8_t* data, size_t size, void* /*context*/) {
    g_log.append(reinterpret_cast<const char*>(data), size);
}

int32_t body_thread(void* /*context*/) {
    // Test code, whatever stack figure it was given.
    wren::sim::engine().watch_stack(0, {});
    g_heap.baseline = memmgr_get_free_heap();
    g_boot->body();
    // A body that halts the chip never reaches this point, so body_returned stays false and
    // TearDown skips the heap comparison.
    g_heap.at_return = memmgr_get_free_heap();
    g_heap.body_returned = true;
    wren::sim::engine().stop("test body finished");
}

int32_t init_thread(void* /*context*/) {
    if (g_boot->options.hal_init) {
        kesu_hal_init();
    }
    KesuThread* body = kesu_thread_alloc_ex("TestBody", g_boot->options.body_stack_bytes, &body_thread, nullptr);
    kesu_thread_start(body);
    kesu_background();
}

}  // namespace

SimOutcome KesuTest::run_kernel(std::function<void()> body, KesuTestOptions options) {
    g_log.clear();
    g_heap = HeapBalance{};
    // Copied from the fixture so the teardown knows whether expect_heap_balanced was called before
    // this run.
    g_heap.checked = heap_balance_expected_;
    Boot boot{std::move(body), std::move(options)};
    g_boot = &boot;
    SimOutcome outcome = run_reset_handler(
        [] {
            kesu_init();
            kesu_log_add_handler(KesuLogHandler{&capture, nullptr});
            kesu_log_set_level(KesuLogLevelDebug);
            kesu_hal_init_early();
            if (g_boot->options.before_scheduler) {
                g_boot->options.before_scheduler();
            }
            KesuThread* init = kesu_thread_alloc_ex("Init", 1024, &init_thread, nullptr);
            kesu_thread_start(init);
            kesu_run();
            wren::sim::engine().halt("kesu_run returned");
        },
        boot.options.sim);
    g_boot = nullptr;
    return outcome;
}

void KesuTest::TearDown() {
    if (g_heap.checked && g_heap.body_returned) {
        EXPECT_EQ(g_heap.at_return, g_heap.baseline)
            << "the firmware heap did not come back: " << g_heap.baseline << " bytes free at the body's start, "
            << g_heap.at_return << " at its return";
    }
    g_heap = HeapBalance{};
}

void mark_heap_baseline() {
    g_heap.baseline = memmgr_get_free_heap();
}

const std::string& KesuTest::log_text() {
    return g_log;
}

std::vector<std::string> KesuTest::log_lines() {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        // Example: "a\r\nb" gives "a" then "b", and "a\r\n" gives only "a", because no empty piece
        // is kept after a final line end.
        const size_t end = g_log.find("\r\n", start);
        if (end == std::string::npos) {
            if (start < g_log.size()) {
                lines.push_back(g_log.substr(start));
            }
            return lines;
        }
        lines.push_back(g_log.substr(start, end - start));
        start = end + 2;
    }
}

std::string captured_log() {
    return g_log;
}

void clear_captured_log() {
    g_log.clear();
}

std::string log_line(uint32_t tick, const char* colour, const char* letter, const char* tag,
                     const std::string& message) {
    return std::to_string(tick) + " " + colour + "[" + letter + "][" + tag + "] \x1b[0m" + message;
}

}  // namespace wren::test
