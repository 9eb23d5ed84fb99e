// The core's fault status and fault enables as firmware sees them: what the
// fault handlers read to tell one cause from another, and the enables that
// give the memory-management, bus and usage faults handlers of their own.
//
// This is the firmware-facing half of the fault status model (the host-facing
// half, through which a test raises a fault, is fault_status_model.h). A build
// for the chip reads the system control block's registers instead. Any
// context.
#pragma once

#include <cstdint>

// Configurable fault status: memory-management status in bits 0-7, bus fault
// status in bits 8-15, usage fault status in bits 16-31.
uint32_t core_fault_status();
// Address of the faulting access, valid while kCoreFaultMemAddressValid
// (memory management) or kCoreFaultBusAddressValid (bus) is set.
uint32_t core_fault_mem_address();
uint32_t core_fault_bus_address();

// Turns on the handlers of the faults given (kCoreFaultEnable* bits); a fault
// whose handler is off escalates to HardFault.
void core_fault_enable(uint32_t enables);
uint32_t core_fault_enabled();

inline constexpr uint32_t kCoreFaultEnableMemManage = 1u << 16;
inline constexpr uint32_t kCoreFaultEnableBus = 1u << 17;
inline constexpr uint32_t kCoreFaultEnableUsage = 1u << 18;

// Memory management status.
inline constexpr uint32_t kCoreFaultInstructionAccessViolation = 1u << 0;
inline constexpr uint32_t kCoreFaultDataAccessViolation = 1u << 1;
inline constexpr uint32_t kCoreFaultMemUnstacking = 1u << 3;
inline constexpr uint32_t kCoreFaultMemStacking = 1u << 4;
inline constexpr uint32_t kCoreFaultMemLazyStacking = 1u << 5;
inline constexpr uint32_t kCoreFaultMemAddressValid = 1u << 7;
// Bus fault status.
inline constexpr uint32_t kCoreFaultBusInstruction = 1u << 8;
inline constexpr uint32_t kCoreFaultBusPrecise = 1u << 9;
inline constexpr uint32_t kCoreFaultBusImprecise = 1u << 10;
inline constexpr uint32_t kCoreFaultBusUnstacking = 1u << 11;
inline constexpr uint32_t kCoreFaultBusStacking = 1u << 12;
inline constexpr uint32_t kCoreFaultBusLazyStacking = 1u << 13;
inline constexpr uint32_t kCoreFaultBusAddressValid = 1u << 15;
// Usage fault status.
inline constexpr uint32_t kCoreFaultUndefinedInstruction = 1u << 16;
inline constexpr uint32_t kCoreFaultInvalidState = 1u << 17;
inline constexpr uint32_t kCoreFaultInvalidPc = 1u << 18;
inline constexpr uint32_t kCoreFaultNoCoprocessor = 1u << 19;
inline constexpr uint32_t kCoreFaultUnaligned = 1u << 24;
inline constexpr uint32_t kCoreFaultDivideByZero = 1u << 25;
