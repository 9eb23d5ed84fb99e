// Kernel control: interrupt-context detection, scheduler lock, tick and
// delays, critical sections, the memory of the scheduler's own tasks, and
// the start-up of the kernel layer.
#include "lib/kesu/core/kernel.h"

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/log.h"
#include "lib/kesu/core/memmgr.h"
#include "lib/kesu/core/record.h"
#include "lib/kesu/core/thread.h"
#include "lib/rtos/rtos.h"
#include "sim/soc/core.h"
#include "targets/wren/kesu_hal/cortex.h"

namespace {

constexpr uint32_t kTickFrequencyHz = 1000;
static_assert(kTickFrequencyHz == rtos::kTickRateHz, "one tick must stay one millisecond");

// The highest interrupt priority (lowest number) from which kernel calls are
// allowed: level 5 of the core's six priority bits.
constexpr uint32_t kCriticalBasepri = rtos::kMaxSyscallInterruptPriority;

// Stack of the scheduler's idle and timer tasks.
constexpr uint32_t kKernelTaskStackBytes = 2048;
constexpr uint32_t kKernelTaskStackWords = kKernelTaskStackBytes / sizeof(uint32_t);

// Delays from 1 to this many milliseconds get one tick more, so that a
// partial first tick never shortens them; longer ones would wrap into a
// short delay or into "forever", so they are used as they are.
constexpr uint32_t kLongestPaddedDelayMs = 0xFFFFFFFFu - 2u;

bool scheduler_started() {
    return rtos::scheduler_state() != rtos::SchedulerState::NotStarted;
}

// Every scheduler assertion ends in the crash report; the condition's text
// is not part of it, as on the chip where the assertion carries none.
void scheduler_assert_hook(const char* /*condition*/, const char* /*file*/, int /*line*/) {
    kesu_crash("FreeRTOS Assert");
}

void check_kernel_not_started() {
    kesu_check(!kesu_kernel_is_irq_or_masked());
    kesu_check(!scheduler_started());
}

void give_kernel_task_memory(rtos::Task** tcb, uint32_t** stack, uint32_t* stack_depth_words) {
    // Taken once when the scheduler starts and never given back: the pool
    // (the heap on this target) is the right place for memory that lives as
    // long as the system.
    *tcb = new (memmgr_alloc_from_pool(sizeof(rtos::Task))) rtos::Task();
    *stack = static_cast<uint32_t*>(memmgr_alloc_from_pool(kKernelTaskStackBytes));
    *stack_depth_words = kKernelTaskStackWords;
}

}  // namespace

bool kesu_kernel_is_irq_or_masked() {
    if (core_get_ipsr() != 0) {
        return true;
    }
    // Before the scheduler starts, interrupts are masked while the start-up
    // code runs on the main stack; that is not an interrupt context.
    return scheduler_started() && core_get_primask();
}

bool kesu_kernel_is_running() {
    return rtos::scheduler_state() == rtos::SchedulerState::Running;
}

int32_t kesu_kernel_lock() {
    kesu_check(!kesu_kernel_is_irq_or_masked());
    switch (rtos::scheduler_state()) {
        case rtos::SchedulerState::Running:
            rtos::scheduler_suspend();
            return 0;
        case rtos::SchedulerState::Suspended:
            // Somebody further out holds the lock: nesting it again would need
            // a second release that the caller, who saw 1, will never make.
            return 1;
        case rtos::SchedulerState::NotStarted:
            break;
    }
    return KesuStatusError;
}

int32_t kesu_kernel_restore_lock(int32_t lock) {
    kesu_check(!kesu_kernel_is_irq_or_masked());
    const rtos::SchedulerState state = rtos::scheduler_state();
    if (state == rtos::SchedulerState::NotStarted) {
        return KesuStatusError;
    }
    if (lock == 1) {
        // Restoring "locked" leaves task switching suspended, adding no
        // nesting level when it already is: the pair kesu_kernel_lock() -> 1,
        // kesu_kernel_restore_lock(1) must leave the outer lock's count
        // unchanged, or the outer release would never resume the scheduler.
        if (state == rtos::SchedulerState::Running) {
            rtos::scheduler_suspend();
        }
        return 1;
    }
    if (lock != 0) {
        return KesuStatusError;
    }
    if (state == rtos::SchedulerState::Suspended) {
        rtos::scheduler_resume();
    }
    // Another suspension further out keeps the scheduler stopped: the caller
    // asked for it to run, so that is reported.
    return kesu_kernel_is_running() ? KesuStatusOk : KesuStatusError;
}

uint32_t kesu_kernel_get_tick_frequency() {
    return kTickFrequencyHz;
}

