// The link service in virtual time, against the host end of the link on
// USART0: bring-up, channels and readiness, the transmit path, the receive
// thread, and the permanent errors.
#include "applications/services/intercom/intercom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/thread.h"
#include "sim/engine/engine.h"
#include "tests/applications/services/intercom/intercom_test_support.h"
#include "tests/support/case_name.h"
#include "tests/support/host_peer.h"
#include "tests/support/kesu_test.h"

namespace intercom_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using wren::host::ChannelId;
using wren::test::advance_ms;
using wren::test::HostPeer;
using wren::test::HostPeerOptions;
using wren::test::now_ns;
using wren::test::wait_for;

// Builds the exact error line the log writes: the red colour code, "[E][tag] ", the reset code,
// the message and CRLF. Tests look for it as a substring.
std::string log_error(const char* tag, const std::string& message) {
    return std::string("\x1b[0;31m[E][") + tag + "] \x1b[0m" + message + "\r\n";
}

// What a channel callback saw, and in which thread.
struct Received {
    // payloads and threads are filled together, one entry per callback, so index k of each
    // describes the same delivery.
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<std::string> threads;
};

// Matches the channel callback signature, with context being the Received to fill. It copies
// data_size bytes, so a size of 0 records an empty payload. It also records the name of the thread
// that ran the callback.
void record_payload(const void* data, size_t data_size, void* context) {
    auto* received = static_cast<Received*>(context);
    const auto* bytes = static_cast<const uint8_t*>(data);
    received->payloads.emplace_back(bytes, bytes + data_size);
    received->threads.emplace_back(kesu_thread_get_name(kesu_thread_get_current_id()));
}

class IntercomTest : public wren::test::KesuTest {
protected:
    // Starts the host and the link's services and waits until the link is
    // up. Inside a body.
    Intercom* bring_link_up(HostPeerOptions options = {}) {
        // The peer lives in the fixture and is built inside the body, so checks made after
        // run_kernel can still read what it received.
        peer.emplace(std::move(options));
        peer->start();
        start_link_services();
        Intercom* intercom = open_intercom();
        // These are EXPECTs, not ASSERTs, so a slow handshake is reported but the body goes on and
        // returns the Intercom anyway.
        EXPECT_TRUE(peer->wait_handshake(100));
        EXPECT_TRUE(wait_for([&] { return link_status(intercom) == IntercomStatusOk; }, 100));
        return intercom;
    }

    std::optional<HostPeer> peer;
};

