// Pins of the three kinds behind one interface.
//
// Pin configuration and interrupt registration run inside a critical
// section: the pad group registers of the ULP pins and the controllers'
// configuration registers are read-modify-write and shared by all pins, and
// a pin interrupt must never find a slot whose callback is set but whose
// context is not yet. The handlers run at priority 5 and only read the
// interrupt table, which is written here with their lines unable to
// interrupt.
#include "targets/wren/kesu_hal/gpio.h"

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/kernel.h"
#include "sim/soc/core.h"
#include "sim/soc/gpio.h"
#include "targets/wren/kesu_hal/interrupt_internal.h"

namespace {

// Bounds both slot tables and the free-slot search in kesu_hal_gpio_add_int_callback, which
// crashes once every slot of a pin type holds a callback.
constexpr uint32_t kSlots = kSocEgpioInterruptSlots;
constexpr uint32_t kUulpPins = kSocUulpPinCount;
// Writing all three bits back to a slot's status register is how the handlers and the removal path
// clear a slot's pending interrupt together with its edge records.
constexpr uint32_t kSlotStatusAll =
    kEgpioInterruptStatusInterrupt | kEgpioInterruptStatusRise | kEgpioInterruptStatusFall;
// The always-on block's fifth input has no pad on this package: its status
// bit should never be set.
constexpr uint32_t kUulpStatusNotPresent = 1u << 5;

// The `gpio` pointer is what for_each_slot_of matches on. Slots are found by pointer identity, not
// by pin number, so later calls must pass the same GpioPin object that was registered.
typedef struct {
    const GpioPin* gpio;
    GpioExtiCallback callback;
    void* context;
} GpioInterruptHpUlp;

// No pin pointer here: the always-on table is indexed by pin number, so each pin has exactly one
// entry and a second registration overwrites the first.
typedef struct {
    GpioExtiCallback callback;
    void* context;
} GpioInterruptUulp;

// Indexed by pin type (HP, ULP) and the controller's pin-interrupt slot;
// the always-on pins by pin number. A slot is free while its callback is
// null; slots are never given back here.
typedef struct {
    GpioInterruptHpUlp hp_ulp[2][kSlots];
    GpioInterruptUulp uulp[kUulpPins];
} GpioInterrupt;

// Threads write this table inside critical sections and the handlers only read it. Being volatile,
// its accesses stay in program order, which the callback-last store in the add path depends on.
volatile GpioInterrupt gpio_interrupt;

// The controller instance of each pin type that has one.
SocEgpio* const gpio_hp_ulp_peripheral[2] = {EGPIO, ULP_EGPIO};

// Status and mask bits of the always-on block sit one above the pin number. Pin 0 is bit 1, and
// pin 2 is 1u << 3 = 0x8.
uint32_t uulp_status_bit(uint32_t pin) {
    return 1u << (pin + 1);
}

// HP pads have one register per pin. ULP pads have a per-pin receiver-enable bit plus group
// settings. Both paths clear the drive-strength field and leave it zero. Always-on pads are not
// touched.
void configure_pad(const GpioPin* gpio, GpioPull pull, GpioSpeed speed) {
    switch (gpio->type) {
        case GpioTypeHp: {
            uint32_t pad = soc_pad_read(SocPadRegisterHpConfig, gpio->pin);
            pad &= ~(kSocPadSlewRateFast | kSocPadPullMask | kSocPadDriveStrengthMask);
            // The pull value is shifted into place and masked, so it cannot spill into
            // neighbouring fields of the pad register.
            pad |= kSocPadReceiverEnable | (speed == GpioSpeedHigh ? kSocPadSlewRateFast : 0) |
                   (static_cast<uint32_t>(pull) << kSocPadPullShift & kSocPadPullMask);
            soc_pad_write(SocPadRegisterHpConfig, gpio->pin, pad);
            return;
        }
        case GpioTypeUlp: {
            // One register carries the receiver enables of all ULP pins, bit n for pin n. Its
            // read-modify-write is why callers hold a critical section.
            soc_pad_write(SocPadRegisterUlpReceiverEnable, 0,
                          soc_pad_read(SocPadRegisterUlpReceiverEnable, 0) | 1u << gpio->pin);
            // Four pins share these settings: the last pin configured in a
            // group sets them for its neighbours too.
            const uint32_t group = gpio->pin / 4;
            uint32_t pad = soc_pad_read(SocPadRegisterUlpGroupConfig, group);
            pad &= ~(kSocPadSlewRateFast | kSocPadPullMask | kSocPadDriveStrengthMask);
            pad |= (speed == GpioSpeedHigh ? kSocPadSlewRateFast : 0) |
                   (static_cast<uint32_t>(pull) << kSocPadPullShift & kSocPadPullMask);
            soc_pad_write(SocPadRegisterUlpGroupConfig, group, pad);
            return;
        }
        case GpioTypeUulp:
            // The always-on pads take no pull setting through this interface.
            kesu_check(pull == GpioPullNo);
            return;
    }
    // Reached only for a type outside the enum.
    kesu_crash(nullptr);
}

// The alternate function goes into the mode field. The mode then decides only the output-enable
// bit, plus the output value for open drain. All other bits are kept from the current register
// value.
void configure_controller(const GpioPin* gpio, GpioMode mode, GpioAltFn alt_fn) {
    if (gpio->type == GpioTypeUulp) {
        uint32_t control = uulp_gpio_read(UulpGpioRegisterPinControl, gpio->pin);
        control &= ~kUulpGpioPinModeMask;
        control |= kUulpGpioPinReceiverEnable |
                   (static_cast<uint32_t>(alt_fn) << kUulpGpioPinModeShift & kUulpGpioPinModeMask);
        switch (mode) {
            case GpioModeInput:
                control &= ~kUulpGpioPinOutputEnable;
                break;
            case GpioModeOutputPushPull:
                control |= kUulpGpioPinOutputEnable;
                break;
            case GpioModeOutputOpenDrain:
                // Released: the driver drives only while pulling low.
                control &= ~(kUulpGpioPinOutputEnable | kUulpGpioPinOutputValue);
                break;
            default:
                kesu_crash(nullptr);
        }
        uulp_gpio_write(UulpGpioRegisterPinControl, gpio->pin, control);
        return;
    }
    // Past the always-on branch the type indexes gpio_hp_ulp_peripheral, which has entries for HP
    // (0) and ULP (1) only.
    kesu_assert(gpio->type <= GpioTypeUlp);
    SocEgpio* egpio = gpio_hp_ulp_peripheral[gpio->type];
    uint32_t config = egpio_read(egpio, EgpioRegisterPinConfig, gpio->pin);
    config &= ~kEgpioPinModeMask;
    config |= static_cast<uint32_t>(alt_fn) << kEgpioPinModeShift & kEgpioPinModeMask;
    switch (mode) {
        case GpioModeInput:
            config &= ~kEgpioPinOutputEnable;
            break;
        case GpioModeOutputPushPull:
            config |= kEgpioPinOutputEnable;
            break;
        case GpioModeOutputOpenDrain:
            // Open drain is emulated with the direction: released is input,
            // pulling low is output with the value 0 set here.
            config &= ~kEgpioPinOutputEnable;
            // The output value is set to 0 before the direction is committed. When
            // kesu_hal_gpio_write_open_drain later enables the output, the pin therefore pulls low
            // instead of driving high.
            egpio_write(egpio, EgpioRegisterPinOutput, gpio->pin, 0);
            break;
        default:
            kesu_crash(nullptr);
    }
    egpio_write(egpio, EgpioRegisterPinConfig, gpio->pin, config);
}

// Edge enables of a pin-interrupt slot for `cond`.
uint32_t slot_edges(GpioCondition cond) {
    // Each condition maps to one or both edge-enable bits of a slot's control word.
    switch (cond) {
        case GpioConditionRise:
            return kEgpioInterruptRiseEnable;
        case GpioConditionFall:
            return kEgpioInterruptFallEnable;
        case GpioConditionRiseFall:
            return kEgpioInterruptRiseEnable | kEgpioInterruptFallEnable;
    }
    kesu_crash(nullptr);
}

// Edge enables of the always-on block's configuration for pin `pin`.
uint32_t uulp_edges(uint32_t pin, GpioCondition cond) {
    // Rise edges sit at bit `pin` and fall edges eight bits higher. Pin 3 with RiseFall gives
    // 0x008 | 0x800 = 0x808.
    switch (cond) {
        case GpioConditionRise:
            return 1u << pin;
        case GpioConditionFall:
            return 1u << (pin + 8);
        case GpioConditionRiseFall:
            return 1u << pin | 1u << (pin + 8);
    }
    kesu_crash(nullptr);
}

// The callback is read once into a local, so the null test and the call use the same value even if
// a thread clears the entry in between.
void call(const volatile GpioInterruptHpUlp& entry) {
    const GpioExtiCallback callback = entry.callback;
    if (callback != nullptr) {
        callback(entry.context);
    }
}

// One handler per HP slot with the slot fixed at compile time. The slot's status is cleared only
// after the callback returns.
template <uint32_t Slot>
void hp_pin_interrupt() {
    call(gpio_interrupt.hp_ulp[GpioTypeHp][Slot]);
    egpio_write(EGPIO, EgpioRegisterInterruptStatus, Slot, kSlotStatusAll);
}

// Applies `change` to the interrupt-control register of every slot of the
// pin's type registered for `gpio`.
template <typename Change>
void for_each_slot_of(const GpioPin* gpio, Change change) {
    // Callers reach this only after handling the always-on type. Every matching slot is changed,
    // because repeated add calls on one pin take several slots.
    kesu_assert(gpio->type <= GpioTypeUlp);
    volatile GpioInterruptHpUlp* slots = gpio_interrupt.hp_ulp[gpio->type];
    for (uint32_t slot = 0; slot < kSlots; ++slot) {
        if (slots[slot].callback != nullptr && slots[slot].gpio == gpio) {
            change(gpio_hp_ulp_peripheral[gpio->type], slot, slots[slot]);
        }
    }
}

}  // namespace

