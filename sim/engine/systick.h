// The core's SysTick timer: a 24-bit down-counter on the processor clock
// that reloads from its reload register and, with TICKINT, pends the
// SysTick exception each time it wraps, every (reload + 1) cycles.
#pragma once

#include <cstdint>

namespace wren::sim {

class Engine;

class SysTick {
public:
    static constexpr uint32_t kEnable = 1u << 0;
    static constexpr uint32_t kTickInt = 1u << 1;
    static constexpr uint32_t kClkSource = 1u << 2;  // processor clock
    static constexpr uint32_t kCountFlag = 1u << 16;
    static constexpr uint32_t kMaxReload = 0x00FFFFFFu;

    explicit SysTick(Engine& engine) : engine_(engine) {}

    // Register interface (CSR, RVR, CVR).
    void write_control(uint32_t value);
    uint32_t read_control();  // reading clears COUNTFLAG
    void write_reload(uint32_t value);
    uint32_t read_reload() const {
        return reload_;
    }
    void write_current(uint32_t value);  // any write clears the counter
    uint32_t read_current() const;

    // The engine calls this when the core clock changes, so that the
    // remaining cycles of the running period are kept.
    void on_clock_change();

    uint64_t wraps() const {
        return wraps_;
    }

private:
    void schedule_next();
    void wrap();

    Engine& engine_;
    uint32_t control_ = 0;
    uint32_t reload_ = 0;
    uint64_t period_start_cycle_ = 0;  // cycle at which the counter (re)loaded
    uint64_t event_ = 0;               // pending wrap event, 0 if none
    uint64_t wraps_ = 0;
    bool count_flag_ = false;
};

}  // namespace wren::sim
