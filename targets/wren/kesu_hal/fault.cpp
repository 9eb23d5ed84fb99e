// Fault handlers: each turns a processor fault into a crash report.
//
// The bus and usage fault descriptions are written straight to the log
// outputs, without a log line's header, because they are part of the crash
// report that follows; kesu_log_puts and kesu_log_puthex32 use no heap, so
// they work whatever state the fault left the heap in.
#include "lib/kesu/core/check.h"
#include "lib/kesu/core/log.h"
#include "sim/soc/fault_status.h"
#include "targets/wren/kesu_hal/interrupt_internal.h"

namespace {

// Faulting addresses below this lie in the first megabyte, where a null
// pointer plus a field offset lands.
constexpr uint32_t kNullRegionEnd = 0x100000;

void put_cause(uint32_t status, uint32_t bit, const char* text) {
    if ((status & bit) != 0) {
        kesu_log_puts(text);
    }
}

void put_hex32_padded(uint32_t value) {
    for (uint32_t shift = 28; shift > 0 && (value >> shift) == 0; shift -= 4) {
        kesu_log_puts("0");
    }
    kesu_log_puthex32(value);
}

}  // namespace

void kesu_hal_fault_nmi_handler() {
    kesu_crash("NMIHandler");
}

void kesu_hal_fault_hard_fault_handler() {
    kesu_crash("HardFault");
}

void kesu_hal_fault_mem_manage_handler() {
    const uint32_t status = core_fault_status();
    if ((status & kCoreFaultMemAddressValid) != 0) {
        if (core_fault_mem_address() < kNullRegionEnd) {
            kesu_crash("NULL pointer dereference");
        }
        kesu_crash("MPU fault, possibly stack overflow");
    }
    if ((status & kCoreFaultMemStacking) != 0) {
        kesu_crash("MemManage fault, possibly stack overflow");
    }
    kesu_crash("MemManage");
}

void kesu_hal_fault_bus_fault_handler() {
    const uint32_t status = core_fault_status();
    kesu_log_puts("\r\n\033[0;31mBus fault:\r\n");
    put_cause(status, kCoreFaultBusLazyStacking, " - lazy stacking for exception entry\r\n");
    put_cause(status, kCoreFaultBusStacking, " - stacking for exception entry\r\n");
    put_cause(status, kCoreFaultBusUnstacking, " - unstacking for exception return\r\n");
    put_cause(status, kCoreFaultBusImprecise, " - imprecise data access\r\n");
    put_cause(status, kCoreFaultBusPrecise, " - precise data access\r\n");
    put_cause(status, kCoreFaultBusInstruction, " - instruction\r\n");
    if ((status & kCoreFaultBusAddressValid) != 0) {
        const uint32_t address = core_fault_bus_address();
        kesu_log_puts(" -- at 0x");
        put_hex32_padded(address);
        kesu_log_puts("\r\n");
        if (address == 0) {
            kesu_log_puts(" -- NULL pointer dereference");
        }
    }
    kesu_log_puts("\033[0m\r\n");
    kesu_crash("BusFault");
}

void kesu_hal_fault_usage_fault_handler() {
    const uint32_t status = core_fault_status();
    kesu_log_puts("\r\n\033[0;31mUsage fault\r\n");
    put_cause(status, kCoreFaultDivideByZero, " - division by zero\r\n");
    put_cause(status, kCoreFaultUnaligned, " - unaligned access\r\n");
    put_cause(status, kCoreFaultNoCoprocessor, " - no coprocessor\r\n");
    put_cause(status, kCoreFaultInvalidPc, " - invalid PC\r\n");
    put_cause(status, kCoreFaultInvalidState, " - invalid state\r\n");
    put_cause(status, kCoreFaultUndefinedInstruction, " - undefined instruction\r\n");
    kesu_log_puts("possible stack overflow\r\n");
    kesu_log_puts("\033[0m");
    kesu_crash("UsageFault");
}

void kesu_hal_fault_debug_mon_handler() {}