// Pad and controller are configured under one critical section, so no other configuration can slip
// between the two halves.
void kesu_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn) {
    kesu_check(gpio != nullptr);
    KesuCriticalScope critical;
    configure_pad(gpio, pull, speed);
    configure_controller(gpio, mode, alt_fn);
}

// Same as kesu_hal_gpio_init_ex, with the alternate function left at GpioAltFnUnused.
void kesu_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed) {
    kesu_hal_gpio_init_ex(gpio, mode, pull, speed, GpioAltFnUnused);
}

// No pull and low slew rate. For an always-on pin, no pull is also the only setting configure_pad
// accepts.
void kesu_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode) {
    kesu_hal_gpio_init(gpio, mode, GpioPullNo, GpioSpeedLow);
}

void kesu_hal_gpio_enable_ulp_on_hp(const GpioPin* ulp_gpio, GpioAltFn alt_fn) {
    kesu_check(ulp_gpio != nullptr && ulp_gpio->type == GpioTypeUlp);
    // A per-pin register written whole, with the value masked to the mode field. No
    // read-modify-write takes place, so no critical section is taken.
    soc_pad_write(SocPadRegisterUlpToSocMode, ulp_gpio->pin, static_cast<uint32_t>(alt_fn) & kSocUlpToSocModeMask);
}

