// The C library's standard-I/O and assertion entry points as firmware code
// reaches them, on the kernel layer booted as main boots it: output and
// input are the calling thread's own, and the heap's free-block listing
// goes the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "lib/kesu/core/log.h"
#include "lib/kesu/core/memmgr.h"
#include "lib/kesu/core/thread.h"
#include "lib/print/printf.h"
#include "tests/support/kesu_test.h"

// What firmware code calls under the C library's names (the firmware prelude
// maps them; test code includes the host's headers and names them directly).
// NOLINTBEGIN(bugprone-reserved-identifier)
int __wrap_printf(const char* format, ...);
int __wrap_vsnprintf(char* str, size_t size, const char* format, va_list ap);
int __wrap_snprintf(char* str, size_t size, const char* format, ...);
int __wrap_puts(const char* str);
int __wrap_putchar(int c);
int __wrap_putc(int c, FILE* stream);
int __wrap_fflush(FILE* stream);
int __wrap_fgetc(FILE* stream);
int __wrap_getchar();
[[noreturn]] void __wrap___assert_func(const char* file, int line, const char* func, const char* expr);
// NOLINTEND(bugprone-reserved-identifier)

namespace {

using wren::test::KesuTest;

class StdioRedirectTest : public KesuTest {};

// The pieces the calling thread's standard output delivered.
struct Capture {
    std::vector<std::string> pieces;

    std::string text() const {
        std::string all;
        for (const std::string& piece : pieces) {
            all += piece;
        }
        return all;
    }
};

void capture_into(Capture* capture) {
    kesu_thread_set_stdout_callback(
        [](const char* data, size_t size, void* context) {
            static_cast<Capture*>(context)->pieces.emplace_back(data, size);
        },
        capture);
}

// Serves the calling thread's standard input from a string, recording the
// time-out of every read.
struct Input {
    std::string bytes;
    std::vector<KesuWait> timeouts;
};

void input_from(Input* input) {
    kesu_thread_set_stdin_callback(
        [](char* buffer, size_t size, KesuWait timeout, void* context) -> size_t {
            auto* in = static_cast<Input*>(context);
            in->timeouts.push_back(timeout);
            const size_t count = std::min(size, in->bytes.size());
            in->bytes.copy(buffer, count);
            in->bytes.erase(0, count);
            return count;
        },
        input);
}

int vsnprintf_through(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = __wrap_vsnprintf(buffer, size, format, args);
    va_end(args);
    return length;
}

TEST_F(StdioRedirectTest, OutputCallsWriteToTheThreadsStandardOutput) {
    struct Case {
        const char* name;
        std::function<int()> call;
        int result;
        std::string written;
    };
    const Case cases[] = {
        {"printf formats with the firmware formatter", [] { return __wrap_printf("x=%d %p\n", 5, (void*)0xAB); }, 13,
         "x=5 000000AB\n"},
        {"puts adds a line feed and counts it", [] { return __wrap_puts("line"); }, 5, "line\n"},
        {"puts of an empty text writes the line feed", [] { return __wrap_puts(""); }, 1, "\n"},
        {"putchar writes one byte", [] { return __wrap_putchar('q'); }, 1, "q"},
        {"putc ignores its stream", [] { return __wrap_putc('e', stderr); }, 1, "e"},
        {"the formatter's own byte output",
         [] {
             _putchar('z');
             return 1;
         },
         1, "z"},
    };
    EXPECT_FINISHED(run_kernel([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Capture capture;
            capture_into(&capture);
            EXPECT_EQ(c.call(), c.result);
            kesu_thread_stdout_flush();
            EXPECT_EQ(capture.text(), c.written);
        }
    }));
}

TEST_F(StdioRedirectTest, OutputIsDeliveredALineAtATimeOrWhenStandardOutputIsFlushed) {
    EXPECT_FINISHED(run_kernel([] {
        Capture capture;
        capture_into(&capture);
        __wrap_printf("part");
        __wrap_putchar('-');
        EXPECT_EQ(capture.text(), "");
        __wrap_printf("end\n");
        EXPECT_EQ(capture.text(), "part-end\n");

        __wrap_printf("pending");
        EXPECT_EQ(__wrap_fflush(stderr), 0);  // not the standard output: nothing moves
        EXPECT_EQ(capture.text(), "part-end\n");
        EXPECT_EQ(__wrap_fflush(stdout), 0);
        EXPECT_EQ(capture.text(), "part-end\npending");
    }));
}

