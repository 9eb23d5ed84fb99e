// Included ahead of every firmware source file by the build.
//
// On the chip the linker wraps the C library's allocation, standard I/O,
// abort and assertion entry points so that they reach the firmware heap,
// the calling thread's standard output and the crash path. In the simulator
// the firmware shares its process with the simulator and the test harness,
// which must keep the host's own C library; so the same redirection is done
// per source file instead: the standard headers are read first, then the
// names are mapped to the firmware's implementations. Firmware code calls
// (and the kernel layer defines) `malloc`, `printf`, `abort` and the others
// under their usual names.
#pragma once

#ifdef __cplusplus
#include <algorithm>
#include <array>
#include <cassert>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

void* kesu_malloc(size_t size);
void kesu_free(void* ptr);
void* kesu_calloc(size_t count, size_t size);
void* kesu_realloc(void* ptr, size_t size);
char* kesu_strdup(const char* s);
[[noreturn]] void kesu_abort();

[[gnu::format(printf, 1, 2)]] int __wrap_printf(const char* format, ...);
[[gnu::format(printf, 3, 0)]] int __wrap_vsnprintf(char* str, size_t size, const char* format, va_list ap);
[[gnu::format(printf, 3, 4)]] int __wrap_snprintf(char* str, size_t size, const char* format, ...);
int __wrap_puts(const char* str);
int __wrap_putchar(int c);
int __wrap_putc(int c, FILE* stream);
int __wrap_fflush(FILE* stream);
int __wrap_fgetc(FILE* stream);
int __wrap_getchar();
[[noreturn]] void __wrap___assert_func(const char* file, int line, const char* func, const char* expr);

#define malloc(size) kesu_malloc(size)
#define free(ptr) kesu_free(ptr)
#define calloc(count, size) kesu_calloc(count, size)
#define realloc(ptr, size) kesu_realloc(ptr, size)
#define strdup(s) kesu_strdup(s)
#define abort() kesu_abort()

#define printf(...) __wrap_printf(__VA_ARGS__)
#define vsnprintf(str, size, format, ap) __wrap_vsnprintf(str, size, format, ap)
#define snprintf(...) __wrap_snprintf(__VA_ARGS__)
#define puts(str) __wrap_puts(str)
#define putchar(c) __wrap_putchar(c)
#define putc(c, stream) __wrap_putc(c, stream)
#define fflush(stream) __wrap_fflush(stream)
#define fgetc(stream) __wrap_fgetc(stream)
#define getchar() __wrap_getchar()

#undef assert
#define assert(expr) ((expr) ? static_cast<void>(0) : __wrap___assert_func(__FILE__, __LINE__, __func__, #expr))
#endif
