// The firmware log: tagged, levelled, coloured lines through one function,
// delivered to every registered output handler.
//
// Line format: "<tick> <colour>[<letter>][<tag>] \e[0m<message>\r\n", the
// tick in milliseconds since the scheduler started. One recursive mutex
// serialises all output from threads, so the lines of different threads
// never interleave and a handler may itself log. Interrupt handlers never
// wait for it: they write straight to the handlers while the mutex is free
// and lose their output while it is held.
//
// Handlers run on the writing thread (or in the writing interrupt) with the
// log mutex held; every other thread's log output waits while one works.
// A handler must be able to transmit with interrupts masked: the crash
// report reaches the handlers that way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/kesu/core/base.h"

// Ordered: a line is printed when its level is at most the current level.
typedef enum {
    KesuLogLevelDefault = 0,  // stored as KesuLogLevelInfo
    KesuLogLevelNone = 1,     // nothing is printed
    KesuLogLevelError = 2,
    KesuLogLevelWarn = 3,
    KesuLogLevelInfo = 4,
    KesuLogLevelDebug = 5,
    KesuLogLevelTrace = 6,
} KesuLogLevel;

typedef struct {
    const char* str;
    KesuLogLevel level;
} KesuLogLevelDescription;

// Text names of the seven levels, in level order: "default", "none",
// "error", "warn", "info", "debug", "trace".
extern const KesuLogLevelDescription KESU_LOG_LEVEL_DESCRIPTIONS[7];

// Receives raw log bytes (not terminated).
typedef void (*KesuLogHandlerCallback)(const uint8_t* data, size_t size, void* context);

// Two handlers are the same handler when both fields are equal.
typedef struct {
    KesuLogHandlerCallback callback;
    void* context;
} KesuLogHandler;

// Level info, a new recursive mutex, no handler. Before the scheduler
// starts (kesu_init calls it).
void kesu_log_init();

// A level above KesuLogLevelTrace is a check failure; KesuLogLevelDefault
// stores KesuLogLevelInfo. Any thread.
void kesu_log_set_level(KesuLogLevel level);
KesuLogLevel kesu_log_get_level();

// Text name of a level; false (and *str untouched) for a level outside the
// table.
bool kesu_log_level_to_string(KesuLogLevel level, const char** str);
// Exact, case-sensitive match of a text name; false (and *level untouched)
// when none matches.
bool kesu_log_level_from_string(const char* str, KesuLogLevel* level);

// Links the handler at the head of the list, so handlers are called newest
// first. Returns false and adds nothing when the same handler is already
// registered. A null callback is a check failure. Thread context.
bool kesu_log_add_handler(KesuLogHandler handler);
// Unlinks every registered copy; true if at least one was removed. Thread
// context.
bool kesu_log_remove_handler(KesuLogHandler handler);

// Hands raw bytes to every handler, newest first. In a thread: under the log
// mutex (waits for it). In an interrupt or with interrupts masked: directly
// when nobody holds the mutex, otherwise the bytes are dropped.
void kesu_log_tx(const uint8_t* data, size_t size);
// kesu_log_tx of the string without its terminator; null is a check failure.
void kesu_log_puts(const char* str);
// Unsigned decimal, no leading zeros. Uses no heap (the crash path relies
// on it).
void kesu_log_putu32(uint32_t value);
// Lower-case hexadecimal, no prefix, no leading zeros. Uses no heap.
void kesu_log_puthex32(uint32_t value);

// One complete log line at `level` with `tag`, the message formatted by the
// firmware formatter. Dropped silently above the current level, when the
// mutex cannot be taken (an interrupt, or before the scheduler runs while
// another context holds it).
[[gnu::format(printf, 3, 4)]] void kesu_log_print_format(KesuLogLevel level, const char* tag, const char* format, ...);

#define KESU_LOG_E(tag, ...) kesu_log_print_format(KesuLogLevelError, tag, __VA_ARGS__)
#define KESU_LOG_W(tag, ...) kesu_log_print_format(KesuLogLevelWarn, tag, __VA_ARGS__)
#define KESU_LOG_I(tag, ...) kesu_log_print_format(KesuLogLevelInfo, tag, __VA_ARGS__)
#define KESU_LOG_D(tag, ...) kesu_log_print_format(KesuLogLevelDebug, tag, __VA_ARGS__)
#define KESU_LOG_T(tag, ...) kesu_log_print_format(KesuLogLevelTrace, tag, __VA_ARGS__)
