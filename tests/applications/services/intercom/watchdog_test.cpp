// The link watchdog: on its own (arm, re-arm, disarm), and behind the link's
// receive thread against a host on USART0 (a stalled callback, a frame that
// stops half-way, an idle link).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "applications/services/intercom/intercom_i.h"
#include "applications/services/intercom/intercom_watchdog.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/record.h"
#include "lib/kesu/core/thread.h"
#include "sim/engine/engine.h"
#include "tests/applications/services/intercom/intercom_test_support.h"
#include "tests/support/case_name.h"
#include "tests/support/host_peer.h"
#include "tests/support/kesu_test.h"

namespace intercom_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using wren::host::ChannelId;
using wren::sim::kNanosPerMilli;
using wren::test::advance_ms;
using wren::test::HostPeer;
using wren::test::now_ns;
using wren::test::wait_for;

constexpr const char* kStopLine = "\x1b[0;31m[E][IntercomWatchdog] \x1b[0mStop condition reached\r\n";

// Runs that reach the stop. Its log line goes through the log's formatting
// on the watchdog's 512-byte stack, which the simulator estimates at about
// 600 bytes on the chip: past the stack. Here that is a warning (on
// standard error) rather than a halt, so that these tests keep checking the
// stop itself.
wren::test::KesuTestOptions stop_options() {
    wren::test::KesuTestOptions options;
    options.sim.halt_on_stack_overflow = false;
    return options;
}

// --- The watchdog alone ---------------------------------------------------------

// A stand-in for the link service's record: the watchdog dumps its receive
// buffer when it stops the system.
Intercom g_intercom{};

IntercomWatchdog* start_watchdog_alone() {
    g_intercom.rx_frame.channel_id = 3;
    g_intercom.rx_frame.data_size = 2;
    g_intercom.rx_frame.data[0] = 0xAB;
    kesu_record_create("intercom", &g_intercom);
    KesuThread* thread = kesu_thread_alloc_service("IntercomWatchdogSrv", 512, &intercom_watchdog_srv, nullptr);
    kesu_thread_start(thread);
    return static_cast<IntercomWatchdog*>(kesu_record_open("intercom_watchdog"));
}

class IntercomWatchdogTest : public wren::test::KesuTest {};

TEST_F(IntercomWatchdogTest, EachArmPushesTheStopTo900MsAfterItThenTheLogDrainsFor100Ms) {
    uint64_t last_arm_ns = 0;
    auto outcome = run_kernel(
        [&] {
            IntercomWatchdog* watchdog = start_watchdog_alone();
            for (int i = 0; i < 3; ++i) {
                intercom_watchdog_arm(watchdog);
                last_arm_ns = now_ns();
                advance_ms(800);
            }
            advance_ms(1000);
        },
        stop_options());
    EXPECT_HALT(outcome, "Stop condition reached");
    // Stop line at 900 ms after the last arm, the halt 100 ms later.
    EXPECT_GE(outcome.end_time_ns, last_arm_ns + 1000 * kNanosPerMilli);
    EXPECT_LE(outcome.end_time_ns, last_arm_ns + 1003 * kNanosPerMilli);
    EXPECT_THAT(log_text(), HasSubstr(kStopLine));
    EXPECT_THAT(log_text(), HasSubstr("chan : 3\r\nsize : 2\r\ndata : \r\nAB 00 "));
}

