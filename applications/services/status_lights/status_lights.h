// The status lights service: drives the device's RGB status LED through the
// three PWM outputs (pwm.h), playing one preset at a time (off, static
// colour, fade, rainbow gradient, blink) at a global brightness.
//
// The host selects presets and brightness on the link's StatusLights
// channel; local services select presets through the record
// "status_lights" (status_lights_run_preset). Both only queue a command;
// the service thread ("StatusLightsSrv") owns the preset, its timer and the
// PWM.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/toolbox_wren/color.h"

typedef struct StatusLights StatusLights;

typedef enum : uint8_t {
    StatusLightsPresetOff = 0,
    StatusLightsPresetStaticColor = 1,
    StatusLightsPresetFade = 2,
    StatusLightsPresetRainbowGradient = 3,
    StatusLightsPresetBlink = 4,
    StatusLightsPresetsCount = 5,
} StatusLightsPreset;

typedef enum : uint8_t {
    StatusLightsCommandIdRunPreset = 0,
    StatusLightsCommandIdSetBrightness = 1,
    StatusLightsCommandIdsCount = 2,
} StatusLightsCommandId;

typedef struct {
    StatusLightsPreset preset;
    Color color;  // b, g, r, a
} StatusLightsRunPresetArgs;

typedef struct {
    float brightness;  // IEEE-754 single, 0..1
} StatusLightsSetBrightnessArgs;

// One command: the element of the service's queue and, unchanged, the
// payload of one frame on the StatusLights channel (host to device only;
// nothing is sent back). Little-endian, 12 bytes; the bytes after the
// arguments in use carry no meaning.
typedef struct {
    union {
        StatusLightsRunPresetArgs run_preset;          // id RunPreset
        StatusLightsSetBrightnessArgs set_brightness;  // id SetBrightness
        uint8_t args_bytes[8];
    };
    StatusLightsCommandId id;
    uint8_t reserved[3];
} StatusLightsCommand;

static_assert(sizeof(StatusLightsCommand) == 12, "a status-light command is 12 bytes on the wire");
static_assert(offsetof(StatusLightsCommand, run_preset) == 0 && offsetof(StatusLightsCommand, id) == 8,
              "the wire layout of a status-light command");
static_assert(offsetof(StatusLightsRunPresetArgs, color) == 1, "the colour follows the preset byte");

// A preset's behaviour: a constant record per preset. `alloc` makes a fresh
// instance in its initial state for the requested colour, `run` writes the
// colour of one animation step (called every `period_ms` on the service
// thread), `free` releases the instance.
typedef struct {
    int period_ms;
    void* (*alloc)(const Color* color);
    void (*free)(void* instance);
    void (*run)(void* instance, Color* out);
} StatusLightsPresetBase;

extern const StatusLightsPresetBase status_lights_preset_static_color;
extern const StatusLightsPresetBase status_lights_preset_fade;
extern const StatusLightsPresetBase status_lights_preset_rainbow_gradient;
extern const StatusLightsPresetBase status_lights_preset_blink;
// Indexed by StatusLightsPreset; entry 0 (Off) is null.
extern const StatusLightsPresetBase* const status_lights_preset_list[StatusLightsPresetsCount];

// Asks the service to run `preset` (at most StatusLightsPresetBlink: a
// check failure otherwise) with `color`. Queues the command, waiting for
// room without limit. Any thread, not from an interrupt. `instance` is the
// record "status_lights".
void status_lights_run_preset(StatusLights* instance, StatusLightsPreset preset, Color color);

// One component at a brightness: 0 stays 0; otherwise component x
// brightness^2.08 + 0.5, limited to 0..255 and truncated. The brightness is
// clamped to 0..1 first. The gamma applies to the brightness only, not to
// the colour. Any context.
uint8_t status_lights_scale_component(uint8_t component, float brightness);
// Scales r, g and b of `color` (in that order) by `brightness`; alpha stays.
void status_lights_apply_brightness(Color* color, float brightness);

// Service entry (service table row "status_lights", thread
// "StatusLightsSrv"): creates the service and the record "status_lights",
// opens the StatusLights channel once the link is up, and runs the event
// loop for ever.
int32_t status_lights_srv(void* p);
