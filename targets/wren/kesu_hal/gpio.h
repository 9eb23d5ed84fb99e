// Pins of the SoC's three kinds, one way to name, configure, read and take
// interrupts from them:
// - HP pins, the high-power pads of the SoC's GPIO controller;
// - ULP pins 0-11, the low-power domain's pads, on a second instance of the
//   same controller; their pad settings are shared by groups of four;
// - UULP pins 0-3, the always-on domain's pads, with their own control
//   registers and one shared interrupt.
//
// Every failure here is fatal: a null pin or callback, a pull on a UULP pin
// or a non-ULP pin given to enable_ulp_on_hp fail a check; a pin type that
// does not fit the routine fails an assertion; a type, mode or condition
// outside its enumeration crashes without message.
#pragma once

#include <cstdint>

typedef enum : uint8_t {
    GpioTypeHp = 0,
    GpioTypeUlp = 1,
    GpioTypeUulp = 2,
} GpioType;

typedef enum : uint8_t {
    GpioModeInput = 0,
    GpioModeOutputPushPull = 1,
    GpioModeOutputOpenDrain = 2,
} GpioMode;

typedef enum : uint8_t {
    GpioPullNo = 0,
    GpioPullUp = 1,
    GpioPullDown = 2,
} GpioPull;

typedef enum : uint8_t {
    GpioSpeedLow = 0,
    GpioSpeedHigh = 1,
} GpioSpeed;

typedef enum : uint8_t {
    GpioConditionRise = 0,
    GpioConditionFall = 1,
    GpioConditionRiseFall = 2,
} GpioCondition;

// The pin multiplexer's function number, 0-15, with the names this board
// uses (several names share one value).
typedef enum : uint8_t {
    GpioAltFnUnused = 0,
    GpioAltFn1 = 1,
    GpioAltFn2USART0_CLK = 2,
    GpioAltFn2USART0_RTS = 2,
    GpioAltFn2USART0_TX = 2,
    GpioAltFn2USART0_RX = 2,
    GpioAltFn2USART0_CTS = 2,
    GpioAltFn3ULP_UART_RX = 3,
    GpioAltFn3ULP_UART_TX = 3,
    GpioAltFn3QEI_PHA = 3,
    GpioAltFn3QEI_PHB = 3,
    GpioAltFn4 = 4,
    GpioAltFn5 = 5,
    GpioAltFn6SOCPERH_ON_ULP_GPIO_8 = 6,
    GpioAltFn6SOCPERH_ON_ULP_GPIO_9 = 6,
    GpioAltFn6SOCPERH_ON_ULP_GPIO_10 = 6,
    GpioAltFn6SOCPERH_ON_ULP_GPIO_11 = 6,
    GpioAltFn6UART1_RX = 6,
    GpioAltFn7 = 7,
    GpioAltFn8 = 8,
    GpioAltFn9ULPPERH_ON_SOC_GPIO_2 = 9,
    GpioAltFn9ULPPERH_ON_SOC_GPIO_3 = 9,
    GpioAltFn9UART1_TX = 9,
    GpioAltFn10 = 10,
    GpioAltFn10PWM_0H = 10,
    GpioAltFn10PWM_2H = 10,
    GpioAltFn10PWM_3H = 10,
    GpioAltFn11 = 11,
    GpioAltFn12 = 12,
    GpioAltFn13 = 13,
    GpioAltFn14 = 14,
    GpioAltFn15 = 15,
} GpioAltFn;

// A pin: its kind and its number within the kind. Pins are constant objects
// (resources.h); every operation takes a pointer to one.
typedef struct {
    GpioType type;
    uint8_t pin;
} GpioPin;

// A pin interrupt routine; runs in interrupt context (priority 5).
typedef void (*GpioExtiCallback)(void* context);

// Full configuration of `gpio`: pad settings of its kind, multiplexer
// function, direction. Inside a critical section. Thread context or before
// the scheduler.
void kesu_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn);
// init_ex with GpioAltFnUnused.
void kesu_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed);
// init with GpioPullNo and GpioSpeedLow: turns a peripheral pin back into a
// plain input.
void kesu_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode);
// Routes the low-power-domain function `alt_fn` of ULP pin `ulp_gpio` onto
// the SoC pin paired with it.
void kesu_hal_gpio_enable_ulp_on_hp(const GpioPin* ulp_gpio, GpioAltFn alt_fn);
// The pin's level now, true = high. Any context.
bool kesu_hal_gpio_read(const GpioPin* gpio);
// Drives a push-pull output pin.
void kesu_hal_gpio_write(const GpioPin* gpio, bool high);
// Drives an open-drain pin: false pulls it low, true releases it.
void kesu_hal_gpio_write_open_drain(const GpioPin* gpio, bool high);
// Registers cb(ctx) for the edge(s) `cond` of `gpio` and enables the pin's
// interrupt. HP and ULP pins take one of 8 slots of their kind each time
// (registering a pin twice takes two slots; slots are never given back);
// a ninth stops the system with "Maximum HP/ULP interrupt count exceeded".
// Inside a critical section, so the interrupt never sees a half-written
// slot. Thread context.
void kesu_hal_gpio_add_int_callback(const GpioPin* gpio, GpioCondition cond, GpioExtiCallback cb, void* ctx);
// Declared for completeness; nothing in this firmware calls them.
void kesu_hal_gpio_remove_int_callback(const GpioPin* gpio);
void kesu_hal_gpio_enable_int_callback(const GpioPin* gpio);
void kesu_hal_gpio_disable_int_callback(const GpioPin* gpio);
