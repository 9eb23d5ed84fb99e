/*
 * Binds mbedTLS to the firmware by registering three sets of callbacks: heap allocation, mutex
 * operations backed by kernel mutexes, and a random source drawn from the SoC generator. None of
 * them is used until sl_mbedtls_init registers them, so that call must precede any other use of
 * the library.
 */
#include "targets/wren/kesu_hal/sl_mbedtls.h"

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/mutex.h"
#include "mbedtls/platform.h"
#include "mbedtls/threading.h"
#include "mbedtls_wren.h"
#include "targets/wren/kesu_hal/random.h"

namespace {

// The library's allocator: the firmware heap, which zero-fills as calloc
// must. An allocation it cannot serve stops the system ("out of memory"),
// as every firmware allocation does, rather than returning null.
void* firmware_calloc(size_t count, size_t size) {
    return calloc(count, size);
}

void firmware_free(void* ptr) {
    free(ptr);
}

// A null mutex is ignored; otherwise is_valid marks the kernel mutex as live for the other three
// hooks.
void mutex_init(mbedtls_threading_mutex_t* mutex) {
    if (mutex == nullptr) {
        return;
    }
    mutex->handle = kesu_mutex_alloc(KesuMutexTypeNormal);
    mutex->is_valid = 1;
}

// Clearing is_valid makes a second free do nothing, and makes later lock or unlock calls return
// the bad-input error rather than use the freed handle.
void mutex_free(mbedtls_threading_mutex_t* mutex) {
    if (mutex == nullptr || !mutex->is_valid) {
        return;
    }
    kesu_mutex_free(static_cast<KesuMutex*>(mutex->handle));
    mutex->handle = nullptr;
    mutex->is_valid = 0;
}

int mutex_lock(mbedtls_threading_mutex_t* mutex) {
    if (mutex == nullptr || !mutex->is_valid) {
        return MBEDTLS_ERR_THREADING_BAD_INPUT_DATA;
    }
    return kesu_mutex_acquire(static_cast<KesuMutex*>(mutex->handle), KesuWaitForever) == KesuStatusOk
               ? 0
               : MBEDTLS_ERR_THREADING_MUTEX_ERROR;
}

int mutex_unlock(mbedtls_threading_mutex_t* mutex) {
    if (mutex == nullptr || !mutex->is_valid) {
        return MBEDTLS_ERR_THREADING_BAD_INPUT_DATA;
    }
    return kesu_mutex_release(static_cast<KesuMutex*>(mutex->handle)) == KesuStatusOk
               ? 0
               : MBEDTLS_ERR_THREADING_MUTEX_ERROR;
}

// Always returns 0, so the library never sees a failed draw.
int soc_random(void* /*context*/, unsigned char* output, size_t length) {
    kesu_hal_random_fill_buf(output, length);
    return 0;
}

}  // namespace

void sl_mbedtls_init() {
    kesu_check(mbedtls_platform_set_calloc_free(&firmware_calloc, &firmware_free) == 0);
    mbedtls_threading_set_alt(&mutex_init, &mutex_free, &mutex_lock, &mutex_unlock);
    mbedtls_wren_set_random(&soc_random, nullptr);
}
