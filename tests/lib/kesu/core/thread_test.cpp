// KesuThread (lifecycle, application ids, set-up checks, flags, standard
// streams, the reaper) and the thread list, on the kernel layer booted as
// main boots it.
#include "lib/kesu/core/thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/log.h"
#include "lib/kesu/core/memmgr.h"
#include "lib/kesu/core/thread_list.h"
#include "lib/rtos/rtos.h"
#include "sim/soc/core.h"
#include "tests/support/case_name.h"
#include "tests/support/kesu_test.h"

namespace {

using ::testing::ElementsAre;
using wren::test::KesuTest;
using wren::test::KesuTestOptions;
using wren::test::run_in_isr;

// Fixture for the thread tests; it adds nothing to KesuTest and only gives these tests a suite
// name of their own.
class ThreadTest : public KesuTest {};

// Body that returns at once, so a started thread goes straight from running to its stopping states
// with no waiting in between.
int32_t return_seven(void*) {
    return 7;
}

// Body that never returns, sleeping 1000 ticks per round, so a thread running it stays running for
// the rest of the test; the misuse cases and services use it for that.
int32_t block_forever(void*) {
    for (;;) {
        kesu_delay_tick(1000);
    }
}

// --- Lifecycle --------------------------------------------------------------------

struct StateEvent {
    KesuThreadState state;
    // Taken from rtos::task_name(nullptr) inside the callback, so it tells which task reported the
    // state.
    std::string where;  // name of the task the state callback ran in
    // Defaulted equality lets ElementsAre compare whole events, state and task name together.
    bool operator==(const StateEvent&) const = default;
};

// Lets gtest print a mismatched event as its state number and task name instead of raw bytes.
void PrintTo(const StateEvent& e, std::ostream* os) {
    *os << "{" << static_cast<int>(e.state) << ", " << e.where << "}";
}

// Expects Starting in the task that calls start, Running and Stopping in the thread's own task,
// and Stopped in the task named "Init", in exactly that order.
TEST_F(ThreadTest, StatesChangeInTheStarterTheThreadAndTheReaper) {
    // Static because the state callback is a captureless lambda turned into a function pointer;
    // with a null context it can reach nothing else.
    static std::vector<StateEvent> events;
    bool joined_after_stopped = false;
    auto outcome = run_kernel([&] {
        KesuThread* thread = kesu_thread_alloc_ex("Worker", 1024, &return_seven, nullptr);
        kesu_thread_set_state_callback(
            thread,
            [](KesuThread*, KesuThreadState state, void*) {
                // A null handle names the calling task, which is how each event records where the
                // callback ran.
                events.push_back({state, rtos::task_name(nullptr)});
            },
            nullptr);
        kesu_thread_start(thread);
        EXPECT_TRUE(kesu_thread_join(thread));
        // Checked inside the kernel right after join, so a join that returned before the Stopped
        // callback ran or the state changed would leave this false.
        joined_after_stopped = !events.empty() && events.back().state == KesuThreadStateStopped &&
                               kesu_thread_get_state(thread) == KesuThreadStateStopped;
        // Freed only after the join; freeing a running thread is a check failure, as the
        // FreeWhileRunning case expects.
        kesu_thread_free(thread);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(
        events,
        ElementsAre(StateEvent{KesuThreadStateStarting, "TestBody"}, StateEvent{KesuThreadStateRunning, "Worker"},
                    StateEvent{KesuThreadStateStopping, "Worker"}, StateEvent{KesuThreadStateStopped, "Init"}));
    EXPECT_TRUE(joined_after_stopped);
}

// One KesuThread object is started and joined three times; each run must enter the body again, so
// the counter ends at 3.
TEST_F(ThreadTest, StoppedThreadRunsAgainFromItsOwnMemory) {
    // Static for the same reason as the events above: the body is a captureless lambda.
    static int runs = 0;
    auto outcome = run_kernel([] {
        KesuThread* thread = kesu_thread_alloc_ex(
            "Again", 1024,
            [](void*) -> int32_t {
                ++runs;
                return 0;
            },
            nullptr);
        // Each round joins before the next start, since starting a thread that is still running
        // fails a check.
        for (int i = 0; i < 3; ++i) {
            kesu_thread_start(thread);
            kesu_thread_join(thread);
        }
        kesu_thread_free(thread);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(runs, 3);
}

TEST_F(ThreadTest, ThreadIsItsOwnTaskHandleAndCurrentThread) {
    // Written by the thread and read after run_kernel returns; statics because the body cannot
    // capture.
    static KesuThreadId seen_id;
    static KesuThread* seen_thread;
    // Declared outside the kernel body so the pointer can be compared once the kernel has
    // finished.
    KesuThread* thread = nullptr;
    auto outcome = run_kernel([&] {
        thread = kesu_thread_alloc_ex(
            "Self", 1024,
            [](void*) -> int32_t {
                seen_id = kesu_thread_get_current_id();
                seen_thread = kesu_thread_get_current();
                return 0;
            },
            nullptr);
        kesu_thread_start(thread);
        kesu_thread_join(thread);
    });
    EXPECT_FINISHED(outcome);
    // The thread's id, its task handle and the KesuThread pointer are expected to be one and the
    // same value.
    EXPECT_EQ(seen_id, static_cast<KesuThreadId>(thread));
    EXPECT_EQ(seen_thread, thread);
    EXPECT_EQ(kesu_thread_get_id(thread), static_cast<KesuThreadId>(thread));
}

TEST_F(ThreadTest, FreedThreadsGiveTheirHeapBack) {
    size_t before = 0;
    size_t after = 0;
    auto outcome = run_kernel([&] {
        // A first round settles what the reaper queue and the log allocate
        // once.
        KesuThread* warm = kesu_thread_alloc_ex("Warm", 1024, &return_seven, nullptr);
        kesu_thread_start(warm);
        kesu_thread_join(warm);
        kesu_thread_free(warm);

        // Measured only after the warm round, so one-time allocations are already in the figure.
        before = memmgr_get_free_heap();
        // A larger stack and an application id, so whatever the stack and the id take from the
        // heap must also come back on free.
        KesuThread* thread = kesu_thread_alloc_ex("Temp", 4096, &return_seven, nullptr);
        kesu_thread_set_appid(thread, "tmp");
        kesu_thread_start(thread);
        kesu_thread_join(thread);
        kesu_thread_free(thread);
        after = memmgr_get_free_heap();
    });
    EXPECT_FINISHED(outcome);
    // Exact equality: every byte taken by alloc, set_appid and start must be returned after join
    // and free.
    EXPECT_EQ(after, before);
}

TEST_F(ThreadTest, NineThreadsEndingAtOnceAreAllReaped) {
    static constexpr int kThreads = 9;
    int stopped = 0;
    auto outcome = run_kernel([&] {
        KesuThread* threads[kThreads];
        for (auto& thread : threads) {
            // Above the reaper: all of them end before it runs once, and the
            // ninth waits for room in its queue of eight.
            thread = kesu_thread_alloc_ex("Quick", 1024, &return_seven, nullptr);
            // Highest priority keeps the starting task from running the reaper before all nine
            // have ended.
            kesu_thread_set_priority(thread, KesuThreadPriorityHighest);
            kesu_thread_start(thread);
        }
        // Joined in start order; each must report Stopped before it is freed.
        for (auto* thread : threads) {
            kesu_thread_join(thread);
            stopped += kesu_thread_get_state(thread) == KesuThreadStateStopped ? 1 : 0;
            kesu_thread_free(thread);
        }
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(stopped, kThreads);
}

TEST_F(ThreadTest, ServiceThatReturnsCrashes) {
    auto outcome = run_kernel([] {
        KesuThread* service = kesu_thread_alloc_service("Svc", 1024, &return_seven, nullptr);
        kesu_thread_start(service);
        // Gives the service time to run and return; the halt is expected to come from that return.
        kesu_delay_tick(10);
    });
    EXPECT_HALT(outcome, "Service threads MUST NOT return");
}

TEST_F(ThreadTest, ResumingAFinishedThreadCrashes) {
    auto outcome = run_kernel([] {
        KesuThread* thread = kesu_thread_alloc_ex("Done", 1024, &return_seven, nullptr);
        // Above the reaper and the body: it ends and suspends itself before
        // either runs again.
        kesu_thread_set_priority(thread, KesuThreadPriorityHighest);
        kesu_thread_start(thread);
        // Resumes the task directly through the rtos layer, using the id-as-handle equality shown
        // above, bypassing every kesu start check.
        rtos::task_resume(static_cast<rtos::TaskHandle>(kesu_thread_get_id(thread)));
        // Lets the resumed task run, which is where the expected halt happens.
        kesu_delay_tick(10);
    });
    EXPECT_HALT(outcome, "You are doing it wrong");
}

// --- Application ids ---------------------------------------------------------------

// A thread reports its own application id once it runs (a task is known as
// a KesuThread from then on).
int32_t report_appid(void* context) {
    // A null id is turned into "(null)" so a missing application id shows up as its own string in
    // the expectation.
    const char* appid = kesu_thread_get_appid(kesu_thread_get_current_id());
    *static_cast<std::string*>(context) = appid != nullptr ? appid : "(null)";
    return 0;
}

// Runs a child to completion from whichever task calls it, so the child's id shows what it
// inherited from that caller.
void run_child_reporting(std::string* out) {
    KesuThread* child = kesu_thread_alloc_ex("Child", 1024, &report_appid, out);
    kesu_thread_start(child);
    kesu_thread_join(child);
    kesu_thread_free(child);
}

TEST_F(ThreadTest, ApplicationIdIsInheritedFromTheCreator) {
    // All results are statics because the thread bodies and options callbacks are captureless
    // lambdas.
    static std::string before_start;
    static std::string from_service;
    static std::string from_anonymous;
    static std::string from_plain_task;
    static KesuThread* early;
    KesuTestOptions options;
    // Runs before the scheduler starts; a thread made here is expected to get "driver".
    options.before_scheduler = [] {
        early = kesu_thread_alloc_ex("Early", 1024, &report_appid, &before_start);
        // Started before the scheduler, so it only runs once the scheduler is up; the body joins
        // it first.
        kesu_thread_start(early);
    };
    auto outcome = run_kernel(
        [] {
            kesu_thread_join(early);
            // Makes a parent thread with the given id whose body makes the child, so the child's
            // creator is a KesuThread with a known id.
            auto run_as = [](const char* appid, std::string* out) {
                KesuThread* parent = kesu_thread_alloc_ex(
                    "Parent", 2048,
                    [](void* context) -> int32_t {
                        run_child_reporting(static_cast<std::string*>(context));
                        return 0;
                    },
                    out);
                // A null id is expected to give the child "unknown".
                kesu_thread_set_appid(parent, appid);
                kesu_thread_start(parent);
                kesu_thread_join(parent);
                kesu_thread_free(parent);
            };
            run_as("wifi", &from_service);
            run_as(nullptr, &from_anonymous);
            // A plain rtos task at priority 17, not a KesuThread; a child created from it is also
            // expected to get "unknown".
            wren::test::spawn("Plain", 17, [] { run_child_reporting(&from_plain_task); });
            // The plain task is never joined, so this wait is what lets it finish before the
            // results are read.
            kesu_delay_tick(10);
        },
        options);
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(before_start, "driver");
    EXPECT_EQ(from_service, "wifi");
    EXPECT_EQ(from_anonymous, "unknown");
    EXPECT_EQ(from_plain_task, "unknown");
}

TEST_F(ThreadTest, TasksWithoutAThreadBelongToTheSystem) {
    std::vector<std::string> ids;
    auto outcome = run_kernel([&] {
        // Idle task, null handle and interrupt context are expected to give "system", while the
        // test body's own task gives "driver".
        ids.push_back(kesu_thread_get_appid(rtos::task_idle_handle()));
        ids.push_back(kesu_thread_get_appid(nullptr));
        run_in_isr([&] { ids.push_back(kesu_thread_get_appid(kesu_thread_get_current_id())); });
        ids.push_back(kesu_thread_get_appid(kesu_thread_get_current_id()));
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(ids, ElementsAre("system", "system", "system", "driver"));
}

TEST_F(ThreadTest, StackSpaceIsMeasuredAndZeroWhereThereIsNone) {
    uint32_t own = 0;
    // Start at non-zero values so the zero checks fail if the calls never ran.
    uint32_t in_isr = 1;
    uint32_t none = 1;
    auto outcome = run_kernel([&] {
        // Expected to be above zero and a multiple of four for the test body's own task.
        own = kesu_thread_get_stack_space(kesu_thread_get_current_id());
        none = kesu_thread_get_stack_space(nullptr);
        run_in_isr([&] { in_isr = kesu_thread_get_stack_space(kesu_thread_get_current_id()); });
    });
    EXPECT_FINISHED(outcome);
    EXPECT_GT(own, 0u);
    EXPECT_EQ(own % 4, 0u);
    EXPECT_EQ(in_isr, 0u);
    EXPECT_EQ(none, 0u);
}

// --- Set-up checks and misuse ---------------------------------------------------------

struct MisuseCase {
    const char* name;
    void (*action)();
};

void PrintTo(const MisuseCase& c, std::ostream* os) {
    *os << c.name;
}

class ThreadMisuseTest : public KesuTest, public ::testing::WithParamInterface<MisuseCase> {};

// Every case must halt with the message of a failed kesu_check.
TEST_P(ThreadMisuseTest, IsACheckFailure) {
    auto outcome = run_kernel([&] { GetParam().action(); });
    EXPECT_HALT(outcome, "kesu_check failed");
}

// Returns a thread already running block_forever, so the setter, start, free and signal-callback
// cases hit a thread that is not stopped.
KesuThread* running_thread() {
    KesuThread* thread = kesu_thread_alloc_ex("Busy", 1024, &block_forever, nullptr);
    kesu_thread_start(thread);
    return thread;
}

// 262144 is refused while 262140 passes the checks below; 1026 is refused though 1024 and 65536
// are accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadMisuseTest,
    ::testing::Values(
        MisuseCase{"StackOf262144", [] { kesu_thread_set_stack_size(kesu_thread_alloc(), 262144); }},
        MisuseCase{"StackOf1026", [] { kesu_thread_set_stack_size(kesu_thread_alloc(), 1026); }},
        MisuseCase{"StackOf0", [] { kesu_thread_set_stack_size(kesu_thread_alloc(), 0); }},
        MisuseCase{
            "StackOfAService",
            [] { kesu_thread_set_stack_size(kesu_thread_alloc_service("S", 1024, &block_forever, nullptr), 2048); }},
        MisuseCase{"PriorityAbove31",
                   [] { kesu_thread_set_priority(kesu_thread_alloc(), static_cast<KesuThreadPriority>(32)); }},
        MisuseCase{"SetterWhileRunning", [] { kesu_thread_set_name(running_thread(), "x"); }},
        MisuseCase{"StartWhileRunning", [] { kesu_thread_start(running_thread()); }},
        MisuseCase{"StartWithoutCallback",
                   [] {
                       // A stack but no callback, so only the missing callback can make start
                       // fail.
                       KesuThread* thread = kesu_thread_alloc();
                       kesu_thread_set_stack_size(thread, 1024);
                       kesu_thread_start(thread);
                   }},
        MisuseCase{"StartWithoutStack",
                   [] {
                       // A callback but no stack size set, so only the missing stack can make
                       // start fail.
                       KesuThread* thread = kesu_thread_alloc();
                       kesu_thread_set_callback(thread, &return_seven);
                       kesu_thread_start(thread);
                   }},
        MisuseCase{"FreeWhileRunning", [] { kesu_thread_free(running_thread()); }},
        MisuseCase{"FreeAService",
                   [] { kesu_thread_free(kesu_thread_alloc_service("S", 1024, &block_forever, nullptr)); }},
        MisuseCase{"JoinAService",
                   [] { kesu_thread_join(kesu_thread_alloc_service("S", 1024, &block_forever, nullptr)); }},
        MisuseCase{"JoinSelf", [] { kesu_thread_join(kesu_thread_get_current()); }},
        MisuseCase{"NullThread", [] { kesu_thread_start(nullptr); }},
        MisuseCase{"YieldInInterrupt", [] { run_in_isr([] { kesu_thread_yield(); }); }},
        MisuseCase{"SuspendNull", [] { kesu_thread_suspend(nullptr); }},
        MisuseCase{"SignalCallbackOfAnotherRunningThread",
                   [] { kesu_thread_set_signal_callback(running_thread(), nullptr, nullptr); }},
        MisuseCase{"StdoutFromAPlainTask",
                   [] { wren::test::spawn("Plain", 17, [] { kesu_thread_stdout_write("x", 1); }); }},
        MisuseCase{"ListPositionPastTheEnd",
                   [] {
                       KesuThreadList* list = kesu_thread_list_alloc();
                       kesu_thread_enumerate(list);
                       // A position equal to the size is one past the last item.
                       kesu_thread_list_get_at(list, kesu_thread_list_size(list));
                   }},
        MisuseCase{"EnumerateInInterrupt",
                   [] {
                       KesuThreadList* list = kesu_thread_list_alloc();
                       // Enumeration is expected to be refused in interrupt context.
                       run_in_isr([list] { kesu_thread_enumerate(list); });
                   }}),
    wren::test::CaseName());

TEST_F(ThreadTest, LargestStackIsAccepted) {
    size_t free_drop = 0;
    auto outcome = run_kernel([&] {
        KesuThread* thread = kesu_thread_alloc();
        const size_t before = memmgr_get_free_heap();
        kesu_thread_set_stack_size(thread, 65536);
        // The drop in free heap caused by setting the stack alone.
        free_drop = before - memmgr_get_free_heap();
        kesu_thread_set_stack_size(thread, 1024);
        kesu_thread_free(thread);
    });
    EXPECT_FINISHED(outcome);
    // Expected drop is exactly 8 bytes more than the 65536 requested.
    EXPECT_EQ(free_drop, 65536u + 8u);
}

TEST_F(ThreadTest, StackOf262140IsWithinTheLimit) {
    // The heap holds 156524 bytes, so the figure itself passes the checks
    // and the allocation is what fails.
    auto outcome = run_kernel([] { kesu_thread_set_stack_size(kesu_thread_alloc(), 262140); });
    EXPECT_HALT(outcome, "out of memory");
}

// --- Flags ----------------------------------------------------------------------------

TEST_F(ThreadTest, FlagResultsFollowTheTable) {
    struct Case {
        const char* name;
        // Wait mask; bit 31 in the third case makes it a parameter error.
        uint32_t flags;
        uint32_t options;
        uint32_t timeout;
        uint32_t expected;
    };
    // The timeout only matters when nothing is set: zero returns a resource error at once, 10
    // waits out to a timeout error.
    const Case cases[] = {
        {"nothing set, no wait", 1, KesuFlagWaitAny, 0, KesuFlagErrorResource},
        {"nothing set, wait expires", 1, KesuFlagWaitAny, 10, KesuFlagErrorTimeout},
        {"bit 31", 0x80000001u, KesuFlagWaitAny, 0, KesuFlagErrorParameter},
    };
    std::vector<uint32_t> results;
    std::vector<uint32_t> waited;
    uint32_t isr_result = 0;
    uint32_t set_bit31 = 0;
    uint32_t set_null = 0;
    auto outcome = run_kernel([&] {
        for (const Case& c : cases) {
            // Ticks are measured around each wait so the expected waits of 0, 10 and 0 ticks can
            // be checked.
            const uint32_t start = kesu_get_tick();
            results.push_back(kesu_thread_flags_wait(c.flags, c.options, c.timeout));
            waited.push_back(kesu_get_tick() - start);
        }
        // Waiting from an interrupt is expected to return the ISR error.
        run_in_isr([&] { isr_result = kesu_thread_flags_wait(1, KesuFlagWaitAny, 0); });
        // Setting bit 31 and setting on a null id are both parameter errors.
        set_bit31 = kesu_thread_flags_set(kesu_thread_get_current_id(), 0x80000000u);
        set_null = kesu_thread_flags_set(nullptr, 1);
    });
    EXPECT_FINISHED(outcome);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(results[i], cases[i].expected) << cases[i].name;
    }
    EXPECT_THAT(waited, ElementsAre(0u, 10u, 0u));
    EXPECT_EQ(isr_result, KesuFlagErrorISR);
    EXPECT_EQ(set_bit31, KesuFlagErrorParameter);
    EXPECT_EQ(set_null, KesuFlagErrorParameter);
}

TEST_F(ThreadTest, FlagsSetFromAnInterruptWakeTheWaiter) {
    uint32_t result = 0;
    uint32_t set_result = 0;
    uint32_t woke_at = 0;
    auto outcome = run_kernel([&] {
        const KesuThreadId self = kesu_thread_get_current_id();
        // The handler runs later and sets bits 0 and 2; the set call returns the flags as they
        // stand after setting, 0x5.
        wren::test::run_in_isr_after(5'000'000, [&, self] { set_result = kesu_thread_flags_set(self, 0x5); });
        const uint32_t start = kesu_get_tick();
        // Waits only for bit 0, yet the result is expected to hold every set bit.
        result = kesu_thread_flags_wait(0x1, KesuFlagWaitAny, KesuWaitForever);
        woke_at = kesu_get_tick() - start;
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(set_result, 0x5u);
    EXPECT_EQ(result, 0x5u);  // the other set bit comes along
    // Expected to wake 5 ticks after starting to wait, when the handler runs.
    EXPECT_EQ(woke_at, 5u);
}

TEST_F(ThreadTest, WaitAllCollectsBitsSetAtDifferentTimesAndClearsThem) {
    static KesuThreadId waiter;
    uint32_t result = 0;
    // Starts at 1 so the zero check fails if the read never happened.
    uint32_t left = 1;
    auto outcome = run_kernel([&] {
        waiter = kesu_thread_get_current_id();
        KesuThread* setter = kesu_thread_alloc_ex(
            "Setter", 1024,
            [](void*) -> int32_t {
                // Sets bit 0 after about 3 ticks and bit 1 after about 6, so the wait-all sees two
                // separate wake-ups.
                kesu_delay_tick(3);
                kesu_thread_flags_set(waiter, 0x1);
                kesu_delay_tick(3);
                kesu_thread_flags_set(waiter, 0x2);
                return 0;
            },
            nullptr);
        kesu_thread_start(setter);
        // Returns 0x3 only once both bits are in; the timeout of 100 is well after the second set.
        result = kesu_thread_flags_wait(0x3, KesuFlagWaitAll, 100);
        // Setting no bits returns the current flags unchanged, used here as a read; 0 means the
        // wait cleared both bits.
        left = kesu_thread_flags_set(waiter, 0);
        kesu_thread_join(setter);
        kesu_thread_free(setter);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(result, 0x3u);
    EXPECT_EQ(left, 0u);
}

TEST_F(ThreadTest, NoClearLeavesTheFlagsSet) {
    uint32_t first = 0;
    uint32_t second = 0;
    auto outcome = run_kernel([&] {
        const KesuThreadId self = kesu_thread_get_current_id();
        kesu_thread_flags_set(self, 0x4);
        // NoClear alone with timeout 0 returns the already-set 0x4 and leaves it set, as the read
        // below expects.
        first = kesu_thread_flags_wait(0x4, KesuFlagNoClear, 0);
        second = kesu_thread_flags_set(self, 0);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(first, 0x4u);
    EXPECT_EQ(second, 0x4u);
}

TEST_F(ThreadTest, PartialWakeUpsDoNotShortenTheTimeout) {
    static KesuThreadId waiter;
    uint32_t result = 0;
    uint32_t waited = 0;
    auto outcome = run_kernel([&] {
        waiter = kesu_thread_get_current_id();
        KesuThread* setter = kesu_thread_alloc_ex(
            "Setter", 1024,
            [](void*) -> int32_t {
                // Bit 0 at about 30 ticks and bit 2 at about 60; bit 1 never comes, so the
                // wait-all for 0x3 cannot succeed.
                kesu_delay_tick(30);
                kesu_thread_flags_set(waiter, 0x1);
                kesu_delay_tick(30);
                kesu_thread_flags_set(waiter, 0x4);  // not waited for
                return 0;
            },
            nullptr);
        kesu_thread_start(setter);
        const uint32_t start = kesu_get_tick();
        result = kesu_thread_flags_wait(0x3, KesuFlagWaitAll, 100);
        // Expected to be exactly 100: the two wake-ups at 30 and 60 must not restart or shorten
        // the timeout counted from the start.
        waited = kesu_get_tick() - start;
        kesu_thread_join(setter);
        kesu_thread_free(setter);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(result, KesuFlagErrorTimeout);
    EXPECT_EQ(waited, 100u);
}

// --- Standard output and input -----------------------------------------------------------

struct OutputCase {
    const char* name;
    // Each entry is one write call; an empty entry means a flush instead.
    std::vector<std::string> writes;  // "" stands for a flush
    std::vector<std::string> pieces;  // what the callback receives
};

void PrintTo(const OutputCase& c, std::ostream* os) {
    *os << c.name;
}

class StdoutTest : public KesuTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(StdoutTest, LinesReachTheCallbackInOnePiece) {
    // Copied so the kernel body's lambda captures a local, not the parameter storage.
    const OutputCase c = GetParam();
    static std::vector<std::string> pieces;
    // The static outlives each case, so it is cleared before every run.
    pieces.clear();
    auto outcome = run_kernel([&] {
        kesu_thread_set_stdout_callback([](const char* data, size_t size, void*) { pieces.emplace_back(data, size); },
                                        nullptr);
        for (const std::string& write : c.writes) {
            if (write.empty()) {
                // A flush must report 0.
                EXPECT_EQ(kesu_thread_stdout_flush(), 0);
            } else {
                // A write reports its whole size even when part of it is held back.
                EXPECT_EQ(kesu_thread_stdout_write(write.data(), write.size()), write.size());
            }
        }
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(pieces, c.pieces) << c.name;
}

// Held text goes out alone before the next write that ends a line; text after the last line feed
// waits for a later line feed or a flush; consecutive partial writes join, as in "h" and "i"
// becoming "hi".
INSTANTIATE_TEST_SUITE_P(
    Cases, StdoutTest,
    ::testing::Values(OutputCase{"PartThenLine", {"abc", "def\n"}, {"abc", "def\n"}},
                      OutputCase{"LineThenRest", {"x\ny"}, {"x\n"}},
                      OutputCase{"LineThenRestThenFlush", {"x\ny", ""}, {"x\n", "y"}},
                      OutputCase{"RestWaitsForTheNextLineFeed", {"x\ny", "z\n"}, {"x\n", "y", "z\n"}},
                      OutputCase{"TwoLinesInOneWrite", {"a\nb\n"}, {"a\nb\n"}},
                      OutputCase{"TwoLinesThenRest", {"a\nb\nc"}, {"a\n", "b\n"}},
                      OutputCase{"FlushOfNothing", {""}, {}},
                      OutputCase{"LineFeedAloneFlushesThenFollows", {"h", "i", "\n"}, {"hi", "\n"}}),
    wren::test::CaseName());

TEST_F(ThreadTest, OutputWithoutCallbackGoesToTheLog) {
    auto outcome = run_kernel([] {
        // Cleared inside the kernel so boot messages are not part of the compared text.
        wren::test::clear_captured_log();
        kesu_thread_stdout_write("hello ", 6);
        kesu_thread_stdout_write("world\n", 6);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(log_text(), "hello world\n");
}

TEST_F(ThreadTest, InstallingACallbackFlushesToTheOldDestinationFirst) {
    static std::vector<std::string> pieces;
    auto outcome = run_kernel([] {
        wren::test::clear_captured_log();
        // No line feed, so "old" is held until the callback is installed, which sends it to the
        // log first.
        kesu_thread_stdout_write("old", 3);
        kesu_thread_set_stdout_callback([](const char* data, size_t size, void*) { pieces.emplace_back(data, size); },
                                        nullptr);
        kesu_thread_stdout_write("new\n", 4);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(log_text(), "old");
    EXPECT_THAT(pieces, ElementsAre("new\n"));
}

TEST_F(ThreadTest, ThreadOutputIsFlushedWhenItEnds) {
    auto outcome = run_kernel([] {
        wren::test::clear_captured_log();
        KesuThread* thread = kesu_thread_alloc_ex(
            "Talker", 1024,
            [](void*) -> int32_t {
                // Without a line feed, only the flush at the thread's end can deliver this text.
                kesu_thread_stdout_write("no line feed", 12);
                return 0;
            },
            nullptr);
        kesu_thread_start(thread);
        kesu_thread_join(thread);
        kesu_thread_free(thread);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(log_text(), "no line feed");
}

TEST_F(ThreadTest, InputComesFromTheCallbackWithItsTimeout) {
    struct Request {
        size_t size;
        KesuWait timeout;
    };
    static std::vector<Request> requests;
    size_t got = 0;
    std::string text;
    // Starts at 1 so the zero check fails if the read never ran.
    size_t without_callback = 1;
    auto outcome = run_kernel([&] {
        char buffer[8] = {};
        // With no callback installed the read is expected to return 0.
        without_callback = kesu_thread_stdin_read(buffer, sizeof buffer, 0);
        kesu_thread_set_stdin_callback(
            [](char* data, size_t size, KesuWait timeout, void*) -> size_t {
                requests.push_back({size, timeout});
                memcpy(data, "abc", 3);
                return 3;
            },
            nullptr);
        got = kesu_thread_stdin_read(buffer, sizeof buffer, 25);
        // Only the bytes the callback reported are taken from the buffer.
        text.assign(buffer, got);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(without_callback, 0u);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(text, "abc");
    // Stops the test before indexing if the callback was not called exactly once.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].size, 8u);
    EXPECT_EQ(requests[0].timeout, 25u);
}

// --- Thread list ------------------------------------------------------------------------

struct Seen {
    std::string name;
    std::string app_id;
    std::string state;
    uint32_t stack_size;
    float cpu;
};

// Copies each item into owned strings so the results stay valid after the list is freed.
std::vector<Seen> snapshot(KesuThreadList* list) {
    std::vector<Seen> seen;
    for (size_t i = 0; i < kesu_thread_list_size(list); ++i) {
        const KesuThreadListItem* item = kesu_thread_list_get_at(list, i);
        seen.push_back({item->name, item->app_id, item->state, item->stack_size, item->cpu});
    }
    return seen;
}

// Returns a pointer into the given vector, valid only while that vector lives.
const Seen* find(const std::vector<Seen>& seen, const std::string& name) {
    for (const Seen& s : seen) {
        if (s.name == name) {
            return &s;
        }
    }
    return nullptr;
}

TEST_F(ThreadTest, ThreadListShowsEveryTaskAndDropsTheOnesThatWent) {
    std::vector<Seen> first;
    std::vector<Seen> second;
    std::vector<Seen> third;
    auto outcome = run_kernel([&] {
        KesuThreadList* list = kesu_thread_list_alloc();
        KesuThread* spinner = kesu_thread_alloc_ex(
            "Spinner", 2048,
            [](void*) -> int32_t {
                for (;;) {
                    kesu_delay_us(500);  // half of every tick busy
                    kesu_delay_tick(1);
                }
            },
            nullptr);
        kesu_thread_set_appid(spinner, "spin");
        kesu_thread_set_priority(spinner, KesuThreadPriorityHigh);
        kesu_thread_start(spinner);
        KesuThread* brief = kesu_thread_alloc_ex("Brief", 1024, &block_forever, nullptr);
        kesu_thread_start(brief);
        kesu_delay_tick(10);  // every task has run

        // First enumeration: no earlier sample exists, so every load is expected to be 0.
        kesu_thread_enumerate(list);
        first = snapshot(list);
        // A hundred ticks of the spinner busy half of each tick give the second sample a
        // measurable load.
        kesu_delay_tick(100);
        kesu_thread_enumerate(list);
        second = snapshot(list);

        // Brief is suspended and its task deleted directly, without kesu_thread_free, so the next
        // enumeration must notice the task is gone.
        kesu_thread_suspend(kesu_thread_get_id(brief));
        rtos::task_delete(static_cast<rtos::TaskHandle>(kesu_thread_get_id(brief)));
        kesu_thread_enumerate(list);
        third = snapshot(list);
        kesu_thread_list_free(list);
    });
    EXPECT_FINISHED(outcome);
    for (const char* name : {"Init", "TestBody", "IDLE", "Tmr Svc", "Spinner", "Brief"}) {
        ASSERT_NE(find(first, name), nullptr) << name;
        // Every listed task, named ones from the kernel layer among them, must appear with zero
        // load at first sight.
        EXPECT_EQ(find(first, name)->cpu, 0.0f) << name << " seen for the first time";
    }
    EXPECT_EQ(find(first, "IDLE")->app_id, "system");
    EXPECT_EQ(find(first, "IDLE")->stack_size, 2048u);
    EXPECT_EQ(find(first, "Spinner")->app_id, "spin");
    EXPECT_EQ(find(first, "Spinner")->stack_size, 2048u);
    EXPECT_EQ(find(first, "Init")->state, "Blocked");
    EXPECT_EQ(find(first, "TestBody")->state, "Running");

    ASSERT_NE(find(second, "Spinner"), nullptr);
    // About half of each tick busy, so the spinner's load is expected to be 50 percent within 2.
    EXPECT_NEAR(find(second, "Spinner")->cpu, 50.0f, 2.0f);
    EXPECT_GT(find(second, "IDLE")->cpu, 40.0f);

    EXPECT_EQ(find(third, "Brief"), nullptr);
    EXPECT_NE(find(third, "Spinner"), nullptr);
    // Exactly one item fewer: only Brief was dropped.
    EXPECT_EQ(third.size(), first.size() - 1);
}

TEST_F(ThreadTest, ListItemsKeepTheirOrderAndLoadComesFromCounterDifferences) {
    float cpu = -1;
    float isr = -1;
    size_t size_after_drop = 9;
    auto outcome = run_kernel([&] {
        KesuThreadList* list = kesu_thread_list_alloc();
        // Fixed addresses serve only as distinct keys for the list.
        auto* a = reinterpret_cast<KesuThread*>(0x1000);
        auto* b = reinterpret_cast<KesuThread*>(0x2000);
        KesuThreadListItem* item_a = kesu_thread_list_get_or_insert(list, a);
        KesuThreadListItem* item_b = kesu_thread_list_get_or_insert(list, b);
        EXPECT_EQ(item_b, kesu_thread_list_get_at(list, 1));
        // Looking up an existing key returns the same item instead of adding a second one.
        EXPECT_EQ(kesu_thread_list_get_or_insert(list, a), item_a);
        item_a->tick = 5;
        item_a->counter_previous = 1000;
        // A counter difference of 250 between the previous and the current sample.
        item_a->counter_current = 1250;
        kesu_thread_list_get_at(list, 1)->tick = 4;  // not seen at tick 5
        // Called twice with tick 5; per the comment below the interval is 1000 cycles, so 250 over
        // 1000 gives the expected 25 percent.
        kesu_thread_list_process(list, 1000, 5);
        kesu_thread_list_process(list, 2000, 5);  // an interval of 1000 cycles
        cpu = item_a->cpu;
        // Interrupt time is expected to lie between 0 and 1.
        isr = kesu_thread_list_get_isr_time(list);
        // b was last seen at tick 4, not 5, so processing drops it and one item is left.
        size_after_drop = kesu_thread_list_size(list);
        kesu_thread_list_free(list);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_FLOAT_EQ(cpu, 25.0f);
    EXPECT_GE(isr, 0.0f);
    EXPECT_LE(isr, 1.0f);
    EXPECT_EQ(size_after_drop, 1u);
}

}  // namespace
