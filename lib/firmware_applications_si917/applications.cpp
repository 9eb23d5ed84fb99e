// Service and start-up hook start-up, driven by the generated tables.
#include "lib/firmware_applications_si917/applications.h"

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/log.h"

namespace {

constexpr const char* kTag = "SvcStartup";

}  // namespace

void run_service(const MirelInternalApplication* app) {
    kesu_check(app != nullptr);
    kesu_log_print_format(KesuLogLevelDebug, kTag, "Starting service %s", app->name);
    KesuThread* thread =
        kesu_thread_alloc_service(app->name, static_cast<uint32_t>(app->stack_size), app->app, nullptr);
    kesu_thread_set_appid(thread, app->appid);
    kesu_thread_start(thread);
}

void run_all_services() {
    kesu_log_print_format(KesuLogLevelInfo, kTag, "Starting %d services", static_cast<int>(MIREL_SERVICES_COUNT));
    for (size_t i = 0; i < MIREL_SERVICES_COUNT; ++i) {
        run_service(&MIREL_SERVICES[i]);
    }
}

int32_t startup_hook_thread_callback(void* context) {
    const auto* hook = static_cast<const MirelInternalOnStartHook*>(context);
    hook->callback();
    return 0;
}

void startup_hook_thread_state_callback(KesuThread* thread, KesuThreadState state, void* /*context*/) {
    kesu_assert(thread != nullptr);
    // Stopped is set by the reaper once the task is deleted, so nothing runs
    // on this thread's stack any more.
    if (state == KesuThreadStateStopped) {
        kesu_thread_free(thread);
    }
}

void run_startup_hook(const MirelInternalOnStartHook* hook) {
    kesu_check(hook != nullptr);
    // The thread only reads the row, which lives as long as the firmware.
    KesuThread* thread =
        kesu_thread_alloc_ex("Hook thread", static_cast<uint32_t>(hook->stack_size), &startup_hook_thread_callback,
                             const_cast<MirelInternalOnStartHook*>(hook));
    kesu_thread_set_state_callback(thread, &startup_hook_thread_state_callback, nullptr);
    kesu_thread_start(thread);
}

void run_all_startup_hooks() {
    kesu_log_print_format(KesuLogLevelInfo, kTag, "Running %d startup hooks",
                          static_cast<int>(MIREL_ON_SYSTEM_START_COUNT));
    for (size_t i = 0; i < MIREL_ON_SYSTEM_START_COUNT; ++i) {
        run_startup_hook(&MIREL_ON_SYSTEM_START[i]);
    }
}

void mirel_init_services() {
    run_all_services();
    run_all_startup_hooks();
}
