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
//
// Firmware is compiled without exceptions. The standard library's error
// entry points (std::__throw_length_error and the others that a container's
// inline code calls on a bad index or size) are functions of the library
// built with exceptions: on the chip the linker wraps them too, so a
// container error ends in abort and its crash report ("AbortHandler")
// instead of a throw that no handler catches. Here each is declared first
// with the symbol the linker's wrap would give it; the standard headers'
// later declarations keep that symbol, so this file's calls, inline library
// code included, reach the firmware's definitions (kernel.cpp). abort is
// bound the same way, which also catches the compiler's __builtin_abort of
// the library's exception-free paths (an empty optional's value()).
#pragma once

#ifdef __cplusplus
extern "C" [[noreturn]] void abort() noexcept __asm__("__wrap_abort");

namespace std {
[[noreturn]] void __throw_bad_exception() __asm__("__wrap__ZSt21__throw_bad_exceptionv");
[[noreturn]] void __throw_bad_alloc() __asm__("__wrap__ZSt17__throw_bad_allocv");
[[noreturn]] void __throw_bad_array_new_length() __asm__("__wrap__ZSt28__throw_bad_array_new_lengthv");
[[noreturn]] void __throw_bad_cast() __asm__("__wrap__ZSt16__throw_bad_castv");
[[noreturn]] void __throw_bad_typeid() __asm__("__wrap__ZSt18__throw_bad_typeidv");
[[noreturn]] void __throw_logic_error(const char*) __asm__("__wrap__ZSt19__throw_logic_errorPKc");
[[noreturn]] void __throw_domain_error(const char*) __asm__("__wrap__ZSt20__throw_domain_errorPKc");
[[noreturn]] void __throw_invalid_argument(const char*) __asm__("__wrap__ZSt24__throw_invalid_argumentPKc");
[[noreturn]] void __throw_length_error(const char*) __asm__("__wrap__ZSt20__throw_length_errorPKc");
[[noreturn]] void __throw_out_of_range(const char*) __asm__("__wrap__ZSt20__throw_out_of_rangePKc");
[[noreturn]] void __throw_out_of_range_fmt(const char*, ...) __asm__("__wrap__ZSt24__throw_out_of_range_fmtPKcz");
[[noreturn]] void __throw_runtime_error(const char*) __asm__("__wrap__ZSt21__throw_runtime_errorPKc");
[[noreturn]] void __throw_range_error(const char*) __asm__("__wrap__ZSt19__throw_range_errorPKc");
[[noreturn]] void __throw_overflow_error(const char*) __asm__("__wrap__ZSt22__throw_overflow_errorPKc");
[[noreturn]] void __throw_underflow_error(const char*) __asm__("__wrap__ZSt23__throw_underflow_errorPKc");
[[noreturn]] void __throw_system_error(int) __asm__("__wrap__ZSt20__throw_system_errori");
[[noreturn]] void __throw_bad_function_call() __asm__("__wrap__ZSt25__throw_bad_function_callv");
}  // namespace std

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