bool kesu_hal_gpio_read(const GpioPin* gpio) {
    kesu_check(gpio != nullptr);
    switch (gpio->type) {
        case GpioTypeHp:
        case GpioTypeUlp:
            return egpio_read(gpio_hp_ulp_peripheral[gpio->type], EgpioRegisterPinInput, gpio->pin) != 0;
        case GpioTypeUulp:
            // The input register's bits follow the pin number directly, unlike the status bits,
            // which are offset by one.
            return (uulp_gpio_read(UulpGpioRegisterInput, 0) >> gpio->pin & 1u) != 0;
    }
    kesu_crash(nullptr);
}

void kesu_hal_gpio_write(const GpioPin* gpio, bool high) {
    kesu_check(gpio != nullptr);
    // The critical section covers the always-on path's read-modify-write of the pin's control
    // register. HP and ULP pins write a per-pin output register whole.
    KesuCriticalScope critical;
    switch (gpio->type) {
        case GpioTypeHp:
        case GpioTypeUlp:
            egpio_write(gpio_hp_ulp_peripheral[gpio->type], EgpioRegisterPinOutput, gpio->pin, high ? 1 : 0);
            return;
        case GpioTypeUulp: {
            uint32_t control = uulp_gpio_read(UulpGpioRegisterPinControl, gpio->pin);
            control = high ? control | kUulpGpioPinOutputValue : control & ~kUulpGpioPinOutputValue;
            uulp_gpio_write(UulpGpioRegisterPinControl, gpio->pin, control);
            return;
        }
    }
    kesu_crash(nullptr);
}

