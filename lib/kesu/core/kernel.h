// Kernel control: interrupt-context detection, scheduler lock, tick and
// delays, critical sections, start-up of the kernel layer.
#pragma once

#include <cstdint>

#include "lib/kesu/core/base.h"

// True inside any exception or interrupt handler; otherwise true only if the
// scheduler has started and interrupts are globally masked (PRIMASK). Any
// context.
bool kesu_kernel_is_irq_or_masked();
// The scheduler is running (started and not suspended).
bool kesu_kernel_is_running();
// Suspends task switching. Returns 0 if it was running (now locked), 1 if it
// was already suspended, KesuStatusError before the scheduler starts.
// Thread context only (check failure otherwise).
int32_t kesu_kernel_lock();
// Restores a state returned by kesu_kernel_lock: 1 suspends and returns 1,
// 0 resumes and returns 0; anything else gives KesuStatusError. Thread
// context only.
int32_t kesu_kernel_restore_lock(int32_t lock);
uint32_t kesu_kernel_get_tick_frequency();  // 1000
// Scheduler tick count; any context.
uint32_t kesu_get_tick();
uint32_t kesu_ms_to_ticks(uint32_t ms);  // the identity: one tick is 1 ms
// Blocks the calling thread for `ticks`; 0 yields. Not from an interrupt,
// with interrupts masked, or from the idle task (check failure).
void kesu_delay_tick(uint32_t ticks);
// Blocks for at least `ms` (one tick more than asked, so that a partial
// first tick does not shorten it); spins instead in an interrupt, with
// interrupts masked or before the scheduler runs.
void kesu_delay_ms(uint32_t ms);
// Spins on the core's cycle counter.
void kesu_delay_us(uint32_t us);

// Brings up the kernel layer before the scheduler starts.
void kesu_init();
// Starts the scheduler; returns only if it fails to start.
void kesu_run();
// Hands the calling thread to the thread reaper; never returns.
[[noreturn]] void kesu_background();

// Critical sections. The token must be handed back on the context that
// produced it.
typedef struct {
    uint32_t isrm;        // BASEPRI before entry (meaningful when from_isr)
    bool from_isr;        // entered in a handler or with interrupts masked
    bool kernel_running;  // the scheduler was running at entry
} __KesuCriticalInfo;

__KesuCriticalInfo __kesu_critical_enter();
void __kesu_critical_exit(__KesuCriticalInfo info);

// The critical-section pair for the extent of a scope: the exit made matches
// the entry on every path out of the scope.
class KesuCriticalScope {
public:
    KesuCriticalScope() : info_(__kesu_critical_enter()) {}
    ~KesuCriticalScope() {
        __kesu_critical_exit(info_);
    }
    KesuCriticalScope(const KesuCriticalScope&) = delete;
    KesuCriticalScope& operator=(const KesuCriticalScope&) = delete;

private:
    __KesuCriticalInfo info_;
};
