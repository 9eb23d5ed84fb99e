// The buttons and switch positions, in the order the debounce pass looks at
// them: a pin still settling holds back the report of a settled pin after
// it.
#include "applications/services/input/input.h"
#include "targets/wren/kesu_hal/resources.h"

// Constant tables: placed in flash, no start-up code.
const InputPin input_pins[] = {
    {.gpio = &gpio_sw_ok,
     .name = "Ok",
     .cond = GpioConditionRiseFall,
     .device = InputDeviceButton,
     .button = InputButtonOk},
    {.gpio = &gpio_sw_back,
     .name = "Back",
     .cond = GpioConditionRiseFall,
     .device = InputDeviceButton,
     .button = InputButtonBack},
    {.gpio = &gpio_sw_start_pause,
     .name = "Start/Pause",
     .cond = GpioConditionRiseFall,
     .device = InputDeviceButton,
     .button = InputButtonStart},
    // A position reports only when it is selected (its line falls); leaving
    // it shows as the next position's selection.
    {.gpio = &gpio_sw_vyx,
     .name = "Switch Vyx",
     .cond = GpioConditionFall,
     .device = InputDeviceSwitch,
     .pos = InputSwitchPositionVyx},
    {.gpio = &gpio_sw_status,
     .name = "Switch Status",
     .cond = GpioConditionFall,
     .device = InputDeviceSwitch,
     .pos = InputSwitchPositionStatus},
    {.gpio = &gpio_sw_off,
     .name = "Switch Off",
     .cond = GpioConditionFall,
     .device = InputDeviceSwitch,
     .pos = InputSwitchPositionOff},
    {.gpio = &gpio_sw_apps,
     .name = "Switch Apps",
     .cond = GpioConditionFall,
     .device = InputDeviceSwitch,
     .pos = InputSwitchPositionApps},
    {.gpio = &gpio_sw_settings,
     .name = "Switch Settings",
     .cond = GpioConditionFall,
     .device = InputDeviceSwitch,
     .pos = InputSwitchPositionSettings},
};

const size_t input_pins_count = sizeof(input_pins) / sizeof(input_pins[0]);

static_assert(sizeof(input_pins) / sizeof(input_pins[0]) == 8, "three buttons and five switch positions");
