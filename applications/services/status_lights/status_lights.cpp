// The status lights service.
//
// Threads. Commands come from the link's receive thread (the StatusLights
// channel's callback) and from other services' threads
// (status_lights_run_preset); both only copy a command into the queue,
// waiting for room. Everything else (the running preset, its timer, the
// brightness and the PWM outputs) belongs to the service thread, whose event
// loop takes one command per pass and steps the preset on the timer.
//
// The channel. It may be opened only once the link is up, and opening
// blocks until then; the service must not block in its start-up, because
// local services queue presets before any host is there. So the link-state
// subscription (which runs in whichever thread changes the link status)
// only raises StatusLightsEventSyncDone, and the service thread opens the
// channel when it sees that event, once.
//
// Malformed commands (a frame that is not 12 bytes, a preset above Blink, a
// brightness outside 0..1 or NaN, an id without a handler) break the
// contract between two firmwares of the same revision: they stop the
// system with a failed check.
#include "applications/services/status_lights/status_lights.h"

#include <cmath>
#include <cstring>

#include "applications/services/intercom/intercom.h"
#include "lib/kesu/core/check.h"
#include "lib/kesu/core/event_loop.h"
#include "lib/kesu/core/event_loop_timer.h"
#include "lib/kesu/core/message_queue.h"
#include "lib/kesu/core/record.h"
#include "lib/kesu/core/state.h"
#include "targets/wren/kesu_hal/pwm.h"

namespace {

constexpr uint32_t kCommandQueueLength = 8;
// The gamma applied to the brightness (perceived brightness is far from
// linear in PWM duty); the colour itself is used as given.
constexpr float kBrightnessGamma = 2.08f;

}  // namespace

// Custom events of the service loop.
typedef enum : uint32_t {
    StatusLightsEventSyncDone = 1,  // the link is up: open the channel
} StatusLightsEvent;

struct StatusLights {
    KesuEventLoop* event_loop;
    KesuMessageQueue* command_queue;
    KesuEventLoopTimer* timer;
    Intercom* intercom;
    KesuStateSub* intercom_sub;
    IntercomChannel* channel;  // null until the link is first up
    void* preset_instance;
    const StatusLightsPresetBase* preset_api;
    Color active_color;  // the last colour the preset produced, before brightness
    float brightness;
};

uint8_t status_lights_scale_component(uint8_t component, float brightness) {
    if (component == 0) {
        return 0;
    }
    if (!(brightness > 0.0f)) {
        brightness = 0.0f;
    } else if (brightness > 1.0f) {
        brightness = 1.0f;
    }
    float value = static_cast<float>(component) * powf(brightness, kBrightnessGamma) + 0.5f;
    if (value < 0.0f) {
        value = 0.0f;
    } else if (value > 255.0f) {
        value = 255.0f;
    }
    return static_cast<uint8_t>(value);
}

void status_lights_apply_brightness(Color* color, float brightness) {
    color->r = status_lights_scale_component(color->r, brightness);
    color->g = status_lights_scale_component(color->g, brightness);
    color->b = status_lights_scale_component(color->b, brightness);
}

