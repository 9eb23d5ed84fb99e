// The RTOS port for the Cortex-M4 (ARMv7E-M, Thumb-2, single-precision FPU).
//
// A task's context is its process stack. Exception entry pushes the caller-
// saved half of the registers onto it (r0-r3, r12, lr, pc, xPSR, and, when
// the task has used the FPU, s0-s15 and FPSCR, lazily); the switch pushes
// the other half (r4-r11, the EXC_RETURN value that says whether the frame
// holds FPU registers, and s16-s31 when it does). What remains in the task
// control block is the stack pointer after that: task->port_context.
//
// Switching. A switch request pends PendSV, which has the lowest priority
// of all exceptions: it is taken only when no handler runs and the mask
// allows it, so it always interrupts a task, never a handler, and the
// process stack it saves is a task's. Its handler raises BASEPRI to the
// kernel's level while the kernel picks the next task, so that interrupts
// that call the kernel wait, and those above the level still run.
//
// Critical sections are BASEPRI at kMaxSyscallInterruptPriority: interrupts
// of that priority or less urgent are held off, the more urgent ones (which
// must not call the kernel) are not. PRIMASK is left to the kernel layer
// (before the scheduler starts, and on the crash path).
//
// The first task starts from a supervisor call: the main stack is set back
// to the top the vector table gives, the scheduler's SVC handler loads the
// first task's context and returns to thread mode on its process stack.
//
// The handlers have the names the start-up code's vector table uses:
// PendSV_Handler, SVC_Handler and SysTick_Handler (the last one weak: the
// hardware layer may install its own, which measures the tick and forwards
// to xPortSysTickHandler).
#include "lib/rtos/port.h"

#include <cstddef>
#include <cstdint>

#include "lib/rtos/rtos.h"
#include "sim/soc/clock.h"

namespace rtos::port {

namespace {

// Core registers at their architectural addresses (ARMv7-M system control
// space).
volatile uint32_t& reg(uintptr_t address) {
    return *reinterpret_cast<volatile uint32_t*>(address);
}
volatile uint8_t& reg8(uintptr_t address) {
    return *reinterpret_cast<volatile uint8_t*>(address);
}

constexpr uintptr_t kIcsr = 0xE000ED04;  // interrupt control and state
constexpr uint32_t kIcsrPendSvSet = 1u << 28;
constexpr uintptr_t kVtor = 0xE000ED08;          // vector table offset
constexpr uintptr_t kShprBytes = 0xE000ED18;     // system handler priorities, exception 4 first
constexpr uintptr_t kNvicIprBytes = 0xE000E400;  // interrupt priorities, interrupt 0 first
constexpr uintptr_t kSysTickCsr = 0xE000E010;
constexpr uintptr_t kSysTickRvr = 0xE000E014;
constexpr uintptr_t kSysTickCvr = 0xE000E018;
constexpr uint32_t kSysTickEnable = 1u << 0;
constexpr uint32_t kSysTickInterrupt = 1u << 1;
constexpr uint32_t kSysTickCoreClock = 1u << 2;
constexpr uintptr_t kDemcr = 0xE000EDFC;  // debug exception and monitor control
constexpr uint32_t kDemcrTraceEnable = 1u << 24;
constexpr uintptr_t kDwtCtrl = 0xE0001000;
constexpr uintptr_t kDwtCycleCount = 0xE0001004;
constexpr uint32_t kDwtCycleCountEnable = 1u << 0;
constexpr uintptr_t kFpccr = 0xE000EF34;                          // FP context control
constexpr uint32_t kFpccrLazyStacking = (1u << 31) | (1u << 30);  // ASPEN, LSPEN

constexpr uint32_t kExceptionSvCall = 11;
constexpr uint32_t kExceptionPendSv = 14;
constexpr uint32_t kExceptionSysTick = 15;
constexpr uint32_t kFirstInterrupt = 16;

// The level of the kernel's switch and tick exceptions: below every
// interrupt the hardware layer uses (as in the simulator's port).
constexpr uint8_t kKernelInterruptPriority = 15 << 2;

constexpr uint32_t kInitialXpsr = 1u << 24;  // Thumb state
// Return to thread mode on the process stack, no FPU frame.
constexpr uint32_t kExcReturnThreadProcessStack = 0xFFFFFFFDu;
// Fills a new stack so that its deepest use can be found later.
constexpr uint32_t kStackPaint = 0xA5A5A5A5u;

// Read by a debugger after a halt.
const char* volatile g_halt_message = nullptr;

void set_exception_priority(uint32_t exception_number, uint8_t priority) {
    reg8(kShprBytes + (exception_number - 4)) = priority;
}

uint32_t read_ipsr() {
    uint32_t value = 0;
    __asm volatile("mrs %0, ipsr" : "=r"(value));
    return value;
}

void data_and_instruction_barriers() {
    __asm volatile("dsb\n\tisb" ::: "memory");
}

void task_entry(Task* task) {
    task->function(task->argument);
    RTOS_ASSERT(false && "a task function returned");
}

// Where a task function's return would go: it must never return, and
// task_entry asserts that already.
void task_return_trap() {
    halt("rtos: a task returned through its entry frame");
}

}  // namespace

void task_context_create(Task* task) {
    uint32_t* const bottom = task->stack_buffer;
    for (uint32_t i = 0; i < task->stack_depth_words; ++i) {
        bottom[i] = kStackPaint;
    }
    // Exception entry keeps the stack 8-byte aligned (AAPCS).
    uint32_t* top =
        reinterpret_cast<uint32_t*>(reinterpret_cast<uintptr_t>(bottom + task->stack_depth_words) & ~uintptr_t{7});

    // The frame exception entry would have pushed: the switch's exception
    // return "returns" into task_entry(task).
    *--top = kInitialXpsr;
    *--top = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&task_entry)) & ~1u;  // pc
    *--top = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&task_return_trap));  // lr
    *--top = 0;                                                                      // r12
    *--top = 0;                                                                      // r3
    *--top = 0;                                                                      // r2
    *--top = 0;                                                                      // r1
    *--top = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(task));               // r0
    // The frame the switch pushes: EXC_RETURN, then r11 down to r4.
    *--top = kExcReturnThreadProcessStack;
    for (int i = 0; i < 8; ++i) {
        *--top = 0;
    }
    task->port_context = top;
}

