/*
 * Holds the encoder interface's registers and counting state, and turns phase changes and register
 * accesses into counter steps, status bits and the interrupt line. Phase inputs from the pin model
 * go through phases, which picks a step from the encoding mode and direction, then count, which
 * moves the position with wrap and match checks; update_line then raises or clears the CPU's
 * pending interrupt. Setting the velocity start bit schedules window ends on the engine's
 * timeline, and each end_window publishes the count and schedules the next. generation_ lets a
 * stop or a reset disown a window end already scheduled.
 */
#include "sim/soc/qei_model.h"

#include <string>

#include "sim/soc/clock.h"
#include "sim/soc/clock_model.h"

namespace wren::sim::soc {

namespace {

constexpr uint32_t kFirstIrqException = 16;

}  // namespace

QeiModel& qei_model() {
    // Constructed on first use and shared by every caller in the process.
    static QeiModel model;
    return model;
}

void QeiModel::reset() {
    control_ = 0;
    config_ = 0;
    clock_frequency_ = 0;
    delta_time_ = 0;
    velocity_compare_ = 0;
    velocity_ = 0;
    position_ = 0;
    position_match_ = 0;
    position_max_ = 0xFFFF'FFFFu;
    status_ = 0;
    mask_ = kQeiStatusAll;
    line_high_ = false;
    phase_a_ = false;
    phase_b_ = false;
    window_count_ = 0;
    windows_ended_ = 0;
    // A window end still on the timeline of a chip that existed before the
    // reset finds a newer generation and does nothing.
    ++generation_;
    // The scheduled end is not cancelled here; the generation bump above is what turns it into a
    // no-op.
    window_event_pending_ = false;
}

bool QeiModel::gate_on() const {
    return (clock_model().gates(SocClockRegisterM4GateSet2) & kSocGate2QeiPclk) != 0;
}

void QeiModel::check_gate(const char* access) const {
    if (!gate_on()) {
        engine().halt(std::string("qei: ") + access + " with the interface's clock gate (QEI_PCLK) off");
    }
}

Nanos QeiModel::window_ns() const {
    // Example: delta time 1000 with clock frequency 99 gives 100000 core cycles; the division
    // rounds up to a whole nanosecond.
    const uint64_t cycles = static_cast<uint64_t>(delta_time_) * (clock_frequency_ + 1);
    const uint64_t hz = engine().core_clock_hz();
    return (cycles * kNanosPerSecond + hz - 1) / hz;
}

void QeiModel::update_line(bool rearm) {
    // The line is high while any status bit is both set and unmasked.
    const bool high = (status_ & ~mask_ & kQeiStatusAll) != 0;
    if (engine_exists()) {
        Cpu& cpu = engine().cpu();
        // A new pend happens on the line's rising edge, or, with rearm (acknowledge only), again
        // while it stays high, so bits still set after an acknowledge interrupt once more.
        if (high && (!line_high_ || rearm)) {
            cpu.raise(kFirstIrqException + kQeiIrq);
        } else if (!high && line_high_) {
            cpu.clear_pending(kFirstIrqException + kQeiIrq);
        }
    }
    line_high_ = high;
}

// Wraps at the firmware's maximum rather than at 32 bits: with a maximum of 999, up from 999 gives
// 0 and down from 0 gives 999, both setting the reset status.
void QeiModel::count(int step) {
    if (step > 0) {
        if (position_ == position_max_) {
            position_ = 0;
            status_ |= kQeiStatusPositionCounterReset;
        } else {
            ++position_;
        }
    } else {
        if (position_ == 0) {
            position_ = position_max_;
            status_ |= kQeiStatusPositionCounterReset;
        } else {
            --position_;
        }
    }
    // The match is checked after every step, a wrap included.
    if (position_ == position_match_) {
        status_ |= kQeiStatusPositionMatch;
    }
    // The window counts steps in either direction alike.
    if (velocity_running()) {
        ++window_count_;
    }
}

void QeiModel::phases(bool a, bool b) {
    const bool a_changed = a != phase_a_;
    const bool b_changed = b != phase_b_;
    const bool a_before = phase_a_;
    // The new levels are stored even when nothing is counted, so the next call compares against
    // what the pins show now rather than before the gate went off.
    phase_a_ = a;
    phase_b_ = b;
    if ((!a_changed && !b_changed) || !engine_exists() || !gate_on()) {
        return;
    }
    if (a_changed && b_changed) {
        // Both phases moved between two looks: the direction is lost.
        status_ |= kQeiStatusPositionError;
        update_line(/*rearm=*/false);
        return;
    }
    const uint32_t mode = (config_ & kQeiConfigEncodingModeMask) >> kQeiConfigEncodingModeShift;
    int step = 0;
    if (a_changed) {
        if (mode == kQeiEncodingModeX1) {
            if (a && !a_before) {
                // x1 counts only A's rising edge: up with B low, down with B high.
                step = b ? -1 : 1;
            }
        } else {
            // A moving away from B: A leads, forward.
            step = a != b ? 1 : -1;
        }
    } else if (mode == kQeiEncodingModeX4) {
        // B moving to meet A: A led, forward.
        step = b == a ? 1 : -1;
    }
    if (step != 0) {
        count(step);
        update_line(/*rearm=*/false);
    }
}

void QeiModel::start_window() {
    // Checked here so a zero-length window cannot reschedule itself at the same instant over and
    // over.
    if (delta_time_ == 0) {
        engine().halt("qei: the velocity counter runs with a delta time of 0");
    }
    const uint64_t cycles = static_cast<uint64_t>(delta_time_) * (clock_frequency_ + 1);
    // The length comes from the registers and core clock now; later changes apply from the next
    // window.
    const Nanos end = engine().time_of_cycle(engine().cycles() + cycles);
    const uint64_t generation = generation_;
    window_event_ = engine().schedule_at(end, [this, generation] { end_window(generation); });
    window_event_pending_ = true;
}

void QeiModel::end_window(uint64_t generation) {
    // A stop or reset since scheduling bumped generation_, so this end belongs to an earlier run.
    if (generation != generation_) {
        return;
    }
    window_event_pending_ = false;
    velocity_ = window_count_;
    window_count_ = 0;
    ++windows_ended_;
    status_ |= kQeiStatusVelocityOver;
    // Strictly below: a velocity equal to the compare value does not set the status.
    if (velocity_ < velocity_compare_) {
        status_ |= kQeiStatusVelocityLess;
    }
    update_line(/*rearm=*/false);
    // The next window starts at this one's end, so windows follow each other without a gap.
    start_window();
}

uint32_t QeiModel::read(QeiRegister reg) {
    check_gate("register read");
    switch (reg) {
        // Both control registers read back the same control bits.
        case QeiRegisterControlSet:
        case QeiRegisterControlReset:
            return control_;
        case QeiRegisterConfig:
            return config_;
        case QeiRegisterClockFrequency:
            return clock_frequency_;
        case QeiRegisterDeltaTime:
            return delta_time_;
        case QeiRegisterVelocityCompare:
            return velocity_compare_;
        case QeiRegisterVelocity:
            return velocity_;
        case QeiRegisterPositionCounter:
            return position_;
        case QeiRegisterPositionMatch:
            return position_match_;
        case QeiRegisterPositionMaxCount:
            return position_max_;
        case QeiRegisterInterruptStatus:
            return status_;
        case QeiRegisterInterruptAck:
            return 0;
        case QeiRegisterInterruptMask:
        case QeiRegisterInterruptUnmask:
            return mask_;
    }
    engine().halt("qei: read of an unknown register " + std::to_string(reg));
}

void QeiModel::write(QeiRegister reg, uint32_t value) {
    check_gate("register write");
    switch (reg) {
        case QeiRegisterControlSet: {
            const bool was_running = velocity_running();
            // Only the velocity start bit is kept; other bits written are dropped.
            control_ |= value & kQeiControlVelocityStart;
            // Setting the bit while already running leaves the current window alone.
            if (!was_running && velocity_running()) {
                window_count_ = 0;
                start_window();
            }
            return;
        }
        case QeiRegisterControlReset: {
            const bool was_running = velocity_running();
            // Stopping cancels the pending end and bumps the generation; the last velocity stays
            // readable.
            control_ &= ~(value & kQeiControlVelocityStart);
            if (was_running && !velocity_running()) {
                if (window_event_pending_) {
                    engine().cancel(window_event_);
                    window_event_pending_ = false;
                }
                ++generation_;
                window_count_ = 0;
            }
            return;
        }
        case QeiRegisterConfig:
            if ((value & kQeiConfigEncodingModeMask) >> kQeiConfigEncodingModeShift == 3) {
                engine().halt("qei: the reserved encoding mode 3 was written");
            }
            // Only the mode field is stored; other bits of the value are dropped.
            config_ = value & kQeiConfigEncodingModeMask;
            return;
        case QeiRegisterClockFrequency:
            clock_frequency_ = value & kQeiClockFrequencyMask;
            return;
        case QeiRegisterDeltaTime:
            delta_time_ = value & kQeiDeltaTimeMask;
            return;
        case QeiRegisterVelocityCompare:
            velocity_compare_ = value & kQeiVelocityCompareMask;
            return;
        case QeiRegisterVelocity:
            engine().halt("qei: write to the velocity register, which is read-only");
        case QeiRegisterPositionCounter:
            // Setting the position checks no match and sets no status, even if it equals the match
            // value.
            position_ = value;
            return;
        case QeiRegisterPositionMatch:
            position_match_ = value;
            return;
        case QeiRegisterPositionMaxCount:
            position_max_ = value;
            return;
        case QeiRegisterInterruptStatus:
            engine().halt("qei: write to the interrupt status register, which is read-only (acknowledge instead)");
        case QeiRegisterInterruptAck:
            status_ &= ~(value & kQeiStatusAll);
            // Rearm lets bits still set and unmasked after the clear pend the interrupt again.
            update_line(/*rearm=*/true);
            return;
        case QeiRegisterInterruptMask:
            mask_ |= value & kQeiStatusAll;
            update_line(/*rearm=*/false);
            return;
        case QeiRegisterInterruptUnmask:
            mask_ &= ~(value & kQeiStatusAll);
            update_line(/*rearm=*/false);
            return;
    }
    engine().halt("qei: write to an unknown register " + std::to_string(reg));
}

}  // namespace wren::sim::soc
