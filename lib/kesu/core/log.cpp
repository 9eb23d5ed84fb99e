// The firmware log: levels, output handlers and the line format.
#include "lib/kesu/core/log.h"

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/mutex.h"
#include "lib/kesu/core/string.h"
#include "lib/rtos/rtos.h"
#include "sim/soc/core.h"

namespace {

struct KesuLogHandlerNode {
    KesuLogHandler handler;
    KesuLogHandlerNode* next;
};

struct KesuLogParams {
    KesuLogLevel log_level;
    KesuMutex* mutex;
    KesuLogHandlerNode* tx_handlers;  // newest first
};

KesuLogParams kesu_log = {KesuLogLevelInfo, nullptr, nullptr};

struct LevelStyle {
    const char* letter;
    const char* colour;
};

constexpr LevelStyle kUnstyled = {" ", "\x1b[0m"};

LevelStyle style_of(KesuLogLevel level) {
    switch (level) {
        case KesuLogLevelError:
            return {"E", "\x1b[0;31m"};
        case KesuLogLevelWarn:
            return {"W", "\x1b[0;33m"};
        case KesuLogLevelInfo:
            return {"I", "\x1b[0;32m"};
        case KesuLogLevelDebug:
            return {"D", "\x1b[0;34m"};
        case KesuLogLevelTrace:
            return {"T", "\x1b[0;35m"};
        case KesuLogLevelDefault:
        case KesuLogLevelNone:
            break;
    }
    return kUnstyled;
}

bool same_handler(const KesuLogHandler& a, const KesuLogHandler& b) {
    return a.callback == b.callback && a.context == b.context;
}

void call_handlers(const uint8_t* data, size_t size) {
    for (const KesuLogHandlerNode* node = kesu_log.tx_handlers; node != nullptr; node = node->next) {
        node->handler.callback(data, size, node->handler.context);
    }
}

bool scheduler_started() {
    return rtos::scheduler_state() != rtos::SchedulerState::NotStarted;
}

// Whether a context that must not wait may write right now: only while
// nobody is in the middle of a write, so that its bytes are not cut into and
// no handler is entered twice. In an interrupt or with interrupts masked that
// holds even for the holder's own context (a crash inside a handler must not
// re-enter it); a thread that holds the mutex and merely suspended the
// scheduler goes on, as the recursive mutex would let it.
bool may_write_without_lock() {
    if (kesu_log.mutex == nullptr) {
        return true;
    }
    const KesuThreadId owner = kesu_mutex_get_owner(kesu_log.mutex);
    if (owner == nullptr) {
        return true;
    }
    return !kesu_kernel_is_irq_or_masked() && owner == static_cast<KesuThreadId>(rtos::task_current());
}

// Before the scheduler starts there is one context only, and nothing to
// serialise against.
bool needs_lock() {
    return scheduler_started() && kesu_log.mutex != nullptr;
}

// Digits of `value` in `base`, most significant first, without leading
// zeros; on the stack, so the crash path can use it with a broken heap.
void put_unsigned(uint32_t value, uint32_t base) {
    char digits[11];
    size_t count = 0;
    do {
        const uint32_t digit = value % base;
        digits[count++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + (digit - 10));
        value /= base;
    } while (value != 0);
    char text[sizeof digits];
    for (size_t i = 0; i < count; ++i) {
        text[i] = digits[count - 1 - i];
    }
    kesu_log_tx(reinterpret_cast<const uint8_t*>(text), count);
}

}  // namespace

const KesuLogLevelDescription KESU_LOG_LEVEL_DESCRIPTIONS[7] = {
    {"default", KesuLogLevelDefault}, {"none", KesuLogLevelNone}, {"error", KesuLogLevelError},
    {"warn", KesuLogLevelWarn},       {"info", KesuLogLevelInfo}, {"debug", KesuLogLevelDebug},
    {"trace", KesuLogLevelTrace},
};

void kesu_log_init() {
    kesu_log.log_level = KesuLogLevelInfo;
    kesu_log.mutex = kesu_mutex_alloc(KesuMutexTypeRecursive);
    kesu_log.tx_handlers = nullptr;
}

void kesu_log_set_level(KesuLogLevel level) {
    kesu_check(static_cast<uint32_t>(level) <= KesuLogLevelTrace);
    kesu_log.log_level = level == KesuLogLevelDefault ? KesuLogLevelInfo : level;
}

KesuLogLevel kesu_log_get_level() {
    return kesu_log.log_level;
}

bool kesu_log_level_to_string(KesuLogLevel level, const char** str) {
    for (const auto& description : KESU_LOG_LEVEL_DESCRIPTIONS) {
        if (description.level == level) {
            *str = description.str;
            return true;
        }
    }
    return false;
}

