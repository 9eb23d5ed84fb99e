// Level notifications from the primitives to their event-loop link.
//
// The event loop is not part of this binary: a subscriber is faked by
// writing two recognisable item pointers into an object's link, and the
// loop's item notification is replaced by a recorder, so each test sees
// exactly which direction every operation reported.
#include <array>
#include <string>
#include <vector>

#include "lib/kesu/core/event_flag.h"
#include "lib/kesu/core/event_loop_link.h"
#include "lib/kesu/core/message_queue.h"
#include "lib/kesu/core/mutex.h"
#include "lib/kesu/core/semaphore.h"
#include "lib/kesu/core/stream_buffer.h"
#include "lib/rtos/rtos.h"
#include "tests/lib/kesu/core/sync_test.h"

namespace sync_test {
namespace {

using wren::test::advance_ms;
using wren::test::run_in_isr;
using wren::test::SimTest;
using wren::test::spawn;

// Only the StreamBufferResetRefused case uses this priority. The reader must outrank the test body
// so that it runs at spawn and is already blocked in its receive when the reset is tried. That
// blocked reader is what makes the reset fail.
constexpr unsigned kHigherPriority = 20;

// Only their addresses matter: they stand for the In and Out subscribers.
char in_subscriber;
char out_subscriber;
// These pointers are never dereferenced. The recorder only compares them, so the two distinct
// addresses keep In and Out apart in the log.
KesuEventLoopItem* const kItemIn = reinterpret_cast<KesuEventLoopItem*>(&in_subscriber);
KesuEventLoopItem* const kItemOut = reinterpret_cast<KesuEventLoopItem*>(&out_subscriber);

// 'I' and 'O' for each item notification, in order.
std::string notified;

// Puts the fake subscribers into the chosen slots and empties the log, so a case's expected string
// covers only what happens after this call. A false argument leaves that slot null, and
// LinkEmptySlotNotifiesNobody shows that a null slot notifies nobody.
void watch(KesuEventLoopLink* link, bool in = true, bool out = true) {
    link->item_in = in ? kItemIn : nullptr;
    link->item_out = out ? kItemOut : nullptr;
    notified.clear();
}

// Empties both slots but keeps the log. free_with uses this to turn a subscribed object back into
// an unsubscribed one just before freeing it.
void unwatch(KesuEventLoopLink* link) {
    link->item_in = nullptr;
    link->item_out = nullptr;
}

// The mutex and the event flags offer no contract; their link sits right
// behind the scheduler's control block, as in every primitive.
template <typename ControlBlock>
KesuEventLoopLink* link_behind(void* object) {
    // Rounds the control block's size up to the next multiple of the link's alignment. For
    // example, a size of 81 with an alignment of 8 gives (81 + 7) / 8 * 8 = 88. The offset must
    // match where the primitives place their link, or watch writes into the wrong bytes.
    constexpr size_t kAlign = alignof(KesuEventLoopLink);
    constexpr size_t kOffset = (sizeof(ControlBlock) + kAlign - 1) / kAlign * kAlign;
    return reinterpret_cast<KesuEventLoopLink*>(static_cast<uint8_t*>(object) + kOffset);
}

// The queue, semaphore and stream buffer expose their link through their contract's get_link, so
// these overloads only pick the contract by argument type.
KesuEventLoopLink* link_of(KesuMessageQueue* queue) {
    return kesu_message_queue_contract.get_link(queue);
}
KesuEventLoopLink* link_of(KesuSemaphore* sem) {
    return kesu_semaphore_contract.get_link(sem);
}
KesuEventLoopLink* link_of(KesuStreamBuffer* buffer) {
    return kesu_stream_buffer_contract.get_link(buffer);
}
// A mutex's link is located past an rtos::Queue control block.
KesuEventLoopLink* link_of(KesuMutex* mutex) {
    return link_behind<rtos::Queue>(mutex);
}
// An event flag group's link is located past an rtos::EventGroup control block.
KesuEventLoopLink* link_of(KesuEventFlag* flags) {
    return link_behind<rtos::EventGroup>(flags);
}

}  // namespace
}  // namespace sync_test

// Defined at global scope, outside sync_test, so it supplies the library's notification function
// rather than declaring a new one. Any pointer other than the two fakes logs '?', which no
// expected string contains, so a stray notification fails the case.
void kesu_event_loop_item_notify(KesuEventLoopItem* item) {
    using namespace sync_test;
    notified += item == kItemIn ? 'I' : item == kItemOut ? 'O' : '?';
}

