// The RGB status LED's three PWM outputs: channels 0 (red), 2 (green) and 3
// (blue) of the motor-control PWM block, each on its H output, at 3 kHz
// (SystemCoreClock / 3000 timer ticks a period).
//
// Only the status lights service calls start, stop and set_rgb, from its one
// thread; HAL start-up calls init before any service runs. So none of them
// takes a lock.
#pragma once

#include <cstdint>

// Clock gate, polarity and the three channels' time bases; every channel
// runs from channel 0's time base, duty 0, duty values loaded at the end of
// a period. The outputs are not driven yet. Once, from kesu_hal_init.
void kesu_hal_pwm_init();
// Releases the channels' counters, starts them and hands the three pins to
// the PWM (push-pull, high speed). Thread context.
void kesu_hal_pwm_start();
// Turns the three pins into plain inputs first, so the LED goes dark at
// once, then stops the channels and resets their counters. Thread context.
void kesu_hal_pwm_stop();
// Writes the three duty values: component x period / 256, so 0 is off and
// 255 is 255/256 of the period (never fully on). Only writes registers; may
// be called whether the outputs are started or not. Thread context.
void kesu_hal_pwm_set_rgb(uint8_t red, uint8_t green, uint8_t blue);
// Sets up channel `chnlNum` (0-3; above is a check failure): period, output
// mode, duty 0, free-running time base, and the common time base of
// channel 0 for all channels. Internal to init; exposed for tests.
void kesu_hal_pwm_channel_config(uint8_t chnlNum);
