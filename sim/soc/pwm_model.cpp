/*
 * Keeps the state of the four PWM channels and derives counters and outputs from the engine's
 * cycle count instead of ticking. A counting time base stores base and the cycle epoch_cycle it
 * counts from; the counter now is base plus elapsed ticks (cycles shifted right by prescale),
 * modulo period, and stopping folds that value back into base. refresh_all matches each counting
 * flag to started and the hold bit, then loads pending duties whose period has begun; nearly every
 * call runs it first so state reflects the present cycle. With the common-time-base bit set,
 * outputs follow channel 0's counter.
 */
#include "sim/soc/pwm_model.h"

#include <string>

#include "sim/engine/engine.h"
#include "sim/soc/clock.h"
#include "sim/soc/clock_model.h"

namespace wren::sim::soc {

namespace {

// Only these two bits of a channel's time-period control register are stored; any other written
// bits are dropped.
constexpr uint32_t kTimePeriodControlBits = kMcpwmTimePeriodCounterReset | kMcpwmTimePeriodImmediateUpdate;
// A larger postscaler is refused as a parameter; any nonzero one within range halts.
constexpr uint32_t kPostscaleMax = 15;

uint64_t cycles_now() {
    return engine().cycles();
}

}  // namespace

PwmModel& pwm_model() {
    static PwmModel model;
    return model;
}

// Every channel returns to its default-initialised state and both outputs to active high.
void PwmModel::reset() {
    channels_ = {};
    common_control_ = 0;
    polarity_l_ = true;
    polarity_h_ = true;
}

void PwmModel::check_gate(const char* access) const {
    if ((clock_model().gates(SocClockRegisterM4GateSet2) & kSocGate2McpwmPclk) == 0) {
        engine().halt(std::string("mcpwm: ") + access + " with the block's clock gate (MCPWM_PCLK) off");
    }
}

McpwmStatus PwmModel::check_channel(uint32_t channel) const {
    return channel < kMcpwmChannels ? McpwmOk : McpwmErrorInvalidChannel;
}

// Channel whose counter, period and start drive this one: 0 for every channel while the
// common-time-base bit is set.
uint32_t PwmModel::time_base_of(uint32_t channel) const {
    return common_time_base() ? 0 : channel;
}

// Example: base 3, period 10, prescale 2 and 30 cycles since epoch_cycle give 7 ticks and a
// counter of (3 + 7) % 10 = 0. A time base that is not counting, or has no period, stays at base.
uint32_t PwmModel::counter_now(const Channel& time_base) const {
    if (!time_base.counting || time_base.period == 0) {
        return time_base.base;
    }
    const uint64_t ticks = (cycles_now() - time_base.epoch_cycle) >> time_base.prescale;
    return static_cast<uint32_t>((time_base.base + ticks) % time_base.period);
}

// First cycle of the next period. With the example above (7 ticks, counter 0) it is epoch_cycle +
// ((7 + 10) << 2) = epoch_cycle + 68. Called only while the time base counts, which needs a
// nonzero period.
uint64_t PwmModel::next_period_start_cycle(const Channel& time_base) const {
    const uint64_t ticks = (cycles_now() - time_base.epoch_cycle) >> time_base.prescale;
    const uint64_t counter = (time_base.base + ticks) % time_base.period;
    return time_base.epoch_cycle + ((ticks + (time_base.period - counter)) << time_base.prescale);
}

// A pending duty loads once its period has begun, or at once when the time base has stopped, since
// no period boundary will come.
void PwmModel::apply_pending(Channel& channel, const Channel& time_base) {
    if (channel.duty_pending && (!time_base.counting || cycles_now() >= channel.pending_from_cycle)) {
        channel.duty = channel.pending_duty;
        channel.duty_pending = false;
    }
}

// Only a change in counting state acts: starting takes this cycle as the epoch and keeps base as
// the first counter value; stopping freezes the counter into base, so a restart resumes there.
void PwmModel::refresh(uint32_t index) {
    Channel& c = channels_[index];
    const bool should_count = c.started && (c.time_period_control & kMcpwmTimePeriodCounterReset) == 0;
    if (should_count == c.counting) {
        return;
    }
    if (should_count) {
        c.epoch_cycle = cycles_now();
        c.counting = true;
    } else {
        c.base = counter_now(c);
        c.counting = false;
    }
}

void PwmModel::refresh_all() {
    if (!engine_exists()) {
        return;
    }
    // All counting states are updated first, because a channel's time base may be another channel
    // whose state changes in this loop.
    for (uint32_t i = 0; i < kMcpwmChannels; ++i) {
        refresh(i);
    }
    for (uint32_t i = 0; i < kMcpwmChannels; ++i) {
        apply_pending(channels_[i], channels_[time_base_of(i)]);
    }
}

// --- Firmware side ------------------------------------------------------------------

McpwmStatus PwmModel::set_time_period(uint32_t channel, uint16_t period, uint16_t initial_value) {
    check_gate("mcpwm_set_time_period");
    if (const McpwmStatus status = check_channel(channel); status != McpwmOk) {
        return status;
    }
    if (period == 0 || initial_value >= period) {
        return McpwmErrorInvalidParameter;
    }
    refresh_all();
    Channel& c = channels_[channel];
    // A running counter keeps its place folded into the new period: counter 12 under a new period
    // of 10 continues at 2. The new initial value applies only at the next counter reset.
    if (c.counting) {
        // Carry on from where the counter is, within the new period.
        c.base = counter_now(c) % period;
        c.epoch_cycle = cycles_now();
    } else {
        c.base = initial_value;
    }
    c.period = period;
    c.initial_value = initial_value;
    return McpwmOk;
}

McpwmStatus PwmModel::set_output_mode(uint32_t mode, uint32_t channel) {
    check_gate("mcpwm_set_output_mode");
    if (const McpwmStatus status = check_channel(channel); status != McpwmOk) {
        return status;
    }
    if (mode > kMcpwmOutputModeIndependent) {
        return McpwmErrorInvalidParameter;
    }
    channels_[channel].output_mode = mode;
    return McpwmOk;
}

McpwmStatus PwmModel::set_base_timer_mode(uint32_t mode, uint32_t channel) {
    check_gate("mcpwm_set_base_timer_mode");
    if (const McpwmStatus status = check_channel(channel); status != McpwmOk) {
        return status;
    }
    if (mode > kMcpwmBaseTimerModeMax) {
        return McpwmErrorInvalidParameter;
    }
    if (mode != kMcpwmBaseTimerFreeRunning) {
        engine().halt("mcpwm: base timer mode " + std::to_string(mode) + " is not modelled (only free-running)");
    }
    channels_[channel].base_timer_mode = mode;
    return McpwmOk;
}

McpwmStatus PwmModel::set_output_polarity(uint32_t polarity_l, uint32_t polarity_h) {
    check_gate("mcpwm_set_output_polarity");
    if (polarity_l > 1 || polarity_h > 1) {
        return McpwmErrorInvalidParameter;
    }
    polarity_l_ = polarity_l != 0;
    polarity_h_ = polarity_h != 0;
    return McpwmOk;
}

McpwmStatus PwmModel::period_control_config(uint32_t postscale, uint32_t prescale, uint32_t channel) {
    check_gate("mcpwm_period_control_config");
    if (const McpwmStatus status = check_channel(channel); status != McpwmOk) {
        return status;
    }
    if (prescale > kMcpwmPrescaleMax || postscale > kPostscaleMax) {
        return McpwmErrorInvalidParameter;
    }
    if (postscale != 0) {
        engine().halt("mcpwm: a period postscaler of " + std::to_string(postscale) + " is not modelled (only 0)");
    }
    refresh_all();
    Channel& c = channels_[channel];
    // Rebases a running counter at this cycle so ticks already counted at the old prescale are not
    // recounted at the new one.
    if (c.counting) {
        c.base = counter_now(c);
        c.epoch_cycle = cycles_now();
    }
    c.prescale = prescale;
    return McpwmOk;
}

McpwmStatus PwmModel::start(uint32_t channel) {
    check_gate("mcpwm_start");
    if (const McpwmStatus status = check_channel(channel); status != McpwmOk) {
        return status;
    }
    // Checks this channel's own period, even when it runs from channel 0's time base.
    if (channels_[channel].period == 0) {
        return McpwmErrorInvalidParameter;
    }
    // The first refresh settles the old state at this cycle; the second starts counting from now
    // unless the counter is held.
    refresh_all();
    channels_[channel].started = true;
    refresh_all();
    return McpwmOk;
}

McpwmStatus PwmModel::stop(uint32_t channel) {
    check_gate("mcpwm_stop");
    if (const McpwmStatus status = check_channel(channel); status != McpwmOk) {
        return status;
    }
    // The second refresh freezes the counter and loads at once any duty waiting on this time base.
    refresh_all();
    channels_[channel].started = false;
    refresh_all();
    return McpwmOk;
}

McpwmStatus PwmModel::counter_reset(uint32_t channel) {
    check_gate("mcpwm_counter_reset");
    if (const McpwmStatus status = check_channel(channel); status != McpwmOk) {
        return status;
    }
    refresh_all();
    Channel& c = channels_[channel];
    // With the hold bit set, the second refresh freezes base, which is then overwritten with the
    // initial value.
    c.time_period_control |= kMcpwmTimePeriodCounterReset;
    refresh_all();
    c.base = c.initial_value;
    return McpwmOk;
}

uint32_t PwmModel::read(McpwmRegister reg, uint32_t index) {
    check_gate("register read");
    // Handled before the channel check because its index is not a channel number.
    if (reg == McpwmRegisterCommonControl) {
        if (index != 0) {
            engine().halt("mcpwm: the common control register has index 0 only");
        }
        return common_control_;
    }
    if (check_channel(index) != McpwmOk) {
        engine().halt("mcpwm: no channel " + std::to_string(index));
    }
    refresh_all();
    const Channel& c = channels_[index];
    switch (reg) {
        case McpwmRegisterDuty:
            return c.duty_register;
        case McpwmRegisterTimePeriodControl:
            return c.time_period_control;
        // Always this channel's own time base, even when the common bit makes its outputs follow
        // channel 0.
        case McpwmRegisterCounter:
            return counter_now(c);
        case McpwmRegisterCommonControl:
            break;
    }
    engine().halt("mcpwm: read of an unknown register " + std::to_string(reg));
}

void PwmModel::write(McpwmRegister reg, uint32_t index, uint32_t value) {
    check_gate("register write");
    if (reg == McpwmRegisterCommonControl) {
        if (index != 0) {
            engine().halt("mcpwm: the common control register has index 0 only");
        }
        // Pending duties are checked against the old time bases before the switch and the new ones
        // after it.
        refresh_all();
        common_control_ = value & kMcpwmCommonTimeBaseFromChannel0;
        refresh_all();
        return;
    }
    if (check_channel(index) != McpwmOk) {
        engine().halt("mcpwm: no channel " + std::to_string(index));
    }
    refresh_all();
    Channel& c = channels_[index];
    switch (reg) {
        case McpwmRegisterDuty: {
            // The whole word is kept for reads; only its low 16 bits become the duty.
            c.duty_register = value;
            const auto duty = static_cast<uint16_t>(value & 0xFFFFu);
            const Channel& time_base = channels_[time_base_of(index)];
            if ((c.time_period_control & kMcpwmTimePeriodImmediateUpdate) != 0 || !time_base.counting) {
                c.duty = duty;
                c.duty_pending = false;
            } else {
                // Several writes within one period: the last one is loaded at
                // the period's end.
                if (!c.duty_pending) {
                    c.pending_from_cycle = next_period_start_cycle(time_base);
                }
                c.pending_duty = duty;
                c.duty_pending = true;
            }
            return;
        }
        case McpwmRegisterTimePeriodControl: {
            // Stored before the refresh so that setting or clearing the hold bit stops or starts
            // counting at this cycle.
            c.time_period_control = value & kTimePeriodControlBits;
            refresh_all();
            if ((c.time_period_control & kMcpwmTimePeriodCounterReset) != 0) {
                c.base = c.initial_value;
            }
            // Turning immediate update on loads a waiting duty now instead of at the period's end.
            if ((c.time_period_control & kMcpwmTimePeriodImmediateUpdate) != 0 && c.duty_pending) {
                c.duty = c.pending_duty;
                c.duty_pending = false;
            }
            return;
        }
        case McpwmRegisterCounter:
            engine().halt("mcpwm: write to the counter register, which is read-only");
        case McpwmRegisterCommonControl:
            break;
    }
    engine().halt("mcpwm: write to an unknown register " + std::to_string(reg));
}

// --- Test side -----------------------------------------------------------------------

PwmChannelState PwmModel::channel(uint32_t index) {
    refresh_all();
    // at() throws std::out_of_range for an index of 4 or more, where the firmware paths halt
    // instead.
    const Channel& c = channels_.at(index);
    PwmChannelState state;
    state.period = c.period;
    state.initial_value = c.initial_value;
    state.output_mode = c.output_mode;
    state.base_timer_mode = c.base_timer_mode;
    state.prescale = c.prescale;
    state.started = c.started;
    state.counter_held = (c.time_period_control & kMcpwmTimePeriodCounterReset) != 0;
    state.immediate_update = (c.time_period_control & kMcpwmTimePeriodImmediateUpdate) != 0;
    state.duty_register = c.duty_register;
    state.duty = c.duty;
    return state;
}

bool PwmModel::output_running(uint32_t index) {
    refresh_all();
    // Under the common time base a channel also needs channel 0 counting, not just its own start.
    return channels_.at(index).started && channels_[time_base_of(index)].counting;
}

uint16_t PwmModel::period_of(uint32_t index) {
    return channels_.at(time_base_of(index)).period;
}

bool PwmModel::h_output_high(uint32_t index) {
    // A channel that isn't running rests at the inactive level: low when active means high.
    if (!output_running(index)) {
        return !polarity_h_;
    }
    const Channel& time_base = channels_[time_base_of(index)];
    // Example: duty 3 with period 10 is active for counter values 0 to 2, three ticks in every
    // ten.
    const bool active = counter_now(time_base) < channels_[index].duty;
    return polarity_h_ ? active : !active;
}

}  // namespace wren::sim::soc
