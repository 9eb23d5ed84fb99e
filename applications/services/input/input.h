// The input service: the device's controls wired to this co-processor
// (three push buttons, a five-position slide switch and a rotary encoder),
// debounced, kept as an absolute state, published locally and forwarded to
// the host on the link's Input channel (device to host only).
//
// Records: "input" (the service object, for input_get_absolute_state) and
// "input_events" (a KesuPubSub of InputCommonEvent: subscribers get every
// event on the service thread, before it goes to the host).
#pragma once

#include <cstddef>
#include <cstdint>

#include "targets/wren/kesu_hal/gpio.h"

typedef struct Input Input;

typedef enum : uint8_t {
    InputDeviceButton = 0,
    InputDeviceSwitch = 1,
    InputDeviceEncoder = 2,
    InputDeviceMAX = 3,
} InputDevice;

typedef enum : uint8_t {
    InputButtonOk = 0,
    InputButtonBack = 1,
    InputButtonStart = 2,
    InputButtonMAX = 3,
} InputButton;

typedef enum : uint8_t {
    InputButtonMaskOk = 1,
    InputButtonMaskBack = 2,
    InputButtonMaskStart = 4,
} InputButtonMask;

typedef enum : uint8_t {
    InputActionPress = 0,
    InputActionRelease = 1,
} InputAction;

typedef enum : uint8_t {
    InputSwitchPositionVyx = 0,
    InputSwitchPositionStatus = 1,
    InputSwitchPositionOff = 2,
    InputSwitchPositionApps = 3,
    InputSwitchPositionSettings = 4,
    InputSwitchPositionMAX = 5,
} InputSwitchPosition;

typedef struct {
    InputButton button;
    InputAction action;
} InputButtonEvent;

// One event: the local publication and, unchanged, the payload of one frame
// on the Input channel. Little-endian, 4 bytes; byte 1 carries no meaning,
// nor does byte 3 of a Switch event.
typedef struct {
    InputDevice device;
    uint8_t spare;
    union {
        InputButtonEvent button_event;        // InputDeviceButton
        InputSwitchPosition switch_position;  // InputDeviceSwitch
        int16_t encoder_delta;                // InputDeviceEncoder: counts, positive clockwise
    };
} InputCommonEvent;

static_assert(sizeof(InputCommonEvent) == 4, "an input event is 4 bytes on the wire");
static_assert(offsetof(InputCommonEvent, encoder_delta) == 2, "the event's value sits in bytes 2-3");

// What is held and selected now: InputButtonMask bits of the buttons
// pressed, and the switch position.
typedef struct {
    uint8_t buttons;
    InputSwitchPosition switch_position;
} InputAbsoluteState;

static_assert(sizeof(InputAbsoluteState) == 2, "the absolute state is 2 bytes");

// One button or switch position: its pin (resources.h), its name, the
// edge(s) that interrupt, and what it means. All inputs are active low.
typedef struct {
    const GpioPin* gpio;
    const char* name;
    GpioCondition cond;
    InputDevice device;
    union {
        InputButton button;       // InputDeviceButton
        InputSwitchPosition pos;  // InputDeviceSwitch
    };
} InputPin;

// The three buttons, then the five switch positions.
extern const InputPin input_pins[];
extern const size_t input_pins_count;  // 8

// A copy of the absolute state. Thread context.
InputAbsoluteState input_get_absolute_state(Input* instance);

// Service entry (service table row "input", thread "InputSrv"): creates the
// service and its records, reports what is pressed and selected at start,
// opens the Input channel (which waits for the link), reports that again
// for the host, and runs the event loop for ever.
int32_t input_srv(void* p);
