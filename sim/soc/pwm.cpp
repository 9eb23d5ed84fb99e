/*
 * Implements the firmware-facing mcpwm calls by forwarding each to the one PwmModel returned by
 * pwm_model(). MCPWM points at a placeholder object that holds no state. Every call first checks
 * that the handle passed is exactly MCPWM and halts the simulated chip otherwise, so that one
 * address is the only handle accepted.
 */
#include "sim/soc/pwm.h"

#include "sim/engine/engine.h"
#include "sim/soc/pwm_model.h"

using wren::sim::soc::pwm_model;
using wren::sim::soc::PwmModel;

// The block's handle; the state lives in the model.
struct SocMcpwm {
    // Gives the handle type a definition; the field is never read here.
    int unused;
};

namespace {

SocMcpwm g_mcpwm{0};

PwmModel& model(const SocMcpwm* mcpwm) {
    // Address comparison is the only check: a null or stray pointer halts instead of reaching the
    // model.
    if (mcpwm != MCPWM) {
        wren::sim::engine().halt("mcpwm: access through a handle that is no PWM block");
    }
    return pwm_model();
}

}  // namespace

SocMcpwm* const MCPWM = &g_mcpwm;

McpwmStatus mcpwm_set_time_period(SocMcpwm* mcpwm, uint32_t channel, uint16_t period, uint16_t initial_value) {
    return model(mcpwm).set_time_period(channel, period, initial_value);
}

McpwmStatus mcpwm_set_output_mode(SocMcpwm* mcpwm, uint32_t mode, uint32_t channel) {
    return model(mcpwm).set_output_mode(mode, channel);
}

McpwmStatus mcpwm_set_base_timer_mode(SocMcpwm* mcpwm, uint32_t mode, uint32_t channel) {
    return model(mcpwm).set_base_timer_mode(mode, channel);
}

McpwmStatus mcpwm_set_output_polarity(SocMcpwm* mcpwm, uint32_t polarity_l, uint32_t polarity_h) {
    return model(mcpwm).set_output_polarity(polarity_l, polarity_h);
}

McpwmStatus mcpwm_period_control_config(SocMcpwm* mcpwm, uint32_t postscale, uint32_t prescale, uint32_t channel) {
    return model(mcpwm).period_control_config(postscale, prescale, channel);
}

McpwmStatus mcpwm_start(SocMcpwm* mcpwm, uint32_t channel) {
    return model(mcpwm).start(channel);
}

McpwmStatus mcpwm_stop(SocMcpwm* mcpwm, uint32_t channel) {
    return model(mcpwm).stop(channel);
}

McpwmStatus mcpwm_counter_reset(SocMcpwm* mcpwm, uint32_t channel) {
    return model(mcpwm).counter_reset(channel);
}

uint32_t mcpwm_read(SocMcpwm* mcpwm, McpwmRegister reg, uint32_t index) {
    return model(mcpwm).read(reg, index);
}

void mcpwm_write(SocMcpwm* mcpwm, McpwmRegister reg, uint32_t index, uint32_t value) {
    model(mcpwm).write(reg, index, value);
}