uint32_t kesu_get_tick() {
    if (kesu_kernel_is_irq_or_masked()) {
        return rtos::tick_count_from_isr();
    }
    return rtos::tick_count();
}

uint32_t kesu_ms_to_ticks(uint32_t ms) {
    return ms;
}

void kesu_delay_tick(uint32_t ticks) {
    kesu_check(!kesu_kernel_is_irq_or_masked());
    kesu_check(scheduler_started());
    kesu_check(rtos::task_current() != rtos::task_idle_handle());
    if (ticks == 0) {
        // A yield: the switch request is taken as soon as the barriers have
        // made the pending bit visible to the core.
        core_pend_sv();
        core_dsb();
        core_isb();
        return;
    }
    rtos::task_delay(ticks);
}

void kesu_delay_ms(uint32_t ms) {
    if (kesu_kernel_is_irq_or_masked() || !kesu_kernel_is_running()) {
        // Nothing can block here: spin instead. The product is 32-bit on
        // purpose, as on the chip; the spin's own limit catches the delays
        // that are too long for it.
        if (ms != 0) {
            kesu_delay_us(ms * 1000u);
        }
        return;
    }
    uint32_t ticks = ms;
    if (ms >= 1 && ms <= kLongestPaddedDelayMs) {
        ++ticks;
    }
    kesu_delay_tick(ticks);
}

void kesu_delay_us(uint32_t us) {
    // The cycle counter's own wait, with its limit (one wrap of the 32-bit
    // counter) checked there.
    kesu_hal_cortex_delay_us(us);
}

void kesu_init() {
    check_kernel_not_started();
    rtos::set_assert_hook(&scheduler_assert_hook);
    kesu_thread_init();
    kesu_log_init();
    kesu_record_init();
}

void kesu_run() {
    check_kernel_not_started();
    rtos::scheduler_start();
}

void kesu_background() {
    kesu_thread_scrub();
}

// The standard library's abort, and every out-of-memory branch of the
// container code, end in the crash report.
void abort() noexcept {
    kesu_crash("AbortHandler");
}

// The standard library's error entry points (the prelude binds them here):
// on the chip their throw would find no handler and end in abort, so they
// go there at once.
namespace std {
void __throw_bad_exception() {
    abort();
}
void __throw_bad_alloc() {
    abort();
}
void __throw_bad_array_new_length() {
    abort();
}
void __throw_bad_cast() {
    abort();
}
void __throw_bad_typeid() {
    abort();
}
void __throw_logic_error(const char* /*what*/) {
    abort();
}
void __throw_domain_error(const char* /*what*/) {
    abort();
}
void __throw_invalid_argument(const char* /*what*/) {
    abort();
}
void __throw_length_error(const char* /*what*/) {
    abort();
}
void __throw_out_of_range(const char* /*what*/) {
    abort();
}
void __throw_out_of_range_fmt(const char* /*format*/, ...) {
    abort();
}
void __throw_runtime_error(const char* /*what*/) {
    abort();
}
void __throw_range_error(const char* /*what*/) {
    abort();
}
void __throw_overflow_error(const char* /*what*/) {
    abort();
}
void __throw_underflow_error(const char* /*what*/) {
    abort();
}
void __throw_system_error(int /*error*/) {
    abort();
}
void __throw_bad_function_call() {
    abort();
}
}  // namespace std

__KesuCriticalInfo __kesu_critical_enter() {
    __KesuCriticalInfo info{};
    info.from_isr = core_get_ipsr() != 0 || core_get_primask();
    info.kernel_running = kesu_kernel_is_running();
    if (info.from_isr) {
        info.isrm = core_get_basepri();
        // Only ever raise the mask: a handler that already holds off more
        // than the kernel's level keeps doing so.
        if (info.isrm == 0 || info.isrm > kCriticalBasepri) {
            core_set_basepri(kCriticalBasepri);
        }
        core_isb();
        core_dsb();
    } else if (info.kernel_running) {
        rtos::enter_critical();
    } else {
        core_disable_irq();
    }
    return info;
}

void __kesu_critical_exit(__KesuCriticalInfo info) {
    if (info.from_isr) {
        core_set_basepri(info.isrm);
    } else if (info.kernel_running) {
        rtos::exit_critical();
    } else {
        core_enable_irq();
    }
}

extern "C" void vApplicationGetIdleTaskMemory(rtos::Task** tcb, uint32_t** stack, uint32_t* stack_depth_words) {
    give_kernel_task_memory(tcb, stack, stack_depth_words);
}

extern "C" void vApplicationGetTimerTaskMemory(rtos::Task** tcb, uint32_t** stack, uint32_t* stack_depth_words) {
    give_kernel_task_memory(tcb, stack, stack_depth_words);
}
