// The encoder's interrupt state machine.
//
// At rest only the position-counter-reset and position-match interrupts are
// unmasked (the match value is 1, so the first count either way wakes the
// machine: forward it reaches 1, backward it wraps from 0). From then on
// those two are masked and the velocity windows drive the reports, until a
// window whose velocity is below 1 (no count) brings the machine back to
// rest.
#include "targets/wren/kesu_hal/qei.h"

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/kernel.h"
#include "sim/soc/qei.h"
#include "targets/wren/kesu_hal/bus.h"
#include "targets/wren/kesu_hal/gpio.h"
#include "targets/wren/kesu_hal/interrupt.h"
#include "targets/wren/kesu_hal/resources.h"

volatile KesuHalQei kesu_hal_qei;

namespace {

constexpr uint32_t kEncodingMode = kQeiEncodingModeX2;
constexpr uint32_t kClockFrequency = 511;
constexpr uint32_t kDeltaTime = 10000;
constexpr uint32_t kVelocityCompare = 1;
constexpr uint32_t kPositionMatch = 1;

// Movement starts: the counter wrapped or reached the match value.
constexpr uint32_t kStartBits = kQeiStatusPositionCounterReset | kQeiStatusPositionMatch;  // 0x11
// The velocity window's two interrupts.
constexpr uint32_t kWindowBits = kQeiStatusVelocityLess | kQeiStatusVelocityOver;  // 0x28

static_assert(kStartBits == 0x11 && kWindowBits == 0x28, "status bits of the encoder interface");

uint16_t current_position() {
    return static_cast<uint16_t>(qei_read(QeiRegisterPositionCounter) & 0xFFFFu);
}

}  // namespace

void kesu_hal_qei_init() {
    kesu_hal_gpio_init_ex(&gpio_encoder_a, GpioModeInput, GpioPullUp, GpioSpeedHigh, GpioAltFn6SOCPERH_ON_ULP_GPIO_9);
    kesu_hal_gpio_init_ex(&gpio_encoder_b, GpioModeInput, GpioPullUp, GpioSpeedHigh, GpioAltFn6SOCPERH_ON_ULP_GPIO_10);
    kesu_hal_gpio_init_ex(&gpio_i_encoder_a, GpioModeInput, GpioPullNo, GpioSpeedHigh, GpioAltFn3QEI_PHA);
    kesu_hal_gpio_init_ex(&gpio_i_encoder_b, GpioModeInput, GpioPullNo, GpioSpeedHigh, GpioAltFn3QEI_PHB);

    kesu_hal_bus_enable(KesuHalBusQEI_PCLK);

    qei_write(QeiRegisterConfig, (qei_read(QeiRegisterConfig) & ~kQeiConfigEncodingModeMask) |
                                     (kEncodingMode << kQeiConfigEncodingModeShift & kQeiConfigEncodingModeMask));
    qei_write(QeiRegisterClockFrequency, kClockFrequency);
    qei_write(QeiRegisterDeltaTime, kDeltaTime);
    qei_write(QeiRegisterVelocityCompare, kVelocityCompare);
    qei_write(QeiRegisterPositionMatch, kPositionMatch);

    qei_write(QeiRegisterInterruptUnmask, kStartBits);
    qei_write(QeiRegisterInterruptMask, kQeiStatusVelocityOver);

    kesu_hal_interrupt_set_isr(KesuHalInterruptIdQEI, &kesu_qei_irq_callback, nullptr);
}

void kesu_hal_qei_set_delta_pos_callback(KesuHalQeiDeltaPosCallback callback, void* context) {
    if (callback == nullptr) {
        kesu_crash("KesuHalQei callback pointer NULL");
    }
    // The interrupt routine must never call the new callback with the old
    // context.
    KesuCriticalScope critical;
    kesu_hal_qei.delta_pos_callback = callback;
    kesu_hal_qei.context = context;
}

void kesu_hal_qei_process(uint16_t pos) {
    if (kesu_hal_qei.state == HalQeiStateIDLE) {
        kesu_hal_qei.pos = 0;
        return;
    }
    // Taken as a signed 16-bit difference, a wrap of the counter's low half
    // between two reports is a small step, not a jump of 65535.
    const auto delta = static_cast<int16_t>(static_cast<uint16_t>(pos - static_cast<uint16_t>(kesu_hal_qei.pos)));
    const KesuHalQeiDeltaPosCallback callback = kesu_hal_qei.delta_pos_callback;
    if (delta != 0 && callback != nullptr) {
        callback(delta, kesu_hal_qei.context);
    }
    kesu_hal_qei.pos = pos;
}

void kesu_qei_irq_callback(void* /*context*/) {
    if ((qei_read(QeiRegisterInterruptStatus) & kStartBits) != 0) {
        if (kesu_hal_qei.state == HalQeiStateIDLE) {
            kesu_hal_qei.state = HalQeiStateStart;
            kesu_hal_qei_process(current_position());
            qei_write(QeiRegisterInterruptMask, kStartBits);
            qei_write(QeiRegisterInterruptUnmask, kWindowBits);
            qei_write(QeiRegisterControlSet, kQeiControlVelocityStart);
            qei_write(QeiRegisterInterruptAck, kWindowBits);
        }
        qei_write(QeiRegisterInterruptAck, kStartBits);
    }
    if ((qei_read(QeiRegisterInterruptStatus) & kQeiStatusVelocityOver) != 0) {
        kesu_hal_qei.state = HalQeiStateRotation;
        kesu_hal_qei_process(current_position());
        qei_write(QeiRegisterInterruptAck, kQeiStatusVelocityOver);
    }
    if ((qei_read(QeiRegisterInterruptStatus) & kQeiStatusVelocityLess) != 0) {
        kesu_hal_qei.state = HalQeiStateIDLE;
        kesu_hal_qei_process(current_position());
        qei_write(QeiRegisterControlReset, kQeiControlVelocityStart);
        qei_write(QeiRegisterInterruptAck, kWindowBits);
        qei_write(QeiRegisterInterruptMask, kWindowBits);
        qei_write(QeiRegisterPositionCounter, 0);
        qei_write(QeiRegisterInterruptUnmask, kStartBits);
    }
}
