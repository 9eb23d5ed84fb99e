/*
 * Drives the status LED through three channels of the motor-control PWM block. Init gates the
 * clock, sets the output polarity and configures each LED channel's period and time base. Start
 * releases the counters, starts the channels and then hands the pins to the block; stop undoes
 * this in reverse. Set_rgb only rewrites duty registers, with a period derived from
 * SystemCoreClock / 3000 in the same way as the channel configuration.
 */
#include "targets/wren/kesu_hal/pwm.h"

#include "lib/kesu/core/check.h"
#include "sim/soc/clock.h"
#include "sim/soc/pwm.h"
#include "targets/wren/kesu_hal/bus.h"
#include "targets/wren/kesu_hal/gpio.h"
#include "targets/wren/kesu_hal/resources.h"

namespace {

constexpr uint32_t kPwmFrequencyHz = 3000;
constexpr uint32_t kMaxChannel = 3;

// LED channels in the order red, green, blue, and their pins.
constexpr uint8_t kLedChannels[] = {0, 2, 3};
constexpr const GpioPin* kLedPins[] = {&gpio_pwm_red, &gpio_pwm_green, &gpio_pwm_blue};

// The vendor calls cannot fail with the fixed arguments used here; a failure
// means the driver and the block disagree, which is a broken invariant.
void expect_ok(McpwmStatus status) {
    kesu_check(status == McpwmOk);
}

uint16_t period_ticks() {
    // A core clock of 120 MHz, for example, gives 120000000 / 3000 = 40000 ticks per period.
    return static_cast<uint16_t>(SystemCoreClock / kPwmFrequencyHz);
}

void write_duty(uint8_t channel, uint16_t duty) {
    // The upper half of the register is not ours to change.
    const uint32_t reg = mcpwm_read(MCPWM, McpwmRegisterDuty, channel);
    mcpwm_write(MCPWM, McpwmRegisterDuty, channel, (reg & 0xFFFF'0000u) | duty);
}

}  // namespace

void kesu_hal_pwm_channel_config(uint8_t chnlNum) {
    kesu_check(chnlNum <= kMaxChannel);
    expect_ok(mcpwm_set_time_period(MCPWM, chnlNum, period_ticks(), 0));
    expect_ok(mcpwm_set_output_mode(MCPWM, kMcpwmOutputModeComplementary, chnlNum));
    write_duty(chnlNum, 0);
    expect_ok(mcpwm_set_base_timer_mode(MCPWM, kMcpwmBaseTimerFreeRunning, chnlNum));
    // A read-modify-write adds the common-time-base bit without clearing the other control bits,
    // so repeating it for each configured channel leaves the word unchanged after the first time.
    mcpwm_write(MCPWM, McpwmRegisterCommonControl, 0,
                mcpwm_read(MCPWM, McpwmRegisterCommonControl, 0) | kMcpwmCommonTimeBaseFromChannel0);
}

void kesu_hal_pwm_init() {
    kesu_hal_bus_enable(KesuHalBusMCPWM_PCLK);
    expect_ok(mcpwm_set_output_polarity(MCPWM, 1, 1));
    for (uint8_t channel : kLedChannels) {
        kesu_hal_pwm_channel_config(channel);
    }
    for (uint8_t channel : kLedChannels) {
        expect_ok(mcpwm_period_control_config(MCPWM, 0, 0, channel));
    }
}

void kesu_hal_pwm_start() {
    for (uint8_t channel : kLedChannels) {
        // Clears only the counter-reset bit of each channel's period control, leaving the other
        // bits as read, before the channels are started.
        mcpwm_write(MCPWM, McpwmRegisterTimePeriodControl, channel,
                    mcpwm_read(MCPWM, McpwmRegisterTimePeriodControl, channel) & ~kMcpwmTimePeriodCounterReset);
    }
    for (uint8_t channel : kLedChannels) {
        expect_ok(mcpwm_start(MCPWM, channel));
    }
    // The pins are switched to the PWM function only after every channel runs, so they are driven
    // by a running timer from the start.
    for (const GpioPin* pin : kLedPins) {
        kesu_hal_gpio_init_ex(pin, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh, GpioAltFn10);
    }
}

void kesu_hal_pwm_stop() {
    for (const GpioPin* pin : kLedPins) {
        kesu_hal_gpio_init_simple(pin, GpioModeInput);
    }
    for (uint8_t channel : kLedChannels) {
        expect_ok(mcpwm_stop(MCPWM, channel));
    }
    for (uint8_t channel : kLedChannels) {
        expect_ok(mcpwm_counter_reset(MCPWM, channel));
    }
}

void kesu_hal_pwm_set_rgb(uint8_t red, uint8_t green, uint8_t blue) {
    const uint32_t period = SystemCoreClock / kPwmFrequencyHz;
    const uint8_t components[] = {red, green, blue};
    for (size_t i = 0; i < 3; ++i) {
        // Worked example with a period of 40000 and red = 128: 128 × 40000 = 5120000, and >> 8
        // gives 20000, half the period. Red = 255 gives 39843.
        write_duty(kLedChannels[i], static_cast<uint16_t>(components[i] * period >> 8));
    }
}
