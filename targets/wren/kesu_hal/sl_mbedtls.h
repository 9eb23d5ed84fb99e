// Start-up of the crypto library (mbedTLS, lib/mbedtls) on this firmware.
#pragma once

// Binds mbedTLS to the firmware: its allocations to the firmware heap, its
// mutexes to kernel-layer mutexes, and the random source of its PSA crypto
// to the SoC's random generator (random.h). Once, from kesu_hal_init, before
// any use of the library; thread context with the scheduler running.
// Afterwards every thread may use the library as its own documentation
// allows (PSA key slots are shared: one key operation at a time).
void sl_mbedtls_init();
