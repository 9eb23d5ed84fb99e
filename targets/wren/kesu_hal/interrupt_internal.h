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
    uint32_t measured_nesting;                           // measured handlers running, nested
} KesuHalIterrupt;

extern KesuHalIterrupt kesu_hal_interrupt;

// Measure a handler for the interrupt time total: begin returns the cycle
// count at its start, end adds the span since then unless the handler is
// nested in another measured one (whose span holds it). Interrupt context,
// in pairs.
uint32_t kesu_hal_interrupt_account_begin();
void kesu_hal_interrupt_account_end(uint32_t start);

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
// Pin interrupts (gpio.cpp): the SoC controller's slots 0-7 (52-59) and
// groups (50, 51), the low-power controller's pins (18) and group (19), the
// always-on block (21).
void IRQ052_Handler();
void IRQ053_Handler();
void IRQ054_Handler();
void IRQ055_Handler();
void IRQ056_Handler();
void IRQ057_Handler();
void IRQ058_Handler();
void IRQ059_Handler();
void IRQ050_Handler();
void IRQ051_Handler();
void IRQ018_Handler();
void IRQ019_Handler();
void IRQ021_Handler();
// Installs the pin interrupt handlers above; from
// kesu_hal_interrupt_install_vectors.
void kesu_hal_gpio_install_vectors();
// UART interrupts (serial.cpp): USART0 (38), UART1 (39), the low-power UART
// (12).
void kesu_hal_serial_usart0_handler();
void kesu_hal_serial_uart1_handler();
void kesu_hal_serial_ulpuart_handler();
// µDMA0 (33) runs the channels' completion callbacks; the ULP µDMA (10) and
// the general-purpose DMA (31) are never enabled (dma.h).
