// The SoC's motor-control PWM block, host side: the state behind the calls
// and registers of pwm.h, and the test-side view of the outputs.
//
// Time bases are not stepped by events: a counting time base remembers the
// core cycle at which it (re)started and its counter value then, and every
// question about it (the counter, the output level, whether a period has
// begun since a duty write) is answered from the cycle count now. The
// counter runs on the core clock, so a change of the core clock rate
// changes the PWM frequency as on the chip.
//
// Simulation thread only.
#pragma once

#include <array>
#include <cstdint>

#include "sim/soc/pwm.h"

namespace wren::sim::soc {

// One channel as the test side sees it.
struct PwmChannelState {
    uint16_t period = 0;
    uint16_t initial_value = 0;
    uint32_t output_mode = kMcpwmOutputModeComplementary;
    uint32_t base_timer_mode = kMcpwmBaseTimerFreeRunning;
    uint32_t prescale = 0;
    bool started = false;      // mcpwm_start, until mcpwm_stop
    bool counter_held = true;  // kMcpwmTimePeriodCounterReset
    bool immediate_update = false;
    uint32_t duty_register = 0;  // as last written
    uint16_t duty = 0;           // the duty value in effect now
};

class PwmModel {
public:
    // --- Firmware side (pwm.h forwards here) ---------------------------------
    McpwmStatus set_time_period(uint32_t channel, uint16_t period, uint16_t initial_value);
    McpwmStatus set_output_mode(uint32_t mode, uint32_t channel);
    McpwmStatus set_base_timer_mode(uint32_t mode, uint32_t channel);
    McpwmStatus set_output_polarity(uint32_t polarity_l, uint32_t polarity_h);
    McpwmStatus period_control_config(uint32_t postscale, uint32_t prescale, uint32_t channel);
    McpwmStatus start(uint32_t channel);
    McpwmStatus stop(uint32_t channel);
    McpwmStatus counter_reset(uint32_t channel);
    uint32_t read(McpwmRegister reg, uint32_t index);
    void write(McpwmRegister reg, uint32_t index, uint32_t value);

    // --- Test side -----------------------------------------------------------
    PwmChannelState channel(uint32_t channel);
    bool common_time_base() const {
        return (common_control_ & kMcpwmCommonTimeBaseFromChannel0) != 0;
    }
    bool polarity_h() const {
        return polarity_h_;
    }
    // The channel's outputs run: the channel is started and the time base it
    // uses (its own, or channel 0's with the common time base) counts.
    bool output_running(uint32_t channel);
    // The period of the time base the channel uses.
    uint16_t period_of(uint32_t channel);
    // The H output's level now (the inactive level while not running).
    bool h_output_high(uint32_t channel);
    // Power-on state.
    void reset();

private:
    struct Channel {
        uint16_t period = 0;
        uint16_t initial_value = 0;
        uint32_t output_mode = kMcpwmOutputModeComplementary;
        uint32_t base_timer_mode = kMcpwmBaseTimerFreeRunning;
        uint32_t prescale = 0;
        bool started = false;
        uint32_t time_period_control = kMcpwmTimePeriodCounterReset;
        uint32_t duty_register = 0;
        uint16_t duty = 0;
        // A duty value waiting for the next period of the time base.
        bool duty_pending = false;
        uint16_t pending_duty = 0;
        uint64_t pending_from_cycle = 0;
        // The time base: counting since `epoch_cycle`, when its counter was
        // `base`; while not counting, the counter stays at `base`.
        bool counting = false;
        uint64_t epoch_cycle = 0;
        uint32_t base = 0;
    };

    void check_gate(const char* access) const;
    McpwmStatus check_channel(uint32_t channel) const;
    uint32_t time_base_of(uint32_t channel) const;
    uint32_t counter_now(const Channel& time_base) const;
    uint64_t next_period_start_cycle(const Channel& time_base) const;
    // Brings counting state and pending duty values up to now.
    void refresh(uint32_t channel);
    void refresh_all();
    void apply_pending(Channel& channel, const Channel& time_base);

    std::array<Channel, kMcpwmChannels> channels_{};
    uint32_t common_control_ = 0;
    bool polarity_l_ = true;
    bool polarity_h_ = true;
};

// The PWM block of this process's chip.
PwmModel& pwm_model();

}  // namespace wren::sim::soc
