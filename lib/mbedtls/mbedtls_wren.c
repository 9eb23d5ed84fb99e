// Defaults and run-time hooks of our mbedTLS build (see mbedtls_wren.h).
#include "mbedtls_wren.h"

#include "psa/crypto.h"

// Null until mbedtls_wren_set_random binds a source; the PSA random hook below reads both.
static mbedtls_wren_random_fn wren_random_fn;
static void* wren_random_ctx;

void mbedtls_wren_set_random(mbedtls_wren_random_fn f_rng, void* p_rng) {
    wren_random_fn = f_rng;
    wren_random_ctx = p_rng;
}

void* mbedtls_wren_unbound_calloc(size_t count, size_t size) {
    (void)count;
    (void)size;
    return NULL;
}

// Does nothing, since the unbound calloc never hands out memory.
void mbedtls_wren_unbound_free(void* ptr) {
    (void)ptr;
}

psa_status_t mbedtls_psa_external_get_random(mbedtls_psa_external_random_context_t* context, uint8_t* output,
                                             size_t output_size, size_t* output_length) {
    (void)context;
    // An unbound source and a non-zero return both fail the whole request with length 0; success
    // always reports all output_size bytes filled.
    if (wren_random_fn == NULL || wren_random_fn(wren_random_ctx, output, output_size) != 0) {
        *output_length = 0;
        return PSA_ERROR_INSUFFICIENT_ENTROPY;
    }
    *output_length = output_size;
    return PSA_SUCCESS;
}