bool kesu_log_level_from_string(const char* str, KesuLogLevel* level) {
    for (const auto& description : KESU_LOG_LEVEL_DESCRIPTIONS) {
        if (strcmp(description.str, str) == 0) {
            *level = description.level;
            return true;
        }
    }
    return false;
}

bool kesu_log_add_handler(KesuLogHandler handler) {
    kesu_check(handler.callback != nullptr);
    // The list is changed under the log mutex, so no write walks it
    // meanwhile; an interrupt that writes while a thread holds the mutex
    // drops its bytes instead of walking a half-linked list.
    const bool locked = needs_lock();
    if (locked) {
        kesu_check(kesu_mutex_acquire(kesu_log.mutex, KesuWaitForever) == KesuStatusOk);
    }
    bool added = true;
    for (const KesuLogHandlerNode* node = kesu_log.tx_handlers; node != nullptr; node = node->next) {
        if (same_handler(node->handler, handler)) {
            added = false;
            break;
        }
    }
    if (added) {
        auto* node = static_cast<KesuLogHandlerNode*>(malloc(sizeof(KesuLogHandlerNode)));
        node->handler = handler;
        node->next = kesu_log.tx_handlers;
        kesu_log.tx_handlers = node;
    }
    if (locked) {
        kesu_check(kesu_mutex_release(kesu_log.mutex) == KesuStatusOk);
    }
    return added;
}

bool kesu_log_remove_handler(KesuLogHandler handler) {
    const bool locked = needs_lock();
    if (locked) {
        kesu_check(kesu_mutex_acquire(kesu_log.mutex, KesuWaitForever) == KesuStatusOk);
    }
    bool removed = false;
    KesuLogHandlerNode** link = &kesu_log.tx_handlers;
    while (*link != nullptr) {
        KesuLogHandlerNode* node = *link;
        if (same_handler(node->handler, handler)) {
            *link = node->next;
            free(node);
            removed = true;
        } else {
            link = &node->next;
        }
    }
    if (locked) {
        kesu_check(kesu_mutex_release(kesu_log.mutex) == KesuStatusOk);
    }
    return removed;
}

void kesu_log_tx(const uint8_t* data, size_t size) {
    // Contexts that cannot wait (interrupts, masked interrupts, a suspended
    // scheduler) never block on the mutex: they write directly while nobody
    // else is writing, and lose the bytes otherwise.
    if (!needs_lock() || kesu_kernel_is_irq_or_masked() || !kesu_kernel_is_running()) {
        if (may_write_without_lock()) {
            call_handlers(data, size);
        }
        return;
    }
    kesu_check(kesu_mutex_acquire(kesu_log.mutex, KesuWaitForever) == KesuStatusOk);
    call_handlers(data, size);
    kesu_check(kesu_mutex_release(kesu_log.mutex) == KesuStatusOk);
}

void kesu_log_puts(const char* str) {
    kesu_check(str != nullptr);
    kesu_log_tx(reinterpret_cast<const uint8_t*>(str), strlen(str));
}

void kesu_log_putu32(uint32_t value) {
    put_unsigned(value, 10);
}

void kesu_log_puthex32(uint32_t value) {
    put_unsigned(value, 16);
}

void kesu_log_print_format(KesuLogLevel level, const char* tag, const char* format, ...) {
    if (level > kesu_log.log_level) {
        return;
    }
    // One hold of the (recursive) mutex covers the header, the message and
    // the line end, so lines of different threads never interleave. A
    // context that may not wait (an interrupt, masked interrupts, a
    // suspended scheduler) gets the mutex only if it is free; the mutex
    // refuses interrupts outright.
    const bool locked = needs_lock();
    if (locked) {
        const uint32_t wait = kesu_kernel_is_running() ? KesuWaitForever : 0;
        if (kesu_mutex_acquire(kesu_log.mutex, wait) != KesuStatusOk) {
            return;
        }
    }

    const LevelStyle style = style_of(level);
    KesuString* text = kesu_string_alloc();
    kesu_string_printf(text, "%lu %s[%s][%s] \x1b[0m", static_cast<unsigned long>(kesu_get_tick()), style.colour,
                       style.letter, tag);
    kesu_log_puts(kesu_string_get_cstr(text));

    kesu_string_reset(text);
    va_list args;
    va_start(args, format);
    kesu_string_vprintf(text, format, args);
    va_end(args);
    kesu_log_puts(kesu_string_get_cstr(text));
    kesu_string_free(text);

    kesu_log_puts("\r\n");
    if (locked) {
        kesu_check(kesu_mutex_release(kesu_log.mutex) == KesuStatusOk);
    }
}
