// The start-up DFU hook: visual feedback on the status light when the user
// holds the Start button at power-up, the gesture with which the host enters
// its firmware-update (DFU) mode.
//
// Start held at power-up blinks the light orange; held for 3 s with the
// link still down, the light turns steady red until the link comes up, then
// goes off. Releasing Start within the 3 s, or a link that comes up in them,
// ends the blinking at once (light off). Start not held: the light is not
// touched.
#pragma once

#include <cstdint>

typedef enum : uint32_t {
    StartupDfuHookFlagStartRelease = 1,
    StartupDfuHookFlagIntercomSync = 2,
    StartupDfuHookFlagAny = 3,
} StartupDfuHookFlag;

typedef enum : uint8_t {
    StartupDfuHookStateDfuWarn = 0,
    StartupDfuHookStateDfuEnter = 1,
    StartupDfuHookStateAbort = 2,
    StartupDfuHookStateExit = 3,
} StartupDfuHookState;

// Start-up hook (stack 1024): runs the gesture's light sequence on the
// calling thread if Start is held, then ends. Opens the records "input",
// "intercom", "status_lights" and "input_events" (waiting for their
// services) and closes them again.
void startup_dfu_hook_on_system_start();
