// The Cortex-M4 core as firmware sees it: special registers, barriers,
// sleep, the NVIC, SysTick and the data watchpoint unit's cycle counter.
//
// This is the firmware-facing half of the core model (the host-facing half
// is sim/engine). A build for the chip implements the same functions with
// the core's instructions and registers. Every function may be called from
// any context.
#pragma once

#include <cstdint>

// --- Special registers ------------------------------------------------------
uint32_t core_get_ipsr();  // active exception number, 0 in thread mode
bool core_get_primask();
void core_disable_irq();  // PRIMASK = 1
void core_enable_irq();   // PRIMASK = 0; pending interrupts are taken now
uint32_t core_get_basepri();
void core_set_basepri(uint32_t value);  // lowering it lets held-off interrupts in

// --- Barriers and sleep -------------------------------------------------------
void core_dsb();
void core_isb();
void core_dmb();
// Wait for interrupt: sleeps until an interrupt is pending (even a masked one).
void core_wfi();
// Whether a debugger has enabled halting debug (DHCSR.C_DEBUGEN).
bool core_debugger_attached();
// Stops the core for good with interrupts masked, as a crash does: no
// context runs again. `reason` is what a debugger (here: the simulator)
// reports as the cause.
[[noreturn]] void core_halt(const char* reason);

// --- NVIC (interrupt numbers; exceptions are numbered interrupt + 16) -------
using CoreIsr = void (*)();
// Installs the handler in the vector table (the table lives in RAM).
void core_vector_set(uint32_t exception_number, CoreIsr handler, const char* name);
void core_nvic_enable(uint32_t irq);
void core_nvic_disable(uint32_t irq);
void core_nvic_set_pending(uint32_t irq);
void core_nvic_clear_pending(uint32_t irq);
// Priority as the register holds it: the level in the upper six bits.
void core_nvic_set_priority(uint32_t irq, uint8_t priority);
// System handler priorities (SVCall 11, PendSV 14, SysTick 15, ...).
void core_set_system_priority(uint32_t exception_number, uint8_t priority);
// Sets the PendSV pending bit (the context-switch request).
void core_pend_sv();

// --- SysTick ------------------------------------------------------------------
void core_systick_set_reload(uint32_t reload);
void core_systick_clear_current();
// CSR bits: 1 enable, 2 interrupt, 4 processor clock.
void core_systick_set_control(uint32_t control);

// --- Data watchpoint and trace ---------------------------------------------
void core_dwt_enable_cycle_counter();  // trace enable, counter from 0
uint32_t core_dwt_cycle_count();       // a few cycles pass on every read

// --- Clock ----------------------------------------------------------------------
// The core clock as the hardware runs it now (what the clock code recomputes
// SystemCoreClock from).
uint32_t core_clock_hz();