void task_context_destroy(Task* task) {
    // The stack is the caller's memory; nothing of the port's to release.
    task->port_context = nullptr;
}

size_t task_stack_free_min_bytes(const Task* task) {
    // The paint left untouched from the bottom up is what the task never
    // reached.
    uint32_t untouched = 0;
    while (untouched < task->stack_depth_words && task->stack_buffer[untouched] == kStackPaint) {
        ++untouched;
    }
    return untouched * sizeof(uint32_t);
}

void start_first_task() {
    set_exception_priority(kExceptionPendSv, kKernelInterruptPriority);
    set_exception_priority(kExceptionSysTick, kKernelInterruptPriority);
    // The supervisor call must not be masked by the kernel's BASEPRI, or it
    // would escalate to a hard fault.
    set_exception_priority(kExceptionSvCall, 0);

    reg(kSysTickCsr) = 0;
    reg(kSysTickRvr) = SystemCoreClock / kTickRateHz - 1;
    reg(kSysTickCvr) = 0;
    reg(kSysTickCsr) = kSysTickCoreClock | kSysTickInterrupt | kSysTickEnable;

    // The run-time counters count core cycles.
    reg(kDemcr) = reg(kDemcr) | kDemcrTraceEnable;
    reg(kDwtCtrl) = reg(kDwtCtrl) | kDwtCycleCountEnable;
    // FPU registers are stacked lazily, only for tasks that use them.
    reg(kFpccr) = reg(kFpccr) | kFpccrLazyStacking;

    RTOS_ASSERT(task_current() != nullptr && "no task to start");
    // The reset context is never resumed: the main stack starts again from
    // the top the vector table gives, for the handlers alone. CONTROL = 0
    // drops an FPU context the start-up code may have left (FPCA).
    const uint32_t vector_table = reg(kVtor);
    __asm volatile(
        "ldr r0, [%0]\n\t"
        "msr msp, r0\n\t"
        "movs r0, #0\n\t"
        "msr control, r0\n\t"
        "isb\n\t"
        "cpsie i\n\t"
        "cpsie f\n\t"
        "dsb\n\t"
        "isb\n\t"
        "svc 0\n\t"
        "nop"
        :
        : "r"(vector_table)
        : "r0", "memory");
    halt("rtos: the reset context was resumed after the scheduler started");
}

