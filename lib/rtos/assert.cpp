// Assertion failures: the application's hook, or a halt naming the condition.

#include "lib/rtos/kernel_internal.h"

namespace rtos {

namespace {

// Built in place: the failure may come from an interrupt or the switch
// handler, where nothing may allocate, and it is the last message ever made.
std::array<char, 512> halt_message{};

class MessageWriter {
public:
    void append(const char* text) {
        while (text != nullptr && *text != '\0' && length_ + 1 < halt_message.size()) {
            halt_message[length_++] = *text++;
        }
        halt_message[length_] = '\0';
    }

    void append_number(int value) {
        std::array<char, 12> digits{};
        size_t count = 0;
        auto magnitude = static_cast<uint32_t>(value < 0 ? -static_cast<int64_t>(value) : value);
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0 && count < digits.size());
        if (value < 0) {
            append("-");
        }
        while (count > 0) {
            const char digit[2] = {digits[--count], '\0'};
            append(digit);
        }
    }

private:
    size_t length_ = 0;
};

[[noreturn]] void halt_with_condition(const char* condition, const char* file, int line) {
    MessageWriter writer;
    writer.append("rtos assert: ");
    writer.append(condition);
    if (file != nullptr) {
        writer.append(" at ");
        writer.append(file);
        writer.append(":");
        writer.append_number(line);
    }
    port::halt(halt_message.data());
}

}  // namespace

void set_assert_hook(AssertHook hook) {
    detail::kernel.assert_hook = hook;
}

void assert_failed(const char* condition, const char* file, int line) {
    if (AssertHook hook = detail::kernel.assert_hook; hook != nullptr) {
        hook(condition, file, line);
    }
    // A hook must not return; if it does, the failure still stops the chip
    // rather than letting the kernel run on a broken invariant.
    halt_with_condition(condition, file, line);
}

}  // namespace rtos