// A line must reach its output in one write: each write of a thread without
// an output of its own is one call of the log's handlers, and another
// thread's line may go out between two of them.
TEST_F(StdioRedirectTest, ALineReachesItsOutputInOneWrite) {
    struct Case {
        const char* name;
        std::function<void()> write;
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases = {
        {"printf of a line", [] { __wrap_printf("x=%d\n", 5); }, {"x=5\n"}},
        {"printf of two lines", [] { __wrap_printf("a\nb\n"); }, {"a\n", "b\n"}},
        {"puts", [] { __wrap_puts("line"); }, {"line\n"}},
        {"printf then putchar of the line feed",
         [] {
             __wrap_printf("text");
             __wrap_putchar('\n');
         },
         {"text\n"}},
        {"a line longer than any formatting buffer",
         [] { __wrap_printf("%s|\n", std::string(300, 'w').c_str()); },
         {std::string(300, 'w') + "|\n"}},
    };
    std::vector<std::string> to_log;
    EXPECT_FINISHED(run_kernel([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Capture capture;
            capture_into(&capture);
            c.write();
            EXPECT_EQ(capture.pieces, c.pieces);
        }
        // Without an output of its own the thread writes to the log.
        kesu_thread_set_stdout_callback(nullptr, nullptr);
        const KesuLogHandler handler{[](const uint8_t* data, size_t size, void* context) {
                                         static_cast<std::vector<std::string>*>(context)->emplace_back(
                                             reinterpret_cast<const char*>(data), size);
                                     },
                                     &to_log};
        kesu_log_add_handler(handler);
        __wrap_printf("to the log %d\n", 7);
        kesu_log_remove_handler(handler);
    }));
    EXPECT_EQ(to_log, (std::vector<std::string>{"to the log 7\n"}));
}

TEST_F(StdioRedirectTest, BufferFormattingStoresWhatFitsAndReturnsTheFullLength) {
    EXPECT_FINISHED(run_kernel([] {
        char buffer[8] = "xxxxxxx";
        EXPECT_EQ(__wrap_snprintf(buffer, 4, "%d", 1234567), 7);
        EXPECT_STREQ(buffer, "123");
        EXPECT_EQ(vsnprintf_through(buffer, sizeof(buffer), "%s|%c", "ab", 'c'), 4);
        EXPECT_STREQ(buffer, "ab|c");
        EXPECT_EQ(__wrap_snprintf(nullptr, 0, "%05u", 42u), 5);
    }));
}

TEST_F(StdioRedirectTest, InputCallsReadTheThreadsStandardInputWithoutTimeLimit) {
    EXPECT_FINISHED(run_kernel([] {
        Input input{"A\xff", {}};
        input_from(&input);
        EXPECT_EQ(__wrap_fgetc(stdin), 'A');
        // A 0xFF byte is 255, not the -1 of "nothing came".
        EXPECT_EQ(__wrap_getchar(), 255);
        EXPECT_EQ(__wrap_getchar(), -1);
        EXPECT_EQ(input.timeouts, (std::vector<KesuWait>{KesuWaitForever, KesuWaitForever, KesuWaitForever}));

        input.bytes = "B";
        EXPECT_EQ(__wrap_fgetc(stderr), -1);
        EXPECT_EQ(input.timeouts.size(), 3u);  // other streams are not read at all
        EXPECT_EQ(__wrap_fgetc(stdin), 'B');
    }));
}

TEST_F(StdioRedirectTest, FailedAssertionCrashesWithTheExpressionText) {
    auto outcome = run_kernel([] { __wrap___assert_func("file.c", 12, "function", "count <= limit"); });
    EXPECT_HALT(outcome, "count <= limit");
}

TEST_F(StdioRedirectTest, FreeBlockListingPrintsEveryFreeBlockInAddressOrder) {
    EXPECT_FINISHED(run_kernel([] {
        // More holes than the listing copies at a time, between live blocks.
        std::vector<void*> holes;
        std::vector<void*> guards;
        for (int index = 0; index < 20; index++) {
            holes.push_back(pvPortMalloc(24 + 8 * index));
            guards.push_back(pvPortMalloc(1));
        }
        for (void* hole : holes) {
            vPortFree(hole);
        }

        Capture capture;
        capture_into(&capture);
        const size_t free_heap = memmgr_get_free_heap();
        memmgr_heap_printf_free_blocks();

        const std::string text = capture.text();
        const std::regex line("A ([0-9A-F]+) S ([0-9]+)\r\n");
        std::vector<std::string> lines;
        std::vector<uintptr_t> addresses;
        size_t total = 0;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
            lines.push_back(it->str());
            addresses.push_back(std::stoull((*it)[1].str(), nullptr, 16));
            total += std::stoul((*it)[2].str());
        }
        // Nothing but such lines.
        EXPECT_EQ(std::regex_replace(text, line, ""), "");
        // Every free byte is listed once, in address order.
        EXPECT_EQ(total, free_heap);
        for (size_t index = 1; index < addresses.size(); index++) {
            EXPECT_LT(addresses[index - 1], addresses[index]);
        }
        // Each hole is listed by its header's address with its whole size.
        for (size_t index = 0; index < holes.size(); index++) {
            const std::string expected_line = [&] {
                char formatted[64];
                std::snprintf(formatted, sizeof(formatted), "A %08lX S %zu\r\n",
                              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(holes[index]) - 8),
                              32 + 8 * index);
                return std::string(formatted);
            }();
            EXPECT_NE(std::find(lines.begin(), lines.end(), expected_line), lines.end()) << expected_line;
        }
        for (void* guard : guards) {
            vPortFree(guard);
        }
    }));
}

}  // namespace
