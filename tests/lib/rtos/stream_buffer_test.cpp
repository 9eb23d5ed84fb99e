// Stream buffers: trigger levels, blocking on both sides, interrupts.
#include <numeric>

#include "tests/lib/rtos/rtos_test.h"

namespace rtos_test {
namespace {

using wren::test::advance_ms;
using wren::test::run_in_isr;
using wren::test::run_in_isr_after;
using wren::test::spawn;

using Log = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

// Fills count bytes with consecutive values from first, so sequence(1, 4) gives {1, 2, 3, 4}; the
// rounds below keep values small enough that no byte passes 255.
Bytes sequence(uint8_t first, size_t count) {
    Bytes bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// The reader at priority 20 blocks on a trigger level of 4. Three bytes do not release it even
// after time passes. The fourth byte does, and the expected log puts "read 4" before "send
// returned", so the reader runs inside the body's send call.
TEST_F(KernelTest, BlockedReaderWakesOnlyWhenTheTriggerLevelIsReached) {
    Log log;
    Bytes received;
    auto outcome = run_firmware([&] {
        Stream<16> stream(/*trigger_level=*/4);
        rtos::TaskHandle reader = spawn("reader", 20, [&] {
            // Sizing to 10 offers more room than the trigger level; the second resize then trims
            // received to the count actually read.
            received.resize(10);
            received.resize(
                rtos::stream_buffer_receive(stream.handle, received.data(), received.size(), rtos::kWaitForever));
            log.push_back("read " + std::to_string(received.size()));
        });
        const Bytes data = sequence(1, 4);
        // Three bytes stay below the trigger level of 4, so the reader is still Blocked right
        // after the send.
        EXPECT_EQ(rtos::stream_buffer_send(stream.handle, data.data(), 3, 0), 3u);
        EXPECT_EQ(rtos::task_state(reader), rtos::TaskState::Blocked);
        // Two ms pass with nothing logged: with kWaitForever the reader's wake-up depends only on
        // the byte count, not on elapsed time.
        advance_ms(2);
        EXPECT_TRUE(log.empty());
        log.push_back("fourth byte");
        // This byte brings the stored count to exactly the trigger level, 3 + 1 = 4, which
        // releases the reader.
        EXPECT_EQ(rtos::stream_buffer_send(stream.handle, data.data() + 3, 1, 0), 1u);
        log.push_back("send returned");
    });
    EXPECT_FINISHED(outcome);
    // "read 4" sits between the two body entries, which shows the reader preempted the body before
    // send returned.
    EXPECT_EQ(log, (Log{"fourth byte", "read 4", "send returned"}));
    EXPECT_EQ(received, sequence(1, 4));
}

// Both instantiations keep bytes_from_interrupt below the trigger level of 4, so the waiting
// reader can only leave through its 5-tick timeout.
struct ReaderTimeoutCase {
    const char* name;
    size_t bytes_from_interrupt;  // sent 2.5 ticks into the wait
};

class StreamReaderTimeout : public KernelTest, public ::testing::WithParamInterface<ReaderTimeoutCase> {};

TEST_P(StreamReaderTimeout, ReturnsWhateverIsThereWhenItsTimeRunsOut) {
    const ReaderTimeoutCase& c = GetParam();
    auto outcome = run_firmware([&] {
        Stream<16> stream(/*trigger_level=*/4);
        advance_ms(1);
        // The interrupt fires partway through the 5-tick receive below, so its bytes arrive while
        // the reader is already blocked.
        run_in_isr_after(2'500'000, [&] {
            const Bytes data = sequence(1, c.bytes_from_interrupt);
            bool woken = false;
            rtos::stream_buffer_send_from_isr(stream.handle, data.data(), data.size(), &woken);
            EXPECT_FALSE(woken);  // below the trigger level
            // With woken false, no switch is requested at interrupt exit, and the reader keeps
            // waiting.
            rtos::port_yield_from_isr(woken);
        });
        const rtos::Tick start = rtos::tick_count();
        std::array<uint8_t, 8> buffer{};
        // After the full wait, receive returns whatever is stored: 0 for Nothing and 2 for
        // BelowTrigger. The trigger level decides when a blocked reader wakes, not the least it
        // may return.
        EXPECT_EQ(rtos::stream_buffer_receive(stream.handle, buffer.data(), buffer.size(), 5), c.bytes_from_interrupt);
        // Exactly 5 ticks elapse, so bytes below the trigger level did not cut the wait short.
        EXPECT_EQ(rtos::tick_count() - start, 5u);
    });
    EXPECT_FINISHED(outcome);
}

// The third argument names each instance after its case's name field.
INSTANTIATE_TEST_SUITE_P(Levels, StreamReaderTimeout,
                         ::testing::Values(ReaderTimeoutCase{"Nothing", 0}, ReaderTimeoutCase{"BelowTrigger", 2}),
                         [](const auto& p) { return std::string(p.param.name); });

// The trigger level only matters for a reader that has to wait. Two stored bytes against a level
// of 8 are returned at once.
TEST_F(KernelTest, ReaderFindingBytesReturnsAtOnceEvenBelowTheTriggerLevel) {
    auto outcome = run_firmware([&] {
        Stream<16> stream(/*trigger_level=*/8);
        const Bytes data = sequence(1, 2);
        rtos::stream_buffer_send(stream.handle, data.data(), data.size(), 0);
        const rtos::Tick start = rtos::tick_count();
        Bytes buffer(10);
        EXPECT_EQ(rtos::stream_buffer_receive(stream.handle, buffer.data(), buffer.size(), 5), 2u);
        // An unchanged tick count shows receive never blocked, despite its 5-tick allowance.
        EXPECT_EQ(rtos::tick_count(), start);
    });
    EXPECT_FINISHED(outcome);
}

// A blocked writer waits until its whole 4-byte message fits rather than writing part of it.
// Freeing room wakes it inside the body's receive call.
TEST_F(KernelTest, WriterWaitsForRoomForItsWholeMessage) {
    Log log;
    Bytes drained;
    auto outcome = run_firmware([&] {
        Stream<8> stream(/*trigger_level=*/1);
        const Bytes first = sequence(1, 8);
        // These 8 bytes fill the capacity-8 buffer, so the writer spawned next has to block.
        EXPECT_EQ(rtos::stream_buffer_send(stream.handle, first.data(), first.size(), 0), 8u);
        rtos::TaskHandle writer = spawn("writer", 20, [&] {
            const Bytes more = sequence(101, 4);
            const size_t written =
                rtos::stream_buffer_send(stream.handle, more.data(), more.size(), rtos::kWaitForever);
            log.push_back("wrote " + std::to_string(written));
        });
        std::array<uint8_t, 2> pair{};
        EXPECT_EQ(rtos::stream_buffer_receive(stream.handle, pair.data(), pair.size(), 0), 2u);
        EXPECT_EQ(rtos::task_state(writer), rtos::TaskState::Blocked);  // 2 free, 4 wanted
        // Two free spaces show the blocked writer has put none of its 4 bytes in yet.
        EXPECT_EQ(rtos::stream_buffer_spaces_available(stream.handle), 2u);
        log.push_back("second read");
        // This read frees 2 more bytes, making the 4 the writer needs. "wrote 4" is logged before
        // "second read returned", so the writer runs before this receive returns.
        EXPECT_EQ(rtos::stream_buffer_receive(stream.handle, pair.data(), pair.size(), 0), 2u);
        log.push_back("second read returned");
        // The 16-byte buffer exceeds the capacity of 8, so one receive drains everything stored.
        drained.resize(16);
        drained.resize(rtos::stream_buffer_receive(stream.handle, drained.data(), drained.size(), 0));
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(log, (Log{"second read", "wrote 4", "second read returned"}));
    // The four original bytes left over come first, then the writer's 101..104 in one piece,
    // matching the all-at-once wait above.
    EXPECT_EQ(drained, (Bytes{5, 6, 7, 8, 101, 102, 103, 104}));
}

// With 6 of 8 bytes used, a 4-byte send with a 3-tick timeout waits out all 3 ticks. It then
// writes only the 2 bytes that fit, unlike the kWaitForever writer above, which waited for its
// whole message.
TEST_F(KernelTest, WriterTimingOutWritesWhatFits) {
    auto outcome = run_firmware([&] {
        Stream<8> stream(/*trigger_level=*/1);
        const Bytes data = sequence(1, 6);
        rtos::stream_buffer_send(stream.handle, data.data(), data.size(), 0);
        const rtos::Tick start = rtos::tick_count();
        EXPECT_EQ(rtos::stream_buffer_send(stream.handle, data.data(), 4, 3), 2u);
        EXPECT_EQ(rtos::tick_count() - start, 3u);
        // 6 + 2 = 8: the partial write filled the buffer exactly.
        EXPECT_EQ(rtos::stream_buffer_bytes_available(stream.handle), 8u);
    });
    EXPECT_FINISHED(outcome);
}

// An interrupt send of 3 bytes meets the trigger level of 3. The reader runs at interrupt exit,
// before the body goes on, as the log order "handler done", "read 3", "body" records.
TEST_F(KernelTest, SendFromAnInterruptWakesTheReaderAtInterruptExit) {
    Log log;
    auto outcome = run_firmware([&] {
        Stream<16> stream(/*trigger_level=*/3);
        spawn("reader", 20, [&] {
            std::array<uint8_t, 16> buffer{};
            const size_t read =
                rtos::stream_buffer_receive(stream.handle, buffer.data(), buffer.size(), rtos::kWaitForever);
            log.push_back("read " + std::to_string(read));
        });
        run_in_isr([&] {
            const Bytes data = sequence(1, 3);
            bool woken = false;
            EXPECT_EQ(rtos::stream_buffer_send_from_isr(stream.handle, data.data(), data.size(), &woken), 3u);
            // woken is set because a reader is waiting and the 3 bytes reach its trigger level.
            EXPECT_TRUE(woken);
            log.push_back("handler done");
            // Passing true asks for a switch at interrupt exit; without it the reader would not be
            // guaranteed to run before "body".
            rtos::port_yield_from_isr(woken);
        });
        log.push_back("body");
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(log, (Log{"handler done", "read 3", "body"}));
}

// Twelve 3-byte rounds push 36 bytes through a 5-byte buffer, so the read and write positions wrap
// around the storage several times. Each round must read back exactly what it wrote.
TEST_F(KernelTest, BytesSurviveTheRingWrappingManyTimes) {
    auto outcome = run_firmware([&] {
        Stream<5> stream(/*trigger_level=*/1);
        uint8_t next = 0;
        for (int round = 0; round < 12; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const Bytes data = sequence(next, 3);
            EXPECT_EQ(rtos::stream_buffer_send(stream.handle, data.data(), data.size(), 0), 3u);
            Bytes out(3);
            EXPECT_EQ(rtos::stream_buffer_receive(stream.handle, out.data(), out.size(), 0), 3u);
            EXPECT_EQ(out, data);
            // Moving the start by 3 gives each round new values, so stale bytes left by an earlier
            // round would not compare equal.
            next = static_cast<uint8_t>(next + 3);
        }
        // More than the capacity with no time to wait: what fits goes in.
        const Bytes big = sequence(0, 9);
        // Nine bytes into an empty buffer of capacity 5 with a zero timeout: 5 are accepted and
        // the buffer ends full.
        EXPECT_EQ(rtos::stream_buffer_send(stream.handle, big.data(), big.size(), 0), 5u);
        EXPECT_EQ(rtos::stream_buffer_spaces_available(stream.handle), 0u);
    });
    EXPECT_FINISHED(outcome);
}

// A reset is refused while a task is blocked on the buffer. Once the reader's 3-tick wait has run
// out and its task has ended, the reset succeeds and discards the 5 stored bytes.
TEST_F(KernelTest, ResetIsRefusedWhileATaskWaitsOnTheBuffer) {
    auto outcome = run_firmware([&] {
        Stream<8> stream(/*trigger_level=*/1);
        rtos::TaskHandle reader = spawn("reader", 20, [&] {
            std::array<uint8_t, 4> buffer{};
            rtos::stream_buffer_receive(stream.handle, buffer.data(), buffer.size(), 3);
        });
        // The reader is blocked in its receive at this point, so the reset reports false.
        EXPECT_FALSE(rtos::stream_buffer_reset(stream.handle));
        advance_ms(4);  // the reader timed out and left
        // The reader's body returned after its timeout, so no task waits on the buffer any more.
        EXPECT_EQ(rtos::task_state(reader), rtos::TaskState::Deleted);
        const Bytes data = sequence(1, 5);
        rtos::stream_buffer_send(stream.handle, data.data(), data.size(), 0);
        // The reset succeeds with data present and empties the buffer back to its full capacity of
        // 8.
        EXPECT_TRUE(rtos::stream_buffer_reset(stream.handle));
        EXPECT_EQ(rtos::stream_buffer_bytes_available(stream.handle), 0u);
        EXPECT_EQ(rtos::stream_buffer_spaces_available(stream.handle), 8u);
    });
    EXPECT_FINISHED(outcome);
}

// The trigger level may be set as high as the capacity, 8, but not to 9. Raised to 8, it holds the
// reader back until the buffer is full.
TEST_F(KernelTest, TriggerLevelCanBeMovedWithinTheCapacityOnly) {
    Log log;
    auto outcome = run_firmware([&] {
        Stream<8> stream(/*trigger_level=*/1);
        // Nine exceeds the capacity of 8, so the call reports false.
        EXPECT_FALSE(rtos::stream_buffer_set_trigger_level(stream.handle, 9));
        EXPECT_TRUE(rtos::stream_buffer_set_trigger_level(stream.handle, 8));
        spawn("reader", 20, [&] {
            std::array<uint8_t, 8> buffer{};
            const size_t read =
                rtos::stream_buffer_receive(stream.handle, buffer.data(), buffer.size(), rtos::kWaitForever);
            log.push_back("read " + std::to_string(read));
        });
        const Bytes data = sequence(1, 8);
        rtos::stream_buffer_send(stream.handle, data.data(), 7, 0);
        // Seven bytes are one short of the trigger level of 8, so the reader has not run.
        EXPECT_TRUE(log.empty());
        rtos::stream_buffer_send(stream.handle, data.data() + 7, 1, 0);
        // The log is already filled right after the send, so the reader ran inside that call and
        // received all 8 bytes.
        EXPECT_EQ(log, (Log{"read 8"}));
    });
    EXPECT_FINISHED(outcome);
}

}  // namespace
}  // namespace rtos_test
