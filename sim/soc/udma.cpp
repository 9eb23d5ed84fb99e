/*
 * Forwards the firmware's µDMA register reads and writes to the process's single controller model.
 */
#include "sim/soc/udma.h"

#include "sim/soc/udma_model.h"

uint32_t soc_udma_read(SocUdmaRegister reg) {
    return wren::sim::soc::udma_model().read(reg);
}

void soc_udma_write(SocUdmaRegister reg, uint32_t value) {
    wren::sim::soc::udma_model().write(reg, value);
}
