// The timer task: runs calls that interrupts (and tasks) hand over to task
// context, in the order they were queued. At the top priority it runs as
// soon as something is queued, before the task an interrupt returns to.
#include "lib/rtos/kernel_internal.h"

namespace rtos {

namespace detail {

void timer_queue_init() {
    if (kernel.timer_queue_ready) {
        return;
    }
    queue_create_static(kTimerQueueLength, sizeof(PendedCall), kernel.timer_storage.data(), &kernel.timer_queue);
    kernel.timer_queue_ready = true;
}

void timer_task_main(void*) {
    for (;;) {
        PendedCall call{};
        if (queue_receive(&kernel.timer_queue, &call, kWaitForever)) {
            call.function(call.parameter1, call.parameter2);
        }
    }
}

}  // namespace detail

using namespace detail;

bool timer_pend_function_call(PendedFunction function, void* parameter1, uint32_t parameter2, Tick timeout) {
    RTOS_ASSERT(function != nullptr && "null pended function");
    timer_queue_init();
    const PendedCall call{function, parameter1, parameter2};
    return queue_send(&kernel.timer_queue, &call, timeout);
}

bool timer_pend_function_call_from_isr(PendedFunction function, void* parameter1, uint32_t parameter2, bool* woken) {
    RTOS_ASSERT(function != nullptr && "null pended function");
    {
        InterruptMask mask;
        timer_queue_init();
    }
    const PendedCall call{function, parameter1, parameter2};
    return queue_send_from_isr(&kernel.timer_queue, &call, woken);
}

}  // namespace rtos

// Default memory for the kernel's own tasks, so that the kernel runs without
// an application; the kernel layer supplies its own (strong) definitions.
namespace {

constexpr uint32_t kDefaultIdleStackWords = 512;
constexpr uint32_t kDefaultTimerStackWords = 512;

rtos::Task default_idle_task;
std::array<uint32_t, kDefaultIdleStackWords> default_idle_stack{};
rtos::Task default_timer_task;
std::array<uint32_t, kDefaultTimerStackWords> default_timer_stack{};

}  // namespace

extern "C" __attribute__((weak)) void vApplicationGetIdleTaskMemory(rtos::Task** tcb, uint32_t** stack,
                                                                    uint32_t* stack_depth_words) {
    *tcb = &default_idle_task;
    *stack = default_idle_stack.data();
    *stack_depth_words = kDefaultIdleStackWords;
}

extern "C" __attribute__((weak)) void vApplicationGetTimerTaskMemory(rtos::Task** tcb, uint32_t** stack,
                                                                     uint32_t* stack_depth_words) {
    *tcb = &default_timer_task;
    *stack = default_timer_stack.data();
    *stack_depth_words = kDefaultTimerStackWords;
}
