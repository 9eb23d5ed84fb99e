/*
 * Holds the single process-wide fault status model and implements raise() and reset(). raise()
 * maps the exception number to its handler enable, ORs the new status bits into the latched
 * status, and copies a fault address only when the matching valid bit comes with it. It then pends
 * either the fault or HardFault and records which one it pended.
 */
#include "sim/soc/fault_status_model.h"

#include <string>

#include "sim/engine/engine.h"
#include "sim/soc/fault_status.h"

namespace wren::sim::soc {

namespace exc = wren::sim::exception;

FaultStatusModel& fault_status_model() {
    static FaultStatusModel model;
    return model;
}

void FaultStatusModel::raise(unsigned exception_number, const FaultStatus& status) {
    uint32_t enable = 0;
    switch (exception_number) {
        case exc::kNmi:
        case exc::kHardFault:
            break;
        case exc::kMemManage:
            enable = kCoreFaultEnableMemManage;
            break;
        case exc::kBusFault:
            enable = kCoreFaultEnableBus;
            break;
        case exc::kUsageFault:
            enable = kCoreFaultEnableUsage;
            break;
        default:
            engine().halt("fault: exception " + std::to_string(exception_number) + " is not a fault");
    }
    // Status bits accumulate across raises; only reset() clears them.
    status_.cfsr |= status.cfsr;
    if ((status.cfsr & kCoreFaultMemAddressValid) != 0) {
        status_.mmfar = status.mmfar;
    }
    if ((status.cfsr & kCoreFaultBusAddressValid) != 0) {
        status_.bfar = status.bfar;
    }
    // NMI and HardFault keep enable 0 and are never escalated; a BusFault raised while
    // kCoreFaultEnableBus is off pends kHardFault instead.
    const unsigned taken = enable != 0 && (enables_ & enable) == 0 ? exc::kHardFault : exception_number;
    last_taken_ = taken;
    engine().cpu().set_pending(taken);
}

void FaultStatusModel::reset() {
    status_ = FaultStatus{};
    enables_ = 0;
    last_taken_ = 0;
}

}  // namespace wren::sim::soc
