// The RTOS port for the simulated Cortex-M4.
//
// Every task runs on a fiber of its own. A context switch is what it is on
// the core: a request pends PendSV; PendSV has the lowest priority, so it is
// taken only when no other exception is active and nothing masks it, and its
// handler selects the next task and swaps stacks. Because PendSV can only
// ever be taken from thread mode, the exception stack is exactly one frame
// deep (PendSV, or SVCall for the first task) whenever a switch happens: a
// task resumed inside its own PendSV handler returns through that frame,
// and a task that starts fresh leaves the frame in its entry code.
#include "lib/rtos/port.h"

#include <cstdio>
#include <string>

#include "lib/rtos/rtos.h"
#include "sim/engine/engine.h"

namespace rtos::port {

namespace {

using wren::sim::Engine;
using wren::sim::Fiber;
namespace exc = wren::sim::exception;

// Lowest priority level of the core's six bits: 15 in the upper bits, the
// level the kernel's switch and tick exceptions use.
constexpr uint8_t kKernelInterruptPriority = 15 << 2;

Engine& chip() {
    return wren::sim::engine();
}

Fiber* fiber_of(const Task* task) {
    return static_cast<Fiber*>(task->port_context);
}

void task_entry(void* argument) {
    auto* task = static_cast<Task*>(argument);
    // Exception return from the frame that switched here.
    chip().cpu().leave_exception_frame();
    chip().cpu().deliver();
    task->function(task->argument);
    RTOS_ASSERT(false && "a task function returned");
}

void switch_handler() {
    Engine& e = chip();
    if (e.cpu().nesting() != 1) {
        halt("rtos: the switch exception preempted an interrupt handler (it must have the lowest priority)");
    }
    const Task* from = task_current();
    const uint32_t saved = raise_basepri();
    Task* to = switch_context();
    // Interrupts of higher priority may run here; one that requests another
    // switch pends it again, and it is taken right after this one returns.
    set_basepri(saved);
    if (to != nullptr && to != from) {
        e.fiber_switch(fiber_of(to));
    }
}

void tick_handler() {
    xPortSysTickHandler();
}

}  // namespace

void task_context_create(Task* task) {
    task->port_context = chip().fiber_create(task->name.data(), &task_entry, task);
}

void task_context_destroy(Task* task) {
    if (task->port_context != nullptr) {
        chip().fiber_destroy(fiber_of(task));
        task->port_context = nullptr;
    }
}

size_t task_stack_free_min_bytes(const Task* task) {
    return chip().fiber_stack_free_min(fiber_of(task));
}

void start_first_task() {
    Engine& e = chip();
    auto& cpu = e.cpu();
    cpu.install(exc::kPendSv, &switch_handler, "PendSV");
    cpu.set_priority(exc::kPendSv, kKernelInterruptPriority);
    if (cpu.handler(exc::kSysTick) == nullptr) {
        cpu.install(exc::kSysTick, &tick_handler, "SysTick");
    }
    cpu.set_priority(exc::kSysTick, kKernelInterruptPriority);

    auto& systick = e.systick();
    systick.write_control(0);
    systick.write_reload(e.core_clock_hz() / kTickRateHz - 1);
    systick.write_current(0);
    systick.write_control(wren::sim::SysTick::kClkSource | wren::sim::SysTick::kTickInt | wren::sim::SysTick::kEnable);

    Task* first = task_current();
    RTOS_ASSERT(first != nullptr && "no task to start");
    // The first task is entered from a supervisor call, as on the core; the
    // reset context (main stack) is never resumed.
    cpu.enter_exception_frame(exc::kSvCall);
    cpu.set_primask(false);
    e.fiber_switch(fiber_of(first));
    halt("rtos: the reset context was resumed after the scheduler started");
}

void request_switch() {
    chip().cpu().set_pending(exc::kPendSv);
}

uint32_t raise_basepri() {
    auto& cpu = chip().cpu();
    const uint32_t previous = cpu.basepri();
    cpu.set_basepri(kMaxSyscallInterruptPriority);
    return previous;
}

void set_basepri(uint32_t value) {
    chip().cpu().set_basepri(static_cast<uint8_t>(value));
}

void disable_interrupts() {
    chip().cpu().set_primask(true);
}

void enable_interrupts() {
    chip().cpu().set_primask(false);
}

bool in_isr() {
    return chip().cpu().ipsr() != 0;
}

uint8_t current_interrupt_priority() {
    auto& cpu = chip().cpu();
    const int p = cpu.priority(cpu.ipsr());
    return p < 0 ? 0 : static_cast<uint8_t>(p > 255 ? 255 : p);
}

uint32_t run_time_counter() {
    return static_cast<uint32_t>(chip().cycles());
}

void idle_wait_for_interrupt() {
    chip().wait_for_interrupt();
}

void traced_switch(const Task* from, const Task* to) {
    Engine& e = chip();
    if (e.tracing()) {
        e.trace(std::string("switch ") + (from ? from->name.data() : "-") + " -> " + (to ? to->name.data() : "-"));
    }
}

void halt(const char* message) {
    chip().halt(message);
}

}  // namespace rtos::port
