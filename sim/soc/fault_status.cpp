/*
 * Forwards each firmware-facing fault call to the process-wide FaultStatusModel: the three reads
 * return fields of its latched status, and the enable pair sets and reads its handler enables.
 */
#include "sim/soc/fault_status.h"

#include "sim/soc/fault_status_model.h"

uint32_t core_fault_status() {
    return wren::sim::soc::fault_status_model().status().cfsr;
}

uint32_t core_fault_mem_address() {
    return wren::sim::soc::fault_status_model().status().mmfar;
}

uint32_t core_fault_bus_address() {
    return wren::sim::soc::fault_status_model().status().bfar;
}

void core_fault_enable(uint32_t enables) {
    wren::sim::soc::fault_status_model().enable(enables);
}

uint32_t core_fault_enabled() {
    return wren::sim::soc::fault_status_model().enabled();
}
