// The log (levels, handlers, the line format, output from interrupts) and
// the crash report, on the kernel layer booted as main boots it.
#include "lib/kesu/core/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/memmgr.h"
#include "lib/kesu/core/thread.h"
#include "lib/rtos/rtos.h"
#include "sim/soc/core.h"
#include "targets/wren/kesu_hal/interrupt.h"
#include "tests/support/case_name.h"
#include "tests/support/kesu_test.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using wren::test::KesuTest;
using wren::test::KesuTestOptions;
using wren::test::log_line;
using wren::test::run_in_isr;

// The escape sequences that each level's line starts with, as the style cases below show. kReset
// also closes the prefix, and it is the only colour None and Default get.
constexpr const char* kRed = "\x1b[0;31m";
constexpr const char* kYellow = "\x1b[0;33m";
constexpr const char* kGreen = "\x1b[0;32m";
constexpr const char* kBlue = "\x1b[0;34m";
constexpr const char* kMagenta = "\x1b[0;35m";
constexpr const char* kReset = "\x1b[0m";

// A handler that records every call as one piece.
struct Recorder {
    std::vector<std::string> pieces;
    // Static so that it fits the handler's plain callback, with the context carrying the Recorder.
    // Each call becomes one element of pieces, so the vector shows how output was split into
    // calls.
    static void record(const uint8_t* data, size_t size, void* context) {
        static_cast<Recorder*>(context)->pieces.emplace_back(reinterpret_cast<const char*>(data), size);
    }
    // The handler is the pair of record and this object. Two Recorders therefore give two distinct
    // handlers, and one Recorder always gives the same one.
    KesuLogHandler handler() {
        return KesuLogHandler{&Recorder::record, this};
    }
};

class LogTest : public KesuTest {};

TEST_F(LogTest, LineCarriesTickColourLetterTagAndMessage) {
    auto outcome = run_kernel([] {
        // Waits until the tick is exactly 1234 so that the line's prefix can be matched. This
        // needs the current tick to be below 1234, or else the unsigned difference wraps.
        kesu_delay_tick(1234 - kesu_get_tick());
        kesu_log_print_format(KesuLogLevelDebug, "SvcStartup", "Starting service %s", "WifiSrv");
    });
    EXPECT_FINISHED(outcome);
    // The expected line is the tick, a space, the colour, the bracketed letter and tag, a space,
    // the reset, the message and CRLF.
    EXPECT_THAT(log_text(), ::testing::HasSubstr(std::string("1234 ") + kBlue +
                                                 "[D][SvcStartup] \x1b[0mStarting service WifiSrv\r\n"));
}

struct StyleCase {
    KesuLogLevel level;
    const char* colour;
    const char* letter;
};

void PrintTo(const StyleCase& c, std::ostream* os) {
    *os << "level " << static_cast<int>(c.level);
}

class LogStyleTest : public KesuTest, public ::testing::WithParamInterface<StyleCase> {};