void request_switch() {
    reg(kIcsr) = kIcsrPendSvSet;
    data_and_instruction_barriers();
}

uint32_t raise_basepri() {
    uint32_t previous = 0;
    const uint32_t level = kMaxSyscallInterruptPriority;
    __asm volatile(
        "mrs %0, basepri\n\t"
        "msr basepri, %1\n\t"
        "isb\n\t"
        "dsb"
        : "=&r"(previous)
        : "r"(level)
        : "memory");
    return previous;
}

void set_basepri(uint32_t value) {
    __asm volatile("msr basepri, %0" : : "r"(value) : "memory");
}

void disable_interrupts() {
    __asm volatile("cpsid i" ::: "memory");
}

void enable_interrupts() {
    __asm volatile("cpsie i" ::: "memory");
}

bool in_isr() {
    return read_ipsr() != 0;
}

uint8_t current_interrupt_priority() {
    const uint32_t exception = read_ipsr() & 0x1FFu;
    if (exception >= kFirstInterrupt) {
        return reg8(kNvicIprBytes + (exception - kFirstInterrupt));
    }
    if (exception >= 4) {
        return reg8(kShprBytes + (exception - 4));
    }
    // Reset, NMI and hard fault have fixed priorities above every level.
    return 0;
}

uint32_t run_time_counter() {
    return reg(kDwtCycleCount);
}

void idle_wait_for_interrupt() {
    __asm volatile("dsb\n\twfi\n\tisb" ::: "memory");
}

void halt(const char* message) {
    g_halt_message = message;
    __asm volatile("cpsid i" ::: "memory");
    for (;;) {
        __asm volatile("wfi" ::: "memory");
    }
}

void traced_switch(const Task* /*from*/, const Task* /*to*/) {}

}  // namespace rtos::port

// PendSV's C half: stores the outgoing task's stack pointer, lets the kernel
// pick the next task with the kernel's interrupts held off, and returns the
// incoming task's stack pointer. PendSV runs only with BASEPRI at 0 (at its
// lowest priority any other level would mask it), so 0 is what goes back.
extern "C" uint32_t* rtos_port_switch_context(uint32_t* outgoing_stack) {
    rtos::task_current()->port_context = outgoing_stack;
    rtos::port::raise_basepri();
    rtos::Task* next = rtos::switch_context();
    rtos::port::set_basepri(0);
    return static_cast<uint32_t*>(next->port_context);
}

// The stack pointer of the task to start first.
extern "C" uint32_t* rtos_port_first_context() {
    return static_cast<uint32_t*>(rtos::task_current()->port_context);
}

extern "C" __attribute__((naked)) void PendSV_Handler() {
    __asm volatile(
        "mrs r0, psp\n\t"
        "isb\n\t"
        // The upper FPU registers when the task's frame holds an FPU
        // context (EXC_RETURN bit 4 clear).
        "tst lr, #0x10\n\t"
        "it eq\n\t"
        "vstmdbeq r0!, {s16-s31}\n\t"
        "stmdb r0!, {r4-r11, lr}\n\t"
        "bl rtos_port_switch_context\n\t"
        "ldmia r0!, {r4-r11, lr}\n\t"
        "tst lr, #0x10\n\t"
        "it eq\n\t"
        "vldmiaeq r0!, {s16-s31}\n\t"
        "msr psp, r0\n\t"
        "isb\n\t"
        "bx lr");
}

extern "C" __attribute__((naked)) void SVC_Handler() {
    __asm volatile(
        "bl rtos_port_first_context\n\t"
        "ldmia r0!, {r4-r11, lr}\n\t"
        "msr psp, r0\n\t"
        "isb\n\t"
        "movs r0, #0\n\t"
        "msr basepri, r0\n\t"
        "bx lr");
}

extern "C" __attribute__((weak)) void SysTick_Handler() {
    xPortSysTickHandler();
}
