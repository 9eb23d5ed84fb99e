/*
 * Models Cortex-M4 exception entry. Each line holds a handler, name, enable, pending flag and
 * priority, and a bitmap mirrors the pending flags so that delivery scans only set bits. raise
 * only marks a line as pending. deliver repeatedly takes the best enabled pending line that beats
 * the execution priority and calls its handler directly, so nesting is ordinary recursion through
 * the active_ stack. The execution priority is the best priority among the active frames,
 * tightened by BASEPRI and PRIMASK. Invalid numbers halt the engine.
 */
#include "sim/engine/cpu.h"

#include <string>

#include "sim/engine/engine.h"

namespace wren::sim {

namespace {
// This is one above the weakest configurable priority (0xFC), so any enabled pending exception
// preempts thread mode.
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
    // Lowering means fewer exceptions are masked: either the value drops to zero, or it becomes a
    // numerically greater nonzero value. For example, 0x40 to 0x80 delivers, while 0 to 0x40 masks
    // more and does not deliver.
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
    // Enabling a line may expose a pend made while it was disabled, which is why this delivers.
    // Disabling can never make anything deliverable.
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
    lines_[exception_number].pending = true;
    // Exception 70, for example, sets bit 6 of word 1.
    pending_bits_[exception_number / 64] |= uint64_t{1} << (exception_number % 64);
}

void Cpu::set_pending(unsigned exception_number) {
    raise(exception_number);
    deliver();
}

void Cpu::clear_pending(unsigned exception_number) {
    if (exception_number >= kExceptions) {
        return;
    }
    lines_[exception_number].pending = false;
    pending_bits_[exception_number / 64] &= ~(uint64_t{1} << (exception_number % 64));
}

bool Cpu::pending(unsigned exception_number) const {
    return exception_number < kExceptions && lines_[exception_number].pending;
}

void Cpu::set_priority(unsigned exception_number, uint8_t priority) {
    // Numbers 0 to 3 are rejected here; the switch in priority() supplies their values.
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
            // A number out of range reads as 256, which no candidate can beat.
            return exception_number < kExceptions ? lines_[exception_number].priority : kThreadModePriority;
    }
}

int Cpu::execution_priority() const {
    int p = active_priority();
    // BASEPRI can only strengthen the priority. For example, an active priority of 0x80 with
    // BASEPRI 0x40 gives 0x40, and BASEPRI 0 leaves the priority unchanged.
    if (basepri_ != 0 && basepri_ < p) {
        p = basepri_;
    }
    // PRIMASK lowers the priority to 0, so only the negative fixed priorities can preempt. The p >
    // 0 test keeps the lower value of an active NMI or HardFault.
    if (primask_ && p > 0) {
        p = 0;
    }
    return p;
}

int Cpu::active_priority() const {
    int p = kThreadModePriority;
    for (unsigned i = 0; i < depth_; ++i) {
        const int ap = priority(active_[i]);
        if (ap < p) {
            p = ap;
        }
    }
    return p;
}

unsigned Cpu::best_pending(int below) const {
    // Lowest exception number wins among equal priorities, as the NVIC
    // arbitrates: bits are visited in increasing order and only a strictly
    // better priority replaces the candidate.
    unsigned best = 0;
    // Starting from `below` means only a strictly better priority qualifies. A result of 0 means
    // none does, because raise never pends exception 0.
    int best_priority = below;
    for (unsigned w = 0; w < kPendingWords; ++w) {
        uint64_t bits = pending_bits_[w];
        while (bits != 0) {
            const unsigned e = w * 64 + static_cast<unsigned>(__builtin_ctzll(bits));
            // Clearing the lowest set bit lets the next ctz find the next pending exception.
            bits &= bits - 1;
            if (lines_[e].enabled) {
                const int p = priority(e);
                if (p < best_priority) {
                    best = e;
                    best_priority = p;
                }
            }
        }
    }
    return best;
}

bool Cpu::any_pending() const {
    for (uint64_t word : pending_bits_) {
        if (word != 0) {
            return true;
        }
    }
    return false;
}

bool Cpu::wakeup_pending() const {
    // Wait-for-interrupt wakes on any pending enabled exception that would
    // preempt the active ones, even while PRIMASK or BASEPRI hold it off.
    return any_pending() && best_pending(active_priority()) != 0;
}

void Cpu::deliver() {
    engine_.sample_stack();
    // Each take runs a handler that may pend or clear lines, so the best candidate is recomputed
    // after every return.
    while (any_pending()) {
        const unsigned best = best_pending(execution_priority());
        if (best == 0) {
            return;
        }
        take(best);
    }
}

void Cpu::take(unsigned exception_number) {
    Line& line = lines_[exception_number];
    // Pending is cleared before the handler runs. A handler that pends its own exception therefore
    // cannot preempt itself at equal priority, and the loop in deliver takes it after return.
    clear_pending(exception_number);
    if (line.handler == nullptr) {
        engine_.halt(std::string("cpu: exception ") + std::to_string(exception_number) +
                     (line.name ? std::string(" (") + line.name + ")" : std::string()) + " taken without a handler");
    }
    if (depth_ >= kMaxNesting) {
        engine_.halt("cpu: exception nesting too deep");
    }
    active_[depth_++] = exception_number;
    // The saved value brings IPSR back to what the interrupted context showed, which is 0 in
    // thread mode or the outer handler's number.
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
    // Unlike take, this recomputes IPSR from the stack: the next outer frame, or 0 for thread
    // mode.
    ipsr_ = depth_ == 0 ? 0 : active_[depth_ - 1];
}

}  // namespace wren::sim
