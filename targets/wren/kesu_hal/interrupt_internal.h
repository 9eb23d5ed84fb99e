// Shared between the units of the HAL that own exception handlers; not part
// of the HAL's interface.
#pragma once

#include <cstdint>

#include "targets/wren/kesu_hal/interrupt.h"

typedef struct {
    KesuHalInterruptISR isr;
    void* context;
} KesuHalInterruptISRPair;

typedef struct {
    KesuHalInterruptISRPair isr[KesuHalInterruptIdMax];  // indexed by KesuHalInterruptId
    uint32_t counter_time_in_isr_total;                  // cycles, wrapping
} KesuHalIterrupt;

extern KesuHalIterrupt kesu_hal_interrupt;

// Adds `cycles` spent in a measured handler to the interrupt time total.
// Interrupt context.
void kesu_hal_interrupt_account(uint32_t cycles);

// Fills the vector table with the HAL's handlers: the fault handlers, the
// system tick, the dispatchers of the managed interrupts, and a handler
// that returns at once for every other SoC interrupt. First thing of
// kesu_hal_init_early.
void kesu_hal_interrupt_install_vectors();

// Exception handlers of the other units.
void kesu_hal_fault_nmi_handler();
void kesu_hal_fault_hard_fault_handler();
void kesu_hal_fault_mem_manage_handler();
void kesu_hal_fault_bus_fault_handler();
void kesu_hal_fault_usage_fault_handler();
void kesu_hal_fault_debug_mon_handler();
void kesu_hal_os_systick_handler();
