// Pipes on the kernel layer in simulated time: blocking transfers and how
// they end when the peer goes, breakage seen from the survivor (state and
// callback), standard I/O through an end, and the misuse that stops the
// system.
#include "lib/containers/pipe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/kesu/core/event_loop.h"
#include "lib/kesu/core/event_loop_timer.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/memmgr.h"
#include "lib/kesu/core/thread.h"
#include "tests/lib/containers/test_thread.h"
#include "tests/support/case_name.h"
#include "tests/support/kesu_test.h"

namespace {

using wren::test::KesuTest;
using wren::test::TestThread;

// Adds nothing to KesuTest, whose run_kernel runs each test body.
class PipeTest : public KesuTest {};

// No event flags, so neither Once nor Edge is set; the broken-callback test relies on such a
// callback firing at every iteration while its condition holds.
constexpr KesuEventLoopEvent kLevel = static_cast<KesuEventLoopEvent>(0);

// Asks for exactly what is buffered, because a receive waits for its full count, as the first test
// shows; the check confirms all of it came.
std::string receive_available(PipeSide* side) {
    std::string text(pipe_bytes_available(side), '\0');
    EXPECT_EQ(pipe_receive(side, text.data(), text.size()), text.size());
    return text;
}

// Runs the loop of the calling thread for `ms` ticks.
void run_loop_for(KesuEventLoop* loop, uint32_t ms) {
    // A one-shot timer on the same loop stops it; the loop is also the context, so the lambda
    // captures nothing and converts to a plain function pointer.
    KesuEventLoopTimer* stop = kesu_event_loop_timer_alloc(
        loop, [](void* context) { kesu_event_loop_stop(static_cast<KesuEventLoop*>(context)); },
        KesuEventLoopTimerTypeOnce, loop);
    kesu_event_loop_timer_start(stop, ms);
    kesu_event_loop_run(loop);
    // Freed only after run returns, when the one-shot timer has fired.
    kesu_event_loop_timer_free(stop);
}

// Bob asks for 10 bytes while only 4 arrive; the receive keeps waiting until Alice's end is freed
// 250 ms later, then returns those 4 within 101 ticks of the free.
TEST_F(PipeTest, ReceiveReturnsThePartialCountSoonAfterThePeerIsFreed) {
    size_t received = 0;
    uint32_t returned_after = 0;
    std::string data;
    auto outcome = run_kernel([&] {
        PipeSideBundle pipe = pipe_alloc(64, 1);
        uint32_t freed_at = 0;
        TestThread peer("Peer", [&] {
            EXPECT_EQ(pipe_send(pipe.alices_side, "abcd", 4), 4u);
            kesu_delay_ms(250);
            freed_at = kesu_get_tick();
            pipe_free(pipe.alices_side);
        });
        char buffer[10] = {};
        received = pipe_receive(pipe.bobs_side, buffer, sizeof(buffer));
        // freed_at is written by the peer just before pipe_free, so it is set by the time this
        // receive returns.
        returned_after = kesu_get_tick() - freed_at;
        data.assign(buffer, received);
        EXPECT_EQ(pipe_state(pipe.bobs_side), PipeStateBroken);
        peer.join();
        pipe_free(pipe.bobs_side);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(received, 4u);
    EXPECT_EQ(data, "abcd");
    EXPECT_LE(returned_after, 101u);
}

// 40 bytes into a 16-byte buffer: 16 fit and the send waits for the reader; events shows the drain
// started before the send returned its full 40.
TEST_F(PipeTest, SendLargerThanTheBufferBlocksUntilTheReaderDrainsIt) {
    std::vector<std::string> events;
    std::string delivered;
    auto outcome = run_kernel([&] {
        PipeSideBundle pipe = pipe_alloc(16, 1);
        std::string message;
        for (int i = 0; i < 40; ++i) {
            message.push_back(static_cast<char>('A' + i % 26));
        }
        size_t sent = 0;
        TestThread writer("Writer", [&] {
            sent = pipe_send(pipe.alices_side, message.data(), message.size());
            events.push_back("sent " + std::to_string(sent));
        });
        // Long past the 100 ms steps of the writer: it stays blocked while
        // nobody reads, however long that is.
        kesu_delay_ms(350);
        EXPECT_FALSE(writer.finished());
        // Exactly the capacity is buffered while the writer waits, so the send fills the buffer
        // before it blocks.
        EXPECT_EQ(pipe_bytes_available(pipe.bobs_side), 16u);
        events.push_back("drain");
        while (delivered.size() < message.size()) {
            char buffer[8];
            // 8-byte reads with 5 ms pauses let the writer refill between them; since each receive
            // waits for all 8 bytes, the loop ends because 40 divides evenly by 8.
            delivered.append(buffer, pipe_receive(pipe.bobs_side, buffer, sizeof(buffer)));
            kesu_delay_ms(5);
        }
        writer.join();
        EXPECT_EQ(delivered, message);
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(events, (std::vector<std::string>{"drain", "sent 40"}));
}

// With nobody reading, 8 of the 16 bytes fit and the send waits; freeing Bob at 200 ms ends it
// with 8 instead of leaving it blocked.
TEST_F(PipeTest, SendIntoAFullPipeWhosePeerIsFreedReturnsWhatFitted) {
    size_t sent = 0;
    uint32_t returned_after = 0;
    auto outcome = run_kernel([&] {
        PipeSideBundle pipe = pipe_alloc(8, 1);
        uint32_t freed_at = 0;
        TestThread peer("Peer", [&] {
            kesu_delay_ms(200);
            freed_at = kesu_get_tick();
            pipe_free(pipe.bobs_side);
        });
        sent = pipe_send(pipe.alices_side, "0123456789ABCDEF", 16);
        returned_after = kesu_get_tick() - freed_at;
        peer.join();
        pipe_free(pipe.alices_side);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(sent, 8u);
    EXPECT_LE(returned_after, 101u);
}

// Bob's 10 bytes stay in Alice's incoming buffer after Bob is freed and can still be read, though
// the state is already broken.
TEST_F(PipeTest, DataSentBeforeThePeerLeftIsStillDelivered) {
    std::string data;
    auto outcome = run_kernel([&] {
        PipeSideBundle pipe = pipe_alloc(32, 1);
        EXPECT_EQ(pipe_send(pipe.bobs_side, "last words", 10), 10u);
        pipe_free(pipe.bobs_side);
        EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateBroken);
        data = receive_available(pipe.alices_side);
        char byte = 0;
        // Drained and broken, a receive returns 0 at once instead of waiting.
        EXPECT_EQ(pipe_receive(pipe.alices_side, &byte, 1), 0u);
        pipe_free(pipe.alices_side);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(data, "last words");
}

// pipe_alloc_ex takes Alice's settings, then Bob's; each sets the buffer its own side receives
// into, so Alice may send 32 bytes and Bob 8.
TEST_F(PipeTest, EachDirectionUsesTheReceiversSettings) {
    auto outcome = run_kernel([&] {
        PipeSideBundle pipe = pipe_alloc_ex({.capacity = 8, .trigger_level = 1}, {.capacity = 32, .trigger_level = 1});
        EXPECT_EQ(pipe_role(pipe.alices_side), PipeRoleAlice);
        EXPECT_EQ(pipe_role(pipe.bobs_side), PipeRoleBob);
        // Towards Bob: Bob's 32 bytes; towards Alice: Alice's 8.
        EXPECT_EQ(pipe_spaces_available(pipe.alices_side), 32u);
        EXPECT_EQ(pipe_spaces_available(pipe.bobs_side), 8u);
        EXPECT_EQ(pipe_send(pipe.alices_side, "xyz", 3), 3u);
        // The 3 bytes land only in Bob's incoming buffer; Alice's stays empty.
        EXPECT_EQ(pipe_bytes_available(pipe.bobs_side), 3u);
        EXPECT_EQ(pipe_bytes_available(pipe.alices_side), 0u);
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    });
    EXPECT_FINISHED(outcome);
}

// --- Breakage and callbacks ---------------------------------------------------------

struct BreakCase {
    std::string name;
    bool free_alice;  // which end goes; the other one is watched
    bool same_loop;   // both ends attached to the watcher's loop
};

class PipeBreakTest : public KesuTest, public ::testing::WithParamInterface<BreakCase> {};

// The survivor is open and silent while the pipe is whole; freeing the other end breaks it at
// once, and the callback then runs exactly once in the next 50 ms.
TEST_P(PipeBreakTest, FreeingOneEndBreaksThePipeAndFiresTheSurvivorsCallback) {
    const BreakCase& param = GetParam();
    int broken_calls = 0;
    // Set to the opposite of the expected values, so the checks fail if the body never reaches the
    // reads.
    PipeState state_before = PipeStateBroken;
    PipeState state_after = PipeStateOpen;
    expect_heap_balanced();
    auto outcome = run_kernel([&] {
        KesuEventLoop* loop = kesu_event_loop_alloc();
        PipeSideBundle pipe = pipe_alloc(16, 1);
        PipeSide* leaving = param.free_alice ? pipe.alices_side : pipe.bobs_side;
        PipeSide* survivor = param.free_alice ? pipe.bobs_side : pipe.alices_side;
        auto on_broken = [](PipeSide* side, void* context) {
            ++*static_cast<int*>(context);
            // Level: it would fire again at every iteration.
            pipe_detach_from_event_loop(side);
        };
        pipe_attach_to_event_loop(survivor, loop);
        pipe_set_callback_context(survivor, &broken_calls);
        pipe_set_broken_callback(survivor, on_broken, kLevel);
        if (param.same_loop) {
            // The leaving end watches its own breakage on the same loop: it
            // must not hear about the survivor's.
            pipe_attach_to_event_loop(leaving, loop);
            // The leaving end gets no callback context, so its callback must stay silent both
            // before and after the break.
            pipe_set_broken_callback(leaving, on_broken, kLevel);
        }
        // 50 ms with the pipe whole: no broken callback may fire yet.
        run_loop_for(loop, 50);
        EXPECT_EQ(broken_calls, 0);
        state_before = pipe_state(survivor);
        if (param.same_loop) {
            // Freeing an attached end halts the system, as the first misuse case shows, so the
            // leaving end is detached first.
            pipe_detach_from_event_loop(leaving);
        }
        pipe_free(leaving);
        // The survivor sees the break straight away, before its loop runs again.
        state_after = pipe_state(survivor);
        run_loop_for(loop, 50);
        kesu_event_loop_free(loop);
        // The callback has already detached the survivor, so it is freed while detached.
        pipe_free(survivor);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(state_before, PipeStateOpen);
    EXPECT_EQ(state_after, PipeStateBroken);
    EXPECT_EQ(broken_calls, 1);
}

// Each end leaves once, with the watcher either alone on the loop or sharing it with the leaving
// end.
INSTANTIATE_TEST_SUITE_P(Cases, PipeBreakTest,
                         ::testing::Values(BreakCase{"AliceLeavesBobWatches", true, false},
                                           BreakCase{"BobLeavesAliceWatches", false, false},
                                           BreakCase{"BothOnOneLoopAliceLeaves", true, true},
                                           BreakCase{"BothOnOneLoopBobLeaves", false, true}),
                         wren::test::CaseName());

// Bob's data-arrived callback is level-triggered and its space-freed callback fires once; nothing
// fires while Bob's 4 bytes fill the 4-byte Bob-to-Alice buffer, and then Alice's send and drain
// bring one of each.
TEST_F(PipeTest, DataArrivedAndSpaceFreedCallbacksFollowTheBuffers) {
    std::vector<std::string> events;
    auto outcome = run_kernel([&] {
        KesuEventLoop* loop = kesu_event_loop_alloc();
        PipeSideBundle pipe = pipe_alloc(4, 1);
        struct Watch {
            std::vector<std::string>* events;
        } watch{&events};
        pipe_attach_to_event_loop(pipe.bobs_side, loop);
        pipe_set_callback_context(pipe.bobs_side, &watch);
        pipe_set_data_arrived_callback(
            pipe.bobs_side,
            [](PipeSide* side, void* context) {
                char buffer[4];
                // Takes exactly what is buffered, so the level callback stops once drained; the
                // 4-byte buffer matches the capacity and cannot overflow.
                const size_t n = pipe_receive(side, buffer, pipe_bytes_available(side));
                static_cast<Watch*>(context)->events->push_back("data " + std::string(buffer, n));
            },
            kLevel);
        // Bob watches room in the Bob -> Alice buffer, once.
        pipe_set_space_freed_callback(
            pipe.bobs_side, [](PipeSide*, void* context) { static_cast<Watch*>(context)->events->push_back("space"); },
            KesuEventLoopEventFlagOnce);
        EXPECT_EQ(pipe_send(pipe.bobs_side, "wxyz", 4), 4u);  // full: no room now
        // No data for Bob and no room freed yet, so the "--" marker must come first.
        run_loop_for(loop, 20);
        events.push_back("--");
        TestThread alice("Alice", [&] {
            EXPECT_EQ(pipe_send(pipe.alices_side, "hi", 2), 2u);
            char buffer[4];
            // Alice takes all 4 bytes Bob sent, freeing the room the space-freed callback waits
            // for; the earlier "hi" makes data come before space.
            EXPECT_EQ(pipe_receive(pipe.alices_side, buffer, 4), 4u);
        });
        run_loop_for(loop, 20);
        alice.join();
        pipe_detach_from_event_loop(pipe.bobs_side);
        kesu_event_loop_free(loop);
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(events, (std::vector<std::string>{"--", "data hi", "space"}));
}

// Bob's end serves as the User thread's stdout and stdin: its output reaches Alice, and Alice's
// bytes are read one at a time up to the newline, which is not kept.
TEST_F(PipeTest, AnEndAsStandardIoCarriesPrintfAndGetchar) {
    std::string printed;
    std::string read_back;
    auto outcome = run_kernel([&] {
        PipeSideBundle pipe = pipe_alloc(64, 1);
        TestThread user("User", [&] {
            pipe_install_as_stdio(pipe.bobs_side);
            kesu_thread_stdout_write("value=42\r\n", 10);
            char c = 0;
            while (kesu_thread_stdin_read(&c, 1, KesuWaitForever) == 1 && c != '\n') {
                read_back.push_back(c);
            }
        });
        EXPECT_EQ(pipe_send(pipe.alices_side, "typed\n", 6), 6u);
        user.join();
        // User has been joined, so its 10 bytes are already buffered and receive_available does
        // not wait.
        printed = receive_available(pipe.alices_side);
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(printed, "value=42\r\n");
    EXPECT_EQ(read_back, "typed");
}

// A forever-waiting stdin read returns 0 once Alice's end goes; result starts at 1 so a read that
// never ran fails the check.
TEST_F(PipeTest, StandardInputEndsWhenThePipeBreaks) {
    size_t result = 1;
    auto outcome = run_kernel([&] {
        PipeSideBundle pipe = pipe_alloc(64, 1);
        TestThread user("User", [&] {
            pipe_install_as_stdio(pipe.bobs_side);
            char c = 0;
            result = kesu_thread_stdin_read(&c, 1, KesuWaitForever);
        });
        // After 300 ms without input the reader must still be blocked.
        kesu_delay_ms(300);
        EXPECT_FALSE(user.finished());
        pipe_free(pipe.alices_side);
        user.join();
        pipe_free(pipe.bobs_side);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(result, 0u);
}

// --- Misuse -------------------------------------------------------------------------------

struct MisuseCase {
    std::string name;
    // Gets the loop and a fresh 16-byte pipe; neither is freed, since each case is expected to
    // halt before the body ends.
    std::function<void(KesuEventLoop*, PipeSideBundle)> body;
};

class PipeMisuseTest : public KesuTest, public ::testing::WithParamInterface<MisuseCase> {};

// Does nothing; the misuse cases only need the setter to run its checks.
void noop(PipeSide*, void*) {}

TEST_P(PipeMisuseTest, StopsTheSystem) {
    auto outcome = run_kernel([&] {
        KesuEventLoop* loop = kesu_event_loop_alloc();
        PipeSideBundle pipe = pipe_alloc(16, 1);
        GetParam().body(loop, pipe);
    });
    // Every case must halt through a failed kesu_check, not some other stop.
    EXPECT_HALT(outcome, "kesu_check failed");
}

// Each case breaks one rule: an end must be detached before it is freed, attached at most once,
// and attached before it is detached or given callbacks, and the flags may not carry In for
// data-arrived or Out for space-freed or broken.
INSTANTIATE_TEST_SUITE_P(
    Cases, PipeMisuseTest,
    ::testing::Values(MisuseCase{"FreeingAnAttachedEnd",
                                 [](KesuEventLoop* loop, PipeSideBundle pipe) {
                                     pipe_attach_to_event_loop(pipe.alices_side, loop);
                                     pipe_free(pipe.alices_side);
                                 }},
                      MisuseCase{"AttachingTwice",
                                 [](KesuEventLoop* loop, PipeSideBundle pipe) {
                                     pipe_attach_to_event_loop(pipe.bobs_side, loop);
                                     pipe_attach_to_event_loop(pipe.bobs_side, loop);
                                 }},
                      MisuseCase{
                          "DetachingADetachedEnd",
                          [](KesuEventLoop*, PipeSideBundle pipe) { pipe_detach_from_event_loop(pipe.bobs_side); }},
                      MisuseCase{"SetterOnADetachedEnd",
                                 [](KesuEventLoop*, PipeSideBundle pipe) {
                                     pipe_set_data_arrived_callback(pipe.bobs_side, noop, kLevel);
                                 }},
                      MisuseCase{"InBitToDataArrived",
                                 [](KesuEventLoop* loop, PipeSideBundle pipe) {
                                     pipe_attach_to_event_loop(pipe.bobs_side, loop);
                                     pipe_set_data_arrived_callback(pipe.bobs_side, noop, KesuEventLoopEventIn);
                                 }},
                      MisuseCase{"OutBitToSpaceFreed",
                                 [](KesuEventLoop* loop, PipeSideBundle pipe) {
                                     pipe_attach_to_event_loop(pipe.bobs_side, loop);
                                     pipe_set_space_freed_callback(pipe.bobs_side, noop, KesuEventLoopEventOut);
                                 }},
                      MisuseCase{"OutBitToBroken",
                                 [](KesuEventLoop* loop, PipeSideBundle pipe) {
                                     pipe_attach_to_event_loop(pipe.alices_side, loop);
                                     // Adding the Edge flag does not make the Out bit acceptable.
                                     pipe_set_broken_callback(pipe.alices_side, noop,
                                                              KesuEventLoopEventOut | KesuEventLoopEventFlagEdge);
                                 }}),
    wren::test::CaseName());

}  // namespace