namespace {

void status_lights_write_output(const StatusLights* instance) {
    Color shown = instance->active_color;
    status_lights_apply_brightness(&shown, instance->brightness);
    kesu_hal_pwm_set_rgb(shown.r, shown.g, shown.b);
}

// One animation step, on every timer tick (and at once when a preset
// starts).
void status_lights_run_pattern(void* context) {
    auto* instance = static_cast<StatusLights*>(context);
    kesu_check(instance->preset_api != nullptr);
    Color color{};
    instance->preset_api->run(instance->preset_instance, &color);
    instance->active_color = color;
    status_lights_write_output(instance);
}

void status_lights_do_run_preset(StatusLights* instance, const StatusLightsCommand* command) {
    const StatusLightsPreset preset = command->run_preset.preset;
    kesu_check(preset < StatusLightsPresetsCount);

    if (instance->preset_api != nullptr) {
        // Parenthesised: `free` is also the C library's name, which firmware
        // sources map to the firmware heap as a function-like macro.
        (instance->preset_api->free)(instance->preset_instance);
        instance->preset_instance = nullptr;
        instance->preset_api = nullptr;
        kesu_event_loop_timer_stop(instance->timer);
    }

    const StatusLightsPresetBase* api = status_lights_preset_list[preset];
    if (api == nullptr) {
        kesu_hal_pwm_stop();
        return;
    }
    kesu_check(api->period_ms > 0);
    kesu_hal_pwm_start();
    instance->preset_instance = api->alloc(&command->run_preset.color);
    instance->preset_api = api;
    // A start posted after the stop above replaces it: the timer restarts
    // from now with the new period.
    kesu_event_loop_timer_start(instance->timer, static_cast<uint32_t>(api->period_ms));
    status_lights_run_pattern(instance);
}

void status_lights_do_set_brightness(StatusLights* instance, const StatusLightsCommand* command) {
    const float brightness = command->set_brightness.brightness;
    // Written so that NaN fails too.
    kesu_check(brightness >= 0.0f && brightness <= 1.0f);
    instance->brightness = brightness;
    if (instance->preset_api != nullptr) {
        status_lights_write_output(instance);
    }
}

typedef void (*StatusLightsCommandHandler)(StatusLights* instance, const StatusLightsCommand* command);

constexpr StatusLightsCommandHandler kCommandHandlers[StatusLightsCommandIdsCount] = {
    &status_lights_do_run_preset,
    &status_lights_do_set_brightness,
};

void status_lights_queue_callback(KesuEventLoopObject* /*object*/, void* context) {
    auto* instance = static_cast<StatusLights*>(context);
    StatusLightsCommand command;
    if (kesu_message_queue_get(instance->command_queue, &command, 0) != KesuStatusOk) {
        return;
    }
    // An id past the table names no handler: as malformed as a bad preset.
    kesu_check(command.id < StatusLightsCommandIdsCount);
    kCommandHandlers[command.id](instance, &command);
}

void status_lights_put_command(StatusLights* instance, const StatusLightsCommand* command) {
    kesu_check(kesu_message_queue_put(instance->command_queue, command, KesuWaitForever) == KesuStatusOk);
}

// The link's receive thread: copy the command into the queue, nothing more.
// The queue holds 8 commands and the service takes one per loop pass, so a
// wait here is short.
void status_lights_intercom_rx_callback(const void* data, size_t data_size, void* context) {
    kesu_check(data_size == sizeof(StatusLightsCommand));
    StatusLightsCommand command;
    memcpy(&command, data, sizeof command);
    status_lights_put_command(static_cast<StatusLights*>(context), &command);
}

// In the thread that changed the link status, with the state locked: only
// raise the event.
void status_lights_intercom_state_callback(const void* item, void* context) {
    auto* instance = static_cast<StatusLights*>(context);
    if (*static_cast<const uint8_t*>(item) == IntercomStatusOk) {
        kesu_event_loop_set_custom_event(instance->event_loop, StatusLightsEventSyncDone);
    }
}

void status_lights_event_callback(uint32_t events, void* context) {
    auto* instance = static_cast<StatusLights*>(context);
    if ((events & StatusLightsEventSyncDone) != 0 && instance->channel == nullptr) {
        instance->channel = intercom_channel_open(instance->intercom, IntercomChannelIdStatusLights,
                                                  &status_lights_intercom_rx_callback, instance);
    }
}

StatusLights* status_lights_alloc() {
    auto* instance = static_cast<StatusLights*>(malloc(sizeof(StatusLights)));
    instance->brightness = 1.0f;
    instance->event_loop = kesu_event_loop_alloc();
    kesu_event_loop_set_custom_event_callback(instance->event_loop, &status_lights_event_callback, instance);
    instance->command_queue = kesu_message_queue_alloc(kCommandQueueLength, sizeof(StatusLightsCommand));
    kesu_event_loop_subscribe_message_queue(instance->event_loop, instance->command_queue, KesuEventLoopEventIn,
                                            &status_lights_queue_callback, instance);
    instance->timer = kesu_event_loop_timer_alloc(instance->event_loop, &status_lights_run_pattern,
                                                  KesuEventLoopTimerTypePeriodic, instance);
    instance->intercom = static_cast<Intercom*>(kesu_record_open("intercom"));
    instance->intercom_sub =
        kesu_state_subscribe(intercom_get_state(instance->intercom), &status_lights_intercom_state_callback, instance);
    kesu_record_create("status_lights", instance);
    return instance;
}

}  // namespace

void status_lights_run_preset(StatusLights* instance, StatusLightsPreset preset, Color color) {
    kesu_check(instance != nullptr);
    kesu_check(preset < StatusLightsPresetsCount);
    StatusLightsCommand command{};
    command.id = StatusLightsCommandIdRunPreset;
    command.run_preset.preset = preset;
    command.run_preset.color = color;
    status_lights_put_command(instance, &command);
}

int32_t status_lights_srv(void* /*p*/) {
    StatusLights* instance = status_lights_alloc();
    kesu_event_loop_run(instance->event_loop);
    kesu_crash("StatusLightsSrv event loop ended");
}