TEST_F(IntercomWatchdogTest, DisarmedInTimeItNeverStopsAndTheLastEventWins) {
    auto outcome = run_kernel([&] {
        IntercomWatchdog* watchdog = start_watchdog_alone();
        intercom_watchdog_arm(watchdog);
        advance_ms(899);
        intercom_watchdog_disarm(watchdog);
        advance_ms(2000);
        // Posted back to back: taken in order, the disarm last.
        intercom_watchdog_arm(watchdog);
        intercom_watchdog_disarm(watchdog);
        intercom_watchdog_arm(watchdog);
        intercom_watchdog_disarm(watchdog);
        advance_ms(2000);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(log_text(), Not(HasSubstr("Stop condition reached")));
}

// --- Behind the link ------------------------------------------------------------------

struct Stall {
    uint32_t callback_ms = 0;  // how long the channel callback blocks
};

void stalling_callback(const void* /*data*/, size_t /*data_size*/, void* context) {
    auto* stall = static_cast<Stall*>(context);
    if (stall->callback_ms != 0) {
        kesu_delay_ms(stall->callback_ms);
    }
}

class IntercomLinkWatchdogTest : public wren::test::KesuTest {
protected:
    // Link up, the Cli channel open with the stalling callback.
    void bring_up(Stall* stall) {
        peer.emplace();
        peer->start();
        start_link_services();
        intercom = open_intercom();
        ASSERT_TRUE(wait_for([&] { return link_status(intercom) == IntercomStatusOk; }, 100));
        intercom_channel_open(intercom, IntercomChannelIdCli, &stalling_callback, stall);
    }

    std::optional<HostPeer> peer;
    Intercom* intercom = nullptr;
};

struct CallbackCase {
    const char* name;
    uint32_t callback_ms;
    bool stops;
};

void PrintTo(const CallbackCase& c, std::ostream* out) {
    *out << c.name;
}

class IntercomCallbackStallTest : public IntercomLinkWatchdogTest,
                                  public ::testing::WithParamInterface<CallbackCase> {};

TEST_P(IntercomCallbackStallTest, CallbackBlockingFor900MsStopsTheSystem) {
    const CallbackCase& c = GetParam();
    Stall stall;
    uint64_t sent_ns = 0;
    auto outcome = run_kernel(
        [&] {
            bring_up(&stall);
            stall.callback_ms = c.callback_ms;
            sent_ns = now_ns();
            peer->send_raw(frame_bytes(IntercomChannelIdCli, {1, 2, 3}));
            advance_ms(3000);
        },
        stop_options());
    if (c.stops) {
        EXPECT_HALT(outcome, "Stop condition reached");
        // Armed when the frame arrived (one frame time after it was sent).
        EXPECT_GE(outcome.end_time_ns, sent_ns + 1000 * kNanosPerMilli);
        EXPECT_LE(outcome.end_time_ns, sent_ns + 1005 * kNanosPerMilli);
        EXPECT_THAT(log_text(), HasSubstr(kStopLine));
        EXPECT_THAT(log_text(), HasSubstr("chan : 4\r\nsize : 3\r\ndata : \r\n01 02 03 "));
    } else {
        EXPECT_FINISHED(outcome);
        EXPECT_THAT(log_text(), Not(HasSubstr("Stop condition reached")));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, IntercomCallbackStallTest,
                         ::testing::Values(CallbackCase{"Blocks850Ms", 850, false},
                                           CallbackCase{"Blocks950Ms", 950, true},
                                           CallbackCase{"Blocks5000Ms", 5000, true}),
                         wren::test::CaseName{});

TEST_F(IntercomLinkWatchdogTest, FrameStoppingHalfWayAfterAFrameStopsTheSystem) {
    Stall stall;
    uint64_t sent_ns = 0;
    // Outside the body: the body never returns from the halt, so what it
    // holds on its own stack would never be freed.
    std::vector<uint8_t> bytes;
    auto outcome = run_kernel(
        [&] {
            bring_up(&stall);
            // The callback is busy for 5 ms: the next frame's first bytes are in
            // the UART when it returns, and then the host falls silent.
            stall.callback_ms = 5;
            bytes = frame_bytes(IntercomChannelIdCli, {1});
            {
                const std::vector<uint8_t> next = frame_bytes(IntercomChannelIdWifiControl, {0xC0, 0xDE});
                bytes.insert(bytes.end(), next.begin(), next.begin() + 100);
            }
            sent_ns = now_ns();
            peer->send_raw(bytes);
            advance_ms(3000);
        },
        stop_options());
    EXPECT_HALT(outcome, "Stop condition reached");
    // Re-armed when the first frame's callback returned (about 6 ms after it
    // was sent), so the stop comes 900 ms after that, then the log drains.
    EXPECT_GE(outcome.end_time_ns, sent_ns + 1003 * kNanosPerMilli);
    EXPECT_LE(outcome.end_time_ns, sent_ns + 1012 * kNanosPerMilli);
    // The dump shows what of the second frame had arrived.
    EXPECT_THAT(log_text(), HasSubstr("chan : 1\r\nsize : 2\r\ndata : \r\nC0 DE "));
}

TEST_F(IntercomLinkWatchdogTest, IdleLinkNeverStopsTheSystem) {
    Stall stall;
    IntercomStatus status = IntercomStatusUnknown;
    size_t sent = 0;
    auto outcome = run_kernel([&] {
        bring_up(&stall);
        // Some traffic both ways, then nothing for 30 s.
        peer->open_channel(ChannelId::Cli);
        for (uint8_t i = 0; i < 20; ++i) {
            const std::vector<uint8_t> payload = {i};
            peer->send(ChannelId::Cli, payload);
        }
        advance_ms(10);
        IntercomChannel* channel = &intercom->channels[IntercomChannelIdCli];
        const uint8_t byte = 0x55;
        sent = intercom_tx(channel, &byte, 1, 100);
        advance_ms(30000);
        status = link_status(intercom);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(sent, 1u);
    EXPECT_EQ(status, IntercomStatusOk);
    EXPECT_EQ(peer->payloads(ChannelId::Cli).size(), 1u);
    EXPECT_THAT(log_text(), Not(HasSubstr("Stop condition reached")));
}

// A frame that begins only after the watchdog was disarmed is not covered
// (nothing tells the firmware of its first byte while the DMA owns the
// UART): the link waits for the rest, and the host, which stopped sending,
// is the one to notice.
TEST_F(IntercomLinkWatchdogTest, FrameStoppingHalfWayOnAnIdleLinkIsLeftToTheHost) {
    Stall stall;
    IntercomStatus status = IntercomStatusUnknown;
    auto outcome = run_kernel([&] {
        bring_up(&stall);
        peer->send_raw(frame_bytes(IntercomChannelIdCli, {1}));
        advance_ms(100);
        const std::vector<uint8_t> next = frame_bytes(IntercomChannelIdCli, {2});
        peer->send_raw({next.data(), 100});
        advance_ms(5000);
        status = link_status(intercom);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(status, IntercomStatusOk);
    EXPECT_THAT(log_text(), Not(HasSubstr("Stop condition reached")));
}

}  // namespace
}  // namespace intercom_test
