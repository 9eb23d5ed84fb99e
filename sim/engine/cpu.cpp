#include "sim/engine/cpu.h"

#include <string>

#include "sim/engine/engine.h"

namespace wren::sim {

namespace {
constexpr int kThreadModePriority = 256;
}

Cpu::Cpu(Engine& engine) : engine_(engine) {
    // System exceptions are always enabled as far as pending goes; the
    // configurable fault enables do not matter because faults here are
    // synchronous and end in a halt.
    for (unsigned e = 0; e < exception::kFirstIrq; ++e) {
        lines_[e].enabled = true;
    }
    lines_[exception::kReset].name = "Reset";
    lines_[exception::kNmi].name = "NMI";
    lines_[exception::kHardFault].name = "HardFault";
    lines_[exception::kMemManage].name = "MemMgmt";
    lines_[exception::kBusFault].name = "BusFault";
    lines_[exception::kUsageFault].name = "UsageFault";
    lines_[exception::kSvCall].name = "SVCall";
    lines_[exception::kDebugMon].name = "DebugMon";
    lines_[exception::kPendSv].name = "PendSV";
    lines_[exception::kSysTick].name = "SysTick";
}

void Cpu::set_primask(bool masked) {
    primask_ = masked;
    if (!masked) {
        deliver();
    }
}

void Cpu::set_basepri(uint8_t value) {
    value &= kPriorityMask;
    const bool lowered = value == 0 || (basepri_ != 0 && value > basepri_);
    basepri_ = value;
    if (lowered) {
        deliver();
    }
}

void Cpu::install(unsigned exception_number, ExceptionHandler isr, const char* name) {
    if (exception_number == 0 || exception_number >= kExceptions) {
        engine_.halt("cpu: no exception " + std::to_string(exception_number) + " to install a handler for");
    }
    lines_[exception_number].handler = isr;
    if (name != nullptr) {
        lines_[exception_number].name = name;
    }
}

ExceptionHandler Cpu::handler(unsigned exception_number) const {
    return exception_number < kExceptions ? lines_[exception_number].handler : nullptr;
}

const char* Cpu::name(unsigned exception_number) const {
    return exception_number < kExceptions ? lines_[exception_number].name : nullptr;
}

void Cpu::enable_irq(unsigned irq) {
    if (irq >= kIrqLines) {
        engine_.halt("cpu: no interrupt line " + std::to_string(irq));
    }
    lines_[exception::kFirstIrq + irq].enabled = true;
    deliver();
}

void Cpu::disable_irq(unsigned irq) {
    if (irq >= kIrqLines) {
        engine_.halt("cpu: no interrupt line " + std::to_string(irq));
    }
    lines_[exception::kFirstIrq + irq].enabled = false;
}

bool Cpu::irq_enabled(unsigned irq) const {
    return irq < kIrqLines && lines_[exception::kFirstIrq + irq].enabled;
}

void Cpu::raise(unsigned exception_number) {
    if (exception_number == 0 || exception_number >= kExceptions) {
        engine_.halt("cpu: no exception " + std::to_string(exception_number) + " to pend");
    }
    Line& line = lines_[exception_number];
    if (!line.pending) {
        line.pending = true;
        ++pending_count_;
    }
}

void Cpu::set_pending(unsigned exception_number) {
    raise(exception_number);
    deliver();
}

void Cpu::clear_pending(unsigned exception_number) {
    if (exception_number >= kExceptions) {
        return;
    }
    Line& line = lines_[exception_number];
    if (line.pending) {
        line.pending = false;
        --pending_count_;
    }
}

bool Cpu::pending(unsigned exception_number) const {
    return exception_number < kExceptions && lines_[exception_number].pending;
}

void Cpu::set_priority(unsigned exception_number, uint8_t priority) {
    if (exception_number <= exception::kHardFault || exception_number >= kExceptions) {
        engine_.halt("cpu: the priority of exception " + std::to_string(exception_number) + " is fixed");
    }
    lines_[exception_number].priority = priority & kPriorityMask;
}

int Cpu::priority(unsigned exception_number) const {
    switch (exception_number) {
        case exception::kReset:
            return -3;
        case exception::kNmi:
            return -2;
        case exception::kHardFault:
            return -1;
        default:
            return exception_number < kExceptions ? lines_[exception_number].priority : kThreadModePriority;
    }
}

int Cpu::execution_priority() const {
    int p = kThreadModePriority;
    for (unsigned i = 0; i < depth_; ++i) {
        const int ap = priority(active_[i]);
        if (ap < p) {
            p = ap;
        }
    }
    if (basepri_ != 0 && basepri_ < p) {
        p = basepri_;
    }
    if (primask_ && p > 0) {
        p = 0;
    }
    return p;
}

bool Cpu::line_enabled(unsigned exception_number) const {
    return lines_[exception_number].enabled;
}

bool Cpu::takeable(unsigned exception_number, int exec_priority) const {
    const Line& line = lines_[exception_number];
    return line.pending && line.enabled && priority(exception_number) < exec_priority;
}

bool Cpu::wakeup_pending() const {
    if (pending_count_ == 0) {
        return false;
    }
    // Wait-for-interrupt wakes on any pending enabled exception that would
    // preempt the active ones, even while PRIMASK or BASEPRI hold it off.
    int p = kThreadModePriority;
    for (unsigned i = 0; i < depth_; ++i) {
        const int ap = priority(active_[i]);
        if (ap < p) {
            p = ap;
        }
    }
    for (unsigned e = 1; e < kExceptions; ++e) {
        if (takeable(e, p)) {
            return true;
        }
    }
    return false;
}

void Cpu::deliver() {
    while (pending_count_ != 0) {
        const int exec = execution_priority();
        unsigned best = 0;
        int best_priority = exec;
        // Lowest exception number wins among equal priorities, as the NVIC
        // arbitrates.
        for (unsigned e = 1; e < kExceptions; ++e) {
            const Line& line = lines_[e];
            if (line.pending && line.enabled) {
                const int p = priority(e);
                if (p < best_priority) {
                    best = e;
                    best_priority = p;
                }
            }
        }
        if (best == 0) {
            return;
        }
        take(best);
    }
}

void Cpu::take(unsigned exception_number) {
    Line& line = lines_[exception_number];
    line.pending = false;
    --pending_count_;
    if (line.handler == nullptr) {
        engine_.halt(std::string("cpu: exception ") + std::to_string(exception_number) +
                     (line.name ? std::string(" (") + line.name + ")" : std::string()) + " taken without a handler");
    }
    if (depth_ >= kMaxNesting) {
        engine_.halt("cpu: exception nesting too deep");
    }
    active_[depth_++] = exception_number;
    const unsigned saved_ipsr = ipsr_;
    ipsr_ = exception_number;
    engine_.note_exception_entry(exception_number);
    line.handler();
    // Exception return: this frame is the top one again (a context switch
    // inside the handler left and came back through the same frame).
    --depth_;
    ipsr_ = saved_ipsr;
}

void Cpu::enter_exception_frame(unsigned exception_number) {
    if (depth_ >= kMaxNesting) {
        engine_.halt("cpu: exception nesting too deep");
    }
    active_[depth_++] = exception_number;
    ipsr_ = exception_number;
}

void Cpu::leave_exception_frame() {
    if (depth_ == 0) {
        engine_.halt("cpu: exception return with no active exception");
    }
    --depth_;
    ipsr_ = depth_ == 0 ? 0 : active_[depth_ - 1];
}

}  // namespace wren::sim
