/*
 * Implements the firmware's pin accessors by forwarding to the process-wide GpioModel. Each
 * controller handle is a fixed object that carries the pin kind it serves. Every EGPIO access
 * first checks that the handle is one of the two and passes its kind on; pad and UULP accesses
 * take no handle.
 */
#include "sim/soc/gpio.h"

#include "sim/engine/engine.h"
#include "sim/soc/gpio_model.h"

using wren::sim::soc::gpio_model;
using wren::sim::soc::PinKind;

// The handle of a controller instance is the kind of pin it serves.
struct SocEgpio {
    PinKind kind;
};

namespace {

SocEgpio g_hp_egpio{PinKind::Hp};
SocEgpio g_ulp_egpio{PinKind::Ulp};

PinKind kind_of(const SocEgpio* egpio) {
    // Only the two exported handles are accepted; any other pointer, null included, halts the
    // engine before it is dereferenced.
    if (egpio != EGPIO && egpio != ULP_EGPIO) {
        wren::sim::engine().halt("gpio: access through a handle that is no GPIO controller");
    }
    return egpio->kind;
}

}  // namespace

SocEgpio* const EGPIO = &g_hp_egpio;
SocEgpio* const ULP_EGPIO = &g_ulp_egpio;

uint32_t soc_pad_read(SocPadRegister reg, uint32_t index) {
    return gpio_model().pad_read(reg, index);
}

void soc_pad_write(SocPadRegister reg, uint32_t index, uint32_t value) {
    gpio_model().pad_write(reg, index, value);
}

uint32_t egpio_read(SocEgpio* egpio, EgpioRegister reg, uint32_t index) {
    return gpio_model().egpio_read(kind_of(egpio), reg, index);
}

void egpio_write(SocEgpio* egpio, EgpioRegister reg, uint32_t index, uint32_t value) {
    gpio_model().egpio_write(kind_of(egpio), reg, index, value);
}

uint32_t uulp_gpio_read(UulpGpioRegister reg, uint32_t index) {
    return gpio_model().uulp_read(reg, index);
}

void uulp_gpio_write(UulpGpioRegister reg, uint32_t index, uint32_t value) {
    gpio_model().uulp_write(reg, index, value);
}
