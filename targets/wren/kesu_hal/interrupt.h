// The interrupt manager: the handler table that drivers install their
// interrupt routines into, the dispatchers that call them and measure the
// time spent there, and the names of every exception and SoC interrupt.
#pragma once

#include <cstdint>

// Interrupts the manager dispatches (SoC interrupt numbers 2, 3, 4, 5, 49).
typedef enum : uint8_t {
    KesuHalInterruptIdTimer0 = 0,
    KesuHalInterruptIdTimer1 = 1,
    KesuHalInterruptIdTimer2 = 2,
    KesuHalInterruptIdTimer3 = 3,
    KesuHalInterruptIdQEI = 4,
    KesuHalInterruptIdMax = 5,
} KesuHalInterruptId;

// Higher values pre-empt lower ones. The NVIC pre-emption level used is
// 10 - value (Normal -> 10, Highest -> 7, Lowest -> 13, KamiSama -> 4); only
// levels 5 and up may call the kernel, so a KamiSama routine must not.
typedef enum : int8_t {
    KesuHalInterruptPriorityLowest = -3,
    KesuHalInterruptPriorityLower = -2,
    KesuHalInterruptPriorityLow = -1,
    KesuHalInterruptPriorityNormal = 0,
    KesuHalInterruptPriorityHigh = 1,
    KesuHalInterruptPriorityHigher = 2,
    KesuHalInterruptPriorityHighest = 3,
    KesuHalInterruptPriorityKamiSama = 6,
} KesuHalInterruptPriority;

// An interrupt routine; runs in interrupt context.
typedef void (*KesuHalInterruptISR)(void* context);

// Gives SVCall the highest and PendSV the lowest priority and turns on the
// memory-management, bus and usage fault handlers (so those faults are
// reported as themselves instead of as a hard fault). Logs "Init OK". Once,
// from kesu_hal_init.
void kesu_hal_interrupt_init();

// With `isr`: installs it with `context` for interrupt `id` at `priority`,
// clears a request pending from before and enables the interrupt. The slot
// must be empty: replacing a routine is a check failure (remove it first).
// With a null `isr`: disables the interrupt, clears a pending request and
// empties the slot. `id` above KesuHalInterruptIdQEI or a priority outside
// the enumeration is a check failure. Thread context, or an interrupt of
// another line.
void kesu_hal_interrupt_set_isr_ex(KesuHalInterruptId id, KesuHalInterruptPriority priority, KesuHalInterruptISR isr,
                                   void* context);
// The same at KesuHalInterruptPriorityNormal.
void kesu_hal_interrupt_set_isr(KesuHalInterruptId id, KesuHalInterruptISR isr, void* context);

// Processor cycles spent in the managed interrupts and in the system tick
// since start, wrapping at 2^32. Any context.
uint32_t kesu_hal_interrupt_get_time_in_isr_total();

// Name of an exception (IPSR value) for crash reports: the processor
// exceptions ("HardFault", "MemMgmt", "BusFault", "UsageFault", "DebugMon",
// "PendSV", "SysTick") and the SoC interrupts by their hardware names
// (exception number - 16 = interrupt number); null for a number without a
// name. Any context.
const char* kesu_hal_interrupt_get_name(uint32_t exception_number);