namespace sync_test {
namespace {

// Each body creates an object, brings it to the state of interest, starts
// watching its link and does one operation.
struct NotifyCase {
    std::string name;
    std::function<void()> body;
    // The exact 'I'/'O' sequence the body must leave in the log. An empty string means the
    // operation must notify nobody.
    std::string expected;
};

// Four bytes, matching the message size of 4 that every queue case allocates, so one put copies
// exactly this word.
const uint32_t kWord = 0x12345678;

// Operations that add something report 'I'; operations that take something or reset report 'O'.
// Refused or failed operations must report nothing, because only a real change of level is
// notified.
const std::vector<NotifyCase> kNotifyCases = {
    // Message queue.
    {"QueuePut",
     [] {
         KesuMessageQueue* q = kesu_message_queue_alloc(2, 4);
         watch(link_of(q));
         EXPECT_EQ(kesu_message_queue_put(q, &kWord, 0), KesuStatusOk);
     },
     "I"},
    {"QueuePutFromInterrupt",
     [] {
         KesuMessageQueue* q = kesu_message_queue_alloc(2, 4);
         watch(link_of(q));
         run_in_isr([q] { EXPECT_EQ(kesu_message_queue_put(q, &kWord, 0), KesuStatusOk); });
     },
     "I"},
    {"QueuePutOnFull",
     [] {
         KesuMessageQueue* q = kesu_message_queue_alloc(1, 4);
         kesu_message_queue_put(q, &kWord, 0);
         watch(link_of(q));
         // The queue of one is already full, so even a one-tick wait ends in a timeout with no
         // level change to report.
         EXPECT_EQ(kesu_message_queue_put(q, &kWord, 1), KesuStatusErrorTimeout);
     },
     ""},
    {"QueueGet",
     [] {
         KesuMessageQueue* q = kesu_message_queue_alloc(2, 4);
         kesu_message_queue_put(q, &kWord, 0);
         watch(link_of(q));
         uint32_t value = 0;
         EXPECT_EQ(kesu_message_queue_get(q, &value, 0), KesuStatusOk);
     },
     "O"},
    {"QueueGetOnEmpty",
     [] {
         KesuMessageQueue* q = kesu_message_queue_alloc(2, 4);
         watch(link_of(q));
         uint32_t value = 0;
         EXPECT_EQ(kesu_message_queue_get(q, &value, 0), KesuStatusErrorResource);
     },
     ""},
    {"QueueReset",
     [] {
         KesuMessageQueue* q = kesu_message_queue_alloc(2, 4);
         kesu_message_queue_put(q, &kWord, 0);
         watch(link_of(q));
         // Dropping the stored message opens room, so a reset reports Out just as a get does.
         EXPECT_EQ(kesu_message_queue_reset(q), KesuStatusOk);
     },
     "O"},
    // Semaphore.
    {"SemaphoreRelease",
     [] {
         KesuSemaphore* s = kesu_semaphore_alloc(2, 0);
         watch(link_of(s));
         EXPECT_EQ(kesu_semaphore_release(s), KesuStatusOk);
     },
     "I"},
    {"SemaphoreReleaseAtMaximum",
     [] {
         KesuSemaphore* s = kesu_semaphore_alloc(1, 1);
         watch(link_of(s));
         EXPECT_EQ(kesu_semaphore_release(s), KesuStatusErrorResource);
     },
     ""},
    {"SemaphoreAcquire",
     [] {
         KesuSemaphore* s = kesu_semaphore_alloc(2, 2);
         watch(link_of(s));
         EXPECT_EQ(kesu_semaphore_acquire(s, 0), KesuStatusOk);
     },
     "O"},
    {"SemaphoreAcquireFromInterrupt",
     [] {
         KesuSemaphore* s = kesu_semaphore_alloc(2, 2);
         watch(link_of(s));
         run_in_isr([s] { EXPECT_EQ(kesu_semaphore_acquire(s, 0), KesuStatusOk); });
     },
     "O"},
    {"SemaphoreAcquireRefusedInInterrupt",
     [] {
         KesuSemaphore* s = kesu_semaphore_alloc(2, 2);
         watch(link_of(s));
         // A nonzero timeout in an interrupt is refused before the count changes, so nothing is
         // reported. The zero-timeout acquire in the previous case shows that an interrupt may
         // otherwise take it.
         run_in_isr([s] { EXPECT_EQ(kesu_semaphore_acquire(s, 10), KesuStatusErrorParameter); });
     },
     ""},
    // Mutex.
    {"MutexAcquire",
     [] {
         KesuMutex* m = kesu_mutex_alloc(KesuMutexTypeNormal);
         watch(link_of(m));
         EXPECT_EQ(kesu_mutex_acquire(m, 0), KesuStatusOk);
     },
     "O"},
    {"MutexRelease",
     [] {
         KesuMutex* m = kesu_mutex_alloc(KesuMutexTypeNormal);
         kesu_mutex_acquire(m, 0);
         watch(link_of(m));
         EXPECT_EQ(kesu_mutex_release(m), KesuStatusOk);
     },
     "I"},
    {"MutexReleaseNotHeld",
     [] {
         KesuMutex* m = kesu_mutex_alloc(KesuMutexTypeRecursive);
         watch(link_of(m));
         // A recursive mutex that nobody holds refuses the release and reports nothing.
         EXPECT_EQ(kesu_mutex_release(m), KesuStatusErrorResource);
     },
     ""},
    // Event flags.
    {"EventFlagSet",
     [] {
         KesuEventFlag* f = kesu_event_flag_alloc();
         watch(link_of(f));
         kesu_event_flag_set(f, 0x3);
     },
     "I"},
    {"EventFlagSetFromInterrupt",
     [] {
         KesuEventFlag* f = kesu_event_flag_alloc();
         watch(link_of(f));
         run_in_isr([f] { kesu_event_flag_set(f, 0x3); });
     },
     "I"},
    {"EventFlagSetFromInterruptWithTheHandOverQueueFull",
     [] {
         KesuEventFlag* f = kesu_event_flag_alloc();
         watch(link_of(f));
         run_in_isr([f] {
             // The loop runs kTimerQueueLength + 1 times. Only the first kTimerQueueLength
             // requests fit the hand-over queue; the last is rejected and adds no 'I'.
             for (unsigned i = 0; i <= rtos::kTimerQueueLength; ++i) {
                 kesu_event_flag_set(f, 0x1);
             }
         });
     },
     std::string(rtos::kTimerQueueLength, 'I')},
    {"EventFlagClearRemovingBits",
     [] {
         KesuEventFlag* f = kesu_event_flag_alloc();
         kesu_event_flag_set(f, 0x3);
         watch(link_of(f));
         // With 0x3 set, clearing 0x6 removes bit 0x2, so the level drops. The next case clears
         // 0x4, which removes nothing and reports nothing.
         kesu_event_flag_clear(f, 0x6);
     },
     "O"},
    {"EventFlagClearOfAbsentBits",
     [] {
         KesuEventFlag* f = kesu_event_flag_alloc();
         kesu_event_flag_set(f, 0x3);
         watch(link_of(f));
         kesu_event_flag_clear(f, 0x4);
     },
     ""},
    {"EventFlagWaitMet",
     [] {
         KesuEventFlag* f = kesu_event_flag_alloc();
         kesu_event_flag_set(f, 0x1);
         watch(link_of(f));
         // KesuFlagNoClear leaves the bits in place, yet a met wait still reports Out.
         EXPECT_EQ(kesu_event_flag_wait(f, 0x1, KesuFlagWaitAny | KesuFlagNoClear, 0), 0x1u);
     },
     "O"},
    {"EventFlagWaitTimedOut",
     [] {
         KesuEventFlag* f = kesu_event_flag_alloc();
         watch(link_of(f));
         EXPECT_EQ(kesu_event_flag_wait(f, 0x1, KesuFlagWaitAny, 2), KesuFlagErrorTimeout);
     },
     ""},
    // Stream buffer: a send notifies only once the trigger level is reached.
    {"StreamBufferSendsBelowAndThenAtTheTriggerLevel",
     [] {
         // The trigger level is 4. Three bytes stay below it and report nothing. "d" brings the
         // total to 4 and reports In, and "e" leaves 5 bytes, still at or above the level, so In
         // is reported again, giving "II".
         KesuStreamBuffer* b = kesu_stream_buffer_alloc(16, 4);
         watch(link_of(b));
         EXPECT_EQ(kesu_stream_buffer_send(b, "abc", 3, 0), 3u);
         EXPECT_EQ(notified, "");
         EXPECT_EQ(kesu_stream_buffer_send(b, "d", 1, 0), 1u);
         EXPECT_EQ(kesu_stream_buffer_send(b, "e", 1, 0), 1u);
     },
     "II"},
    {"StreamBufferSendFromInterruptAtTheTriggerLevel",
     [] {
         KesuStreamBuffer* b = kesu_stream_buffer_alloc(16, 2);
         watch(link_of(b));
         // Two bytes with a trigger level of 2 reach it in one send, and the send from an
         // interrupt reports In as a thread's would.
         run_in_isr([b] { EXPECT_EQ(kesu_stream_buffer_send(b, "ab", 2, 0), 2u); });
     },
     "I"},
    {"StreamBufferSendOnFull",
     [] {
         KesuStreamBuffer* b = kesu_stream_buffer_alloc(2, 1);
         kesu_stream_buffer_send(b, "ab", 2, 0);
         watch(link_of(b));
         // Two bytes fill a buffer of two, so the third is not written and nothing is reported.
         EXPECT_EQ(kesu_stream_buffer_send(b, "c", 1, 0), 0u);
     },
     ""},
    {"StreamBufferReceive",
     [] {
         KesuStreamBuffer* b = kesu_stream_buffer_alloc(16, 4);
         kesu_stream_buffer_send(b, "ab", 2, 0);
         watch(link_of(b));
         std::array<char, 1> out{};
         // Reading one of the two bytes is enough to report Out; the buffer need not become empty.
         EXPECT_EQ(kesu_stream_buffer_receive(b, out.data(), out.size(), 0), 1u);
     },
     "O"},
    {"StreamBufferReceiveOnEmpty",
     [] {
         KesuStreamBuffer* b = kesu_stream_buffer_alloc(16, 4);
         watch(link_of(b));
         std::array<char, 4> out{};
         EXPECT_EQ(kesu_stream_buffer_receive(b, out.data(), out.size(), 0), 0u);
     },
     ""},
    {"StreamBufferReset",
     [] {
         KesuStreamBuffer* b = kesu_stream_buffer_alloc(16, 4);
         kesu_stream_buffer_send(b, "ab", 2, 0);
         watch(link_of(b));
         EXPECT_EQ(kesu_stream_buffer_reset(b), KesuStatusOk);
     },
     "O"},
    {"StreamBufferResetRefused",
     [] {
         KesuStreamBuffer* b = kesu_stream_buffer_alloc(16, 4);
         // The higher-priority reader runs at spawn and blocks forever on the empty buffer. The
         // reset below therefore finds a blocked thread and returns KesuStatusError without
         // notifying.
         spawn("reader", kHigherPriority, [b] {
             std::array<char, 4> out{};
             kesu_stream_buffer_receive(b, out.data(), out.size(), KesuWaitForever);
         });
         watch(link_of(b));
         EXPECT_EQ(kesu_stream_buffer_reset(b), KesuStatusError);
     },
     ""},
    // The link itself.
    {"LinkEventWithBothDirectionsGoesIn",
     [] {
         // A zeroed link on the stack is enough here, because kesu_event_loop_link_notify is
         // called directly with no primitive behind it.
         KesuEventLoopLink link{};
         watch(&link);
         // When both directions are given, only the In slot is notified.
         kesu_event_loop_link_notify(&link, KesuEventLoopEventIn | KesuEventLoopEventOut);
     },
     "I"},
    {"LinkEventFlagsDoNotChangeTheDirection",
     [] {
         KesuEventLoopLink link{};
         watch(&link);
         // The edge and once flags ride along with a direction and do not change which slot is
         // notified.
         kesu_event_loop_link_notify(&link,
                                     KesuEventLoopEventOut | KesuEventLoopEventFlagEdge | KesuEventLoopEventFlagOnce);
     },
     "O"},
    {"LinkEmptySlotNotifiesNobody",
     [] {
         KesuEventLoopLink link{};
         // Each notify targets the slot that was left null, so neither reaches the recorder even
         // though the other slot is filled.
         watch(&link, /*in=*/false, /*out=*/true);
         kesu_event_loop_link_notify(&link, KesuEventLoopEventIn);
         watch(&link, /*in=*/true, /*out=*/false);
         kesu_event_loop_link_notify(&link, KesuEventLoopEventOut);
     },
     ""},
};

class NotifyTest : public SimTest, public ::testing::WithParamInterface<NotifyCase> {};

TEST_P(NotifyTest, ReportsTheChangeOfLevel) {
    // The log is compared inside the firmware, right after the body. The outer check only requires
    // that the firmware ran to its end without halting.
    auto outcome = run_firmware([&] {
        GetParam().body();
        EXPECT_EQ(notified, GetParam().expected);
    });
    EXPECT_FINISHED(outcome);
}

INSTANTIATE_TEST_SUITE_P(Sync, NotifyTest, ::testing::ValuesIn(kNotifyCases), CaseName{});

// Freeing an object while a loop still subscribes to it would leave the
// loop's item pointing into freed memory; without the subscriber it is fine.
template <typename Object>
std::function<void()> free_with(Object* (*alloc)(), void (*release)(Object*), bool subscribed) {
    // Object is deduced from alloc, so link_of picks the matching overload at compile time. Only
    // the Out slot is filled. In the unsubscribed case it is emptied again before the free, so the
    // two cases differ only in whether a slot is non-null when the object goes.
    return [=] {
        Object* object = alloc();
        KesuEventLoopLink* link = link_of(object);
        watch(link, /*in=*/false, /*out=*/true);
        if (!subscribed) {
            unwatch(link);
        }
        release(object);
    };
}

// These helpers build minimal objects: one message of one byte, a semaphore with maximum one that
// starts empty, and a one-byte stream buffer with trigger one.
KesuMessageQueue* new_queue() {
    return kesu_message_queue_alloc(1, 1);
}
KesuSemaphore* new_semaphore() {
    return kesu_semaphore_alloc(1, 0);
}
KesuStreamBuffer* new_stream_buffer() {
    return kesu_stream_buffer_alloc(1, 1);
}
KesuMutex* new_mutex() {
    return kesu_mutex_alloc(KesuMutexTypeNormal);
}

// Each subscribed object must halt on free with the check message. An empty expected_halt marks
// the unsubscribed cases, which must finish normally.
const std::vector<NamedCase> kFreeCases = {
    {"SubscribedQueue", free_with(new_queue, kesu_message_queue_free, true), "kesu_check failed"},
    {"SubscribedSemaphore", free_with(new_semaphore, kesu_semaphore_free, true), "kesu_check failed"},
    {"SubscribedStreamBuffer", free_with(new_stream_buffer, kesu_stream_buffer_free, true), "kesu_check failed"},
    {"SubscribedMutex", free_with(new_mutex, kesu_mutex_free, true), "kesu_check failed"},
    {"SubscribedEventFlag", free_with(kesu_event_flag_alloc, kesu_event_flag_free, true), "kesu_check failed"},
    {"UnsubscribedQueue", free_with(new_queue, kesu_message_queue_free, false), ""},
    {"UnsubscribedSemaphore", free_with(new_semaphore, kesu_semaphore_free, false), ""},
    {"UnsubscribedStreamBuffer", free_with(new_stream_buffer, kesu_stream_buffer_free, false), ""},
    {"UnsubscribedMutex", free_with(new_mutex, kesu_mutex_free, false), ""},
    {"UnsubscribedEventFlag", free_with(kesu_event_flag_alloc, kesu_event_flag_free, false), ""},
};

class FreeTest : public SimTest, public ::testing::WithParamInterface<NamedCase> {};

TEST_P(FreeTest, CrashesOnlyWhenStillSubscribed) {
    auto outcome = run_firmware(GetParam().body);
    // NamedCase carries both outcomes, and an empty halt text selects the normal-finish check.
    if (GetParam().expected_halt.empty()) {
        EXPECT_FINISHED(outcome);
    } else {
        EXPECT_HALT(outcome, GetParam().expected_halt);
    }
}

INSTANTIATE_TEST_SUITE_P(Sync, FreeTest, ::testing::ValuesIn(kFreeCases), CaseName{});

class LinkTest : public SimTest {};

TEST_F(LinkTest, EventWithoutADirectionIsAFatalError) {
    auto outcome = run_firmware([] {
        // With only flags and neither In nor Out, notify has no slot to pick and halts with "Fatal
        // Error" instead of notifying anyone.
        KesuEventLoopLink link{};
        watch(&link);
        kesu_event_loop_link_notify(&link, KesuEventLoopEventFlagEdge | KesuEventLoopEventFlagOnce);
    });
    EXPECT_HALT(outcome, "Fatal Error");
}

}  // namespace
}  // namespace sync_test
