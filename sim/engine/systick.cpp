#include "sim/engine/systick.h"

#include "sim/engine/engine.h"

namespace wren::sim {

void SysTick::write_control(uint32_t value) {
    const bool was_enabled = (control_ & kEnable) != 0;
    control_ = value & (kEnable | kTickInt | kClkSource);
    const bool enabled = (control_ & kEnable) != 0;
    if (enabled && !was_enabled) {
        // The counter loads the reload value on the first clock after enable.
        period_start_cycle_ = engine_.cycles();
        schedule_next();
    } else if (!enabled && was_enabled) {
        if (event_ != 0) {
            engine_.cancel(event_);
            event_ = 0;
        }
    }
}

uint32_t SysTick::read_control() {
    uint32_t value = control_;
    if (count_flag_) {
        value |= kCountFlag;
        count_flag_ = false;
    }
    return value;
}

void SysTick::write_reload(uint32_t value) {
    // A new reload value takes effect at the next wrap, as on the core.
    reload_ = value & kMaxReload;
}

void SysTick::write_current(uint32_t /*value*/) {
    count_flag_ = false;
    if ((control_ & kEnable) != 0) {
        period_start_cycle_ = engine_.cycles();
        schedule_next();
    }
}

uint32_t SysTick::read_current() const {
    if ((control_ & kEnable) == 0 || reload_ == 0) {
        return 0;
    }
    const uint64_t elapsed = engine_.cycles() - period_start_cycle_;
    const uint64_t period = static_cast<uint64_t>(reload_) + 1;
    return static_cast<uint32_t>(reload_ - (elapsed % period));
}

void SysTick::on_clock_change() {
    // Cycles are continuous across a clock change; only the wall length of
    // the remaining cycles changes, so the wrap event moves.
    if ((control_ & kEnable) != 0) {
        schedule_next();
    }
}

void SysTick::schedule_next() {
    if (event_ != 0) {
        engine_.cancel(event_);
        event_ = 0;
    }
    if (reload_ == 0) {
        return;  // a zero reload value disables the counter on the next wrap
    }
    const uint64_t wrap_cycle = period_start_cycle_ + static_cast<uint64_t>(reload_) + 1;
    event_ = engine_.schedule_at(engine_.time_of_cycle(wrap_cycle), [this] { wrap(); });
}

void SysTick::wrap() {
    event_ = 0;
    ++wraps_;
    count_flag_ = true;
    period_start_cycle_ += static_cast<uint64_t>(reload_) + 1;
    if ((control_ & kTickInt) != 0) {
        engine_.cpu().raise(exception::kSysTick);
    }
    schedule_next();
}

}  // namespace wren::sim
