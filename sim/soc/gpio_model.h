// The SoC's pins, host side: the state behind the registers of gpio.h, the
// pads' outside (pads.h forwards here) and the test-side view.
//
// Levels. A pad's level is, in order: the outside drive when there is one;
// else the level its pin drives as an output (function 0: the output
// register; a PWM output function: the PWM channel's output now; another
// peripheral function: high, the idle level of the peripherals modelled
// without their pins); else its pull (up: high, down: low); else high. A ULP
// pad in function 6 is driven by the SoC pin paired with it (HP 64 + n) when
// that pin is an output. What a controller sees of a pin is its pad's level
// while the pad's receiver is enabled and low otherwise; HP pin 64 + n sees
// ULP pad n while that pad is in function 6 (through its receiver) and low
// otherwise.
//
// Edges. Every change of state (an outside drive, a register write) is
// followed by a look at every pin: a level a controller now sees differently
// is an edge, which sets the status of the interrupt slots watching it for
// that edge (while the controller's clock gate is on) and raises the
// controller's interrupt line as gpio.h describes. The encoder interface
// hears of every change of its phase inputs here. PWM outputs change with
// time alone and raise no pin interrupts.
//
// Interrupt lines behave as level-sensitive lines: raised when their
// condition becomes true, raised again when a handler clears some status
// bits and the condition holds still, and no longer pending once the
// condition is gone.
//
// Simulation thread only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "sim/soc/gpio.h"
#include "sim/soc/pads.h"

namespace wren::sim::soc {

// A pad's settings (for ULP pads, the settings of its group and its own
// receiver enable; UULP pads have only a receiver enable).
struct PadSettings {
    bool receiver_enabled = false;
    uint32_t pull = kSocPadPullNone;  // kSocPadPull*
    bool fast_slew = false;
    uint32_t drive_strength = 0;
};

// How a pin's controller has it (the always-on block for UULP pins).
struct PinSettings {
    uint32_t function = 0;
    bool output_enabled = false;
    bool output_value = false;  // the output register bit (function 0)
};

class GpioModel {
public:
    GpioModel();

    // --- Firmware side (gpio.h forwards here) --------------------------------
    uint32_t pad_read(SocPadRegister reg, uint32_t index);
    void pad_write(SocPadRegister reg, uint32_t index, uint32_t value);
    // `kind`: Hp for EGPIO, Ulp for ULP_EGPIO.
    uint32_t egpio_read(PinKind kind, EgpioRegister reg, uint32_t index);
    void egpio_write(PinKind kind, EgpioRegister reg, uint32_t index, uint32_t value);
    uint32_t uulp_read(UulpGpioRegister reg, uint32_t index);
    void uulp_write(UulpGpioRegister reg, uint32_t index, uint32_t value);

    // --- Outside (pads.h forwards here) --------------------------------------
    // HP pins without a pad of their own (64-75) cannot be driven: that stops
    // the simulated chip. For them level() is what their SoC side carries.
    void drive(PinKind kind, unsigned pin, std::optional<bool> high);
    bool level(PinKind kind, unsigned pin);

    // --- Test side -----------------------------------------------------------
    std::optional<bool> outside_drive(PinKind kind, unsigned pin) const;
    PadSettings pad_settings(PinKind kind, unsigned pin) const;
    PinSettings pin_settings(PinKind kind, unsigned pin) const;
    // The level the controller of the pin sees (its input register).
    bool input(PinKind kind, unsigned pin);
    // The PWM channel whose H output drives HP pin `pin` now: the pin is an
    // output in the PWM function and carries one of the channel outputs
    // wired to it (channel 0 on HP 7, 2 on HP 11, 3 on HP 15).
    std::optional<uint32_t> pwm_channel_on(unsigned hp_pin) const;
    uint32_t pad_selection(unsigned index) const;
    uint32_t ulp_to_soc_mode(unsigned ulp_pin) const;
    // Sets status bits of the always-on block as its inputs would (bit 5:
    // the fifth input, which has no pad on this package), raising its line
    // if they are unmasked.
    void inject_uulp_status(uint32_t bits);
    // Power-on state of every register. The outside drives stay: they belong
    // to the board around the chip, not to the chip.
    void reset();
    // Stops every outside drive, as if the chip were taken off its board
    // (for harnesses that run several chips in one process).
    void release_outside_drives();

private:
    struct Controller {
        std::array<uint32_t, kSocHpPinCount> config{};
        std::array<uint32_t, kSocHpPinCount> output{};
        std::array<uint32_t, kSocEgpioInterruptSlots> control{};
        std::array<uint32_t, kSocEgpioInterruptSlots> status{};
        std::array<bool, kSocEgpioInterruptSlots> line_high{};  // per-slot lines (HP)
        bool any_line_high = false;                             // the shared line (ULP)
    };

    Controller& controller(PinKind kind);
    const Controller& controller(PinKind kind) const;
    unsigned pin_count(PinKind kind) const;
    void check_gate(PinKind kind, const char* access) const;
    bool gate_on(PinKind kind) const;
    void check_index(const char* what, uint32_t index, uint32_t count) const;

    bool driven_level(PinKind kind, unsigned pin) const;
    bool hp_pad_level(unsigned pin) const;
    bool hp_soc_side(unsigned pin) const;
    bool ulp_pad_level(unsigned pin) const;
    bool uulp_pad_level(unsigned pin) const;
    bool seen(PinKind kind, unsigned pin) const;
    bool pwm_driven(unsigned hp_pin) const;

    // Looks at every pin after a change and acts on the edges.
    void settle();
    void edge(PinKind kind, unsigned pin, bool high);
    void update_lines(bool rearm);
    static void set_line(uint32_t irq, bool high, bool& was_high, bool rearm);

    std::array<std::optional<bool>, kSocHpPinCount> hp_drive_{};
    std::array<std::optional<bool>, kSocUlpPinCount> ulp_drive_{};
    std::array<std::optional<bool>, kSocUulpPinCount> uulp_drive_{};

    std::array<uint32_t, kSocHpPinCount> hp_pad_{};
    uint32_t ulp_receivers_ = 0;
    std::array<uint32_t, kSocUlpPadGroupCount> ulp_group_{};
    std::array<uint32_t, 2> pad_select_{};
    std::array<uint32_t, kSocUlpPinCount> ulp_to_soc_{};

    Controller hp_;
    Controller ulp_;

    std::array<uint32_t, kSocUulpPinCount> uulp_control_{};
    uint32_t uulp_interrupt_config_ = 0;
    uint32_t uulp_mask_ = kUulpGpioInterruptBits;
    uint32_t uulp_status_ = 0;
    bool uulp_line_high_ = false;

    // What each controller saw at the last look, for edge detection.
    std::array<bool, kSocHpPinCount> hp_seen_{};
    std::array<bool, kSocUlpPinCount> ulp_seen_{};
    std::array<bool, kSocUulpPinCount> uulp_seen_{};
};

// The pins of this process's chip.
GpioModel& gpio_model();

}  // namespace wren::sim::soc