TEST_P(LogStyleTest, EachLevelHasItsColourAndLetter) {
    const StyleCase c = GetParam();
    auto outcome = run_kernel([&] {
        // Trace lets every level through. The captured log is cleared afterwards so that the one
        // line printed is the only line compared.
        kesu_log_set_level(KesuLogLevelTrace);
        wren::test::clear_captured_log();
        kesu_log_print_format(c.level, "Tag", "text %d", 7);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(log_lines(), ElementsAre(log_line(0, c.colour, c.letter, "Tag", "text 7")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogStyleTest,
    ::testing::Values(StyleCase{KesuLogLevelError, kRed, "E"}, StyleCase{KesuLogLevelWarn, kYellow, "W"},
                      StyleCase{KesuLogLevelInfo, kGreen, "I"}, StyleCase{KesuLogLevelDebug, kBlue, "D"},
                      StyleCase{KesuLogLevelTrace, kMagenta, "T"}, StyleCase{KesuLogLevelNone, kReset, " "},
                      StyleCase{KesuLogLevelDefault, kReset, " "}));

struct FilterCase {
    const char* name;
    KesuLogLevel current;
    // current is the level set on the log, and line is the level the line is printed at.
    KesuLogLevel line;
    bool printed;
};

void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << c.name;
}

class LogFilterTest : public KesuTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(LogFilterTest, LineIsPrintedOnlyAtOrBelowTheCurrentLevel) {
    const FilterCase c = GetParam();
    Recorder recorder;
    auto outcome = run_kernel([&] {
        // Levels rank None, Error, Warn, Info, Debug, Trace. A line is printed when its level is
        // at or before the current one, so Debug at Info is dropped and nothing gets through at
        // None.
        kesu_log_set_level(c.current);
        kesu_log_add_handler(recorder.handler());
        kesu_log_print_format(c.line, "Tag", "x");
    });
    EXPECT_FINISHED(outcome);
    // Only whether the Recorder got any call counts, not how many pieces the line took.
    EXPECT_EQ(!recorder.pieces.empty(), c.printed) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, LogFilterTest,
                         ::testing::Values(FilterCase{"DebugAtInfo", KesuLogLevelInfo, KesuLogLevelDebug, false},
                                           FilterCase{"InfoAtInfo", KesuLogLevelInfo, KesuLogLevelInfo, true},
                                           FilterCase{"ErrorAtNone", KesuLogLevelNone, KesuLogLevelError, false},
                                           FilterCase{"TraceAtTrace", KesuLogLevelTrace, KesuLogLevelTrace, true},
                                           FilterCase{"ErrorAtError", KesuLogLevelError, KesuLogLevelError, true},
                                           FilterCase{"WarnAtError", KesuLogLevelError, KesuLogLevelWarn, false}),
                         wren::test::CaseName());

TEST_F(LogTest, BootLevelIsDebugAndDefaultMeansInfo) {
    std::vector<KesuLogLevel> levels;
    auto outcome = run_kernel([&] {
        levels.push_back(kesu_log_get_level());
        kesu_log_set_level(KesuLogLevelDefault);
        // The level in force at boot is Debug; after Default is set, the getter returns Info.
        levels.push_back(kesu_log_get_level());
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(levels, ElementsAre(KesuLogLevelDebug, KesuLogLevelInfo));
}

TEST_F(LogTest, LevelAboveTraceCrashes) {
    // A value past Trace is refused by the setter's check and halts the kernel.
    auto outcome = run_kernel([] { kesu_log_set_level(static_cast<KesuLogLevel>(7)); });
    EXPECT_HALT(outcome, "kesu_check failed");
}

TEST_F(LogTest, LevelNamesConvertBothWaysCaseSensitively) {
    struct Case {
        const char* text;
        bool known;
        KesuLogLevel level;
    };
    const Case cases[] = {{"default", true, KesuLogLevelDefault}, {"none", true, KesuLogLevelNone},
                          {"error", true, KesuLogLevelError},     {"warn", true, KesuLogLevelWarn},
                          {"info", true, KesuLogLevelInfo},       {"debug", true, KesuLogLevelDebug},
                          {"trace", true, KesuLogLevelTrace},     {"Info", false, KesuLogLevelNone},
                          {"", false, KesuLogLevelNone},          {"warning", false, KesuLogLevelNone}};
    for (const Case& c : cases) {
        KesuLogLevel level = KesuLogLevelNone;
        // Only the exact lowercase names are known: "Info" and "warning" fail just like the empty
        // string.
        EXPECT_EQ(kesu_log_level_from_string(c.text, &level), c.known) << c.text;
        EXPECT_EQ(level, c.level) << c.text;
        if (c.known) {
            const char* text = nullptr;
            EXPECT_TRUE(kesu_log_level_to_string(c.level, &text));
            // For each known name, the reverse conversion must give back the very same text.
            EXPECT_STREQ(text, c.text);
        }
    }
    const char* untouched = "x";
    // An out-of-range level makes the conversion fail and leaves the output pointer as it was,
    // which the "x" sentinel shows.
    EXPECT_FALSE(kesu_log_level_to_string(static_cast<KesuLogLevel>(9), &untouched));
    EXPECT_STREQ(untouched, "x");
}

TEST_F(LogTest, HandlersAreCalledNewestFirstAndIdenticalOnesOnce) {
    Recorder first;
    Recorder second;
    std::vector<bool> results;
    auto outcome = run_kernel([&] {
        // Adding an identical callback and context pair a second time is refused with false.
        // Removing it once succeeds and a second removal returns false, so first gets only "a"
        // while second gets both.
        results.push_back(kesu_log_add_handler(first.handler()));
        results.push_back(kesu_log_add_handler(KesuLogHandler{&Recorder::record, &second}));
        results.push_back(kesu_log_add_handler(first.handler()));  // identical pair
        kesu_log_puts("a");
        results.push_back(kesu_log_remove_handler(first.handler()));
        results.push_back(kesu_log_remove_handler(first.handler()));
        kesu_log_puts("b");
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(results, ElementsAre(true, true, false, true, false));
    EXPECT_THAT(first.pieces, ElementsAre("a"));
    EXPECT_THAT(second.pieces, ElementsAre("a", "b"));
}

TEST_F(LogTest, NewestHandlerSeesTheBytesFirst) {
    // Static for the captureless callbacks. The expected order shows that the handler added last
    // is called first.
    static std::vector<std::string> order;
    auto outcome = run_kernel([&] {
        kesu_log_add_handler(KesuLogHandler{[](const uint8_t*, size_t, void*) { order.push_back("older"); }, nullptr});
        kesu_log_add_handler(KesuLogHandler{[](const uint8_t*, size_t, void*) { order.push_back("newer"); }, nullptr});
        kesu_log_puts("x");
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(order, ElementsAre("newer", "older"));
}

TEST_F(LogTest, SameCallbackWithTwoContextsIsTwoHandlers) {
    Recorder a;
    Recorder b;
    auto outcome = run_kernel([&] {
        // Handlers are told apart by callback and context together, so the same record function
        // with two Recorders makes two handlers, and both receive "z".
        EXPECT_TRUE(kesu_log_add_handler(a.handler()));
        EXPECT_TRUE(kesu_log_add_handler(b.handler()));
        kesu_log_puts("z");
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(a.pieces, ElementsAre("z"));
    EXPECT_THAT(b.pieces, ElementsAre("z"));
}

TEST_F(LogTest, NumbersArePrintedWithoutLeadingZeros) {
    struct Case {
        bool hex;
        uint32_t value;
        const char* text;
    };
    // Hex is lowercase with no prefix and no number is padded, so 26 is "1a" and 0 is a single
    // "0". Each call reaches the handler as one piece.
    const Case cases[] = {{true, 26, "1a"},
                          {true, 0, "0"},
                          {true, 0xDEADBEEF, "deadbeef"},
                          {false, 0, "0"},
                          {false, 4294967295u, "4294967295"},
                          {false, 1000, "1000"}};
    Recorder recorder;
    auto outcome = run_kernel([&] {
        kesu_log_add_handler(recorder.handler());
        for (const Case& c : cases) {
            if (c.hex) {
                kesu_log_puthex32(c.value);
            } else {
                kesu_log_putu32(c.value);
            }
        }
    });
    EXPECT_FINISHED(outcome);
    // Checked with ASSERT so that the loop below never indexes past the pieces recorded.
    ASSERT_EQ(recorder.pieces.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(recorder.pieces[i], cases[i].text) << cases[i].value;
    }
}

TEST_F(LogTest, NullStringCrashes) {
    // A null string is refused by a check instead of being written.
    auto outcome = run_kernel([] { kesu_log_puts(nullptr); });
    EXPECT_HALT(outcome, "kesu_check failed");
}

TEST_F(LogTest, HandlerWithoutCallbackCrashes) {
    // A handler must have a callback; a null one halts the kernel when it is added.
    auto outcome = run_kernel([] { kesu_log_add_handler(KesuLogHandler{nullptr, nullptr}); });
    EXPECT_HALT(outcome, "kesu_check failed");
}

TEST_F(LogTest, InterruptWritesDirectlyButItsFormattedLinesAreDropped) {
    Recorder recorder;
    auto outcome = run_kernel([&] {
        kesu_log_add_handler(recorder.handler());
        // From an interrupt, puts goes straight to the handlers, but a formatted line is dropped
        // whole, so the recorder sees only "raw".
        run_in_isr([] {
            kesu_log_puts("raw");
            kesu_log_print_format(KesuLogLevelError, "Isr", "dropped");
        });
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(recorder.pieces, ElementsAre("raw"));
}

TEST_F(LogTest, InterruptLosesItsBytesWhileAThreadWrites) {
    static Recorder recorder;
    auto outcome = run_kernel([&] {
        // The handler runs with the log mutex held by the writing thread; an
        // interrupt that comes in right then must not cut into the line.
        kesu_log_add_handler(KesuLogHandler{[](const uint8_t* data, size_t size, void* context) {
                                                Recorder::record(data, size, context);
                                                if (std::string(reinterpret_cast<const char*>(data), size) ==
                                                    "thread") {
                                                    // This interrupt arrives while the thread is still
                                                    // in the handler with the mutex held. The expected
                                                    // pieces show that "isr" is discarded, not held back
                                                    // for later.
                                                    run_in_isr([] { kesu_log_puts("isr"); });
                                                }
                                            },
                                            &recorder});
        kesu_log_puts("thread");
        // Once puts has returned and the mutex is free, an interrupt's bytes get through again.
        run_in_isr([] { kesu_log_puts("isr later"); });
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(recorder.pieces, ElementsAre("thread", "isr later"));
}

TEST_F(LogTest, LinesOfTwoThreadsNeverInterleave) {
    // Static so that the captureless handler can clear it. The sleep happens only once, so the
    // other line is written without delay.
    static bool slow_once = true;
    auto outcome = run_kernel([&] {
        // The first piece written makes its thread sleep inside the handler,
        // with the line half written and the mutex held.
        kesu_log_add_handler(KesuLogHandler{[](const uint8_t*, size_t, void*) {
                                                // kesu_thread_get_current is null outside a thread,
                                                // and only a thread may sleep here, so other callers
                                                // pass straight through.
                                                if (slow_once && kesu_thread_get_current() != nullptr) {
                                                    slow_once = false;
                                                    kesu_delay_tick(5);
                                                }
                                            },
                                            nullptr});
        // Unlike start_thread, no priority is set here. Which line starts first is left to the
        // scheduler, and the check below accepts either order.
        KesuThread* other = kesu_thread_alloc_ex(
            "Other", 2048,
            [](void*) -> int32_t {
                kesu_log_print_format(KesuLogLevelInfo, "B", "second");
                return 0;
            },
            nullptr);
        // Cleared after setup so that only the two lines under test are captured.
        wren::test::clear_captured_log();
        kesu_thread_start(other);
        kesu_log_print_format(KesuLogLevelInfo, "A", "first");
        // Joined before it is freed, so the other thread has written its line and ended.
        kesu_thread_join(other);
        kesu_thread_free(other);
    });
    EXPECT_FINISHED(outcome);
    // The other thread was started first but found the line in progress
    // only if it ran first; either way each line is whole.
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    // The B line is matched by a pattern because its tick is not known in advance. Each "." stands
    // for the escape character before the colour and reset codes.
    EXPECT_THAT(
        lines, ::testing::UnorderedElementsAre(log_line(0, kGreen, "I", "A", "first"),
                                               ::testing::MatchesRegex("[0-9]+ .\\[0;32m\\[I\\]\\[B\\] .\\[0msecond")));
}

// --- The crash report ---------------------------------------------------------------

struct HeapFigures {
    // Filled by the crashing code just before it crashes, so the figures are the ones the report
    // prints.
    size_t total = 0;
    size_t free = 0;
    size_t watermark = 0;
    void read() {
        total = memmgr_get_total_heap();
        free = memmgr_get_free_heap();
        watermark = memmgr_get_minimum_free_heap();
    }
};

// Lowercase hex without leading zeros, the form in which the report prints registers.
std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// The expected register block: r0 as given, r1 to r11 printed as 0, and lr taken from slot 12 of
// the registers saved by the crash.
std::string registers_text(uint32_t r0) {
    std::string text;
    text += "\r\n\tr0 : " + hex(r0);
    for (int i = 1; i < 12; ++i) {
        text += "\r\n\tr" + std::to_string(i) + " : 0";
    }
    text += "\r\n\tlr : " + hex(__kesu_check_registers[12]);
    return text;
}

// The labels are right-aligned with leading spaces, and the block ends with CRLF plus one more LF.
std::string heap_text(const HeapFigures& heap) {
    return "\r\n\t     heap total: " + std::to_string(heap.total) +
           "\r\n\t      heap free: " + std::to_string(heap.free) +
           "\r\n\t heap watermark: " + std::to_string(heap.watermark) + "\r\n\n";
}

// The fixed tail after the heap figures, ending with a colour reset.
const std::string kReportEnd =
    "No additional crash handler defined.\r\n\r\nSystem halted. Connect debugger for more info\r\n\x1b[0m\r\n";

// The report from its marker on; the stack watermark (a figure of the host
// stack the thread runs on) is replaced by "<N>" once checked to be a number.
std::string report_of(const std::string& log) {
    // The report starts at the CRLF before the red [CRASH] marker; everything logged before it is
    // cut off.
    const size_t start = log.find("\r\n\x1b[0;31m[CRASH]");
    // An empty result makes the comparison fail with the whole expected report shown.
    if (start == std::string::npos) {
        return "";
    }
    std::string report = log.substr(start);
    static const std::regex watermark("stack watermark: ([0-9]+)");
    std::smatch match;
    if (std::regex_search(report, match, watermark)) {
        // The figure must be a positive number before it is masked.
        EXPECT_GT(std::stoul(match[1].str()), 0u);
        report = std::regex_replace(report, watermark, "stack watermark: <N>");
    }
    return report;
}

struct CrashCase {
    const char* name;
    const char* message;  // what the thread crashes with
    const char* text;     // what the report prints
    // The value the report is expected to show for r0: 2 for a failed check, 1 for an assertion, 0
    // with no message.
    uint32_t r0;
};

void PrintTo(const CrashCase& c, std::ostream* os) {
    *os << c.name;
}

class CrashReportTest : public KesuTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashReportTest, ThreadCrashPrintsOriginRegistersStackAndHeap) {
    const CrashCase c = GetParam();
    // Statics because the thread callback is a captureless lambda. message is assigned on each
    // run, since a static initialiser would run only once.
    static HeapFigures heap;
    static const char* message;
    message = c.message;
    auto outcome = run_kernel([&] {
        KesuThread* thread = kesu_thread_alloc_ex(
            "WifiSrv", 2048,
            [](void*) -> int32_t {
                heap.read();
                // kesu_crash does not return, so the callback needs no return statement.
                kesu_crash(message);
            },
            nullptr);
        // The body sleeps so that the crashing thread gets to run. The thread's name, WifiSrv, is
        // the origin the report shows.
        kesu_thread_start(thread);
        kesu_delay_tick(10);
    });
    EXPECT_HALT(outcome, c.text);
    EXPECT_EQ(outcome.halt_message, c.text);
    // A thread's report has a stack watermark line between the registers and the heap figures.
    const std::string expected = std::string("\r\n\x1b[0;31m[CRASH][WifiSrv] ") + c.text + registers_text(c.r0) +
                                 "\r\n\tstack watermark: <N>" + heap_text(heap) + kReportEnd;
    EXPECT_EQ(report_of(log_text()), expected);
    // lr, in slot 12, must have been captured as a nonzero value.
    EXPECT_NE(__kesu_check_registers[12], 0u);
    // Compares pointers: the crash keeps the very message pointer it was given.
    EXPECT_EQ(__kesu_check_message, c.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, CrashReportTest,
                         ::testing::Values(CrashCase{"Check", KESU_CRASH_CODE_CHECK, "kesu_check failed", 2},
                                           CrashCase{"Assert", KESU_CRASH_CODE_ASSERT, "kesu_assert failed", 1},
                                           CrashCase{"NoMessage", KESU_CRASH_CODE_NONE, "Fatal Error", 0}),
                         wren::test::CaseName());

TEST_F(LogTest, CrashWithATextKeepsItsPointerInR0) {
    static const char* const kMessage = "disk on fire";
    auto outcome = run_kernel([] { kesu_crash(kMessage); });
    EXPECT_HALT(outcome, "disk on fire");
    // With free text, r0 holds the text's address cut to 32 bits, and the report prints it in hex.
    EXPECT_EQ(__kesu_check_registers[0], static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kMessage)));
    EXPECT_THAT(log_text(),
                ::testing::HasSubstr("[CRASH][TestBody] disk on fire\r\n\tr0 : " + hex(__kesu_check_registers[0])));
}

TEST_F(LogTest, CrashInANamedInterruptNamesItAndOmitsTheStack) {
    static HeapFigures heap;
    auto outcome = run_kernel([] {
        kesu_hal_interrupt_set_isr(
            KesuHalInterruptIdTimer0,
            [](void*) {
                // Read in the interrupt handler just before the crash, so the heap figures match
                // the report.
                heap.read();
                kesu_crash("boom");
            },
            nullptr);
        // The body's delay keeps the run going until the interrupt's crash halts it.
        core_nvic_set_pending(2);  // TIMER0
        kesu_delay_tick(10);
    });
    EXPECT_HALT(outcome, "boom");
    // For a named interrupt the origin is "ISR" followed by its name, and no stack watermark line
    // follows the registers.
    const std::string expected = std::string("\r\n\x1b[0;31m[CRASH][ISR TIMER0] boom") +
                                 registers_text(__kesu_check_registers[0]) + heap_text(heap) + kReportEnd;
    EXPECT_EQ(report_of(log_text()), expected);
}

TEST_F(LogTest, CrashInAnInterruptWithoutANameShowsItsNumber) {
    auto outcome = run_kernel([] { run_in_isr([] { kesu_crash("boom"); }); });
    EXPECT_HALT(outcome, "boom");
    // The harness's test lines sit above the SoC's interrupts and have no
    // hardware name.
    EXPECT_THAT(log_text(),
                ::testing::MatchesRegex("(.|\r|\n)*\\[CRASH\\]\\[ISR 1[0-9][0-9]\\] boom\r\n\tr0(.|\r|\n)*"));
    // An interrupt's report has no stack watermark line at all.
    EXPECT_THAT(log_text(), Not(::testing::HasSubstr("stack watermark")));
}

TEST_F(LogTest, CrashBeforeTheSchedulerComesFromMain) {
    KesuTestOptions options;
    // The check fails from before_scheduler, so the origin is main and r0 shows 2, as for any
    // failed check.
    options.before_scheduler = [] { kesu_check(1 + 1 == 3); };
    auto outcome = run_kernel([] {}, options);
    EXPECT_HALT(outcome, "kesu_check failed");
    EXPECT_THAT(log_text(), ::testing::HasSubstr("[CRASH][main] kesu_check failed\r\n\tr0 : 2"));
    // With no thread running yet, the watermark prints as 0.
    EXPECT_THAT(log_text(), ::testing::HasSubstr("\r\n\tstack watermark: 0\r\n"));
}

TEST_F(LogTest, CrashInsideALogHandlerHaltsWithoutReentering) {
    auto outcome = run_kernel([] {
        // The handler crashes on the first piece it gets, in the middle of puts.
        kesu_log_add_handler(
            KesuLogHandler{[](const uint8_t*, size_t, void*) { kesu_crash("handler broke"); }, nullptr});
        kesu_log_puts("x");
    });
    // The writing thread holds the log mutex: the report is lost, the halt
    // and its message are not.
    EXPECT_HALT(outcome, "handler broke");
    EXPECT_THAT(log_text(), Not(::testing::HasSubstr("[CRASH]")));
}

}  // namespace
