// The port interface: what the portable kernel needs of a processor.
//
// Two implementations: lib/rtos/port/sim binds the kernel to the simulated
// Cortex-M4 (CPU model, NVIC, SysTick and user-space contexts), and
// lib/rtos/port/m4 to the chip's core (PendSV, SVC, BASEPRI, SysTick). The
// build picks one (WREN_RTOS_PORT).
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtos.h"

namespace rtos::port {

// Prepares the execution context of a new task that will run
// `entry(argument)` when first switched to. Stores whatever it needs in
// task->port_context.
void task_context_create(Task* task);
// Releases the context of a deleted task. Never called for the running
// task's context while it still runs on it: the kernel defers a task that
// deletes itself to the idle task.
void task_context_destroy(Task* task);
// Least free bytes ever seen on the task's stack, as the chip would show
// them (a port whose stacks differ from the chip's converts its figures).
size_t task_stack_free_min_bytes(const Task* task);

// Installs the switch-request and tick handlers, starts the tick at
// kTickRateHz and switches to the kernel's current task. Does not return.
[[noreturn]] void start_first_task();

// Requests a context switch. Taken at once from a task with interrupts
// unmasked; from an interrupt or inside a critical section, taken as soon as
// nothing of higher priority runs and the mask allows it.
void request_switch();

// Interrupt masking as the Cortex-M4 port does it with BASEPRI.
uint32_t raise_basepri();          // returns the previous BASEPRI
void set_basepri(uint32_t value);  // lowering it is an interrupt delivery point
void disable_interrupts();         // PRIMASK = 1
void enable_interrupts();          // PRIMASK = 0 (a delivery point)
bool in_isr();                     // IPSR != 0
// Priority of the running exception (0 = highest); only meaningful in an ISR.
uint8_t current_interrupt_priority();

// Free-running counter of core clock cycles (the run-time statistics base).
uint32_t run_time_counter();

// Called by the idle task while nothing else is ready: sleep until an
// interrupt (the simulator jumps to the next event).
void idle_wait_for_interrupt();

// Stops the processor for good with a message (the default assertion
// hook ends here).
[[noreturn]] void halt(const char* message);

// Called by the kernel for every task switch (tracing).
void traced_switch(const Task* from, const Task* to);

}  // namespace rtos::port

// The kernel's tick handler (the kernel defines it), called from the tick
// interrupt (directly, or by the hardware layer's tick handler that measures
// it) with the core in handler mode.
extern "C" void xPortSysTickHandler();
