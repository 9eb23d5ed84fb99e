// The SoC's quadrature encoder interface, host side: the state behind the
// registers of qei.h, fed with its phase inputs by the pin model, and the
// test-side view.
//
// Velocity windows are events on the timeline: starting the velocity
// counter schedules the end of the first window, and each window's end
// schedules the next one, with the window's length taken from the registers
// and the core clock at its start. Stopping the counter cancels the pending
// end.
//
// Simulation thread only.
#pragma once

#include <cstdint>

#include "sim/engine/engine.h"
#include "sim/soc/qei.h"

namespace wren::sim::soc {

class QeiModel {
public:
    // --- Firmware side (qei.h forwards here) ---------------------------------
    uint32_t read(QeiRegister reg);
    void write(QeiRegister reg, uint32_t value);

    // --- Pin model side ------------------------------------------------------
    // The phase inputs as they reach the interface now; counts the edges
    // since the last call (none while the clock gate is off).
    void phases(bool a, bool b);

    // --- Test side -----------------------------------------------------------
    uint32_t position() const {
        return position_;
    }
    // Moves the position counter as if the encoder had been turned there,
    // without counting or setting any status (to reach far positions, a
    // counter wrap for instance, without turning that far).
    void set_position(uint32_t position) {
        position_ = position;
    }
    uint32_t status() const {
        return status_;
    }
    uint32_t mask() const {
        return mask_;
    }
    bool velocity_running() const {
        return (control_ & kQeiControlVelocityStart) != 0;
    }
    // The length of a velocity window at the current settings and core
    // clock.
    Nanos window_ns() const;
    // Velocity windows ended since power-on.
    uint64_t windows_ended() const {
        return windows_ended_;
    }
    // Power-on state, with both phase inputs low as the pin model's reset
    // leaves them.
    void reset();

private:
    void check_gate(const char* access) const;
    bool gate_on() const;
    void count(int step);
    void start_window();
    void end_window(uint64_t generation);
    void update_line(bool rearm);

    uint32_t control_ = 0;
    uint32_t config_ = 0;
    uint32_t clock_frequency_ = 0;
    uint32_t delta_time_ = 0;
    uint32_t velocity_compare_ = 0;
    uint32_t velocity_ = 0;
    uint32_t position_ = 0;
    uint32_t position_match_ = 0;
    uint32_t position_max_ = 0xFFFF'FFFFu;
    uint32_t status_ = 0;
    uint32_t mask_ = kQeiStatusAll;
    bool line_high_ = false;

    bool phase_a_ = false;
    bool phase_b_ = false;

    uint32_t window_count_ = 0;
    uint64_t windows_ended_ = 0;
    // A window's end belongs to the run of the velocity counter that
    // scheduled it: stopping the counter or a reset makes it stale.
    uint64_t generation_ = 0;
    bool window_event_pending_ = false;
    Engine::EventId window_event_ = 0;
};

// The encoder interface of this process's chip.
QeiModel& qei_model();

}  // namespace wren::sim::soc
