/* lwIP's compiler and platform hooks for the firmware: byte order,
 * diagnostics and assertions through the kernel layer's log and crash path,
 * randomness from the SoC's generator, the firmware heap. Read by C and C++
 * code; the functions are defined in sys_arch.cpp.
 */
#ifndef WREN_LWIP_ARCH_CC_H
#define WREN_LWIP_ARCH_CC_H

#include <stddef.h>
#include <stdint.h>

#ifndef BYTE_ORDER
#define BYTE_ORDER LITTLE_ENDIAN
#endif

/* No socket API: lwIP need not provide errno values. */
#define LWIP_PROVIDE_ERRNO 0

#ifdef __cplusplus
extern "C" {
#endif

/* A diagnostic line, printf-style, logged at debug level under "lwIP". */
void wren_lwip_diag(const char* format, ...) __attribute__((format(printf, 1, 2)));
/* Logs the failed assertion and stops the system ("lwIP assertion"). */
void wren_lwip_assert(const char* message, int line, const char* file) __attribute__((noreturn));
/* Stops the system when the calling thread does not hold lwIP's core lock. */
void wren_lwip_assert_core_locked(void);
uint32_t wren_lwip_rand(void);
void* wren_lwip_malloc(size_t size);
void* wren_lwip_calloc(size_t count, size_t size);
void wren_lwip_free(void* pointer);

#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_DIAG(x) \
    do {                      \
        wren_lwip_diag x;     \
    } while (0)
#define LWIP_PLATFORM_ASSERT(x) wren_lwip_assert((x), __LINE__, __FILE__)

#endif /* WREN_LWIP_ARCH_CC_H */
