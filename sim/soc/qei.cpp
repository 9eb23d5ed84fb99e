/*
 * Forwards the firmware's encoder register reads and writes to the process's QeiModel.
 */
#include "sim/soc/qei.h"

#include "sim/soc/qei_model.h"

uint32_t qei_read(QeiRegister reg) {
    return wren::sim::soc::qei_model().read(reg);
}

void qei_write(QeiRegister reg, uint32_t value) {
    wren::sim::soc::qei_model().write(reg, value);
}
