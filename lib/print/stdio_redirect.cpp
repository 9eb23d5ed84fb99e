// The C library's standard-I/O and assertion entry points, as firmware code
// reaches them (see the firmware prelude): formatted output goes through the
// firmware's own formatter, and standard output and input are those of the
// calling thread, line-buffered per thread by the kernel layer.
//
// Everything here acts on the calling thread's own buffers and callbacks, so
// nothing needs a lock; a task that is not a kernel-layer thread has no
// standard streams and stops the system in the kernel layer's check.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/thread.h"
#include "lib/print/printf.h"

// NOLINTBEGIN(bugprone-reserved-identifier)

// Characters and lines arrive here piece by piece (the formatter emits one
// character at a time, puts adds its line feed apart): they go through the
// thread's line buffer, so that a line leaves in one write, whole.
void _putchar(char character) {
    kesu_thread_stdout_append(&character, 1);
}

int __wrap_printf(const char* format, ...) {
    va_list va;
    va_start(va, format);
    const int length = vprintf_(format, va);
    va_end(va);
    return length;
}

int __wrap_vsnprintf(char* str, size_t size, const char* format, va_list ap) {
    return vsnprintf_(str, size, format, ap);
}

int __wrap_snprintf(char* str, size_t size, const char* format, ...) {
    va_list va;
    va_start(va, format);
    const int length = vsnprintf_(str, size, format, va);
    va_end(va);
    return length;
}

int __wrap_puts(const char* str) {
    const size_t length = std::strlen(str);
    size_t written = kesu_thread_stdout_append(str, length);
    written += kesu_thread_stdout_append("\n", 1);
    return static_cast<int>(written);
}

int __wrap_putchar(int c) {
    const char byte = static_cast<char>(c);
    kesu_thread_stdout_append(&byte, 1);
    return 1;
}

int __wrap_putc(int c, FILE* stream) {
    // Every stream is the thread's standard output: firmware code opens no
    // files, so there is no other stream to write to.
    (void)stream;
    return __wrap_putchar(c);
}

int __wrap_fflush(FILE* stream) {
    if (stream == stdout) {
        kesu_thread_stdout_flush();
    }
    return 0;
}

int __wrap_fgetc(FILE* stream) {
    if (stream != stdin) {
        return -1;
    }
    char byte = 0;
    if (kesu_thread_stdin_read(&byte, 1, KesuWaitForever) != 1) {
        return -1;
    }
    // As an unsigned value, like the C library's: a 0xFF byte read must not
    // look like the -1 of "nothing came".
    return static_cast<unsigned char>(byte);
}

int __wrap_getchar() {
    return __wrap_fgetc(stdin);
}

void __wrap___assert_func(const char* file, int line, const char* func, const char* expr) {
    (void)file;
    (void)line;
    (void)func;
    kesu_crash(expr);
}

// NOLINTEND(bugprone-reserved-identifier)
