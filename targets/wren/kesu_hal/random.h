// The SoC's true random number generator.
#pragma once

#include <cstddef>
#include <cstdint>

// Turns the generator's clock on; logs "Initializing RNG". Once, from
// kesu_hal_init, before any fill.
void kesu_hal_random_init();
// Fills `buf` with `len` random bytes: starts the generator, copies its
// 32-bit words four bytes at a time (the last word only partly), stops it.
// The whole fill runs in a critical section, so a second caller pre-empting
// this one can neither stop the generator under it nor receive the same
// words. Any context.
void kesu_hal_random_fill_buf(uint8_t* buf, size_t len);
