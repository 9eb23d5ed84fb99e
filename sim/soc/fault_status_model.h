// The core's fault status registers, host side: a test raises a processor
// fault with the status the core would latch for it, and the firmware's
// fault handlers read that status through fault_status.h.
//
// The simulated core never faults by itself (host code that misbehaves is
// caught by the host, not by the model), so this is the only way a fault
// exception is taken with a cause.
#pragma once

#include <cstdint>

namespace wren::sim::soc {

struct FaultStatus {
    uint32_t cfsr = 0;   // kCoreFault* status bits
    uint32_t mmfar = 0;  // memory-management fault address
    uint32_t bfar = 0;   // bus fault address
};

class FaultStatusModel {
public:
    // --- Firmware side (fault_status.h forwards here) ---------------------------
    const FaultStatus& status() const {
        return status_;
    }
    void enable(uint32_t enables) {
        enables_ |= enables;
    }
    uint32_t enabled() const {
        return enables_;
    }

    // --- Test side -----------------------------------------------------------------
    // Latches `status` as the core does when a fault happens and pends the
    // fault's exception (NMI, HardFault, MemManage, BusFault or UsageFault
    // number): a configurable fault whose handler is not enabled escalates
    // to HardFault. Pending is a delivery point, so from thread mode the
    // handler runs before this returns.
    void raise(unsigned exception_number, const FaultStatus& status);
    // The exception the last raise() pended (after escalation), 0 if none.
    unsigned last_taken() const {
        return last_taken_;
    }
    void reset();

private:
    FaultStatus status_;
    uint32_t enables_ = 0;
    unsigned last_taken_ = 0;
};

// The fault status of this process's chip.
FaultStatusModel& fault_status_model();

}  // namespace wren::sim::soc
