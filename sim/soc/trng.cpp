/*
 * Forwards the firmware's generator calls to the process's TrngModel.
 */
#include "sim/soc/trng.h"

#include "sim/soc/trng_model.h"

void trng_start() {
    wren::sim::soc::trng_model().start();
}

uint32_t trng_read() {
    return wren::sim::soc::trng_model().read();
}

void trng_stop() {
    wren::sim::soc::trng_model().stop();
}
