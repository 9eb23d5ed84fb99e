// Mutexes, semaphores, event flags, message queues and stream buffers on the
// simulated chip, in virtual time.
#include "tests/lib/kesu/core/sync_test.h"

#include <array>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "lib/kesu/core/event_flag.h"
#include "lib/kesu/core/memmgr.h"
#include "lib/kesu/core/message_queue.h"
#include "lib/kesu/core/mutex.h"
#include "lib/kesu/core/semaphore.h"
#include "lib/kesu/core/stream_buffer.h"
#include "lib/rtos/test_hooks.h"
#include "sim/soc/core.h"

namespace sync_test {
namespace {

using wren::test::advance_ms;
using wren::test::run_in_isr;
using wren::test::SimTest;
using wren::test::spawn;

// A task spawned at this priority runs before spawn returns, up to its first block or its end.
// Several tests depend on this, for example RecursiveMutexNeedsOneReleasePerAcquire reading
// `other` right after spawn.
constexpr unsigned kHigherPriority = 20;  // above the test body's 16

// The group's bits without changing them: a clear of nothing returns them.
uint32_t peek(KesuEventFlag* flags) {
    // Clearing with mask 0 changes nothing, and clear returns the bits as they were before the
    // call. This only reads the current group when called from a thread, since interrupt-side
    // changes are queued.
    return kesu_event_flag_clear(flags, 0);
}

// --- Blocking operations: result and time --------------------------------------

// An object that the body cannot have at once. With `relent`, another task
// makes it available 3 ticks after the attempt starts. Returns the attempt.
using Attempt = std::function<KesuStatus(uint32_t timeout)>;
// prepare builds a fresh object on every call, so no case sees state left by another.
struct Contender {
    std::string name;
    // Called inside the firmware before the start tick is taken, so its setup, including any
    // spawn, is not counted in the measured ticks.
    std::function<Attempt(bool relent)> prepare;
};

const std::vector<Contender> kContenders = {
    {"SemaphoreAcquire",
     [](bool relent) -> Attempt {
         // With maximum one and count zero, the attempt cannot succeed until the relenting task
         // releases the semaphore.
         KesuSemaphore* sem = kesu_semaphore_alloc(1, 0);
         if (relent) {
             // Being higher priority, the task starts at once and goes to sleep. The 3 ms sleep is
             // what the Wait table counts as 3 ticks.
             spawn("relent", kHigherPriority, [sem] {
                 advance_ms(3);
                 EXPECT_EQ(kesu_semaphore_release(sem), KesuStatusOk);
             });
         }
         return [sem](uint32_t timeout) { return kesu_semaphore_acquire(sem, timeout); };
     }},
    {"MutexAcquire",
     [](bool relent) -> Attempt {
         KesuMutex* mutex = kesu_mutex_alloc(KesuMutexTypeNormal);
         // Unlike the other contenders, the holder is spawned in both cases so that the mutex is
         // always taken before the attempt. Without relent it holds the mutex for 100000 ms,
         // longer than any finite timeout in kWaits; waiting forever is only paired with relent.
         spawn("holder", kHigherPriority, [mutex, relent] {
             EXPECT_EQ(kesu_mutex_acquire(mutex, 0), KesuStatusOk);
             advance_ms(relent ? 3 : 100000);
             EXPECT_EQ(kesu_mutex_release(mutex), KesuStatusOk);
         });
         return [mutex](uint32_t timeout) { return kesu_mutex_acquire(mutex, timeout); };
     }},
    {"MessageQueueGet",
     [](bool relent) -> Attempt {
         // One empty slot, so a get must wait for the relenting put.
         KesuMessageQueue* queue = kesu_message_queue_alloc(1, sizeof(uint32_t));
         if (relent) {
             spawn("relent", kHigherPriority, [queue] {
                 advance_ms(3);
                 const uint32_t value = 7;
                 EXPECT_EQ(kesu_message_queue_put(queue, &value, 0), KesuStatusOk);
             });
         }
         return [queue](uint32_t timeout) {
             uint32_t value = 0;
             return kesu_message_queue_get(queue, &value, timeout);
         };
     }},
    {"MessageQueuePut",
     [](bool relent) -> Attempt {
         // The single slot is filled first, so the attempt's put must wait until the relenting
         // task reads that message out.
         KesuMessageQueue* queue = kesu_message_queue_alloc(1, sizeof(uint32_t));
         const uint32_t first = 1;
         EXPECT_EQ(kesu_message_queue_put(queue, &first, 0), KesuStatusOk);
         if (relent) {
             spawn("relent", kHigherPriority, [queue] {
                 advance_ms(3);
                 uint32_t value = 0;
                 EXPECT_EQ(kesu_message_queue_get(queue, &value, 0), KesuStatusOk);
             });
         }
         return [queue](uint32_t timeout) {
             const uint32_t value = 2;
             return kesu_message_queue_put(queue, &value, timeout);
         };
     }},
    {"EventFlagWait",
     [](bool relent) -> Attempt {
         // With an empty group, waiting for bit 0x1 blocks until the relenting set.
         KesuEventFlag* flags = kesu_event_flag_alloc();
         if (relent) {
             spawn("relent", kHigherPriority, [flags] {
                 advance_ms(3);
                 kesu_event_flag_set(flags, 0x1);
             });
         }
         // kesu_event_flag_wait returns flag codes rather than a status. Mapping them to statuses
         // lets one Wait table serve every contender, and any other result must be the matched
         // bit.
         return [flags](uint32_t timeout) -> KesuStatus {
             const uint32_t result = kesu_event_flag_wait(flags, 0x1, KesuFlagWaitAny, timeout);
             if (result == KesuFlagErrorResource) {
                 return KesuStatusErrorResource;
             }
             if (result == KesuFlagErrorTimeout) {
                 return KesuStatusErrorTimeout;
             }
             EXPECT_EQ(result, 0x1u);
             return KesuStatusOk;
         };
     }},
};

struct Wait {
    std::string name;
    uint32_t timeout;
    bool relent;
    KesuStatus expected;
    // Ticks from the start of the attempt to its return. This is the full timeout when nobody
    // relents, and 3 when the object becomes free.
    rtos::Tick expected_ticks;
    bool across_tick_wrap = false;  // the wait starts two ticks before the counter wraps
};

// A zero timeout fails at once with KesuStatusErrorResource, not KesuStatusErrorTimeout. Every
// relenting case frees the object at 3 ticks, inside the 5-tick timeout.
const std::vector<Wait> kWaits = {
    {"ZeroTimeoutFindsNothing", 0, false, KesuStatusErrorResource, 0},
    {"TimeoutExpires", 5, false, KesuStatusErrorTimeout, 5},
    {"AvailableBeforeTheTimeout", 5, true, KesuStatusOk, 3},
    {"AvailableWhileWaitingForever", KesuWaitForever, true, KesuStatusOk, 3},
    {"TimeoutExpiresAcrossTheTickWrap", 5, false, KesuStatusErrorTimeout, 5, true},
    {"AvailableAcrossTheTickWrap", 5, true, KesuStatusOk, 3, true},
};

class BlockingTest : public SimTest, public ::testing::WithParamInterface<std::tuple<Contender, Wait>> {};

TEST_P(BlockingTest, ResultAndTimeFollowTheTimeout) {
    const auto& [contender, wait] = GetParam();
    auto outcome = run_firmware([&] {
        if (wait.across_tick_wrap) {
            // The tick is set two ticks before the wrap, so a five-tick timeout starting at
            // 0xFFFFFFFE ends at tick 3. Timeouts and ticks_since must count correctly across that
            // wrap. The tick is set before prepare so the relenting task's sleep spans the wrap
            // too.
            rtos::kernel_set_tick_for_test(0xFFFFFFFEu);
        }
        const Attempt attempt = contender.prepare(wait.relent);
        const rtos::Tick start = rtos::tick_count();
        EXPECT_EQ(attempt(wait.timeout), wait.expected);
        EXPECT_EQ(ticks_since(start), wait.expected_ticks);
    });
    EXPECT_FINISHED(outcome);
}

struct BlockingName {
    // Joins the two names, for example "SemaphoreAcquire_TimeoutExpires", because a tuple
    // parameter has no single name field.
    std::string operator()(const ::testing::TestParamInfo<std::tuple<Contender, Wait>>& param) const {
        return std::get<0>(param.param).name + "_" + std::get<1>(param.param).name;
    }
};

// Every contender meets every wait: 5 × 6 = 30 cases.
INSTANTIATE_TEST_SUITE_P(Sync, BlockingTest,
                         ::testing::Combine(::testing::ValuesIn(kContenders), ::testing::ValuesIn(kWaits)),
                         BlockingName{});

// --- Interrupt rules -------------------------------------------------------------

// Where nothing may block: an interrupt handler, or a thread that masked
// interrupts. Both follow the same rules.
struct Context {
    std::string name;
    // Runs the callback inside the context and returns once the callback is done.
    std::function<void(const std::function<void()>&)> run;
};

const std::vector<Context> kNonBlockingContexts = {
    {"Interrupt", [](const std::function<void()>& fn) { run_in_isr(fn); }},
    {"MaskedThread",
     [](const std::function<void()>& fn) {
         // Interrupts are enabled again only after fn returns, so the whole callback runs masked.
         core_disable_irq();
         fn();
         core_enable_irq();
     }},
};

class NonBlockingTest : public SimTest, public ::testing::WithParamInterface<Context> {};

TEST_P(NonBlockingTest, SemaphoreRefusesATimeoutAndOtherwiseNeverWaits) {
    auto outcome = run_firmware([&] {
        KesuSemaphore* sem = kesu_semaphore_alloc(2, 1);
        GetParam().run([&] {
            // A nonzero timeout is refused with KesuStatusErrorParameter and leaves the count at
            // 1. Zero-timeout calls work as they do in a thread and never wait.
            EXPECT_EQ(kesu_semaphore_acquire(sem, 10), KesuStatusErrorParameter);
            EXPECT_EQ(kesu_semaphore_get_count(sem), 1u);
            EXPECT_EQ(kesu_semaphore_acquire(sem, 0), KesuStatusOk);
            EXPECT_EQ(kesu_semaphore_acquire(sem, 0), KesuStatusErrorResource);
            EXPECT_EQ(kesu_semaphore_release(sem), KesuStatusOk);
            EXPECT_EQ(kesu_semaphore_release(sem), KesuStatusOk);
            // The count is now 2 of a maximum of 2, so a third release would exceed the maximum
            // and is refused.
            EXPECT_EQ(kesu_semaphore_release(sem), KesuStatusErrorResource);
            EXPECT_EQ(kesu_semaphore_get_count(sem), 2u);
            EXPECT_EQ(kesu_semaphore_get_space(sem), 0u);
        });
        kesu_semaphore_free(sem);
    });
    EXPECT_FINISHED(outcome);
}

TEST_P(NonBlockingTest, MessageQueueRefusesATimeoutAndAResetAndOtherwiseNeverWaits) {
    auto outcome = run_firmware([&] {
        KesuMessageQueue* queue = kesu_message_queue_alloc(1, sizeof(uint32_t));
        GetParam().run([&] {
            const uint32_t in = 0xC0FFEE;
            uint32_t out = 0;
            EXPECT_EQ(kesu_message_queue_put(queue, &in, 10), KesuStatusErrorParameter);
            EXPECT_EQ(kesu_message_queue_get_count(queue), 0u);
            EXPECT_EQ(kesu_message_queue_put(queue, &in, 0), KesuStatusOk);
            EXPECT_EQ(kesu_message_queue_put(queue, &in, 0), KesuStatusErrorResource);
            EXPECT_EQ(kesu_message_queue_get_space(queue), 0u);
            // A reset is refused here with KesuStatusErrorISR. The queue stays full, and the
            // message is still there for the get below.
            EXPECT_EQ(kesu_message_queue_reset(queue), KesuStatusErrorISR);
            EXPECT_EQ(kesu_message_queue_get(queue, &out, 10), KesuStatusErrorParameter);
            EXPECT_EQ(kesu_message_queue_get_count(queue), 1u);
            EXPECT_EQ(kesu_message_queue_get(queue, &out, 0), KesuStatusOk);
            EXPECT_EQ(out, in);
            EXPECT_EQ(kesu_message_queue_get(queue, &out, 0), KesuStatusErrorResource);
        });
        kesu_message_queue_free(queue);
    });
    EXPECT_FINISHED(outcome);
}

TEST_P(NonBlockingTest, MutexIsNeverTakenOrGivenButItsOwnerIsKnown) {
    auto outcome = run_firmware([&] {
        KesuMutex* mutex = kesu_mutex_alloc(KesuMutexTypeRecursive);
        ASSERT_EQ(kesu_mutex_acquire(mutex, 0), KesuStatusOk);
        const KesuThreadId self = rtos::task_current();
        GetParam().run([&] {
            // Both calls are refused with KesuStatusErrorISR and change neither the owner nor the
            // recursion depth; only reading the owner works in this context.
            EXPECT_EQ(kesu_mutex_acquire(mutex, 0), KesuStatusErrorISR);
            EXPECT_EQ(kesu_mutex_release(mutex), KesuStatusErrorISR);
            EXPECT_EQ(kesu_mutex_get_owner(mutex), self);
        });
        // Nothing above counted: one release frees it.
        EXPECT_EQ(kesu_mutex_release(mutex), KesuStatusOk);
        EXPECT_EQ(kesu_mutex_get_owner(mutex), nullptr);
        kesu_mutex_free(mutex);
    });
    EXPECT_FINISHED(outcome);
}

TEST_P(NonBlockingTest, StreamBufferMovesWhatItCanAtOnceAndRefusesAReset) {
    auto outcome = run_firmware([&] {
        KesuStreamBuffer* buffer = kesu_stream_buffer_alloc(4, 1);
        GetParam().run([&] {
            // The timeout of 100 is not honoured. The send writes the 4 bytes that fit and drops
            // the rest without waiting.
            EXPECT_EQ(kesu_stream_buffer_send(buffer, "abcdef", 6, 100), 4u);
            EXPECT_EQ(kesu_stream_buffer_reset(buffer), KesuStatusErrorISR);
            std::array<char, 8> out{};
            // The 4 bytes come back at once, and the zeroed 8-byte array keeps the string
            // terminated. The next receive finds the buffer empty and returns 0 immediately
            // despite its timeout.
            EXPECT_EQ(kesu_stream_buffer_receive(buffer, out.data(), out.size(), 100), 4u);
            EXPECT_STREQ(out.data(), "abcd");
            EXPECT_EQ(kesu_stream_buffer_receive(buffer, out.data(), out.size(), 100), 0u);
        });
        kesu_stream_buffer_free(buffer);
    });
    EXPECT_FINISHED(outcome);
}

INSTANTIATE_TEST_SUITE_P(Sync, NonBlockingTest, ::testing::ValuesIn(kNonBlockingContexts), CaseName{});

// An interrupt that makes an object available wakes the higher-priority
// thread waiting for it at its exit, before the interrupted thread goes on.
struct Wakeup {
    std::string name;
    // Creates the object; returns what the waiter does and what the
    // interrupt does.
    std::function<std::pair<std::function<void()>, std::function<void()>>()> prepare;
};

const std::vector<Wakeup> kWakeups = {
    {"SemaphoreRelease",
     [] {
         KesuSemaphore* sem = kesu_semaphore_alloc(1, 0);
         return std::make_pair(
             std::function<void()>([sem] { EXPECT_EQ(kesu_semaphore_acquire(sem, KesuWaitForever), KesuStatusOk); }),
             std::function<void()>([sem] { EXPECT_EQ(kesu_semaphore_release(sem), KesuStatusOk); }));
     }},
    {"MessageQueuePut",
     [] {
         // Two empty slots, so the waiter's get blocks until the interrupt's put.
         KesuMessageQueue* queue = kesu_message_queue_alloc(2, sizeof(uint16_t));
         return std::make_pair(std::function<void()>([queue] {
                                   uint16_t value = 0;
                                   EXPECT_EQ(kesu_message_queue_get(queue, &value, KesuWaitForever), KesuStatusOk);
                                   EXPECT_EQ(value, 0xBEEF);
                               }),
                               std::function<void()>([queue] {
                                   const uint16_t value = 0xBEEF;
                                   EXPECT_EQ(kesu_message_queue_put(queue, &value, 0), KesuStatusOk);
                               }));
     }},
    {"MessageQueueGet",
     [] {
         // The single slot holds 1, so the waiter's put of 2 blocks. The interrupt's get makes
         // room and must read the 1.
         KesuMessageQueue* queue = kesu_message_queue_alloc(1, sizeof(uint16_t));
         const uint16_t first = 1;
         EXPECT_EQ(kesu_message_queue_put(queue, &first, 0), KesuStatusOk);
         return std::make_pair(std::function<void()>([queue] {
                                   const uint16_t second = 2;
                                   EXPECT_EQ(kesu_message_queue_put(queue, &second, KesuWaitForever), KesuStatusOk);
                               }),
                               std::function<void()>([queue] {
                                   uint16_t value = 0;
                                   EXPECT_EQ(kesu_message_queue_get(queue, &value, 0), KesuStatusOk);
                                   EXPECT_EQ(value, 1);
                               }));
     }},
    {"StreamBufferSend",
     [] {
         // With a trigger level of 2, the two bytes "hi" reach it in one send, so the blocked
         // reader is woken and returns exactly those 2 bytes.
         KesuStreamBuffer* buffer = kesu_stream_buffer_alloc(8, 2);
         return std::make_pair(
             std::function<void()>([buffer] {
                 std::array<char, 8> out{};
                 EXPECT_EQ(kesu_stream_buffer_receive(buffer, out.data(), 8, KesuWaitForever), 2u);
             }),
             std::function<void()>([buffer] { EXPECT_EQ(kesu_stream_buffer_send(buffer, "hi", 2, 0), 2u); }));
     }},
    {"EventFlagSet",
     [] {
         // From an interrupt, set returns the requested bits, which here are 0x10.
         KesuEventFlag* flags = kesu_event_flag_alloc();
         return std::make_pair(
             std::function<void()>(
                 [flags] { EXPECT_EQ(kesu_event_flag_wait(flags, 0x10, KesuFlagWaitAny, KesuWaitForever), 0x10u); }),
             std::function<void()>([flags] { EXPECT_EQ(kesu_event_flag_set(flags, 0x10), 0x10u); }));
     }},
};

class InterruptWakeupTest : public SimTest, public ::testing::WithParamInterface<Wakeup> {};

TEST_P(InterruptWakeupTest, WaiterRunsAsTheInterruptReturns) {
    auto outcome = run_firmware([&] {
        auto [waiter, interrupt] = GetParam().prepare();
        bool woken = false;
        // The waiter outranks the body, so it runs at once and blocks inside waiter(), leaving
        // woken false.
        spawn("waiter", kHigherPriority, [&woken, waiter = waiter] {
            waiter();
            woken = true;
        });
        ASSERT_FALSE(woken);
        run_in_isr([&woken, interrupt = interrupt] {
            interrupt();
            // woken is still false inside the handler, because the woken waiter cannot run until
            // the interrupt returns.
            EXPECT_FALSE(woken);
        });
        // woken is true straight after run_in_isr, because the switch to the waiter happened at
        // interrupt exit, before the body resumed.
        EXPECT_TRUE(woken);
    });
    EXPECT_FINISHED(outcome);
}

INSTANTIATE_TEST_SUITE_P(Sync, InterruptWakeupTest, ::testing::ValuesIn(kWakeups), CaseName{});

// --- Semaphores -------------------------------------------------------------------

class SyncTest : public SimTest {};

TEST_F(SyncTest, SingleCountSemaphoreCreatedFullIsTakenOnceWithoutWaiting) {
    auto outcome = run_firmware([] {
        // Maximum 1 and count 1 make the semaphore full from the start, with no space.
        KesuSemaphore* sem = kesu_semaphore_alloc(1, 1);
        EXPECT_EQ(kesu_semaphore_get_count(sem), 1u);
        EXPECT_EQ(kesu_semaphore_get_space(sem), 0u);
        const rtos::Tick start = rtos::tick_count();
        // The semaphore is available at once, so the timeout of 10 is not spent. The second
        // attempt fails immediately, and the elapsed ticks stay 0.
        EXPECT_EQ(kesu_semaphore_acquire(sem, 10), KesuStatusOk);
        EXPECT_EQ(kesu_semaphore_acquire(sem, 0), KesuStatusErrorResource);
        EXPECT_EQ(ticks_since(start), 0u);
        kesu_semaphore_free(sem);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(SyncTest, SingleCountSemaphoreCreatedEmptyTakesOneReleaseOnly) {
    auto outcome = run_firmware([] {
        KesuSemaphore* sem = kesu_semaphore_alloc(1, 0);
        EXPECT_EQ(kesu_semaphore_get_count(sem), 0u);
        EXPECT_EQ(kesu_semaphore_release(sem), KesuStatusOk);
        // The first release already reaches the maximum of 1, so the second is refused.
        EXPECT_EQ(kesu_semaphore_release(sem), KesuStatusErrorResource);
        EXPECT_EQ(kesu_semaphore_get_count(sem), 1u);
        kesu_semaphore_free(sem);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(SyncTest, CountingSemaphoreCountsBetweenZeroAndItsMaximum) {
    auto outcome = run_firmware([] {
        // Space is maximum minus count: 3 − 1 = 2 here, and 3 − 0 = 3 after the three acquires.
        KesuSemaphore* sem = kesu_semaphore_alloc(3, 1);
        EXPECT_EQ(kesu_semaphore_get_count(sem), 1u);
        EXPECT_EQ(kesu_semaphore_get_space(sem), 2u);
        EXPECT_EQ(kesu_semaphore_release(sem), KesuStatusOk);
        EXPECT_EQ(kesu_semaphore_release(sem), KesuStatusOk);
        EXPECT_EQ(kesu_semaphore_release(sem), KesuStatusErrorResource);
        EXPECT_EQ(kesu_semaphore_get_count(sem), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(kesu_semaphore_acquire(sem, 0), KesuStatusOk);
        }
        EXPECT_EQ(kesu_semaphore_acquire(sem, 0), KesuStatusErrorResource);
        EXPECT_EQ(kesu_semaphore_get_space(sem), 3u);
        kesu_semaphore_free(sem);
    });
    EXPECT_FINISHED(outcome);
}

// --- Mutexes -------------------------------------------------------------------------

TEST_F(SyncTest, NormalMutexIsTakenOnceAndReleasedOnlyByItsOwner) {
    auto outcome = run_firmware([] {
        KesuMutex* mutex = kesu_mutex_alloc(KesuMutexTypeNormal);
        EXPECT_EQ(kesu_mutex_get_owner(mutex), nullptr);
        EXPECT_EQ(kesu_mutex_acquire(mutex, 0), KesuStatusOk);
        EXPECT_EQ(kesu_mutex_get_owner(mutex), rtos::task_current());
        // Not recursive: the owner's second take is refused like anyone's.
        EXPECT_EQ(kesu_mutex_acquire(mutex, 0), KesuStatusErrorResource);
        // The intruder runs at spawn while the body holds the mutex. A task that is not the owner
        // can neither release nor take it.
        spawn("intruder", kHigherPriority, [mutex] {
            EXPECT_EQ(kesu_mutex_release(mutex), KesuStatusErrorResource);
            EXPECT_EQ(kesu_mutex_acquire(mutex, 0), KesuStatusErrorResource);
        });
        EXPECT_EQ(kesu_mutex_release(mutex), KesuStatusOk);
        EXPECT_EQ(kesu_mutex_get_owner(mutex), nullptr);
        // Releasing a mutex that is already free is refused.
        EXPECT_EQ(kesu_mutex_release(mutex), KesuStatusErrorResource);
        kesu_mutex_free(mutex);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(SyncTest, RecursiveMutexNeedsOneReleasePerAcquire) {
    auto outcome = run_firmware([] {
        KesuMutex* mutex = kesu_mutex_alloc(KesuMutexTypeRecursive);
        const KesuThreadId self = rtos::task_current();
        // The owner's three acquires nest. After two releases the depth is 1, so the body still
        // owns the mutex.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(kesu_mutex_acquire(mutex, 0), KesuStatusOk);
        }
        EXPECT_EQ(kesu_mutex_release(mutex), KesuStatusOk);
        EXPECT_EQ(kesu_mutex_release(mutex), KesuStatusOk);
        EXPECT_EQ(kesu_mutex_get_owner(mutex), self);
        KesuStatus other = KesuStatusError;
        // other starts as KesuStatusError, so the check below also proves that the spawned task
        // ran before spawn returned.
        spawn("other", kHigherPriority, [&] {
            other = kesu_mutex_acquire(mutex, 0);
            EXPECT_EQ(kesu_mutex_release(mutex), KesuStatusErrorResource);
        });
        EXPECT_EQ(other, KesuStatusErrorResource);
        EXPECT_EQ(kesu_mutex_release(mutex), KesuStatusOk);
        EXPECT_EQ(kesu_mutex_get_owner(mutex), nullptr);
        EXPECT_EQ(kesu_mutex_release(mutex), KesuStatusErrorResource);
        kesu_mutex_free(mutex);
    });
    EXPECT_FINISHED(outcome);
}

// --- Event flags -------------------------------------------------------------------

TEST_F(SyncTest, EventFlagSetReturnsTheBitsAfterAndClearTheBitsBefore) {
    auto outcome = run_firmware([] {
        KesuEventFlag* flags = kesu_event_flag_alloc();
        // set returns the group after the change: 0x1, then 0x800001. clear returns it before the
        // change: the first clear returns 0x800001, and the second, with bit 0 already gone,
        // returns 0x800000. The misuse cases halt on 1u << 24, so 0x800000 is the top bit that can
        // be used.
        EXPECT_EQ(kesu_event_flag_set(flags, 0x1), 0x1u);
        EXPECT_EQ(kesu_event_flag_set(flags, 0x800000), 0x800001u);
        EXPECT_EQ(kesu_event_flag_clear(flags, 0x1), 0x800001u);
        EXPECT_EQ(kesu_event_flag_clear(flags, 0x1), 0x800000u);
        EXPECT_EQ(peek(flags), 0x800000u);
        kesu_event_flag_free(flags);
    });
    EXPECT_FINISHED(outcome);
}

struct FlagWait {
    std::string name;
    uint32_t initial;
    uint32_t wanted;
    uint32_t options;
    // On success, the group's bits as they stood when the wait matched, not only the wanted ones;
    // on failure, the flag error code.
    uint32_t expected;
    // The bits left in the group once the wait has returned.
    uint32_t after;
};

// In the Any cases, 0b101 & 0b011 = 0b001 is non-empty, so the wait matches and returns 0b101;
// without KesuFlagNoClear it clears the wanted 0b011, leaving 0b100. The All cases need both bits
// of 0b011, and 0b101 lacks 0b010, so that wait fails and keeps every bit.
const std::vector<FlagWait> kFlagWaits = {
    {"AnyMatchClearsTheWaitedBits", 0b101, 0b011, KesuFlagWaitAny, 0b101, 0b100},
    {"AnyMatchWithNoClearKeepsThem", 0b101, 0b011, KesuFlagWaitAny | KesuFlagNoClear, 0b101, 0b101},
    {"AnyWithoutAMatchFails", 0b100, 0b011, KesuFlagWaitAny, KesuFlagErrorResource, 0b100},
    {"AllMissingOneFailsAndKeepsThem", 0b101, 0b011, KesuFlagWaitAll, KesuFlagErrorResource, 0b101},
    {"AllPresentClearsTheWaitedBits", 0b111, 0b011, KesuFlagWaitAll, 0b111, 0b100},
    {"AllPresentWithNoClearKeepsThem", 0b111, 0b011, KesuFlagWaitAll | KesuFlagNoClear, 0b111, 0b111},
};

class FlagWaitTest : public SimTest, public ::testing::WithParamInterface<FlagWait> {};

TEST_P(FlagWaitTest, ResultAndRemainingBits) {
    const FlagWait& c = GetParam();
    auto outcome = run_firmware([&] {
        KesuEventFlag* flags = kesu_event_flag_alloc();
        kesu_event_flag_set(flags, c.initial);
        // With a zero timeout, a failing case returns at once with KesuFlagErrorResource.
        EXPECT_EQ(kesu_event_flag_wait(flags, c.wanted, c.options, 0), c.expected);
        EXPECT_EQ(peek(flags), c.after);
        kesu_event_flag_free(flags);
    });
    EXPECT_FINISHED(outcome);
}

INSTANTIATE_TEST_SUITE_P(Sync, FlagWaitTest, ::testing::ValuesIn(kFlagWaits), CaseName{});

TEST_F(SyncTest, WaiterForAllFlagsWakesWithTheLastOneAndConsumesThem) {
    auto outcome = run_firmware([] {
        KesuEventFlag* flags = kesu_event_flag_alloc();
        uint32_t result = 0;
        spawn("waiter", kHigherPriority,
              [&] { result = kesu_event_flag_wait(flags, 0b11, KesuFlagWaitAll, KesuWaitForever); });
        EXPECT_EQ(kesu_event_flag_set(flags, 0b01), 0b01u);
        // One of the two bits is not enough for a KesuFlagWaitAll.
        EXPECT_EQ(result, 0u);
        // The waiter ran inside the set and took its bits: the set's result
        // no longer shows them.
        EXPECT_EQ(kesu_event_flag_set(flags, 0b10), 0u);
        EXPECT_EQ(result, 0b11u);
        kesu_event_flag_free(flags);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(SyncTest, EventFlagChangesFromAnInterruptApplyInOrderWhenTheTimerTaskRuns) {
    auto outcome = run_firmware([] {
        KesuEventFlag* flags = kesu_event_flag_alloc();
        kesu_event_flag_set(flags, 0x3);
        run_in_isr([&] {
            EXPECT_EQ(kesu_event_flag_set(flags, 0x4), 0x4u);
            // The set is only queued: the group still holds what it held.
            EXPECT_EQ(kesu_event_flag_clear(flags, 0x1), 0x3u);
        });
        // Once the timer task applies the queued changes, 0x3 | 0x4 = 0x7, and clearing 0x1 leaves
        // 0x6.
        EXPECT_EQ(peek(flags), 0x6u);
        kesu_event_flag_free(flags);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(SyncTest, EventFlagChangesFromAnInterruptReportAFullHandOverQueue) {
    auto outcome = run_firmware([] {
        KesuEventFlag* flags = kesu_event_flag_alloc();
        run_in_isr([&] {
            // Each request sets its own bit, so with a queue length of n, bits 0 to n − 1 are
            // requested. Each accepted set returns just its own bit.
            for (unsigned i = 0; i < rtos::kTimerQueueLength; ++i) {
                EXPECT_EQ(kesu_event_flag_set(flags, 1u << i), 1u << i);
            }
            // With the queue full, both a set and a clear are rejected with KesuFlagErrorResource,
            // and neither is ever applied.
            EXPECT_EQ(kesu_event_flag_set(flags, 1u << 20), KesuFlagErrorResource);
            EXPECT_EQ(kesu_event_flag_clear(flags, 0x1), KesuFlagErrorResource);
        });
        // Exactly the requests that were accepted took effect.
        EXPECT_EQ(peek(flags), (1u << rtos::kTimerQueueLength) - 1);
        kesu_event_flag_free(flags);
    });
    EXPECT_FINISHED(outcome);
}

// --- Message queues ------------------------------------------------------------------

TEST_F(SyncTest, MessageQueueDeliversCopiesFirstInFirstOut) {
    // The queue is allocated with sizeof(Message), so each put and get copies the whole struct, id
    // and text together.
    struct Message {
        uint32_t id;
        std::array<char, 12> text;
    };
    auto outcome = run_firmware([] {
        KesuMessageQueue* queue = kesu_message_queue_alloc(3, sizeof(Message));
        Message message{};
        for (const auto& [id, text] :
             std::vector<std::pair<uint32_t, const char*>>{{1, "one"}, {2, "two"}, {3, "three"}}) {
            message.id = id;
            // Writing at most 11 characters keeps the last byte zero. strncpy also zero-fills the
            // rest of the 11, so a shorter text leaves nothing of a longer one behind.
            std::strncpy(message.text.data(), text, message.text.size() - 1);
            EXPECT_EQ(kesu_message_queue_put(queue, &message, 0), KesuStatusOk);
        }
        EXPECT_EQ(kesu_message_queue_get_count(queue), 3u);
        EXPECT_EQ(kesu_message_queue_get_space(queue), 0u);
        // The queue holds copies: the sender's buffer is free to change.
        message = Message{99, {"changed"}};

        std::vector<std::pair<uint32_t, std::string>> received;
        // Drains the queue with a zero timeout until the get fails on empty.
        while (kesu_message_queue_get(queue, &message, 0) == KesuStatusOk) {
            received.emplace_back(message.id, message.text.data());
        }
        EXPECT_EQ(received, (std::vector<std::pair<uint32_t, std::string>>{{1, "one"}, {2, "two"}, {3, "three"}}));
        EXPECT_EQ(kesu_message_queue_get_space(queue), 3u);
        kesu_message_queue_free(queue);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(SyncTest, MessageQueueRefusesANullMessageBufferWithoutTouchingTheQueue) {
    auto outcome = run_firmware([] {
        KesuMessageQueue* queue = kesu_message_queue_alloc(2, sizeof(uint32_t));
        const uint32_t value = 5;
        ASSERT_EQ(kesu_message_queue_put(queue, &value, 0), KesuStatusOk);
        // A null buffer is refused with KesuStatusErrorParameter for both put and get, even with a
        // timeout and from an interrupt. The stored message count stays at 1.
        EXPECT_EQ(kesu_message_queue_put(queue, nullptr, 0), KesuStatusErrorParameter);
        EXPECT_EQ(kesu_message_queue_get(queue, nullptr, 10), KesuStatusErrorParameter);
        run_in_isr([&] {
            EXPECT_EQ(kesu_message_queue_put(queue, nullptr, 0), KesuStatusErrorParameter);
            EXPECT_EQ(kesu_message_queue_get(queue, nullptr, 0), KesuStatusErrorParameter);
        });
        EXPECT_EQ(kesu_message_queue_get_count(queue), 1u);
        kesu_message_queue_free(queue);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(SyncTest, MessageQueueResetDropsMessagesAndLetsABlockedSenderIn) {
    auto outcome = run_firmware([] {
        KesuMessageQueue* queue = kesu_message_queue_alloc(1, sizeof(uint32_t));
        const uint32_t old_value = 1;
        ASSERT_EQ(kesu_message_queue_put(queue, &old_value, 0), KesuStatusOk);
        bool sent = false;
        // The sender outranks the body, so it runs at spawn and blocks because the single slot is
        // full.
        spawn("sender", kHigherPriority, [&] {
            const uint32_t new_value = 2;
            EXPECT_EQ(kesu_message_queue_put(queue, &new_value, KesuWaitForever), KesuStatusOk);
            sent = true;
        });
        EXPECT_FALSE(sent);
        // The reset drops the old value and lets the blocked, higher-priority sender put 2 before
        // the reset returns. After that, only 2 is left to get.
        EXPECT_EQ(kesu_message_queue_reset(queue), KesuStatusOk);
        EXPECT_TRUE(sent);
        uint32_t value = 0;
        EXPECT_EQ(kesu_message_queue_get(queue, &value, 0), KesuStatusOk);
        EXPECT_EQ(value, 2u);
        EXPECT_EQ(kesu_message_queue_get_count(queue), 0u);
        kesu_message_queue_free(queue);
    });
    EXPECT_FINISHED(outcome);
}

// --- Stream buffers -------------------------------------------------------------------

TEST_F(SyncTest, StreamBufferWritesWhatFitsAndReadsInOrder) {
    auto outcome = run_firmware([] {
        KesuStreamBuffer* buffer = kesu_stream_buffer_alloc(8, 1);
        EXPECT_EQ(kesu_stream_buffer_spaces_available(buffer), 8u);
        // Only 8 of the 10 bytes fit, and with a zero timeout the other two are dropped.
        EXPECT_EQ(kesu_stream_buffer_send(buffer, "0123456789", 10, 0), 8u);
        EXPECT_EQ(kesu_stream_buffer_bytes_available(buffer), 8u);
        EXPECT_EQ(kesu_stream_buffer_spaces_available(buffer), 0u);
        // 17 bytes, so that a 16-byte read still leaves a terminating zero for EXPECT_STREQ.
        std::array<char, 17> out{};
        EXPECT_EQ(kesu_stream_buffer_receive(buffer, out.data(), 3, 0), 3u);
        EXPECT_STREQ(out.data(), "012");
        // "ab" goes into room freed by the 3-byte read. The next read returns the 5 remaining old
        // bytes and then "ab", 7 in all, in the order they were written.
        EXPECT_EQ(kesu_stream_buffer_send(buffer, "ab", 2, 0), 2u);
        out = {};
        EXPECT_EQ(kesu_stream_buffer_receive(buffer, out.data(), 16, 0), 7u);
        EXPECT_STREQ(out.data(), "34567ab");
        kesu_stream_buffer_free(buffer);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(SyncTest, StreamBufferCallsGiveUpAtTheirTimeoutWithWhatTheyMoved) {
    auto outcome = run_firmware([] {
        KesuStreamBuffer* buffer = kesu_stream_buffer_alloc(4, 1);
        std::array<char, 4> out{};
        rtos::Tick start = rtos::tick_count();
        // The buffer is empty, so the receive waits its full 5 ticks and returns 0.
        EXPECT_EQ(kesu_stream_buffer_receive(buffer, out.data(), out.size(), 5), 0u);
        EXPECT_EQ(ticks_since(start), 5u);
        EXPECT_EQ(kesu_stream_buffer_send(buffer, "abc", 3, 0), 3u);
        start = rtos::tick_count();
        // Room for one of the three: it waits for all of them, then writes one.
        EXPECT_EQ(kesu_stream_buffer_send(buffer, "def", 3, 5), 1u);
        EXPECT_EQ(ticks_since(start), 5u);
        kesu_stream_buffer_free(buffer);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(SyncTest, StreamBufferReaderWakesAtTheTriggerLevel) {
    auto outcome = run_firmware([] {
        KesuStreamBuffer* buffer = kesu_stream_buffer_alloc(16, 4);
        size_t received = 0;
        bool done = false;
        spawn("reader", kHigherPriority, [&] {
            std::array<char, 16> out{};
            // The receive asks for up to 16 bytes but returns as soon as the trigger level of 4 is
            // met, with the 4 bytes that are there.
            received = kesu_stream_buffer_receive(buffer, out.data(), out.size(), KesuWaitForever);
            done = true;
        });
        EXPECT_EQ(kesu_stream_buffer_send(buffer, "abc", 3, 0), 3u);
        EXPECT_FALSE(done);
        EXPECT_EQ(kesu_stream_buffer_send(buffer, "d", 1, 0), 1u);
        EXPECT_TRUE(done);
        EXPECT_EQ(received, 4u);
        kesu_stream_buffer_free(buffer);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(SyncTest, StreamBufferResetIsRefusedWhileAThreadIsBlockedOnIt) {
    auto outcome = run_firmware([] {
        KesuStreamBuffer* buffer = kesu_stream_buffer_alloc(8, 1);
        bool reader_done = false;
        spawn("reader", kHigherPriority, [&] {
            std::array<char, 8> out{};
            // The reader blocks from spawn on the empty buffer, with a 10-tick timeout.
            EXPECT_EQ(kesu_stream_buffer_receive(buffer, out.data(), out.size(), 10), 0u);
            reader_done = true;
        });
        // The reset is refused while the reader is blocked on the buffer.
        EXPECT_EQ(kesu_stream_buffer_reset(buffer), KesuStatusError);
        // 11 ms passes the reader's 10-tick timeout, so the reader returns 0 and no thread is
        // blocked any more.
        advance_ms(11);
        EXPECT_TRUE(reader_done);
        EXPECT_EQ(kesu_stream_buffer_send(buffer, "abc", 3, 0), 3u);
        // With no thread blocked, the reset drops the 3 bytes and restores the full 8 bytes of
        // space.
        EXPECT_EQ(kesu_stream_buffer_reset(buffer), KesuStatusOk);
        EXPECT_EQ(kesu_stream_buffer_bytes_available(buffer), 0u);
        EXPECT_EQ(kesu_stream_buffer_spaces_available(buffer), 8u);
        kesu_stream_buffer_free(buffer);
    });
    EXPECT_FINISHED(outcome);
}

// --- Event-loop contracts --------------------------------------------------------------

TEST_F(SyncTest, ContractLevelsFollowTheFillOfEachObject) {
    auto outcome = run_firmware([] {
        // Each object holds two units; `fill` adds one. The levels are
        // checked empty, half full and full.
        struct Subject {
            const char* name;
            const KesuEventLoopContract* contract;
            KesuEventLoopObject* object;
            std::function<void()> fill;
        };
        // Each object holds two units: a queue of two 1-byte messages, a semaphore with maximum 2
        // starting at 0, and a 2-byte stream buffer with trigger level 2.
        KesuMessageQueue* queue = kesu_message_queue_alloc(2, 1);
        KesuSemaphore* sem = kesu_semaphore_alloc(2, 0);
        KesuStreamBuffer* buffer = kesu_stream_buffer_alloc(2, 2);
        const std::vector<Subject> subjects = {
            {"queue", &kesu_message_queue_contract, queue,
             [queue] { ASSERT_EQ(kesu_message_queue_put(queue, "x", 0), KesuStatusOk); }},
            {"semaphore", &kesu_semaphore_contract, sem,
             [sem] { ASSERT_EQ(kesu_semaphore_release(sem), KesuStatusOk); }},
            // Below its trigger level a stream buffer is readable all the same.
            {"stream buffer", &kesu_stream_buffer_contract, buffer,
             [buffer] { ASSERT_EQ(kesu_stream_buffer_send(buffer, "x", 1, 0), 1u); }},
        };
        for (const Subject& s : subjects) {
            SCOPED_TRACE(s.name);
            // (In, Out) levels after 0, 1 and 2 fills. In is true once something is there to take,
            // and Out while room remains, so at one unit of two both are true.
            const std::array<std::pair<bool, bool>, 3> expected = {{{false, true}, {true, true}, {true, false}}};
            for (size_t fill = 0; fill < expected.size(); ++fill) {
                // The first row checks the object as created, before any fill.
                if (fill > 0) {
                    s.fill();
                }
                // Streaming `fill` into the message names the failing row.
                EXPECT_EQ(s.contract->get_level(s.object, KesuEventLoopEventIn), expected[fill].first) << fill;
                EXPECT_EQ(s.contract->get_level(s.object, KesuEventLoopEventOut), expected[fill].second) << fill;
            }
        }
    });
    EXPECT_FINISHED(outcome);
}

// --- Memory -----------------------------------------------------------------------------

// Each primitive is one heap block, control block and storage together:
// freeing it gives back every byte that creating it took.
struct Lifetime {
    std::string name;
    std::function<std::function<void()>()> create;  // returns what frees it
};

template <typename Object>
std::function<void()> freeing(Object* object, void (*release)(Object*)) {
    return [object, release] { release(object); };
}

// The sizes give each block a sizeable storage part, for example 8 messages of 24 bytes for the
// queue.
const std::vector<Lifetime> kLifetimes = {
    {"Mutex", [] { return freeing(kesu_mutex_alloc(KesuMutexTypeRecursive), kesu_mutex_free); }},
    {"Semaphore", [] { return freeing(kesu_semaphore_alloc(4, 2), kesu_semaphore_free); }},
    {"EventFlag", [] { return freeing(kesu_event_flag_alloc(), kesu_event_flag_free); }},
    {"MessageQueue", [] { return freeing(kesu_message_queue_alloc(8, 24), kesu_message_queue_free); }},
    {"StreamBuffer", [] { return freeing(kesu_stream_buffer_alloc(100, 10), kesu_stream_buffer_free); }},
};

class LifetimeTest : public SimTest, public ::testing::WithParamInterface<Lifetime> {};

TEST_P(LifetimeTest, FreeGivesBackEveryByte) {
    auto outcome = run_firmware([&] {
        // Measured inside the firmware around a single create and free, so only this object's
        // block counts.
        const size_t before = memmgr_get_free_heap();
        const std::function<void()> release = GetParam().create();
        // The free heap must drop strictly on create and return to exactly the same figure after
        // release, so no byte is leaked.
        EXPECT_LT(memmgr_get_free_heap(), before);
        release();
        EXPECT_EQ(memmgr_get_free_heap(), before);
    });
    EXPECT_FINISHED(outcome);
}

INSTANTIATE_TEST_SUITE_P(Sync, LifetimeTest, ::testing::ValuesIn(kLifetimes), CaseName{});

// --- Misuse --------------------------------------------------------------------------------

class MisuseTest : public SimTest, public ::testing::WithParamInterface<NamedCase> {};

TEST_P(MisuseTest, Crashes) {
    auto outcome = run_firmware(GetParam().body);
    EXPECT_HALT(outcome, GetParam().expected_halt);
}

// The halt text of a failed kesu_check. Two cases instead expect "Fatal Error", and one expects
// "kesu_assert failed".
constexpr const char* kCheck = "kesu_check failed";

const std::vector<NamedCase> kMisuse = {
    {"SemaphoreMaximumBelowInitialCount", [] { kesu_semaphore_alloc(1, 2); }, kCheck},
    {"SemaphoreMaximumZero", [] { kesu_semaphore_alloc(0, 0); }, kCheck},
    {"SemaphoreAllocatedInInterrupt", [] { run_in_isr([] { kesu_semaphore_alloc(1, 0); }); }, kCheck},
    {"SemaphoreFreedInInterrupt",
     [] {
         KesuSemaphore* sem = kesu_semaphore_alloc(1, 0);
         // Freeing in an interrupt halts, just as allocating there does.
         run_in_isr([sem] { kesu_semaphore_free(sem); });
     },
     kCheck},
    {"SemaphoreNull", [] { kesu_semaphore_acquire(nullptr, 0); }, kCheck},
    {"MutexOfUnknownType", [] { kesu_mutex_alloc(static_cast<KesuMutexType>(2)); }, "Fatal Error"},
    {"MutexAllocatedInInterrupt", [] { run_in_isr([] { kesu_mutex_alloc(KesuMutexTypeNormal); }); }, kCheck},
    {"MutexNull", [] { kesu_mutex_get_owner(nullptr); }, kCheck},
    {"MessageQueueOfNoMessages", [] { kesu_message_queue_alloc(0, 4); }, kCheck},
    {"MessageQueueOfEmptyMessages", [] { kesu_message_queue_alloc(4, 0); }, kCheck},
    {"MessageQueueAllocatedWithInterruptsMasked",
     [] {
         // Allocating with interrupts masked halts like allocating in an interrupt, matching how
         // kNonBlockingContexts treats the two contexts alike.
         core_disable_irq();
         kesu_message_queue_alloc(1, 4);
     },
     kCheck},
    {"MessageQueueNull",
     [] {
         uint32_t value = 0;
         kesu_message_queue_get(nullptr, &value, 0);
     },
     kCheck},
    {"StreamBufferOfNoBytes", [] { kesu_stream_buffer_alloc(0, 0); }, kCheck},
    {"StreamBufferTriggerAboveItsSize", [] { kesu_stream_buffer_alloc(4, 5); }, kCheck},
    {"StreamBufferNull", [] { kesu_stream_buffer_send(nullptr, "x", 1, 0); }, kCheck},
    {"EventFlagSetBeyond24Bits",
     [] {
         KesuEventFlag* flags = kesu_event_flag_alloc();
         // Bit 24 lies beyond the 24 usable bits, which end at 0x800000.
         kesu_event_flag_set(flags, 1u << 24);
     },
     kCheck},
    {"EventFlagClearBeyond24Bits",
     [] {
         KesuEventFlag* flags = kesu_event_flag_alloc();
         // The range check also applies in an interrupt, where a valid clear would only be queued.
         run_in_isr([flags] { kesu_event_flag_clear(flags, 0x80000000u); });
     },
     kCheck},
    {"EventFlagWaitInInterrupt",
     [] {
         KesuEventFlag* flags = kesu_event_flag_alloc();
         // Waiting in an interrupt halts even with a zero timeout, unlike the semaphore and queue,
         // which accept zero there.
         run_in_isr([flags] { kesu_event_flag_wait(flags, 0x1, KesuFlagWaitAny, 0); });
     },
     kCheck},
    {"EventFlagWaitForNoFlags",
     [] {
         KesuEventFlag* flags = kesu_event_flag_alloc();
         // An empty wanted mask halts instead of returning.
         kesu_event_flag_wait(flags, 0, KesuFlagWaitAny, 0);
     },
     kCheck},
    {"EventFlagNull", [] { kesu_event_flag_set(nullptr, 0x1); }, kCheck},
    {"ContractLevelOfNoDirection",
     [] {
         KesuMessageQueue* queue = kesu_message_queue_alloc(1, 1);
         // A level is asked for one direction at a time, so In | Out halts with a fatal error.
         // kesu_event_loop_link_notify, by contrast, accepts both directions and notifies In.
         kesu_message_queue_contract.get_level(queue, KesuEventLoopEventIn | KesuEventLoopEventOut);
     },
     "Fatal Error"},
    {"ContractLevelOfNullObject", [] { kesu_semaphore_contract.get_level(nullptr, KesuEventLoopEventIn); },
     "kesu_assert failed"},
};

INSTANTIATE_TEST_SUITE_P(Sync, MisuseTest, ::testing::ValuesIn(kMisuse), CaseName{});

}  // namespace
}  // namespace sync_test
