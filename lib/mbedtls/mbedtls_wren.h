// Run-time bindings of our mbedTLS build (config: mbedtls_wren_config.h).
//
// The library is compiled once and serves the firmware (firmware heap,
// kernel-layer mutexes) and the Linux programs (the C library's heap and
// mutexes). Before its first use the platform binds, once, from one thread:
//   - the heap:      mbedtls_platform_set_calloc_free(calloc, free)
//   - the mutexes:   mbedtls_threading_set_alt(init, free, lock, unlock)
//   - PSA's random source: mbedtls_wren_set_random(f_rng, p_rng)
// Without a bound heap every allocation of the library fails (NULL), so a
// forgotten binding surfaces as an error result.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The random source behind PSA crypto's generator: f_rng fills `output` with
// `len` random bytes and returns 0, or non-zero on failure.
typedef int (*mbedtls_wren_random_fn)(void* p_rng, unsigned char* output, size_t len);
void mbedtls_wren_set_random(mbedtls_wren_random_fn f_rng, void* p_rng);

// The defaults in force until mbedtls_platform_set_calloc_free runs.
void* mbedtls_wren_unbound_calloc(size_t count, size_t size);
void mbedtls_wren_unbound_free(void* ptr);

#ifdef __cplusplus
}
#endif