void kesu_hal_gpio_write_open_drain(const GpioPin* gpio, bool high) {
    kesu_check(gpio != nullptr);
    // Expects the pin configured as GpioModeOutputOpenDrain, which left the output value at 0.
    // Release clears output enable and pull-low sets it.
    KesuCriticalScope critical;
    // The output value stays 0 from the pin's configuration: pulling low is
    // turning the driver on, releasing is turning it off.
    switch (gpio->type) {
        case GpioTypeHp:
        case GpioTypeUlp: {
            SocEgpio* egpio = gpio_hp_ulp_peripheral[gpio->type];
            const uint32_t config = egpio_read(egpio, EgpioRegisterPinConfig, gpio->pin);
            egpio_write(egpio, EgpioRegisterPinConfig, gpio->pin,
                        high ? config & ~kEgpioPinOutputEnable : config | kEgpioPinOutputEnable);
            return;
        }
        case GpioTypeUulp: {
            const uint32_t control = uulp_gpio_read(UulpGpioRegisterPinControl, gpio->pin);
            uulp_gpio_write(UulpGpioRegisterPinControl, gpio->pin,
                            high ? control & ~kUulpGpioPinOutputEnable : control | kUulpGpioPinOutputEnable);
            return;
        }
    }
    kesu_crash(nullptr);
}

void kesu_hal_gpio_add_int_callback(const GpioPin* gpio, GpioCondition cond, GpioExtiCallback cb, void* ctx) {
    kesu_check(gpio != nullptr);
    kesu_check(cb != nullptr);
    KesuCriticalScope critical;
    if (gpio->type == GpioTypeHp || gpio->type == GpioTypeUlp) {
        volatile GpioInterruptHpUlp* slots = gpio_interrupt.hp_ulp[gpio->type];
        uint32_t slot = 0;
        // First-fit search for a slot with a null callback. The same pin may take a second slot,
        // and both will fire.
        while (slot < kSlots && slots[slot].callback != nullptr) {
            ++slot;
        }
        if (slot == kSlots) {
            kesu_crash("Maximum HP/ULP interrupt count exceeded");
        }
        // The port is the pin number divided by 16 (pin 37 gives port 2). The pin field and the
        // edges are ORed in beside it.
        const uint32_t control =
            (static_cast<uint32_t>(gpio->pin) >> 4 << kEgpioInterruptPortShift & kEgpioInterruptPortMask) |
            (static_cast<uint32_t>(gpio->pin) << kEgpioInterruptPinShift & kEgpioInterruptPinMask) | slot_edges(cond);
        // Callback is stored last. A handler that finds it non-null then also finds the right
        // context and pin.
        slots[slot].gpio = gpio;
        slots[slot].context = ctx;
        slots[slot].callback = cb;
        SocEgpio* egpio = gpio_hp_ulp_peripheral[gpio->type];
        // Program the slot masked, then unmask it: it never fires for the
        // pin it watched before.
        egpio_write(egpio, EgpioRegisterInterruptControl, slot, control | kEgpioInterruptMask);
        egpio_write(egpio, EgpioRegisterInterruptControl, slot, control);
        return;
    }
    // Edges are ORed into the shared configuration. Adding Rise and then Fall for the same pin
    // leaves both enabled, and only the last callback is kept.
    kesu_assert(gpio->type == GpioTypeUulp && gpio->pin < kUulpPins);
    const uint32_t edges = uulp_edges(gpio->pin, cond);
    gpio_interrupt.uulp[gpio->pin].context = ctx;
    gpio_interrupt.uulp[gpio->pin].callback = cb;
    uulp_gpio_write(UulpGpioRegisterInterruptConfig, 0, uulp_gpio_read(UulpGpioRegisterInterruptConfig, 0) | edges);
    // The unmask register takes only this pin's bit. It is not read back first, unlike the
    // configuration register.
    uulp_gpio_write(UulpGpioRegisterInterruptUnmask, 0, uulp_status_bit(gpio->pin));
}

