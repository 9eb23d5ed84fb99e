// Misuse stops the chip through the assertion hook with a message that
// names the fault; it never corrupts state silently or hangs.
#include <functional>

#include "lib/rtos/test_hooks.h"
#include "tests/lib/rtos/rtos_test.h"

namespace rtos_test {
namespace {

using wren::test::advance_ms;
using wren::test::run_in_isr;
using wren::test::spawn;

// Level above the kernel's critical sections: such a handler must not call it.
constexpr uint8_t kTooUrgent = 0x10;

// One misuse: a body that breaks a kernel rule, and text that the halt message must contain.
struct MisuseCase {
    const char* name;
    std::function<void()> body;
    const char* message;
};

// This runs `fn` at run_in_isr's default level, unlike the too-urgent cases, which pass kTooUrgent
// explicitly.
void in_isr(std::function<void()> fn) {
    run_in_isr(fn);
}

// Makes `waiter` block on something of the body's and returns once it does.
void park(unsigned priority, std::function<void()> wait) {
    // The spawned task is always named "waiter"; the priority is the caller's.
    spawn("waiter", priority, std::move(wait));
}

// This is a function-local static, so the test instantiation below can count and name the cases
// before any test runs.
const std::vector<MisuseCase>& misuse_cases() {
    static const std::vector<MisuseCase> cases = {
        {"PriorityAtCreation", [] { spawn("too-high", rtos::kMaxPriorities, [] {}); }, "priority < kMaxPriorities"},
        {"PrioritySet", [] { rtos::task_priority_set(nullptr, 32); }, "priority < kMaxPriorities"},
        {"DelayFromInterrupt", [] { in_isr([] { rtos::task_delay(1); }); }, "blocking call from an interrupt"},
        {"QueueReceiveFromInterrupt",
         [] {
             WordQueue<1> queue;
             in_isr([&] {
                 uint32_t value = 0;
                 // A nonzero timeout makes this a blocking call, and that is rejected in a
                 // handler.
                 rtos::queue_receive(queue.handle, &value, 10);
             });
         },
         "blocking call from an interrupt"},
        {"QueueSendFromInterrupt",
         [] {
             WordQueue<1> queue;
             in_isr([&] {
                 const uint32_t value = 0;
                 rtos::queue_send(queue.handle, &value, 10);
             });
         },
         "blocking call from an interrupt"},
        {"SemaphoreTakeFromInterrupt",
         [] {
             rtos::Queue control;
             rtos::QueueHandle semaphore = rtos::semaphore_create_binary_static(&control);
             // A timeout of 0 is still refused from an interrupt, as the expected message shows;
             // the blocking form itself is the fault.
             in_isr([&] { rtos::semaphore_take(semaphore, 0); });
         },
         "blocking call from an interrupt"},
        {"EventWaitFromInterrupt",
         [] {
             rtos::EventGroup control;
             rtos::EventGroupHandle group = rtos::event_group_create_static(&control);
             in_isr([&] { rtos::event_group_wait_bits(group, 1, false, false, 10); });
         },
         "blocking call from an interrupt"},
        {"NotifyWaitFromInterrupt", [] { in_isr([] { rtos::task_notify_wait(0, 0, 0, nullptr, 10); }); },
         "blocking call from an interrupt"},
        {"StreamSendFromInterrupt",
         [] {
             // The first figure is the capacity and the argument is the trigger level.
             // "TriggerLevelAboveCapacity" below passes 9 to a capacity of 8.
             Stream<8> stream(1);
             in_isr([&] {
                 const uint8_t byte = 0;
                 rtos::stream_buffer_send(stream.handle, &byte, 1, 10);
             });
         },
         "blocking call from an interrupt"},
        {"StreamReceiveFromInterrupt",
         [] {
             Stream<8> stream(1);
             in_isr([&] {
                 uint8_t byte = 0;
                 rtos::stream_buffer_receive(stream.handle, &byte, 1, 10);
             });
         },
         "blocking call from an interrupt"},
        {"QueueSendFromTooUrgentInterrupt",
         [] {
             WordQueue<1> queue;
             run_in_isr(
                 [&] {
                     const uint32_t value = 0;
                     // This is the interrupt form of the call, yet it still halts: the check is on
                     // the handler's level, not on which call it makes.
                     rtos::queue_send_from_isr(queue.handle, &value, nullptr);
                 },
                 kTooUrgent);
         },
         "kernel call from an interrupt above the syscall priority"},
        {"EventSetFromTooUrgentInterrupt",
         [] {
             rtos::EventGroup control;
             rtos::EventGroupHandle group = rtos::event_group_create_static(&control);
             run_in_isr([&] { rtos::event_group_set_bits_from_isr(group, 1, nullptr); }, kTooUrgent);
         },
         "kernel call from an interrupt above the syscall priority"},
        {"MutexGivenFromInterrupt",
         [] {
             rtos::Queue control;
             rtos::QueueHandle mutex = rtos::mutex_create_static(&control);
             // Even the interrupt form of give is refused when the handle is a mutex.
             in_isr([&] { rtos::semaphore_give_from_isr(mutex, nullptr); });
         },
         "mutex used from an interrupt"},
        {"DeleteQueueSomeoneWaitsOn",
         [] {
             WordQueue<1> queue;
             // The waiter blocks forever on the empty queue, so the deletion that follows finds a
             // task still waiting.
             park(20, [&] {
                 uint32_t value = 0;
                 rtos::queue_receive(queue.handle, &value, rtos::kWaitForever);
             });
             rtos::queue_delete(queue.handle);
         },
         "deleting an object that a task waits on"},
        {"DeleteSemaphoreSomeoneWaitsOn",
         [] {
             rtos::Queue control;
             rtos::QueueHandle semaphore = rtos::semaphore_create_binary_static(&control);
             // A finite timeout counts as waiting as well, while the task is still blocked.
             park(20, [&] { rtos::semaphore_take(semaphore, 100); });
             rtos::queue_delete(semaphore);
         },
         "deleting an object that a task waits on"},
        {"DeleteMutexSomeoneWaitsOn",
         [] {
             rtos::Queue control;
             rtos::QueueHandle mutex = rtos::mutex_create_static(&control);
             // The body takes the free mutex first so that the waiter blocks on it.
             rtos::semaphore_take(mutex, 0);
             park(20, [&] { rtos::semaphore_take(mutex, rtos::kWaitForever); });
             rtos::queue_delete(mutex);
         },
         "deleting an object that a task waits on"},
        {"DeleteEventGroupSomeoneWaitsOn",
         [] {
             rtos::EventGroup control;
             rtos::EventGroupHandle group = rtos::event_group_create_static(&control);
             park(20, [&] { rtos::event_group_wait_bits(group, 1, false, false, rtos::kWaitForever); });
             rtos::event_group_delete(group);
         },
         "deleting an object that a task waits on"},
        {"DeleteStreamBufferSomeoneWaitsOn",
         [] {
             Stream<8> stream(1);
             park(20, [&] {
                 uint8_t byte = 0;
                 rtos::stream_buffer_receive(stream.handle, &byte, 1, rtos::kWaitForever);
             });
             rtos::stream_buffer_delete(stream.handle);
         },
         "deleting an object that a task waits on"},
        {"DeleteMutexHolder",
         [] {
             rtos::Queue control;
             rtos::QueueHandle mutex = rtos::mutex_create_static(&control);
             // The holder takes the free mutex and then suspends itself, so it still holds the
             // mutex when it is deleted.
             rtos::TaskHandle holder = spawn("holder", 20, [&] {
                 rtos::semaphore_take(mutex, 0);
                 rtos::task_suspend(nullptr);
             });
             rtos::task_delete(holder);
         },
         "deleting a task that holds a mutex"},
        {"DelayFromIdleTask",
         [] {
             // The hook runs in the idle task; advancing time lets the idle task run and call it.
             rtos::kernel_set_idle_hook_for_test([] { rtos::task_delay(1); });
             advance_ms(1);
         },
         "the idle task must never block"},
        {"BlockInsideCriticalSection",
         [] {
             // The section is never exited, so the delay comes while it is still open.
             rtos::enter_critical();
             rtos::task_delay(1);
         },
         "blocking call inside a critical section"},
        {"BlockWithSchedulerSuspended",
         [] {
             rtos::scheduler_suspend();
             rtos::task_delay(1);
         },
         "blocking call with the scheduler suspended"},
        {"NullQueue",
         [] {
             const uint32_t value = 0;
             rtos::queue_send(nullptr, &value, 0);
         },
         "null queue handle"},
        {"NullSemaphore", [] { rtos::semaphore_take(nullptr, 0); }, "null semaphore handle"},
        {"NullEventGroup", [] { rtos::event_group_set_bits(nullptr, 1); }, "null event group handle"},
        {"NullStreamBuffer", [] { rtos::stream_buffer_bytes_available(nullptr); }, "null stream buffer handle"},
        {"NullNotifyTarget", [] { rtos::task_notify(nullptr, 0, 0, rtos::NotifyAction::Increment); },
         "null task handle"},
        {"NotifyIndexOutOfRange",
         [] { rtos::task_notify(rtos::task_current(), rtos::kNotifyWords, 0, rtos::NotifyAction::Increment); },
         "notification index out of range"},
        {"EventBitAboveTheGroup",
         [] {
             rtos::EventGroup control;
             // Bits 0 through 23 are usable; 1u << 24 is the lowest bit that is refused.
             rtos::event_group_set_bits(rtos::event_group_create_static(&control), 1u << 24);
         },
         "event bits above bit 23"},
        {"TriggerLevelAboveCapacity", [] { Stream<8> stream(9); }, "trigger level above the stream buffer's capacity"},
        {"OverwriteOnALongQueue",
         [] {
             // A queue of length 2 refuses overwrite even while it is empty.
             WordQueue<2> queue;
             const uint32_t value = 0;
             rtos::queue_overwrite(queue.handle, &value);
         },
         "overwrite on a queue longer than one item"},
        {"ExitCriticalWithoutEnter", [] { rtos::exit_critical(); }, "critical section exited more often than entered"},
    };
    return cases;
}

// The parameter is an index into misuse_cases().
class Misuse : public KernelTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(Misuse, HaltsWithANamedAssertion) {
    const MisuseCase& c = misuse_cases()[GetParam()];
    auto outcome = run_firmware([&] {
        // Every body is expected to halt inside the kernel; reaching the next line means it
        // returned.
        c.body();
        ADD_FAILURE() << "the misuse returned";
    });
    EXPECT_HALT(outcome, c.message);
    // rfind with position 0 is a starts-with test: the message must begin with the assertion
    // prefix.
    EXPECT_EQ(outcome.halt_message.rfind("rtos assert: ", 0), 0u) << outcome.halt_message;
}

// The range covers every case, and each test takes its case's name.
INSTANTIATE_TEST_SUITE_P(Cases, Misuse, ::testing::Range<size_t>(0, misuse_cases().size()),
                         [](const auto& p) { return std::string(misuse_cases()[p.param].name); });

TEST_F(KernelTest, DefaultHaltMessageNamesTheConditionAndWhereItFailed) {
    auto outcome = run_firmware([] { rtos::task_priority_set(nullptr, 40); });
    // The default message quotes the whole asserted expression, including its description literal,
    // followed by " at " and the file and line.
    EXPECT_HALT(outcome, "rtos assert: priority < kMaxPriorities && \"task priority out of range\" at ");
    EXPECT_HALT(outcome, "tasks.cpp:");
}

// This is global so that the hook, a lambda that captures nothing, can reach it.
std::vector<std::string> hooked_conditions;

TEST_F(KernelTest, AssertHookSeesTheConditionAndAHookThatReturnsStillHalts) {
    hooked_conditions.clear();
    auto outcome = run_firmware([] {
        // The hook only records the condition and returns. The run must halt anyway, which is why
        // the line after the failing call is never reached.
        rtos::set_assert_hook(
            [](const char* condition, const char*, int) { hooked_conditions.emplace_back(condition); });
        rtos::task_priority_set(nullptr, 32);
        ADD_FAILURE() << "returned from a failed assertion";
    });
    ASSERT_EQ(hooked_conditions.size(), 1u);
    EXPECT_NE(hooked_conditions[0].find("task priority out of range"), std::string::npos);
    EXPECT_HALT(outcome, "rtos assert: priority < kMaxPriorities");
}

}  // namespace
}  // namespace rtos_test
