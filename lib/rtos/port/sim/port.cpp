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

// Stack figures in the chip's terms. A task's frames take more room on this
// 64-bit host than on the Cortex-M4: 8-byte pointers and registers, 16-byte
// stack alignment, a 176-byte register save area in every variadic
// function. Compiling the firmware's sources for both (GCC 12, -fstack-usage
// and -fcallgraph-info; bench/stack_factor.py) gives, for the deepest call
// paths of the threads' entry functions, a median ratio of 1.9 with -O2
// (per function 2.0), 3.4 unoptimised and 5.2 unoptimised with
// AddressSanitizer's red zones. The factors below are those, rounded.
// Host bytes are divided by it, and the chip's cost of being switched out
// is added: the exception frame (8 words) and the registers the switch
// saves (r4-r11 and the link register), which every task keeps on its own
// stack. Interrupt handlers run on the main stack on the chip and are not
// counted (the simulator samples thread mode only).
#if WREN_SANITIZE
constexpr size_t kHostPerChipTenths = 50;
#elif defined(__OPTIMIZE__)
constexpr size_t kHostPerChipTenths = 20;
#else
constexpr size_t kHostPerChipTenths = 35;
#endif
constexpr size_t kChipSwitchFrameBytes = 17 * 4;

size_t chip_bytes_of(size_t host_bytes) {
    if (host_bytes == 0) {
        return 0;  // never ran: nothing on its stack yet
    }
    return (host_bytes * 10 + kHostPerChipTenths - 1) / kHostPerChipTenths + kChipSwitchFrameBytes;
}

std::string tenths(size_t value) {
    return std::to_string(value / 10) + "." + std::to_string(value % 10);
}

Engine& chip() {
    return wren::sim::engine();
}

Fiber* fiber_of(const Task* task) {
    return static_cast<Fiber*>(task->port_context);
}

void task_entry(void* argument) {
    auto* task = static_cast<Task*>(argument);
    // From here on the fiber carries the task's own frames: watched against
    // the task's stack as the chip would fill it.
    const size_t chip_bytes = static_cast<size_t>(task->stack_depth_words) * sizeof(uint32_t);
    const size_t room = chip_bytes > kChipSwitchFrameBytes ? chip_bytes - kChipSwitchFrameBytes : 0;
    const size_t host_limit = room * kHostPerChipTenths / 10;
    chip().watch_stack(host_limit == 0 ? 1 : host_limit,
                       "went past its " + std::to_string(chip_bytes) +
                           "-byte stack on the chip (its frames took over " + std::to_string(host_limit) +
                           " bytes on this host, where they are " + tenths(kHostPerChipTenths) + " times larger)");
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
    const size_t chip_bytes = static_cast<size_t>(task->stack_depth_words) * sizeof(uint32_t);
    const size_t used = chip_bytes_of(chip().watched_stack_peak(fiber_of(task)));
    return used >= chip_bytes ? 0 : chip_bytes - used;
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
