/*
 * Models the SoC's pads, its two GPIO controllers and the always-on block as one process-wide
 * object. Firmware register writes and outside drives change stored state and then call settle(),
 * which recomputes the level each controller sees on each pin. settle() turns changes into edges
 * that latch slot status, feeds the encoder its phases and updates the interrupt lines. A pad's
 * level comes first from an outside drive, then from the pin's own output or peripheral, then from
 * its pull; a controller sees it only through an enabled receiver. A line pends its exception when
 * its state goes high, or again when status is cleared while it stays high, and its pending state
 * is cleared when it goes low.
 */
#include "sim/soc/gpio_model.h"

#include <string>

#include "sim/engine/engine.h"
#include "sim/soc/clock.h"
#include "sim/soc/clock_model.h"
#include "sim/soc/pwm_model.h"
#include "sim/soc/qei.h"
#include "sim/soc/qei_model.h"

namespace wren::sim::soc {

namespace {

// ULP pad function that hands the pad to a SoC peripheral through the SoC
// pin paired with it.
constexpr uint32_t kSocPeripheralOnUlpPad = 6;
// Pin function that puts a PWM H output on an HP pin, but only on the pins listed in kPwmPins.
constexpr uint32_t kPwmFunction = 10;

// The PWM H outputs wired to HP pads in the PWM function.
struct PwmPin {
    unsigned hp_pin;
    uint32_t channel;
};
// Only HP pins 7, 11 and 15 carry a PWM output; any other pin in function 10 falls back to a
// peripheral's idle level, high.
constexpr PwmPin kPwmPins[] = {{7, 0}, {11, 2}, {15, 3}};

// Writable bits of an HP pad configuration; every other bit is dropped on write.
constexpr uint32_t kPadConfigBits =
    kSocPadDriveStrengthMask | kSocPadPullMask | kSocPadSlewRateFast | kSocPadReceiverEnable;
// ULP groups keep the same fields but not the receiver enable, because ULP receivers have a
// register of their own.
constexpr uint32_t kPadGroupBits = kSocPadDriveStrengthMask | kSocPadPullMask | kSocPadSlewRateFast;
constexpr uint32_t kPinConfigBits = kEgpioPinModeMask | kEgpioPinOutputEnable;
constexpr uint32_t kInterruptControlBits = kEgpioInterruptPinMask | kEgpioInterruptPortMask |
                                           kEgpioInterruptRiseEnable | kEgpioInterruptFallEnable | kEgpioInterruptMask;
constexpr uint32_t kInterruptStatusBits =
    kEgpioInterruptStatusInterrupt | kEgpioInterruptStatusRise | kEgpioInterruptStatusFall;
constexpr uint32_t kUulpControlBits =
    kUulpGpioPinModeMask | kUulpGpioPinReceiverEnable | kUulpGpioPinOutputEnable | kUulpGpioPinOutputValue;
// Rise enables sit in bits 0-3 and fall enables in bits 8-11, one bit per UULP pin.
constexpr uint32_t kUulpInterruptConfigBits = 0x0F0Fu;
constexpr uint32_t kFirstIrqException = 16;

const char* kind_name(PinKind kind) {
    switch (kind) {
        case PinKind::Hp:
            return "HP";
        case PinKind::Ulp:
            return "ULP";
        case PinKind::Uulp:
            return "UULP";
    }
    return "?";
}

// Extracts the 2-bit pull field; for example, config 0x24 gives (0x24 & 0xC) >> 2 = 1, pull up.
uint32_t pull_of(uint32_t pad_config) {
    return (pad_config & kSocPadPullMask) >> kSocPadPullShift;
}

// Pull down is the only setting that makes an undriven pad read low.
bool level_of_undriven(uint32_t pull) {
    // An undriven pad without pull reads high: every line of this board idles
    // high.
    return pull != kSocPadPullDown;
}

}  // namespace

// Function-local static, so it is built on first use and shared by every caller in the process.
GpioModel& gpio_model() {
    static GpioModel model;
    return model;
}

// The constructor and a test's reset share one definition of the power-on state.
GpioModel::GpioModel() {
    reset();
}

void GpioModel::reset() {
    hp_pad_.fill(0);
    ulp_receivers_ = 0;
    ulp_group_.fill(0);
    pad_select_.fill(0);
    ulp_to_soc_.fill(0);
    // Both controllers start from default state with every slot holding only the mask bit:
    // watching pin 0, with no edge enabled, masked.
    for (Controller* c : {&hp_, &ulp_}) {
        *c = Controller{};
        c->control.fill(kEgpioInterruptMask);
    }
    uulp_control_.fill(0);
    uulp_interrupt_config_ = 0;
    // Every UULP interrupt status bit starts masked.
    uulp_mask_ = kUulpGpioInterruptBits;
    uulp_status_ = 0;
    uulp_line_high_ = false;
    // Every receiver is off at power-on: every controller sees low.
    hp_seen_.fill(false);
    ulp_seen_.fill(false);
    uulp_seen_.fill(false);
}

// Any kind other than Ulp, Uulp included, selects the HP controller; the callers shown here deal
// with Uulp before reaching this.
GpioModel::Controller& GpioModel::controller(PinKind kind) {
    return kind == PinKind::Ulp ? ulp_ : hp_;
}

const GpioModel::Controller& GpioModel::controller(PinKind kind) const {
    return kind == PinKind::Ulp ? ulp_ : hp_;
}

unsigned GpioModel::pin_count(PinKind kind) const {
    switch (kind) {
        case PinKind::Hp:
            return kSocHpPinCount;
        case PinKind::Ulp:
            return kSocUlpPinCount;
        case PinKind::Uulp:
            return kSocUulpPinCount;
    }
    return 0;
}

// Hp reads bit 11 of gate set 3; any other kind reads bit 15 of the ULP gate register.
bool GpioModel::gate_on(PinKind kind) const {
    if (kind == PinKind::Hp) {
        return (clock_model().gates(SocClockRegisterM4GateSet3) & kSocGate3EgpioClk) != 0;
    }
    return (clock_model().gates(SocClockRegisterUlpGate) & kSocUlpGateEgpioClkEn) != 0;
}

// Halts with a message that names the gate; for example, a ULP read with bit 15 off names
// UlpEGPIO_CLK_EN.
void GpioModel::check_gate(PinKind kind, const char* access) const {
    if (!gate_on(kind)) {
        engine().halt(std::string("gpio: ") + access + " of the " + kind_name(kind) +
                      " controller with its clock gate (" + (kind == PinKind::Hp ? "EGPIO_CLK" : "UlpEGPIO_CLK_EN") +
                      ") off");
    }
}

// Shared bounds check: index must be below count, otherwise the engine halts and names what was
// addressed.
void GpioModel::check_index(const char* what, uint32_t index, uint32_t count) const {
    if (index >= count) {
        engine().halt(std::string("gpio: no ") + what + " " + std::to_string(index));
    }
}

// --- Levels ---------------------------------------------------------------------

std::optional<uint32_t> GpioModel::pwm_channel_on(unsigned hp_pin) const {
    // A channel drives the pin only when the pin is an output in function 10 and is one of the
    // wired pins; for example, pin 11 configured as an output in function 10 yields channel 2.
    if (hp_pin >= kSocHpPinCount) {
        return std::nullopt;
    }
    const uint32_t config = hp_.config[hp_pin];
    if ((config & kEgpioPinOutputEnable) == 0 || (config & kEgpioPinModeMask) >> kEgpioPinModeShift != kPwmFunction) {
        return std::nullopt;
    }
    for (const PwmPin& p : kPwmPins) {
        if (p.hp_pin == hp_pin) {
            return p.channel;
        }
    }
    return std::nullopt;
}

bool GpioModel::pwm_driven(unsigned hp_pin) const {
    return pwm_channel_on(hp_pin).has_value();
}

// Level a pin drives once its output is enabled, which callers check: function 0 drives the output
// register bit, an HP pin in the PWM function follows its channel's H output, and any other
// function idles high.
bool GpioModel::driven_level(PinKind kind, unsigned pin) const {
    const PinSettings settings = pin_settings(kind, pin);
    if (settings.function == 0) {
        return settings.output_value;
    }
    if (kind == PinKind::Hp) {
        if (const auto channel = pwm_channel_on(pin)) {
            return pwm_model().h_output_high(*channel);
        }
    }
    // A peripheral modelled without its pins: its idle level.
    return true;
}

// An outside drive overrides the pin's own output driver, which in turn overrides the pad's pull.
bool GpioModel::hp_pad_level(unsigned pin) const {
    if (hp_drive_[pin]) {
        return *hp_drive_[pin];
    }
    if ((hp_.config[pin] & kEgpioPinOutputEnable) != 0) {
        return driven_level(PinKind::Hp, pin);
    }
    return level_of_undriven(pull_of(hp_pad_[pin]));
}

// Pins with their own pad read it directly. Pins 64-75 see ULP pad pin - 64, and only while that
// ULP pin is in function 6 and its ULP receiver is on; otherwise they read low. For example, HP 66
// reflects ULP pad 2.
bool GpioModel::hp_soc_side(unsigned pin) const {
    if (pin < kSocHpPadCount) {
        return hp_pad_level(pin);
    }
    const unsigned ulp_pin = pin - kSocHpMirrorFirst;
    // Pins past 75 read low rather than index past the ULP arrays.
    if (ulp_pin >= kSocUlpPinCount) {
        return false;
    }
    const bool routed = (ulp_.config[ulp_pin] & kEgpioPinModeMask) >> kEgpioPinModeShift == kSocPeripheralOnUlpPad;
    const bool received = (ulp_receivers_ & (1u << ulp_pin)) != 0;
    return routed && received && ulp_pad_level(ulp_pin);
}

// While the ULP pin is routed (function 6), the paired SoC pin 64 + n drives the pad instead of
// the ULP controller; otherwise the ULP pin's own output does. When undriven, the pad takes the
// pull of its group pin / 4, so pin 9 uses group 2.
bool GpioModel::ulp_pad_level(unsigned pin) const {
    if (ulp_drive_[pin]) {
        return *ulp_drive_[pin];
    }
    const bool routed = (ulp_.config[pin] & kEgpioPinModeMask) >> kEgpioPinModeShift == kSocPeripheralOnUlpPad;
    if (routed) {
        const unsigned soc_pin = kSocHpMirrorFirst + pin;
        if ((hp_.config[soc_pin] & kEgpioPinOutputEnable) != 0) {
            return driven_level(PinKind::Hp, soc_pin);
        }
    } else if ((ulp_.config[pin] & kEgpioPinOutputEnable) != 0) {
        return driven_level(PinKind::Ulp, pin);
    }
    return level_of_undriven(pull_of(ulp_group_[pin / 4]));
}

// A UULP pad has no pull field, so it reads high whenever nothing drives it.
bool GpioModel::uulp_pad_level(unsigned pin) const {
    if (uulp_drive_[pin]) {
        return *uulp_drive_[pin];
    }
    if ((uulp_control_[pin] & kUulpGpioPinOutputEnable) != 0) {
        return driven_level(PinKind::Uulp, pin);
    }
    return true;
}

// The level a controller observes: a disabled receiver gives low whatever the pad carries.
bool GpioModel::seen(PinKind kind, unsigned pin) const {
    switch (kind) {
        case PinKind::Hp:
            return (hp_pad_[pin] & kSocPadReceiverEnable) != 0 && hp_soc_side(pin);
        case PinKind::Ulp:
            return (ulp_receivers_ & (1u << pin)) != 0 && ulp_pad_level(pin);
        case PinKind::Uulp:
            return (uulp_control_[pin] & kUulpGpioPinReceiverEnable) != 0 && uulp_pad_level(pin);
    }
    return false;
}

// Bounds-checked live level as a controller sees it, with no edge processing.
bool GpioModel::input(PinKind kind, unsigned pin) {
    check_index(kind == PinKind::Hp ? "HP pin" : kind == PinKind::Ulp ? "ULP pin" : "UULP pin", pin, pin_count(kind));
    return seen(kind, pin);
}

// --- Edges and interrupt lines ------------------------------------------------------

void GpioModel::settle() {
    // Without an engine nothing settles and the seen levels stay as they were, so the first settle
    // after the engine exists reports each change as an edge.
    if (!engine_exists()) {
        return;
    }
    for (unsigned pin = 0; pin < kSocHpPinCount; ++pin) {
        // PWM-driven HP pins are skipped: their seen level is neither updated nor turned into
        // edges, so a toggling PWM output raises no pin interrupt.
        if (pwm_driven(pin)) {
            continue;
        }
        const bool now = seen(PinKind::Hp, pin);
        // Only a change from the last settled level counts as an edge, so settling pins that have
        // not changed does nothing.
        if (now != hp_seen_[pin]) {
            hp_seen_[pin] = now;
            edge(PinKind::Hp, pin, now);
        }
    }
    for (unsigned pin = 0; pin < kSocUlpPinCount; ++pin) {
        const bool now = seen(PinKind::Ulp, pin);
        if (now != ulp_seen_[pin]) {
            ulp_seen_[pin] = now;
            edge(PinKind::Ulp, pin, now);
        }
    }
    for (unsigned pin = 0; pin < kSocUulpPinCount; ++pin) {
        const bool now = seen(PinKind::Uulp, pin);
        if (now != uulp_seen_[pin]) {
            uulp_seen_[pin] = now;
            edge(PinKind::Uulp, pin, now);
        }
    }
    // The encoder interface hears its phases through the SoC pins in its
    // function; a pin in another function gives it a low input.
    auto phase = [this](unsigned pin) {
        // Uses the settled HP levels, so it must run after the HP loop above.
        return (hp_.config[pin] & kEgpioPinModeMask) >> kEgpioPinModeShift == kQeiPinFunction && hp_seen_[pin];
    };
    qei_model().phases(phase(kQeiPhaseAPin), phase(kQeiPhaseBPin));
    // No rearm: a line that is already high is not pended again just because the pins settled.
    update_lines(/*rearm=*/false);
}

// A UULP edge sets status bit pin + 1 when its direction is enabled in the config; a fall on pin 2
// checks bit 10 and sets status bit 3. Status latches even while masked, because the mask gates
// only the line.
void GpioModel::edge(PinKind kind, unsigned pin, bool high) {
    if (kind == PinKind::Uulp) {
        const uint32_t enable = high ? 1u << pin : 1u << (pin + 8);
        if ((uulp_interrupt_config_ & enable) != 0) {
            uulp_status_ |= 1u << (pin + 1);
        }
        return;
    }
    // The controller latches edges on its clock.
    if (!gate_on(kind)) {
        // With the gate off the edge is lost, not deferred, and settle() has already stored the
        // new seen level.
        return;
    }
    Controller& c = controller(kind);
    for (unsigned slot = 0; slot < kSocEgpioInterruptSlots; ++slot) {
        const uint32_t control = c.control[slot];
        // The watched number is port * 16 + pin, so port 2 pin 5 watches pin 37; several slots may
        // watch one pin, and each of them latches.
        const uint32_t watched = ((control & kEgpioInterruptPortMask) >> kEgpioInterruptPortShift) << 4 |
                                 (control & kEgpioInterruptPinMask) >> kEgpioInterruptPinShift;
        if (watched != pin) {
            continue;
        }
        // Status bits accumulate until firmware clears them, so a rise followed by a fall leaves
        // both direction bits set.
        if (high && (control & kEgpioInterruptRiseEnable) != 0) {
            c.status[slot] |= kEgpioInterruptStatusInterrupt | kEgpioInterruptStatusRise;
        }
        if (!high && (control & kEgpioInterruptFallEnable) != 0) {
            c.status[slot] |= kEgpioInterruptStatusInterrupt | kEgpioInterruptStatusFall;
        }
    }
}

// Pends the line's exception when the line goes high, or on any high call with rearm set, and
// clears it when the line goes low. was_high is updated even without an engine.
void GpioModel::set_line(uint32_t irq, bool high, bool& was_high, bool rearm) {
    if (engine_exists()) {
        Cpu& cpu = engine().cpu();
        if (high && (!was_high || rearm)) {
            cpu.raise(kFirstIrqException + irq);
        } else if (!high && was_high) {
            cpu.clear_pending(kFirstIrqException + irq);
        }
    }
    was_high = high;
}

void GpioModel::update_lines(bool rearm) {
    bool ulp_any = false;
    for (unsigned slot = 0; slot < kSocEgpioInterruptSlots; ++slot) {
        const bool hp_high =
            (hp_.status[slot] & kEgpioInterruptStatusInterrupt) != 0 && (hp_.control[slot] & kEgpioInterruptMask) == 0;
        set_line(kEgpioHpFirstPinIrq + slot, hp_high, hp_.line_high[slot], rearm);
        ulp_any = ulp_any || ((ulp_.status[slot] & kEgpioInterruptStatusInterrupt) != 0 &&
                              (ulp_.control[slot] & kEgpioInterruptMask) == 0);
    }
    set_line(kEgpioUlpPinIrq, ulp_any, ulp_.any_line_high, rearm);
    // For example, status 0x08 with mask 0x36 gives 0x08 & ~0x36 & 0x3E = 0x08, so the line goes
    // high.
    set_line(kUulpGpioIrq, (uulp_status_ & ~uulp_mask_ & kUulpGpioInterruptBits) != 0, uulp_line_high_, rearm);
}

// --- Firmware side ------------------------------------------------------------------

uint32_t GpioModel::pad_read(SocPadRegister reg, uint32_t index) {
    // Reads return stored values and never settle.
    switch (reg) {
        case SocPadRegisterHpConfig:
            check_index("HP pad", index, kSocHpPinCount);
            return hp_pad_[index];
        case SocPadRegisterUlpReceiverEnable:
            // Banks with a single register accept only index 0.
            check_index("ULP receiver register", index, 1);
            return ulp_receivers_;
        case SocPadRegisterUlpGroupConfig:
            check_index("ULP pad group", index, kSocUlpPadGroupCount);
            return ulp_group_[index];
        case SocPadRegisterSelect:
            check_index("pad selection register", index, pad_select_.size());
            return pad_select_[index];
        case SocPadRegisterUlpToSocMode:
            check_index("ULP pin", index, kSocUlpPinCount);
            return ulp_to_soc_[index];
    }
    // Reached only for a value outside the enum.
    engine().halt("gpio: read of an unknown pad register " + std::to_string(reg));
}

void GpioModel::pad_write(SocPadRegister reg, uint32_t index, uint32_t value) {
    // The reserved pull is refused before the index check, on both HP pad writes and ULP group
    // writes.
    if ((reg == SocPadRegisterHpConfig || reg == SocPadRegisterUlpGroupConfig) && pull_of(value) == 3) {
        engine().halt("gpio: the reserved pull setting 3 was written to a pad");
    }
    switch (reg) {
        case SocPadRegisterHpConfig:
            check_index("HP pad", index, kSocHpPinCount);
            // Keeps only the defined fields; for example, writing 0xFF stores 0x3F.
            hp_pad_[index] = value & kPadConfigBits;
            break;
        case SocPadRegisterUlpReceiverEnable:
            check_index("ULP receiver register", index, 1);
            // Bits above 11 are dropped; bit n turns on ULP pad n's receiver.
            ulp_receivers_ = value & ((1u << kSocUlpPinCount) - 1);
            break;
        case SocPadRegisterUlpGroupConfig:
            check_index("ULP pad group", index, kSocUlpPadGroupCount);
            ulp_group_[index] = value & kPadGroupBits;
            break;
        case SocPadRegisterSelect:
            check_index("pad selection register", index, pad_select_.size());
            pad_select_[index] = value;
            // Selection and ULP-to-SoC mode are held only for inspection, so these writes return
            // without settling.
            return;
        case SocPadRegisterUlpToSocMode:
            check_index("ULP pin", index, kSocUlpPinCount);
            ulp_to_soc_[index] = value & kSocUlpToSocModeMask;
            return;
        default:
            engine().halt("gpio: write to an unknown pad register " + std::to_string(reg));
    }
    // Configuration, receiver and group writes can change what a controller sees, so edges and
    // lines are recomputed.
    settle();
}

uint32_t GpioModel::egpio_read(PinKind kind, EgpioRegister reg, uint32_t index) {
    // The gate is checked before the index, so a bad index written with the gate off is reported
    // as a gate fault.
    check_gate(kind, "read");
    Controller& c = controller(kind);
    const char* pin_name = kind == PinKind::Hp ? "HP controller pin" : "ULP controller pin";
    switch (reg) {
        case EgpioRegisterPinConfig:
            check_index(pin_name, index, pin_count(kind));
            return c.config[index];
        case EgpioRegisterPinOutput:
            check_index(pin_name, index, pin_count(kind));
            return c.output[index];
        case EgpioRegisterPinInput:
            check_index(pin_name, index, pin_count(kind));
            // Reads the live level rather than the settled one, so a PWM-driven pin still reads
            // its current output.
            return seen(kind, index) ? 1 : 0;
        case EgpioRegisterInterruptControl:
            check_index("pin-interrupt slot", index, kSocEgpioInterruptSlots);
            return c.control[index];
        case EgpioRegisterInterruptStatus:
            check_index("pin-interrupt slot", index, kSocEgpioInterruptSlots);
            return c.status[index];
    }
    engine().halt("gpio: read of an unknown controller register " + std::to_string(reg));
}

void GpioModel::egpio_write(PinKind kind, EgpioRegister reg, uint32_t index, uint32_t value) {
    check_gate(kind, "write");
    Controller& c = controller(kind);
    const char* pin_name = kind == PinKind::Hp ? "HP controller pin" : "ULP controller pin";
    switch (reg) {
        case EgpioRegisterPinConfig:
            check_index(pin_name, index, pin_count(kind));
            // A config write can change a pin's driver and therefore its level; settle turns that
            // change into edges.
            c.config[index] = value & kPinConfigBits;
            settle();
            return;
        case EgpioRegisterPinOutput:
            check_index(pin_name, index, pin_count(kind));
            c.output[index] = value & 1u;
            settle();
            return;
        case EgpioRegisterPinInput:
            engine().halt("gpio: write to a pin's input register, which is read-only");
        case EgpioRegisterInterruptControl:
            check_index("pin-interrupt slot", index, kSocEgpioInterruptSlots);
            // Changing a slot's pin or edge enables latches nothing on its own; the line update
            // matters only for the mask, and unmasking a slot whose status is already set raises
            // its line.
            c.control[index] = value & kInterruptControlBits;
            update_lines(/*rearm=*/false);
            return;
        case EgpioRegisterInterruptStatus:
            check_index("pin-interrupt slot", index, kSocEgpioInterruptSlots);
            // Write-one-to-clear: writing 0x2 to a slot holding 0x7 leaves 0x5, whose interrupt
            // bit keeps the line high, and with rearm pends it again.
            c.status[index] &= ~(value & kInterruptStatusBits);
            update_lines(/*rearm=*/true);
            return;
    }
    engine().halt("gpio: write to an unknown controller register " + std::to_string(reg));
}

uint32_t GpioModel::uulp_read(UulpGpioRegister reg, uint32_t index) {
    switch (reg) {
        case UulpGpioRegisterPinControl:
            check_index("UULP pin", index, kSocUulpPinCount);
            return uulp_control_[index];
        // Builds bit n from the receiver-gated level of each pin.
        case UulpGpioRegisterInput: {
            check_index("UULP input register", index, 1);
            uint32_t bits = 0;
            for (unsigned pin = 0; pin < kSocUulpPinCount; ++pin) {
                bits |= seen(PinKind::Uulp, pin) ? 1u << pin : 0;
            }
            return bits;
        }
        case UulpGpioRegisterInterruptConfig:
            check_index("UULP interrupt configuration register", index, 1);
            return uulp_interrupt_config_;
        case UulpGpioRegisterInterruptMask:
        // Mask and unmask both read back the same mask.
        case UulpGpioRegisterInterruptUnmask:
            check_index("UULP interrupt mask register", index, 1);
            return uulp_mask_;
        case UulpGpioRegisterInterruptStatus:
            check_index("UULP interrupt status register", index, 1);
            return uulp_status_;
    }
    engine().halt("gpio: read of an unknown UULP register " + std::to_string(reg));
}

void GpioModel::uulp_write(UulpGpioRegister reg, uint32_t index, uint32_t value) {
    switch (reg) {
        case UulpGpioRegisterPinControl:
            check_index("UULP pin", index, kSocUulpPinCount);
            uulp_control_[index] = value & kUulpControlBits;
            settle();
            return;
        case UulpGpioRegisterInput:
            engine().halt("gpio: write to the UULP input register, which is read-only");
        case UulpGpioRegisterInterruptConfig:
            check_index("UULP interrupt configuration register", index, 1);
            // No line update: edge enables affect only later edges.
            uulp_interrupt_config_ = value & kUulpInterruptConfigBits;
            return;
        case UulpGpioRegisterInterruptMask:
            check_index("UULP interrupt mask register", index, 1);
            // Setting mask bits can drop the line; unmasking can raise it if status is already
            // latched.
            uulp_mask_ |= value & kUulpGpioInterruptBits;
            update_lines(/*rearm=*/false);
            return;
        case UulpGpioRegisterInterruptUnmask:
            check_index("UULP interrupt mask register", index, 1);
            uulp_mask_ &= ~(value & kUulpGpioInterruptBits);
            update_lines(/*rearm=*/false);
            return;
        case UulpGpioRegisterInterruptStatus:
            check_index("UULP interrupt status register", index, 1);
            // Clearing while other unmasked bits remain pends the line again through rearm.
            uulp_status_ &= ~(value & kUulpGpioInterruptBits);
            update_lines(/*rearm=*/true);
            return;
    }
    engine().halt("gpio: write to an unknown UULP register " + std::to_string(reg));
}

// --- Outside -------------------------------------------------------------------------

void GpioModel::drive(PinKind kind, unsigned pin, std::optional<bool> high) {
    check_index(kind == PinKind::Hp ? "HP pin" : kind == PinKind::Ulp ? "ULP pin" : "UULP pin", pin, pin_count(kind));
    switch (kind) {
        case PinKind::Hp:
            // Pins 64-75 have no pad; a test drives ULP pad n instead.
            if (pin >= kSocHpPadCount) {
                engine().halt("gpio: HP pin " + std::to_string(pin) +
                              " has no pad to drive (it is the SoC side of ULP pad " +
                              std::to_string(pin - kSocHpMirrorFirst) + ")");
            }
            hp_drive_[pin] = high;
            break;
        case PinKind::Ulp:
            ulp_drive_[pin] = high;
            break;
        case PinKind::Uulp:
            uulp_drive_[pin] = high;
            break;
    }
    settle();
}

// ULP and UULP pins return their pad level with no receiver gating; HP pins 64-75 return their SoC
// side, which is low unless the pin is routed and its ULP receiver is on.
bool GpioModel::level(PinKind kind, unsigned pin) {
    check_index(kind == PinKind::Hp ? "HP pin" : kind == PinKind::Ulp ? "ULP pin" : "UULP pin", pin, pin_count(kind));
    switch (kind) {
        case PinKind::Hp:
            return hp_soc_side(pin);
        case PinKind::Ulp:
            return ulp_pad_level(pin);
        case PinKind::Uulp:
            return uulp_pad_level(pin);
    }
    return true;
}

// --- Test side -----------------------------------------------------------------------

std::optional<bool> GpioModel::outside_drive(PinKind kind, unsigned pin) const {
    switch (kind) {
        case PinKind::Hp:
            return pin < kSocHpPinCount ? hp_drive_[pin] : std::nullopt;
        case PinKind::Ulp:
            return pin < kSocUlpPinCount ? ulp_drive_[pin] : std::nullopt;
        case PinKind::Uulp:
            return pin < kSocUulpPinCount ? uulp_drive_[pin] : std::nullopt;
    }
    return std::nullopt;
}

// HP and ULP pads decode the same fields, a ULP pin taking those of its group; UULP reports only
// its receiver. at() throws std::out_of_range on a bad index instead of halting the engine.
PadSettings GpioModel::pad_settings(PinKind kind, unsigned pin) const {
    PadSettings settings;
    uint32_t config = 0;
    switch (kind) {
        case PinKind::Hp:
            config = hp_pad_.at(pin);
            settings.receiver_enabled = (config & kSocPadReceiverEnable) != 0;
            break;
        case PinKind::Ulp:
            config = ulp_group_.at(pin / 4);
            // The pin < count test keeps the shift below 12 bits.
            settings.receiver_enabled = pin < kSocUlpPinCount && (ulp_receivers_ & (1u << pin)) != 0;
            break;
        case PinKind::Uulp:
            settings.receiver_enabled = (uulp_control_.at(pin) & kUulpGpioPinReceiverEnable) != 0;
            return settings;
    }
    settings.pull = pull_of(config);
    settings.fast_slew = (config & kSocPadSlewRateFast) != 0;
    settings.drive_strength = (config & kSocPadDriveStrengthMask) >> kSocPadDriveStrengthShift;
    return settings;
}

// The UULP function field is 3 bits wide and the EGPIO field 4, so the same function number
// decodes from different masks.
PinSettings GpioModel::pin_settings(PinKind kind, unsigned pin) const {
    PinSettings settings;
    if (kind == PinKind::Uulp) {
        const uint32_t control = uulp_control_.at(pin);
        settings.function = (control & kUulpGpioPinModeMask) >> kUulpGpioPinModeShift;
        settings.output_enabled = (control & kUulpGpioPinOutputEnable) != 0;
        settings.output_value = (control & kUulpGpioPinOutputValue) != 0;
        return settings;
    }
    const Controller& c = controller(kind);
    settings.function = (c.config.at(pin) & kEgpioPinModeMask) >> kEgpioPinModeShift;
    settings.output_enabled = (c.config.at(pin) & kEgpioPinOutputEnable) != 0;
    settings.output_value = (c.output.at(pin) & 1u) != 0;
    return settings;
}

uint32_t GpioModel::pad_selection(unsigned index) const {
    return pad_select_.at(index);
}

uint32_t GpioModel::ulp_to_soc_mode(unsigned ulp_pin) const {
    return ulp_to_soc_.at(ulp_pin);
}

// Drops every outside drive at once and settles, so pins fall back to their own drivers or pulls
// and any resulting edges latch.
void GpioModel::release_outside_drives() {
    hp_drive_.fill(std::nullopt);
    ulp_drive_.fill(std::nullopt);
    uulp_drive_.fill(std::nullopt);
    settle();
}

// Sets status bits directly, bypassing edge detection and the edge config; bit 5, the input
// without a pad, is set only this way. Without rearm, bits added while the line is already high do
// not pend it again.
void GpioModel::inject_uulp_status(uint32_t bits) {
    uulp_status_ |= bits & kUulpGpioInterruptBits;
    update_lines(/*rearm=*/false);
}

// --- The outside view (pads.h) ----------------------------------------------------------

void pad_drive(PinKind kind, unsigned pin, std::optional<bool> high) {
    // Outside view: drives the pad the way a test bench wire would, and settles.
    gpio_model().drive(kind, pin, high);
}

// Outside view: the level on the wire, read without settling anything.
bool pad_level(PinKind kind, unsigned pin) {
    return gpio_model().level(kind, pin);
}

}  // namespace wren::sim::soc