void kesu_hal_gpio_remove_int_callback(const GpioPin* gpio) {
    kesu_check(gpio != nullptr);
    KesuCriticalScope critical;
    if (gpio->type == GpioTypeUulp) {
        kesu_assert(gpio->pin < kUulpPins);
        // Both edges are cleared whatever condition was added. The order is mask, then drop the
        // edges, then clear a pending status, then empty the entry, so no late interrupt finds a
        // half-cleared pin.
        const uint32_t edges = uulp_edges(gpio->pin, GpioConditionRiseFall);
        uulp_gpio_write(UulpGpioRegisterInterruptMask, 0, uulp_status_bit(gpio->pin));
        uulp_gpio_write(UulpGpioRegisterInterruptConfig, 0,
                        uulp_gpio_read(UulpGpioRegisterInterruptConfig, 0) & ~edges);
        uulp_gpio_write(UulpGpioRegisterInterruptStatus, 0, uulp_status_bit(gpio->pin));
        gpio_interrupt.uulp[gpio->pin].callback = nullptr;
        gpio_interrupt.uulp[gpio->pin].context = nullptr;
        return;
    }
    // Each slot of the pin is masked and its status cleared before the entry is emptied. A null
    // callback makes the slot free for the next add.
    for_each_slot_of(gpio, [](SocEgpio* egpio, uint32_t slot, volatile GpioInterruptHpUlp& entry) {
        egpio_write(egpio, EgpioRegisterInterruptControl, slot, kEgpioInterruptMask);
        egpio_write(egpio, EgpioRegisterInterruptStatus, slot, kSlotStatusAll);
        entry.callback = nullptr;
        entry.context = nullptr;
        entry.gpio = nullptr;
    });
}

// Only the mask bit changes. The edges and the callback stay as registered. A pin with no
// registered slot is left untouched.
void kesu_hal_gpio_enable_int_callback(const GpioPin* gpio) {
    kesu_check(gpio != nullptr);
    KesuCriticalScope critical;
    if (gpio->type == GpioTypeUulp) {
        kesu_assert(gpio->pin < kUulpPins);
        uulp_gpio_write(UulpGpioRegisterInterruptUnmask, 0, uulp_status_bit(gpio->pin));
        return;
    }
    for_each_slot_of(gpio, [](SocEgpio* egpio, uint32_t slot, volatile GpioInterruptHpUlp&) {
        egpio_write(egpio, EgpioRegisterInterruptControl, slot,
                    egpio_read(egpio, EgpioRegisterInterruptControl, slot) & ~kEgpioInterruptMask);
    });
}