TEST_F(IntercomTest, OpeningAChannelBeforeTheLinkIsUpBlocksUntilTheHandshakeAndAnnouncesItFirst) {
    uint64_t opened_ns = 0;
    IntercomStatus status_when_opened = IntercomStatusUnknown;
    auto outcome = run_kernel([&] {
        peer.emplace();
        start_link_services();
        Intercom* intercom = open_intercom();
        // The host shows up 300 ms late; the opener waits for it.
        wren::sim::engine().schedule_in(300 * wren::sim::kNanosPerMilli, [&] { peer->start(); });
        // This call returns only once the link is up. The checks below show it returns no earlier
        // than the host's start, with the status already Ok.
        intercom_channel_open(intercom, IntercomChannelIdCli, nullptr, nullptr);
        opened_ns = now_ns();
        status_when_opened = link_status(intercom);
        advance_ms(5);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(status_when_opened, IntercomStatusOk);
    ASSERT_TRUE(peer->up_at_ms().has_value());
    EXPECT_GE(*peer->up_at_ms(), 300u);
    EXPECT_GE(opened_ns, *peer->up_at_ms() * wren::sim::kNanosPerMilli);
    // The announcement is the first frame on the wire, right after the
    // control string.
    const std::vector<uint8_t>& wire = peer->wire_received();
    // The first strlen(control string) bytes on the wire are the handshake. The next
    // INTERCOM_FRAME_SIZE bytes must be a Meta frame with payload {0, Cli}, the readiness message
    // for this channel.
    const size_t handshake = strlen(intercom_get_control_string());
    ASSERT_GE(wire.size(), handshake + INTERCOM_FRAME_SIZE);
    EXPECT_EQ(std::vector<uint8_t>(wire.begin() + handshake, wire.begin() + handshake + INTERCOM_FRAME_SIZE),
              frame_bytes(IntercomChannelIdMeta, {0, IntercomChannelIdCli}));
    EXPECT_THAT(peer->ready_order(), ElementsAre(ChannelId::Cli));
    EXPECT_THAT(log_text(), HasSubstr("[IntercomChannel] \x1b[0mTHIS side ready: Cli\r\n"));
}

TEST_F(IntercomTest, LongPayloadGoesOutAsFramesOf1019Then1019Then462InOrder) {
    // 2500 bytes split as 1019 + 1019 + 462, so the last frame holds the remainder.
    const std::vector<uint8_t> payload = pattern(2500, 5);
    size_t sent = 0;
    auto outcome = run_kernel([&] {
        Intercom* intercom = bring_link_up();
        IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdWifiData, nullptr, nullptr);
        peer->open_channel(ChannelId::WifiData);
        sent = intercom_tx(channel, payload.data(), payload.size(), 1000);
        EXPECT_TRUE(peer->wait_payloads(ChannelId::WifiData, 3, 100));
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(sent, 2500u);
    const auto& frames = peer->payloads(ChannelId::WifiData);
    std::vector<size_t> sizes;
    for (const auto& part : frames) {
        sizes.push_back(part.size());
    }
    EXPECT_THAT(sizes, ElementsAre(1019u, 1019u, 462u));
    EXPECT_EQ(peer->received_bytes(ChannelId::WifiData), payload);
    EXPECT_FALSE(peer->error().has_value());
}

// A frame taken after the caller's time-out has run out (its sender was
// kept from running past the deadline) goes; the next one is not waited for:
// the call returns what it queued instead of waiting out the unsigned
// remainder of a deadline in the past (weeks).
TEST_F(IntercomTest, FrameTakenPastTheDeadlineEndsTheCallWithoutAnotherWait) {
    // 4000 bytes would take four frames: 3 * 1019 = 3057 plus 943. Only three go out, because the
    // deadline passes while the third is being taken.
    const std::vector<uint8_t> payload = pattern(4000, 3);
    size_t sent = 0;
    uint32_t elapsed = 0;
    auto outcome = run_kernel([&] {
        Intercom* intercom = bring_link_up();
        IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdWifiData, nullptr, nullptr);
        peer->open_channel(ChannelId::WifiData);
        advance_ms(5);
        // From the next tick, a higher-priority thread keeps everything of
        // the link's priority off the processor for 4 ms: the second frame
        // finishes meanwhile, the caller's 3 ms run out, and the transmit
        // buffer comes back to it only afterwards.
        wren::test::spawn("Hog", 20, [] {
            rtos::task_delay(1);
            kesu_delay_us(4000);
        });
        const uint32_t start = kesu_get_tick();
        sent = intercom_tx(channel, payload.data(), payload.size(), 3);
        elapsed = kesu_get_tick() - start;
        advance_ms(10);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(sent, 3u * 1019u);
    // The bound allows the 3 ms time-out and the hog's 4 ms to overlap, but it rules out any wait
    // on a deadline that has already passed.
    EXPECT_LE(elapsed, 6u);
    EXPECT_EQ(peer->payloads(ChannelId::WifiData).size(), 3u);
}

TEST_F(IntercomTest, SendingOnAChannelTheHostHasNotDeclaredReadyWaitsForItsTimeoutThenReturnsZero) {
    // These start at values the checks reject, so a call that never ran cannot pass.
    uint32_t zero_wait_ticks = 1;
    size_t zero_sent = 1;
    uint32_t short_wait_ticks = 0;
    size_t short_sent = 1;
    auto outcome = run_kernel([&] {
        Intercom* intercom = bring_link_up();
        IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdBle, nullptr, nullptr);
        const uint8_t byte = 0x42;
        uint32_t start = kesu_get_tick();
        // The host never declared Ble ready. A time-out of 0 returns 0 at once, and a time-out of
        // 50 waits all 50 ticks before returning 0.
        zero_sent = intercom_tx(channel, &byte, 1, 0);
        zero_wait_ticks = kesu_get_tick() - start;
        start = kesu_get_tick();
        short_sent = intercom_tx(channel, &byte, 1, 50);
        short_wait_ticks = kesu_get_tick() - start;
        advance_ms(5);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(zero_sent, 0u);
    EXPECT_EQ(zero_wait_ticks, 0u);
    EXPECT_EQ(short_sent, 0u);
    EXPECT_EQ(short_wait_ticks, 50u);
    EXPECT_TRUE(peer->payloads(ChannelId::Ble).empty());
}

TEST_F(IntercomTest, ReadinessAnnouncedBeforeTheChannelIsOpenedIsRemembered) {
    size_t sent = 0;
    auto outcome = run_kernel([&] {
        Intercom* intercom = bring_link_up();
        peer->open_channel(ChannelId::Matter);
        advance_ms(5);  // taken before anybody here has opened the channel
        IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdMatter, nullptr, nullptr);
        advance_ms(5);  // our own announcement has left the transmit buffer
        const std::vector<uint8_t> payload = {1, 2, 3};
        sent = intercom_tx(channel, payload.data(), payload.size(), 0);
        EXPECT_TRUE(peer->wait_payloads(ChannelId::Matter, 1, 100));
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(sent, 3u);
    EXPECT_THAT(peer->payloads(ChannelId::Matter), ElementsAre(ElementsAre(1, 2, 3)));
    EXPECT_THAT(log_text(), HasSubstr("[IntercomChannel] \x1b[0mOTHER side ready: Matter\r\n"));
}

TEST_F(IntercomTest, PayloadsReachTheirChannelsCallbackInTheReceiveThreadInOrder) {
    Received cli;
    Received ble;
    auto outcome = run_kernel([&] {
        Intercom* intercom = bring_link_up();
        intercom_channel_open(intercom, IntercomChannelIdCli, &record_payload, &cli);
        intercom_channel_open(intercom, IntercomChannelIdBle, &record_payload, &ble);
        // Ble was opened after Cli. Once the host has seen Ble's readiness, both channels are open
        // on this side, and sending can begin.
        ASSERT_TRUE(peer->wait_peer_ready(ChannelId::Ble, 100));
        const std::vector<uint8_t> command = {'l', 's', '\r'};
        const std::vector<uint8_t> large = pattern(1019, 9);
        const std::vector<uint8_t> x = {'x'};
        peer->send(ChannelId::Cli, command);
        peer->send(ChannelId::Ble, large);
        // A whole frame with data_size 0. The callback still runs for it and records an empty
        // payload, which is cli.payloads[1].
        peer->send_raw(frame_bytes(IntercomChannelIdCli, {}));  // an empty payload
        peer->send(ChannelId::Cli, x);
        advance_ms(10);
    });
    EXPECT_FINISHED(outcome);
    ASSERT_EQ(cli.payloads.size(), 3u);
    EXPECT_THAT(cli.payloads[0], ElementsAre('l', 's', '\r'));
    EXPECT_TRUE(cli.payloads[1].empty());
    EXPECT_THAT(cli.payloads[2], ElementsAre('x'));
    ASSERT_EQ(ble.payloads.size(), 1u);
    EXPECT_EQ(ble.payloads[0], pattern(1019, 9));
    // Every Cli delivery happened in the receive thread, not in the thread that sent or opened.
    EXPECT_THAT(cli.threads, ::testing::Each(std::string("IntercomRxSrv")));
}

TEST_F(IntercomTest, FrameForAChannelNobodyOpenedOnlyWarnsAndTheLinkCarriesOn) {
    Received cli;
    IntercomStatus status = IntercomStatusUnknown;
    auto outcome = run_kernel([&] {
        Intercom* intercom = bring_link_up();
        intercom_channel_open(intercom, IntercomChannelIdCli, &record_payload, &cli);
        // Nothing here opened TlsCrypto. The frame is valid, so it only produces the warning, and
        // the following Cli frame still arrives.
        peer->send_raw(frame_bytes(IntercomChannelIdTlsCrypto, {9, 9, 9}));
        const std::vector<uint8_t> seven = {7};
        peer->send(ChannelId::Cli, seven);
        advance_ms(2000);  // nothing stalls: the watchdog stays quiet
        status = link_status(intercom);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(status, IntercomStatusOk);
    EXPECT_THAT(cli.payloads, ElementsAre(ElementsAre(7)));
    EXPECT_THAT(log_text(),
                HasSubstr("\x1b[0;33m[W][IntercomChannel] \x1b[0mrx_callback==NULL, other side sent data\r\n"));
    EXPECT_THAT(log_text(), Not(HasSubstr("[E]")));
}

struct CorruptCase {
    const char* name;
    // A function, so each case builds its bytes when the test runs.
    std::vector<uint8_t> (*bytes)();
};

void PrintTo(const CorruptCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<uint8_t> bad_check() {
    auto bytes = frame_bytes(IntercomChannelIdCli, {1, 2, 3});
    // Byte 1022 is the check's low byte, because the check is little-endian. Flipping its lowest
    // bit makes the check wrong by one bit.
    bytes[1022] ^= 0x01;
    return bytes;
}

std::vector<uint8_t> oversize() {
    auto bytes = frame_bytes(IntercomChannelIdCli, pattern(1019));
    // Bytes 1 and 2 become 0xFC and 0x03, which is 0x03FC = 1020. That is one more than the 1019
    // that fit, while the check stays the one computed for 1019 bytes.
    bytes[1] = 0xFC;  // data_size 1020
    bytes[2] = 0x03;
    return bytes;
}

std::vector<uint8_t> unknown_channel() {
    // A correct check, but channel 12 names no channel: treated as corrupt.
    return frame_bytes(IntercomChannelIdMax, {1, 2, 3});
}

class IntercomCorruptFrameTest : public IntercomTest, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(IntercomCorruptFrameTest, EndsTheLinkForGoodWithTheDumpButDoesNotStopTheSystem) {
    Received cli;
    IntercomStatus status = IntercomStatusUnknown;
    std::optional<rtos::TaskState> service_state;
    std::optional<rtos::TaskState> rx_state;
    size_t sent_after = 1;
    // Built outside the kernel body so the checks after it can read the same bytes to rebuild the
    // expected dump.
    const std::vector<uint8_t> corrupt = GetParam().bytes();
    auto outcome = run_kernel([&] {
        Intercom* intercom = bring_link_up();
        IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdCli, &record_payload, &cli);
        peer->open_channel(ChannelId::Cli);
        advance_ms(5);
        peer->send_raw(corrupt);
        peer->send_raw(frame_bytes(IntercomChannelIdCli, {5}));  // never delivered
        advance_ms(10);
        status = link_status(intercom);
        service_state = task_state_of("IntercomSrv");
        rx_state = task_state_of("IntercomRxSrv");
        const uint8_t byte = 1;
        // After the framing error the call gives nothing: it waits out its 20 ticks and returns 0.
        sent_after = intercom_tx(channel, &byte, 1, 20);
        // Long past the watchdog's 900 ms: a link error stays a link error.
        advance_ms(3000);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(status, IntercomStatusErrorFraming);
    // Both the service thread and the receive thread end up suspended, not deleted.
    EXPECT_EQ(service_state, rtos::TaskState::Suspended);
    EXPECT_EQ(rx_state, rtos::TaskState::Suspended);
    EXPECT_TRUE(cli.payloads.empty());
    EXPECT_EQ(sent_after, 0u);
    const std::string& log = log_text();
    EXPECT_THAT(log, HasSubstr(log_error("IntercomSrv", "Corrupt frame received")));
    EXPECT_THAT(log, HasSubstr(log_error("IntercomSrv", "Unrecoverable error encountered. Suspending service...")));
    // The dump of the frame as received.
    char header[64];
    // The size is rebuilt little-endian from bytes 1 and 2, so the oversize case gives 0xFC | 0x03
    // << 8 = 1020.
    snprintf(header, sizeof(header), "chan : %u\r\nsize : %u\r\ndata : \r\n", corrupt[0],
             static_cast<unsigned>(corrupt[1] | corrupt[2] << 8));
    EXPECT_THAT(log, HasSubstr(header));
    char check[32];
    // The dump prints the check high byte first, so byte 1023 comes before byte 1022.
    snprintf(check, sizeof(check), "\r\ncheck: 0x%02X%02X\r\n", corrupt[1023], corrupt[1022]);
    EXPECT_THAT(log, HasSubstr(check));
    // A corrupt frame ends the link but does not halt the system, unlike the malformed Meta
    // messages below.
    EXPECT_THAT(log, Not(HasSubstr("Stop condition reached")));
}

INSTANTIATE_TEST_SUITE_P(Cases, IntercomCorruptFrameTest,
                         ::testing::Values(CorruptCase{"BadCheck", &bad_check}, CorruptCase{"DataSize1020", &oversize},
                                           CorruptCase{"ChannelId12WithAGoodCheck", &unknown_channel}),
                         wren::test::CaseName{});

TEST_F(IntercomTest, HostThatStopsTakingBytesEndsTheLinkAfterOneSecond) {
    std::vector<std::pair<uint32_t, IntercomStatus>> seen;
    size_t first_sent = 0;
    size_t later_sent = 1;
    uint32_t later_wait = 0;
    std::optional<rtos::TaskState> service_state;
    auto outcome = run_kernel([&] {
        Intercom* intercom = bring_link_up();
        IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdWifiControl, nullptr, nullptr);
        peer->open_channel(ChannelId::WifiControl);
        advance_ms(5);
        // With RTS held, bytes stop leaving the UART. The 100-byte payload is still accepted into
        // the transmit buffer, so first_sent is 100.
        peer->hold_rts(true);  // the host stops taking bytes
        const std::vector<uint8_t> payload = pattern(100);
        const uint32_t start = kesu_get_tick();
        // Queued at once; on the wire it stalls after the UART's FIFO.
        first_sent = intercom_tx(channel, payload.data(), payload.size(), KesuWaitForever);
        // Readings at 998 ms and about 1003 ms after the send bracket the one-second stall limit.
        // The status is still Ok at the first reading and ErrorTimeout at the second.
        advance_ms(998);
        seen.emplace_back(kesu_get_tick() - start, link_status(intercom));
        advance_ms(5);
        seen.emplace_back(kesu_get_tick() - start, link_status(intercom));
        service_state = task_state_of("IntercomSrv");
        const uint32_t later_start = kesu_get_tick();
        // The service is suspended by now, so the call waits its full 100 ticks and returns 0.
        later_sent = intercom_tx(channel, payload.data(), payload.size(), 100);
        later_wait = kesu_get_tick() - later_start;
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(first_sent, 100u);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].second, IntercomStatusOk);
    EXPECT_EQ(seen[1].second, IntercomStatusErrorTimeout);
    EXPECT_EQ(service_state, rtos::TaskState::Suspended);
    EXPECT_EQ(later_sent, 0u);
    EXPECT_EQ(later_wait, 100u);
    EXPECT_THAT(log_text(), HasSubstr(log_error("IntercomSrv", "Other side is not responding")));
    EXPECT_THAT(log_text(),
                HasSubstr(log_error("IntercomSrv", "Unrecoverable error encountered. Suspending service...")));
    EXPECT_TRUE(peer->payloads(ChannelId::WifiControl).empty());
}

TEST_F(IntercomTest, FailedHandshakeSuspendsTheServiceAndLeavesOpenersWaiting) {
    IntercomStatus status = IntercomStatusUnknown;
    uint64_t status_seen_ns = 0;
    bool opener_returned = false;
    std::optional<rtos::TaskState> service_state;
    auto outcome = run_kernel([&] {
        HostPeerOptions options;
        // A control string that differs from this side's string, so the handshake fails.
        options.control_string = "0badc0de";
        peer.emplace(options);
        peer->start();
        start_link_services();
        Intercom* intercom = open_intercom();
        // The opener blocks in intercom_channel_open for good, because the link never comes up.
        // opener_returned stays false even after the further 2000 ms.
        wren::test::spawn("Opener", 16, [&] {
            intercom_channel_open(intercom, IntercomChannelIdInput, nullptr, nullptr);
            opener_returned = true;
        });
        EXPECT_TRUE(wait_for([&] { return link_status(intercom) != IntercomStatusUnknown; }, 2000));
        status = link_status(intercom);
        status_seen_ns = now_ns();
        advance_ms(2000);
        service_state = task_state_of("IntercomSrv");
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(status, IntercomStatusErrorSync);
    // The status changes only when the handshake's one-second window ends, between 1000 ms and
    // 1010 ms of simulated time.
    EXPECT_GE(status_seen_ns, 1000 * wren::sim::kNanosPerMilli);
    EXPECT_LE(status_seen_ns, 1010 * wren::sim::kNanosPerMilli);
    EXPECT_FALSE(opener_returned);
    EXPECT_EQ(service_state, rtos::TaskState::Suspended);
    const std::string& log = log_text();
    EXPECT_THAT(log, HasSubstr(log_error("IntercomSync", "Handshake failure, possible version mismatch")));
    EXPECT_THAT(log, HasSubstr(log_error("IntercomSrv", "Failed to sync with the other side")));
    EXPECT_THAT(log, HasSubstr(log_error("IntercomSrv", "Unrecoverable error encountered. Suspending service...")));
}

struct MetaCase {
    const char* name;
    std::vector<uint8_t> payload;
    // Whether the system must halt on this payload.
    bool halts;
};

void PrintTo(const MetaCase& c, std::ostream* out) {
    *out << c.name;
}

class IntercomMetaTest : public IntercomTest, public ::testing::WithParamInterface<MetaCase> {};

// Both ends come from one revision: a Meta message it cannot have sent is a
// broken invariant and stops the system; unknown later types are ignored.
TEST_P(IntercomMetaTest, MalformedMetaMessagesStopTheSystemUnknownTypesAreIgnored) {
    const MetaCase& c = GetParam();
    IntercomStatus status = IntercomStatusUnknown;
    auto outcome = run_kernel([&] {
        Intercom* intercom = bring_link_up();
        peer->send_raw(frame_bytes(IntercomChannelIdMeta, c.payload));
        advance_ms(10);
        status = link_status(intercom);
    });
    if (c.halts) {
        // The halt message may come from either of two checks, depending on which one rejects the
        // payload first.
        EXPECT_TRUE(outcome.halted);
        EXPECT_THAT(outcome.halt_message,
                    ::testing::AnyOf(HasSubstr("kesu_check failed"), HasSubstr("Invalid IntercomMetaType value")));
    } else {
        EXPECT_FINISHED(outcome);
        EXPECT_EQ(status, IntercomStatusOk);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, IntercomMetaTest,
                         ::testing::Values(MetaCase{"OneByte", {0}, true}, MetaCase{"ThreeBytes", {0, 1, 2}, true},
                                           MetaCase{"TypeMax", {1, 0}, true},
                                           MetaCase{"ReadyForTheMetaChannel", {0, 11}, true},
                                           MetaCase{"ReadyForChannel200", {0, 200}, true},
                                           MetaCase{"LaterType2", {2, 0}, false},
                                           MetaCase{"LaterType255", {255, 11}, false}),
                         wren::test::CaseName{});

TEST_F(IntercomTest, ChannelNamesComeFromTheTable) {
    EXPECT_STREQ(intercom_channel_id_name(IntercomChannelIdInput), "Input");
    // IntercomChannelIdWifiControl is named "Wifi", as the table gives it, not after its enum
    // name.
    EXPECT_STREQ(intercom_channel_id_name(IntercomChannelIdWifiControl), "Wifi");
    EXPECT_STREQ(intercom_channel_id_name(IntercomChannelIdSlInfo), "SlInfo");
    EXPECT_STREQ(intercom_channel_id_name(IntercomChannelIdMeta), "Meta");
    // An id outside the table fails a kesu_check and halts. The call runs inside run_kernel so the
    // halt is captured in the outcome.
    auto outcome = run_kernel([] { (void)intercom_channel_id_name(IntercomChannelIdMax); });
    EXPECT_HALT(outcome, "kesu_check failed");
}

}  // namespace
}  // namespace intercom_test
