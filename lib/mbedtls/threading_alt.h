// The mutex type of mbedTLS's run-time threading binding
// (mbedtls_threading_set_alt): an opaque handle of the platform's mutex.
// The platform's mutex_init fills it and mutex_free releases it; the
// library never looks inside.
#pragma once

typedef struct mbedtls_threading_mutex_t {
    void* handle;
    char is_valid;
} mbedtls_threading_mutex_t;
