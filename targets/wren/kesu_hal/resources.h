// The board's named pins, and the pin set-up that must happen before the
// services start.
#pragma once

#include <cstddef>

#include "targets/wren/kesu_hal/gpio.h"

// Link UART (USART0).
extern const GpioPin gpio_usart0_tx;   // HP 54
extern const GpioPin gpio_usart0_rx;   // HP 55
extern const GpioPin gpio_usart0_rts;  // HP 53
extern const GpioPin gpio_usart0_cts;  // HP 56, also sampled by the link handshake
// UART1 (no user in this firmware) and the SoC-side mirrors of its pins.
extern const GpioPin gpio_uart1_tx;    // ULP 11
extern const GpioPin gpio_uart1_rx;    // ULP 8
extern const GpioPin gpio_i_uart1_tx;  // HP 75
extern const GpioPin gpio_i_uart1_rx;  // HP 72
// Log UART (low-power UART) and the ULP pads routed onto its HP pins.
extern const GpioPin gpio_ulp_uart_tx;  // HP 9
extern const GpioPin gpio_ulp_uart_rx;  // HP 8
extern const GpioPin gpio_ulp_2;        // ULP 2, routed to HP 8
extern const GpioPin gpio_ulp_i_3;      // ULP 3, routed to HP 9
// RGB LED, PWM channels 0, 2 and 3.
extern const GpioPin gpio_pwm_red;    // HP 7
extern const GpioPin gpio_pwm_green;  // HP 11
extern const GpioPin gpio_pwm_blue;   // HP 15
// Rotary encoder phases and their SoC-side mirrors (the encoder inputs).
extern const GpioPin gpio_encoder_a;    // ULP 9
extern const GpioPin gpio_encoder_b;    // ULP 10
extern const GpioPin gpio_i_encoder_a;  // HP 73
extern const GpioPin gpio_i_encoder_b;  // HP 74
// Buttons and slide switch positions (all active low).
extern const GpioPin gpio_sw_ok;           // UULP 1
extern const GpioPin gpio_sw_back;         // UULP 3
extern const GpioPin gpio_sw_start_pause;  // UULP 2
extern const GpioPin gpio_sw_vyx;          // HP 50
extern const GpioPin gpio_sw_status;       // ULP 7
extern const GpioPin gpio_sw_off;          // UULP 0
extern const GpioPin gpio_sw_apps;         // ULP 6
extern const GpioPin gpio_sw_settings;     // HP 51

// Early HAL start-up: GPIO clocks, the pads the M4 controls, the input pins
// as inputs. Before the scheduler.
void kesu_hal_resources_init_early();
// Main HAL start-up: priorities and enables of the pin interrupt lines
// (52-59, 18, 21); logs "Init OK".
void kesu_hal_resources_init();
// Configures the eight button and switch pins with `mode`: pull-up on HP and
// ULP pins, no pull on UULP pins (their pads take none).
void kesu_hal_resources_init_input_pins(GpioMode mode);
