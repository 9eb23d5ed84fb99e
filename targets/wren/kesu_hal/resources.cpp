/*
 * Defines the board's pins as constant port-and-number pairs and performs the two phases of pin
 * set-up. The early phase enables both GPIO clocks, writes the two pad-select words and configures
 * the eight button and switch pins as inputs. The main phase gives each listed pin interrupt line
 * the same priority and enables it. The input-pin routine can also be called later with another
 * mode, and it applies the same pull choice as at start-up.
 */
#include "targets/wren/kesu_hal/resources.h"

#include "lib/kesu/core/log.h"
#include "sim/soc/core.h"
#include "sim/soc/gpio.h"
#include "targets/wren/kesu_hal/bus.h"

const GpioPin gpio_usart0_tx = {GpioTypeHp, 54};
const GpioPin gpio_usart0_rx = {GpioTypeHp, 55};
const GpioPin gpio_usart0_rts = {GpioTypeHp, 53};
const GpioPin gpio_usart0_cts = {GpioTypeHp, 56};
const GpioPin gpio_uart1_tx = {GpioTypeUlp, 11};
const GpioPin gpio_uart1_rx = {GpioTypeUlp, 8};
const GpioPin gpio_i_uart1_tx = {GpioTypeHp, 75};
const GpioPin gpio_i_uart1_rx = {GpioTypeHp, 72};
const GpioPin gpio_ulp_uart_tx = {GpioTypeHp, 9};
const GpioPin gpio_ulp_uart_rx = {GpioTypeHp, 8};
const GpioPin gpio_ulp_2 = {GpioTypeUlp, 2};
const GpioPin gpio_ulp_i_3 = {GpioTypeUlp, 3};
const GpioPin gpio_pwm_red = {GpioTypeHp, 7};
const GpioPin gpio_pwm_green = {GpioTypeHp, 11};
const GpioPin gpio_pwm_blue = {GpioTypeHp, 15};
const GpioPin gpio_encoder_a = {GpioTypeUlp, 9};
const GpioPin gpio_encoder_b = {GpioTypeUlp, 10};
const GpioPin gpio_i_encoder_a = {GpioTypeHp, 73};
const GpioPin gpio_i_encoder_b = {GpioTypeHp, 74};
const GpioPin gpio_sw_ok = {GpioTypeUulp, 1};
const GpioPin gpio_sw_back = {GpioTypeUulp, 3};
const GpioPin gpio_sw_start_pause = {GpioTypeUulp, 2};
const GpioPin gpio_sw_vyx = {GpioTypeHp, 50};
const GpioPin gpio_sw_status = {GpioTypeUlp, 7};
const GpioPin gpio_sw_off = {GpioTypeUulp, 0};
const GpioPin gpio_sw_apps = {GpioTypeUlp, 6};
const GpioPin gpio_sw_settings = {GpioTypeHp, 51};

namespace {

constexpr const char* kTag = "KesuHalResources";

// The buttons and switch positions in the order of the input service's pin
// table.
constexpr const GpioPin* kInputPins[] = {
    &gpio_sw_ok,     &gpio_sw_back, &gpio_sw_start_pause, &gpio_sw_vyx,
    &gpio_sw_status, &gpio_sw_off,  &gpio_sw_apps,        &gpio_sw_settings,
};

// The pads the application core takes from the network processor.
constexpr uint32_t kPadSelection0 = 0x3FFDFE;
constexpr uint32_t kPadSelection1 = 0xFCE;

// Pin interrupt lines: the SoC controller's eight slots, the low-power
// controller's pins, the always-on block. Level 5 is the highest from which
// kernel calls are allowed, so their callbacks may raise events.
constexpr uint32_t kPinInterruptLines[] = {52, 53, 54, 55, 56, 57, 58, 59, 18, 21};
constexpr uint32_t kPinInterruptLevel = 5;

// Keeps the table at the eight pins that the input service's table and the header describe. Adding
// or removing a pin here without changing both would fail the build.
static_assert(sizeof(kInputPins) / sizeof(kInputPins[0]) == 8, "eight buttons and switch positions");

}  // namespace

void kesu_hal_resources_init_early() {
    kesu_hal_bus_enable(KesuHalBusEGPIO_CLK);
    kesu_hal_bus_enable(KesuHalBusUlpEGPIO_CLK_EN);
    // The pads are selected before the input pins are configured below, since that configuration
    // comes last in this phase.
    soc_pad_write(SocPadRegisterSelect, 0, kPadSelection0);
    soc_pad_write(SocPadRegisterSelect, 1, kPadSelection1);
    kesu_hal_resources_init_input_pins(GpioModeInput);
}

void kesu_hal_resources_init_input_pins(GpioMode mode) {
    for (const GpioPin* pin : kInputPins) {
        // UULP pads take no pull, so they get GpioPullNo. Every other pin gets a pull-up, which
        // keeps an open active-low button reading high.
        kesu_hal_gpio_init(pin, mode, pin->type == GpioTypeUulp ? GpioPullNo : GpioPullUp, GpioSpeedLow);
    }
}

void kesu_hal_resources_init() {
    for (uint32_t irq : kPinInterruptLines) {
        core_nvic_set_priority(irq, static_cast<uint8_t>(kPinInterruptLevel << 2));
        core_nvic_enable(irq);
    }
    KESU_LOG_I(kTag, "Init OK");
}
