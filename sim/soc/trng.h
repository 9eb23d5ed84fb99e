// The SoC's true random number generator as firmware sees it: start it,
// read 32-bit words, stop it.
//
// This is the firmware-facing half of the generator model (the host-facing
// half, with the seed and the test-side view, is trng_model.h). The
// generator's registers need its clock gate (HWRNG_PCLK) on; touching them
// with the gate off, or reading while the generator is stopped, stops the
// simulated chip with a message, since on the chip the read would return no
// randomness at all. Any context.
#pragma once

#include <cstdint>

void trng_start();
// The next 32-bit word of the generator; it must be running.
uint32_t trng_read();
void trng_stop();
