// The simulated Cortex-M4 core's exception state: the active exception
// number (what IPSR reads), PRIMASK, BASEPRI and the NVIC (enable, pending
// and priority of every line), plus the vector table with a name for every
// handler installed.
//
// Exceptions are taken only at delivery points (see deliver()), never in the
// middle of ordinary code: that is what makes every run deterministic. A
// handler runs on the stack of whatever context was interrupted, with IPSR
// set to its exception number; a higher-priority exception pended or
// unmasked inside a handler nests on top of it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace wren::sim {

class Engine;

// Exception numbers (IPSR values). SoC interrupt n is exception 16 + n.
namespace exception {
inline constexpr unsigned kThreadMode = 0;
inline constexpr unsigned kReset = 1;
inline constexpr unsigned kNmi = 2;
inline constexpr unsigned kHardFault = 3;
inline constexpr unsigned kMemManage = 4;
inline constexpr unsigned kBusFault = 5;
inline constexpr unsigned kUsageFault = 6;
inline constexpr unsigned kSvCall = 11;
inline constexpr unsigned kDebugMon = 12;
inline constexpr unsigned kPendSv = 14;
inline constexpr unsigned kSysTick = 15;
inline constexpr unsigned kFirstIrq = 16;
}  // namespace exception

using ExceptionHandler = void (*)();

class Cpu {
public:
    // The SoC has fewer than this many interrupt lines; the rest are spare
    // lines the test harness uses.
    static constexpr unsigned kIrqLines = 128;
    static constexpr unsigned kExceptions = exception::kFirstIrq + kIrqLines;
    // Six priority bits are implemented: the two low bits read as zero.
    static constexpr uint8_t kPriorityMask = 0xFC;
    // Deepest nesting of exceptions (one per priority level is the most the
    // hardware can have; NMI and HardFault add two).
    static constexpr unsigned kMaxNesting = 66;

    explicit Cpu(Engine& engine);

    // --- Core registers ---------------------------------------------------
    unsigned ipsr() const {
        return ipsr_;
    }
    bool primask() const {
        return primask_;
    }
    // Setting PRIMASK masks every configurable exception; clearing it is a
    // delivery point.
    void set_primask(bool masked);
    uint8_t basepri() const {
        return basepri_;
    }
    // BASEPRI 0 masks nothing; otherwise exceptions whose priority is not
    // numerically below it are held off. Lowering it is a delivery point.
    void set_basepri(uint8_t value);

    // --- Vector table -----------------------------------------------------
    void install(unsigned exception_number, ExceptionHandler isr, const char* name);
    ExceptionHandler handler(unsigned exception_number) const;
    // Name of an exception or interrupt, or nullptr if it has none.
    const char* name(unsigned exception_number) const;

    // --- NVIC (interrupt numbers, exception - 16) --------------------------
    void enable_irq(unsigned irq);  // a delivery point (a pending line may now be taken)
    void disable_irq(unsigned irq);
    bool irq_enabled(unsigned irq) const;

    // --- Pending state and priorities (exception numbers) -----------------
    // Pends an exception; a delivery point, so from unmasked code the
    // exception is taken before this returns.
    void set_pending(unsigned exception_number);
    // Pends without delivering (hardware models: the engine delivers after
    // the event that raised the line).
    void raise(unsigned exception_number);
    void clear_pending(unsigned exception_number);
    bool pending(unsigned exception_number) const;
    void set_priority(unsigned exception_number, uint8_t priority);
    // Fixed priorities of Reset, NMI and HardFault are -3, -2, -1.
    int priority(unsigned exception_number) const;

    // The priority below which an exception preempts what runs now
    // (256 in thread mode with no mask).
    int execution_priority() const;
    // True when a pending, enabled exception would wake a sleeping core
    // (whatever PRIMASK and BASEPRI say, as wait-for-interrupt does).
    bool wakeup_pending() const;
    // Takes every pending exception that the masks and the active
    // exceptions allow, highest priority first, nesting as the hardware
    // does. Returns when none can be taken.
    void deliver();

    unsigned nesting() const {
        return depth_;
    }
    unsigned active_at(unsigned level) const {
        return active_[level];
    }

    // For the RTOS port's context switch: enter an exception frame without a
    // handler call (the first task is started from it), and leave the frame
    // that switched to a context that starts fresh. See the port for why the
    // frame is always exactly one deep there.
    void enter_exception_frame(unsigned exception_number);
    void leave_exception_frame();

private:
    struct Line {
        ExceptionHandler handler = nullptr;
        const char* name = nullptr;
        bool enabled = false;
        bool pending = false;
        uint8_t priority = 0;
    };

    int active_priority() const;
    unsigned best_pending(int below) const;
    bool any_pending() const;
    void take(unsigned exception_number);

    Engine& engine_;
    std::array<Line, kExceptions> lines_{};
    // Pending lines as a bitmap, so that a delivery point looks only at
    // what is pending rather than at every line.
    static constexpr unsigned kPendingWords = (kExceptions + 63) / 64;
    std::array<uint64_t, kPendingWords> pending_bits_{};
    std::array<unsigned, kMaxNesting> active_{};
    unsigned depth_ = 0;
    unsigned ipsr_ = 0;
    bool primask_ = false;
    uint8_t basepri_ = 0;
};

}  // namespace wren::sim
