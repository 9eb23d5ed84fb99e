// Records, publish/subscribe and observable state.
#include "lib/kesu/core/record.h"

#include <string>
#include <vector>

#include "lib/kesu/core/pubsub.h"
#include "lib/kesu/core/state.h"
#include "tests/support/case_name.h"
#include "tests/support/sim_test.h"

namespace wren::test {
namespace {

using KesuRecordTest = SimTest;

// Two openers block on a record nobody has created yet; both wake when it is created at 100 ms,
// and later an open on the main thread must not advance the simulated clock at all.
TEST_F(KesuRecordTest, OpenBeforeCreateWaitsAndEveryLaterOpenReturnsAtOnce) {
    // Only its address matters: it is the object created under "wifi", and each opener compares
    // the pointer it gets against it.
    int wifi_object = 0;
    std::vector<std::string> events;
    // The body runs as firmware on the simulated chip; events is captured by reference so the test
    // can check it after the run ends.
    auto outcome = run_firmware([&] {
        // The registry must be initialized before any open or create, here and in every record
        // test below.
        kesu_record_init();
        for (const char* name : {"OpenerA", "OpenerB"}) {
            // name is captured by value because the loop moves on before the spawned thread runs.
            spawn(name, 16, [&, name] {
                void* object = kesu_record_open("wifi");
                // Recording the tick at wake-up shows the open waited for the create instead of
                // returning early with some other pointer.
                events.push_back(std::string(name) + " opened at " + std::to_string(rtos::tick_count()) +
                                 (object == &wifi_object ? " with the object" : " with something else"));
            });
        }
        // For these 100 ms both openers stay blocked, so no event can appear yet.
        advance_ms(100);
        EXPECT_TRUE(events.empty());  // nobody published yet
        kesu_record_create("wifi", &wifi_object);
        // One millisecond lets both woken openers run and record their events before the main
        // thread goes on.
        advance_ms(1);
        // A record that already exists is returned without waiting, so the tick count before and
        // after the open must match.
        const rtos::Tick before = rtos::tick_count();
        EXPECT_EQ(kesu_record_open("wifi"), &wifi_object);
        EXPECT_EQ(rtos::tick_count(), before);
    });
    EXPECT_FINISHED(outcome);
    // Both woke at tick 100, the moment of the create, in the order they were spawned.
    EXPECT_EQ(events, (std::vector<std::string>{"OpenerA opened at 100 with the object",
                                                "OpenerB opened at 100 with the object"}));
}

// One misuse of the record registry: the case name and the firmware code that commits it.
struct MisuseCase {
    const char* name;
    void (*body)();
};

class KesuRecordMisuseTest : public SimTest, public ::testing::WithParamInterface<MisuseCase> {};

// One chip (and one process) per case: a crash ends the run, and the
// registry is a firmware static that lives as long as the chip.
TEST_P(KesuRecordMisuseTest, Crashes) {
    // Only the function pointer is captured, so the firmware body holds nothing from the test
    // object.
    auto outcome = run_firmware([body = GetParam().body] {
        kesu_record_init();
        body();
    });
    // Every misuse must stop the system through the library's check instead of finishing.
    EXPECT_HALT(outcome, "kesu_check failed");
}

INSTANTIATE_TEST_SUITE_P(Cases, KesuRecordMisuseTest,
                         ::testing::Values(MisuseCase{"CreateTwice",
                                                      [] {
                                                          // Two distinct objects under one name; the second
                                                          // create is the one that must halt.
                                                          static int a, b;
                                                          kesu_record_create("nvm", &a);
                                                          kesu_record_create("nvm", &b);
                                                      }},
                                           MisuseCase{"CloseUnknown", [] { kesu_record_close("ble"); }},
                                           MisuseCase{"NullName", [] { kesu_record_open(nullptr); }}),
                         wren::test::CaseName());

// Unlike CloseUnknown, closing a name that a blocked open has registered is accepted and leaves
// the name free to be created.
TEST_F(KesuRecordTest, ClosingAnOpenedButUnpublishedRecordOnlyCounts) {
    auto outcome = run_firmware([] {
        kesu_record_init();
        // This pending open is what makes "cli" known to the close below.
        spawn("Opener", 20, [] { kesu_record_open("cli"); });  // blocks: never published
        kesu_record_close("cli");
        // static so the object's address stays valid after the firmware body returns, while the
        // woken opener may still hold it.
        static int object;
        kesu_record_create("cli", &object);  // still creatable: the close removed nothing
    });
    EXPECT_FINISHED(outcome);
}

// Subscriber callback: appends the published message, read as a NUL-terminated text, to the vector
// passed as context.
void record_message(const void* message, void* context) {
    auto* log = static_cast<std::vector<std::string>*>(context);
    log->push_back(static_cast<const char*>(message));
}

// Same as record_message but prefixed with "second:", so the log shows which subscriber ran.
void record_second(const void* message, void* context) {
    auto* log = static_cast<std::vector<std::string>*>(context);
    log->push_back(std::string("second:") + static_cast<const char*>(message));
}

TEST_F(KesuRecordTest, PubSubCallsTheNewestSubscriberFirstAndUnsubscribes) {
    std::vector<std::string> log;
    auto outcome = run_firmware([&] {
        KesuPubSub* pubsub = kesu_pubsub_alloc();
        // subscribe returns the handle that unsubscribe takes later.
        auto* first = kesu_pubsub_subscribe(pubsub, &record_message, &log);
        auto* second = kesu_pubsub_subscribe(pubsub, &record_second, &log);
        // With two subscribers the newest runs first, giving "second:up" before "up".
        kesu_pubsub_publish(pubsub, const_cast<char*>("up"));
        kesu_pubsub_unsubscribe(pubsub, second);
        // With second removed, only record_message sees "down".
        kesu_pubsub_publish(pubsub, const_cast<char*>("down"));
        kesu_pubsub_unsubscribe(pubsub, first);
        // With no subscribers left the publish reaches nobody and adds nothing to the log.
        kesu_pubsub_publish(pubsub, const_cast<char*>("nobody"));
        kesu_pubsub_free(pubsub);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(log, (std::vector<std::string>{"second:up", "up", "down"}));
}

// A subscription handle can be unsubscribed only once; the second call must halt the check.
TEST_F(KesuRecordTest, UnsubscribingTwiceCrashes) {
    std::vector<std::string> log;
    auto outcome = run_firmware([&] {
        KesuPubSub* pubsub = kesu_pubsub_alloc();
        auto* sub = kesu_pubsub_subscribe(pubsub, &record_message, &log);
        kesu_pubsub_unsubscribe(pubsub, sub);
        kesu_pubsub_unsubscribe(pubsub, sub);
    });
    EXPECT_HALT(outcome, "kesu_check failed");
}

// Collects, in order, every value a state subscriber is called with.
struct Seen {
    std::vector<uint32_t> values;
};

// State callback: item points at the state's value, read as uint32_t, so the state must hold at
// least 4 bytes.
void remember_value(const void* item, void* context) {
    static_cast<Seen*>(context)->values.push_back(*static_cast<const uint32_t*>(item));
}

TEST_F(KesuRecordTest, StateSubscriberSeesCurrentValueThenEveryRelease) {
    Seen first;
    Seen late;
    uint32_t copy = 0;
    auto outcome = run_firmware([&] {
        // The value starts zeroed, which is the 0 the first subscriber receives on subscribing.
        KesuState* state = kesu_state_alloc(sizeof(uint32_t));
        auto* sub = kesu_state_subscribe(state, &remember_value, &first);  // sees the zeroed value
        *static_cast<uint32_t*>(kesu_state_acquire(state)) = 7;
        kesu_state_release(state);
        // Every release notifies the subscribers, changed or not, so first gets 7 a second time.
        kesu_state_acquire(state);  // unchanged value: still one call
        kesu_state_release(state);
        // Subscribing while the value is 7 gives late its first entry, 7.
        auto* late_sub = kesu_state_subscribe(state, &remember_value, &late);
        *static_cast<uint32_t*>(kesu_state_acquire(state)) = 9;
        kesu_state_release(state);
        kesu_state_get(state, &copy);
        // From here only late is subscribed, so the next release adds a 9 to late and nothing to
        // first.
        kesu_state_unsubscribe(sub);
        kesu_state_acquire(state);
        kesu_state_release(state);
        kesu_state_unsubscribe(late_sub);
        kesu_state_free(state);
    });
    EXPECT_FINISHED(outcome);
    // 0 on subscribing, 7 and 7 from the first two releases, 9 from the third; nothing after the
    // unsubscribe.
    EXPECT_EQ(first.values, (std::vector<uint32_t>{0, 7, 7, 9}));
    // 7 on subscribing, 9 from the third release, 9 again from the release after first left.
    EXPECT_EQ(late.values, (std::vector<uint32_t>{7, 9, 9}));
    EXPECT_EQ(copy, 9u);
}

TEST_F(KesuRecordTest, ReleasingAStateThatWasNotAcquiredCrashes) {
    auto outcome = run_firmware([] {
        KesuState* state = kesu_state_alloc(4);
        // A release with no acquire before it must halt.
        kesu_state_release(state);
    });
    EXPECT_HALT(outcome, "kesu_check failed");
}

// A release from a thread that does not hold the state must not show the
// holder's half-written value to the subscribers before it stops the
// system.
TEST_F(KesuRecordTest, ReleasingAStateAnotherThreadHoldsCrashesBeforeAnySubscriberRuns) {
    Seen seen;
    auto outcome = run_firmware([&] {
        KesuState* state = kesu_state_alloc(sizeof(uint32_t));
        kesu_state_subscribe(state, &remember_value, &seen);
        // Writer acquires the state and never releases it, so the main thread's release is of a
        // state it does not hold.
        spawn("Writer", 20, [state] {
            *static_cast<uint32_t*>(kesu_state_acquire(state)) = 0xDEAD;  // half-way through its update
            rtos::task_delay(rtos::kWaitForever);
        });
        kesu_state_release(state);
    });
    EXPECT_HALT(outcome, "kesu_check failed");
    // Only the subscribe-time 0: the check must fire before any subscriber could see 0xDEAD.
    EXPECT_EQ(seen.values, (std::vector<uint32_t>{0}));
}

// An acquire waits at most 5000 ms for the holder to release, then halts; the run must end at
// exactly that mark.
TEST_F(KesuRecordTest, StateHeldTooLongCrashesTheWaiterAfterFiveSeconds) {
    auto outcome = run_firmware([] {
        KesuState* state = kesu_state_alloc(4);
        spawn("StuckWriter", 20, [state] {
            kesu_state_acquire(state);
            rtos::task_delay(rtos::kWaitForever);
        });
        const uint64_t start = now_ns();
        // The watcher checks at 4999 ms that the run has not yet reached 5 s; with the end-time
        // check below, this pins the halt to 5000 ms.
        spawn("Watch", 10, [start] {
            // Still alive just before the limit.
            rtos::task_delay(4999);
            EXPECT_LT(now_ns() - start, 5'000'000'000ull);
        });
        kesu_state_acquire(state);  // waits 5000 ms, then crashes
    });
    EXPECT_HALT(outcome, "kesu_check failed");
    // 5 s of simulated time in nanoseconds: the 5000 ms wait and nothing more.
    EXPECT_EQ(outcome.end_time_ns, 5'000'000'000ull);
}

}  // namespace
}  // namespace wren::test
