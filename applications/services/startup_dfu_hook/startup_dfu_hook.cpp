// The start-up DFU hook.
//
// Two callbacks feed the hook's thread, each only setting a thread flag: a
// Start release published by the input service (on its thread), and the
// link status reaching Ok (on whichever thread changes the status, and once
// at once when the hook subscribes, so a link already up is seen). The
// state machine on the hook's thread waits on those flags; a flag set before
// the wait is kept until the wait takes it.
#include "applications/services/startup_dfu_hook/startup_dfu_hook.h"

#include "applications/services/input/input.h"
#include "applications/services/intercom/intercom.h"
#include "applications/services/status_lights/status_lights.h"
#include "lib/kesu/core/base.h"
#include "lib/kesu/core/check.h"
#include "lib/kesu/core/pubsub.h"
#include "lib/kesu/core/record.h"
#include "lib/kesu/core/state.h"
#include "lib/kesu/core/thread.h"

namespace {

constexpr uint32_t kWarnMs = 3000;
constexpr Color kOrange = {0, 165, 255, 0};  // b, g, r, a
constexpr Color kRed = {0, 0, 255, 0};

struct StartupDfuHook {
    Input* input;
    Intercom* intercom;
    StatusLights* status_lights;
    KesuPubSub* input_events;
    KesuPubSubSubscription* input_events_subscription;
    KesuStateSub* intercom_state_subscription;
    KesuThreadId thread;
};

// The input service's thread.
void input_event_callback(const void* message, void* context) {
    const auto* event = static_cast<const InputCommonEvent*>(message);
    if (event->device == InputDeviceButton && event->button_event.button == InputButtonStart &&
        event->button_event.action == InputActionRelease) {
        kesu_thread_flags_set(static_cast<StartupDfuHook*>(context)->thread, StartupDfuHookFlagStartRelease);
    }
}

// The thread that changes the link status (or the hook's, at subscription).
void intercom_state_callback(const void* item, void* context) {
    if (*static_cast<const uint8_t*>(item) == IntercomStatusOk) {
        kesu_thread_flags_set(static_cast<StartupDfuHook*>(context)->thread, StartupDfuHookFlagIntercomSync);
    }
}

void construct(StartupDfuHook* hook) {
    hook->thread = kesu_thread_get_current_id();
    hook->input = static_cast<Input*>(kesu_record_open("input"));
    hook->intercom = static_cast<Intercom*>(kesu_record_open("intercom"));
    hook->status_lights = static_cast<StatusLights*>(kesu_record_open("status_lights"));
    hook->input_events = static_cast<KesuPubSub*>(kesu_record_open("input_events"));
    hook->input_events_subscription = kesu_pubsub_subscribe(hook->input_events, &input_event_callback, hook);
    hook->intercom_state_subscription =
        kesu_state_subscribe(intercom_get_state(hook->intercom), &intercom_state_callback, hook);
}

void teardown(StartupDfuHook* hook) {
    kesu_pubsub_unsubscribe(hook->input_events, hook->input_events_subscription);
    kesu_state_unsubscribe(hook->intercom_state_subscription);
    kesu_record_close("input");
    kesu_record_close("intercom");
    kesu_record_close("status_lights");
    kesu_record_close("input_events");
}

void run(StartupDfuHook* hook) {
    StartupDfuHookState state = StartupDfuHookStateDfuWarn;
    while (state != StartupDfuHookStateExit) {
        switch (state) {
            case StartupDfuHookStateDfuWarn: {
                status_lights_run_preset(hook->status_lights, StatusLightsPresetBlink, kOrange);
                const uint32_t flags = kesu_thread_flags_wait(StartupDfuHookFlagAny, KesuFlagWaitAny, kWarnMs);
                state = (flags & KesuFlagError) != 0 ? StartupDfuHookStateDfuEnter : StartupDfuHookStateAbort;
                break;
            }
            case StartupDfuHookStateDfuEnter:
                status_lights_run_preset(hook->status_lights, StatusLightsPresetStaticColor, kRed);
                kesu_thread_flags_wait(StartupDfuHookFlagIntercomSync, KesuFlagWaitAny, KesuWaitForever);
                state = StartupDfuHookStateAbort;
                break;
            case StartupDfuHookStateAbort:
                status_lights_run_preset(hook->status_lights, StatusLightsPresetOff, Color{});
                state = StartupDfuHookStateExit;
                break;
            default:
                kesu_crash("Invalid StartupDfuHookState value");
        }
    }
}

}  // namespace

void startup_dfu_hook_on_system_start() {
    StartupDfuHook hook{};
    construct(&hook);
    if ((input_get_absolute_state(hook.input).buttons & InputButtonMaskStart) != 0) {
        run(&hook);
    }
    teardown(&hook);
}