// Masking keeps the slot owned by the pin, so enable can restore it without registering again.
void kesu_hal_gpio_disable_int_callback(const GpioPin* gpio) {
    kesu_check(gpio != nullptr);
    KesuCriticalScope critical;
    if (gpio->type == GpioTypeUulp) {
        kesu_assert(gpio->pin < kUulpPins);
        uulp_gpio_write(UulpGpioRegisterInterruptMask, 0, uulp_status_bit(gpio->pin));
        return;
    }
    for_each_slot_of(gpio, [](SocEgpio* egpio, uint32_t slot, volatile GpioInterruptHpUlp&) {
        egpio_write(egpio, EgpioRegisterInterruptControl, slot,
                    egpio_read(egpio, EgpioRegisterInterruptControl, slot) | kEgpioInterruptMask);
    });
}

// --- Interrupt handlers ------------------------------------------------------------

void IRQ052_Handler() {
    hp_pin_interrupt<0>();
}
void IRQ053_Handler() {
    hp_pin_interrupt<1>();
}
void IRQ054_Handler() {
    hp_pin_interrupt<2>();
}
void IRQ055_Handler() {
    hp_pin_interrupt<3>();
}
void IRQ056_Handler() {
    hp_pin_interrupt<4>();
}
void IRQ057_Handler() {
    hp_pin_interrupt<5>();
}
void IRQ058_Handler() {
    hp_pin_interrupt<6>();
}
void IRQ059_Handler() {
    hp_pin_interrupt<7>();
}

// Only slots whose interrupt status bit is set get their callback and status clear. The other
// slots are skipped.
void IRQ018_Handler() {
    // One line for all eight slots of the low-power controller.
    for (uint32_t slot = 0; slot < kSlots; ++slot) {
        if ((egpio_read(ULP_EGPIO, EgpioRegisterInterruptStatus, slot) & kEgpioInterruptStatusInterrupt) != 0) {
            call(gpio_interrupt.hp_ulp[GpioTypeUlp][slot]);
            egpio_write(ULP_EGPIO, EgpioRegisterInterruptStatus, slot, kSlotStatusAll);
        }
    }
}

void IRQ021_Handler() {
    for (uint32_t pin = 0; pin < kUulpPins; ++pin) {
        // The status is read again for every pin, so bits raised while an earlier callback ran are
        // seen in the same pass.
        if ((uulp_gpio_read(UulpGpioRegisterInterruptStatus, 0) & uulp_status_bit(pin)) != 0) {
            const GpioExtiCallback callback = gpio_interrupt.uulp[pin].callback;
            if (callback != nullptr) {
                callback(gpio_interrupt.uulp[pin].context);
            }
            uulp_gpio_write(UulpGpioRegisterInterruptStatus, 0, uulp_status_bit(pin));
        }
    }
    // Checked after the loop, once every registered pin has been served and cleared.
    if ((uulp_gpio_read(UulpGpioRegisterInterruptStatus, 0) & kUulpStatusNotPresent) != 0) {
        kesu_crash("Not present");
    }
}

// Vectors that are installed but have no handler logic stop the system if taken.
void IRQ050_Handler() {
    kesu_crash("Not implemented");
}

void IRQ051_Handler() {
    kesu_crash("Not implemented");
}

void IRQ019_Handler() {
    kesu_crash("Not implemented");
}

// Exception numbers are the IRQ number plus 16: IRQ 52 goes to vector 68, and its name is looked
// up by that exception number.
void kesu_hal_gpio_install_vectors() {
    constexpr uint32_t kFirstIrqException = 16;
    constexpr struct {
        uint32_t irq;
        CoreIsr handler;
    } handlers[] = {
        {52, &IRQ052_Handler}, {53, &IRQ053_Handler}, {54, &IRQ054_Handler}, {55, &IRQ055_Handler},
        {56, &IRQ056_Handler}, {57, &IRQ057_Handler}, {58, &IRQ058_Handler}, {59, &IRQ059_Handler},
        {50, &IRQ050_Handler}, {51, &IRQ051_Handler}, {18, &IRQ018_Handler}, {19, &IRQ019_Handler},
        {21, &IRQ021_Handler},
    };
    for (const auto& h : handlers) {
        core_vector_set(kFirstIrqException + h.irq, h.handler, kesu_hal_interrupt_get_name(kFirstIrqException + h.irq));
    }
}
