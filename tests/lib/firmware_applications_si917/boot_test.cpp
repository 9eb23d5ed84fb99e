// Service and start-up hook start-up, driven by tables of the test's own,
// on the kernel layer booted as main boots it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/firmware_applications_si917/applications.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/memmgr.h"
#include "lib/kesu/core/thread.h"
#include "lib/kesu/core/thread_list.h"
#include "tests/support/kesu_test.h"

namespace {

std::vector<std::string> g_events;

int32_t service_body(void*) {
    const char* name = kesu_thread_get_name(kesu_thread_get_current_id());
    g_events.push_back(std::string("service ") + name + " as " + kesu_thread_get_appid(kesu_thread_get_current_id()));
    for (;;) {
        kesu_delay_tick(1000);
    }
}

void first_hook() {
    g_events.push_back("hook 1");
    kesu_delay_tick(5);  // still running while the second one runs
    g_events.push_back("hook 1 done");
}

void second_hook() {
    g_events.push_back("hook 2");
}

const MirelInternalApplication kServices[] = {
    {&service_body, "AlphaSrv", "alpha", 1024},
    {&service_body, "BetaSrv", "beta", 2048},
};
const MirelInternalOnStartHook kHooks[] = {
    {&first_hook, 1024},
    {&second_hook, 512},
};

}  // namespace

const MirelInternalApplication* const MIREL_SERVICES = kServices;
const size_t MIREL_SERVICES_COUNT = std::size(kServices);
const MirelInternalOnStartHook* const MIREL_ON_SYSTEM_START = kHooks;
const size_t MIREL_ON_SYSTEM_START_COUNT = std::size(kHooks);
const MirelInternalCommandApplication* const MIREL_CLI_COMMANDS = nullptr;
const size_t MIREL_CLI_COMMANDS_COUNT = 0;

namespace {

using ::testing::ElementsAre;
using wren::test::KesuTest;
using wren::test::log_line;

class BootTest : public KesuTest {};

TEST_F(BootTest, ServicesStartInTableOrderThenHooksRunAndTheirThreadsAreFreed) {
    size_t heap_before_hooks = 0;
    size_t heap_after_hooks = 0;
    size_t threads_after = 0;
    std::vector<std::string> lines;
    auto outcome = run_kernel([&] {
        wren::test::clear_captured_log();
        run_all_services();
        heap_before_hooks = memmgr_get_free_heap();
        run_all_startup_hooks();
        lines = log_lines();
        kesu_delay_tick(50);  // hooks end, the reaper frees their threads
        heap_after_hooks = memmgr_get_free_heap();
        threads_after = rtos::task_count();
    });
    EXPECT_FINISHED(outcome);
    const char* green = "\x1b[0;32m";
    const char* blue = "\x1b[0;34m";
    EXPECT_THAT(lines, ElementsAre(log_line(0, green, "I", "SvcStartup", "Starting 2 services"),
                                   log_line(0, blue, "D", "SvcStartup", "Starting service AlphaSrv"),
                                   log_line(0, blue, "D", "SvcStartup", "Starting service BetaSrv"),
                                   log_line(0, green, "I", "SvcStartup", "Running 2 startup hooks")));
    // The body runs at the services' priority, so each starts when the body
    // next blocks, in creation order; the hooks come after and overlap.
    EXPECT_THAT(g_events,
                ElementsAre("service AlphaSrv as alpha", "service BetaSrv as beta", "hook 1", "hook 2", "hook 1 done"));
    EXPECT_EQ(heap_after_hooks, heap_before_hooks);
    // Init, the body, idle, timer, the serial control driver and the two
    // services: the hook tasks went.
    EXPECT_EQ(threads_after, 7u);
}

TEST_F(BootTest, ServiceThreadsComeFromThePoolAndAreNeverFreed) {
    size_t before = 0;
    size_t after = 0;
    auto outcome = run_kernel([&] {
        before = memmgr_get_free_heap();
        run_service(&kServices[0]);
        kesu_delay_tick(10);
        after = memmgr_get_free_heap();
    });
    EXPECT_FINISHED(outcome);
    // The thread object and its 1024-byte stack stay taken for good.
    EXPECT_GT(before - after, 1024u);
}

TEST_F(BootTest, InitServicesRunsBothTables) {
    auto outcome = run_kernel([&] {
        g_events.clear();
        mirel_init_services();
        kesu_delay_tick(50);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(g_events, ::testing::Contains("hook 2"));
    EXPECT_THAT(g_events, ::testing::Contains("service BetaSrv as beta"));
}

}  // namespace
