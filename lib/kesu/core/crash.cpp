// The crash path: one routine that every failed check, assertion, explicit
// crash, scheduler assertion, abort and fault handler ends in. It prints the
// report through the log outputs with interrupts masked and halts the core
// for good.
//
// Nothing here allocates or takes a lock: the heap may be what broke, and
// the context may be an interrupt. The log's own rule for masked contexts
// applies, so the report is lost if a thread held the log mutex at the
// moment of the crash.
//
// Registers. The simulated core runs the firmware as host code and has no
// register file of its own, so the record holds what the crash call can
// honestly give: r0 is the first argument of the call (the message pointer
// or code, truncated to 32 bits, as r0 carries it on the chip), lr is the
// return address into the failing call site (truncated to 32 bits), and r1
// to r11 read 0 because no such values exist here.
#include "lib/kesu/core/check.h"
#include "lib/kesu/core/log.h"
#include "lib/kesu/core/memmgr.h"
#include "lib/kesu/core/thread.h"
#include "lib/rtos/rtos.h"
#include "sim/soc/core.h"
#include "targets/wren/kesu_hal/interrupt.h"
#include "targets/wren/kesu_hal/kesu_hal.h"

const char* volatile __kesu_check_message = nullptr;
volatile uint32_t __kesu_check_registers[13] = {};

namespace {

constexpr unsigned kGeneralRegisters = 12;  // r0 to r11
constexpr unsigned kLinkRegister = 12;

const char* message_text(const char* message) {
    if (message == KESU_CRASH_CODE_NONE) {
        return "Fatal Error";
    }
    if (message == KESU_CRASH_CODE_ASSERT) {
        return "kesu_assert failed";
    }
    if (message == KESU_CRASH_CODE_CHECK) {
        return "kesu_check failed";
    }
    return message;
}

}  // namespace

void __kesu_print_name(bool isr) {
    if (isr) {
        const uint32_t exception_number = core_get_ipsr();
        kesu_log_puts("[ISR ");
        if (const char* name = kesu_hal_interrupt_get_name(exception_number); name != nullptr) {
            kesu_log_puts(name);
        } else {
            kesu_log_putu32(exception_number);
        }
        kesu_log_puts("] ");
        return;
    }
    const rtos::TaskHandle task = rtos::task_current();
    if (task == nullptr) {
        kesu_log_puts("[main] ");
        return;
    }
    kesu_log_puts("[");
    kesu_log_puts(rtos::task_name(task));
    kesu_log_puts("] ");
}

void __kesu_print_register_info() {
    for (unsigned i = 0; i < kGeneralRegisters; ++i) {
        kesu_log_puts("\r\n\tr");
        kesu_log_putu32(i);
        kesu_log_puts(" : ");
        kesu_log_puthex32(__kesu_check_registers[i]);
    }
    kesu_log_puts("\r\n\tlr : ");
    kesu_log_puthex32(__kesu_check_registers[kLinkRegister]);
}

void __kesu_print_stack_info() {
    kesu_log_puts("\r\n\tstack watermark: ");
    const rtos::TaskHandle task = rtos::task_current();
    kesu_log_putu32(task != nullptr ? kesu_thread_get_stack_space(task) : 0);
}

void __kesu_print_heap_info() {
    kesu_log_puts("\r\n\t     heap total: ");
    kesu_log_putu32(static_cast<uint32_t>(memmgr_get_total_heap()));
    kesu_log_puts("\r\n\t      heap free: ");
    kesu_log_putu32(static_cast<uint32_t>(memmgr_get_free_heap()));
    kesu_log_puts("\r\n\t heap watermark: ");
    kesu_log_putu32(static_cast<uint32_t>(memmgr_get_minimum_free_heap()));
    kesu_log_puts("\r\n\n");
}

[[gnu::weak]] void kesu_crash_handler() {
    kesu_log_puts("No additional crash handler defined.\r\n");
}

// Not inlined, so that the return address is the failing call site's.
[[gnu::noinline]] void __kesu_crash_implementation(const char* message) {
    core_disable_irq();
    // A crash while printing the report (a handler that fails) stops at once
    // instead of re-entering the report.
    static bool crashing = false;
    if (crashing) {
        core_halt(message_text(message));
    }
    crashing = true;
    __kesu_check_message = message;
    __kesu_check_registers[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(message));
    for (unsigned i = 1; i < kGeneralRegisters; ++i) {
        __kesu_check_registers[i] = 0;
    }
    __kesu_check_registers[kLinkRegister] =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));

    const bool isr = core_get_ipsr() != 0;
    const char* text = message_text(message);

    kesu_log_puts("\r\n\x1b[0;31m[CRASH]");
    __kesu_print_name(isr);
    kesu_log_puts(text);
    __kesu_print_register_info();
    if (!isr) {
        __kesu_print_stack_info();
    }
    __kesu_print_heap_info();
    kesu_crash_handler();

    // With a debugger attached the chip would stop on a breakpoint; the
    // simulator reports the halt to whoever runs it either way.
    const bool debugger = core_debugger_attached();
    kesu_log_puts("\r\nSystem halted. Connect debugger for more info\r\n");
    kesu_log_puts("\x1b[0m\r\n");
    kesu_hal_debug_enable();
    (void)debugger;
    core_halt(text);
}
