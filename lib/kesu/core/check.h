// Checks that stop the system.
//
// Misuse and broken invariants are never reported to the caller: they crash.
// `kesu_check(cond)` crashes with "kesu_check failed", `kesu_assert(cond)`
// (enabled in this build) with "kesu_assert failed", `kesu_crash(message)`
// with the message (nullptr prints "Fatal Error"). The crash prints a report
// through the log outputs and halts the processor for good; none of these
// return when they fire. Callable from any context, before the scheduler
// starts too.
#pragma once

#include <cstdint>

// Message codes a crash may carry instead of a text.
#define KESU_CRASH_CODE_NONE ((const char*)0)    // "Fatal Error"
#define KESU_CRASH_CODE_ASSERT ((const char*)1)  // "kesu_assert failed"
#define KESU_CRASH_CODE_CHECK ((const char*)2)   // "kesu_check failed"

// RAM crash record, kept for a debugger.
extern "C" const char* volatile __kesu_check_message;
extern "C" volatile uint32_t __kesu_check_registers[13];

// The single crash routine: `message` is a text or one of the codes above.
[[noreturn]] void __kesu_crash_implementation(const char* message);

// Replaceable hook called near the end of the report.
void kesu_crash_handler();

#define kesu_crash(message) __kesu_crash_implementation(message)

#define kesu_check(condition)                                   \
    do {                                                        \
        if (!(condition)) {                                     \
            __kesu_crash_implementation(KESU_CRASH_CODE_CHECK); \
        }                                                       \
    } while (0)

#define kesu_assert(condition)                                   \
    do {                                                         \
        if (!(condition)) {                                      \
            __kesu_crash_implementation(KESU_CRASH_CODE_ASSERT); \
        }                                                        \
    } while (0)
