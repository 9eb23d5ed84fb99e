/*
 * Drives HostLink by hand: each test calls start, set_cts, receive and tick with explicit
 * millisecond times, reads what the link would send through take_tx, and collects what it reports
 * by polling poll_event through drain. Tests cover the lockstep exchange of the control string,
 * Meta channel announcements and readiness, the splitting of payloads into fixed-size frames, and
 * the errors that leave the link Broken for good. The fixture's bring_up plays a cooperating
 * device, so later tests start from LinkState::Up. Time moves only when a test passes a later
 * time, so each deadline is checked one millisecond on either side.
 */
#include "host/link/host_link.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "tests/support/case_name.h"

namespace wren::host {
namespace {

using Bytes = std::vector<uint8_t>;

// The control string the fixture's configuration and the simulated device share. Its characters
// are sent and echoed one at a time, so a full handshake takes eight round trips.
constexpr const char* kRevision = "5e1f0a2c";

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Payload whose bytes count up from `first` and wrap past 255, so any dropped or reordered byte
// shows up when payloads are compared.
Bytes counting_bytes(size_t n, uint8_t first = 1) {
    Bytes bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// A complete encoded frame exactly as the device would send it, ready to pass straight to receive.
Bytes frame_of(uint8_t channel, const Bytes& payload) {
    Frame frame;
    frame_build(frame, channel, payload);
    return Bytes(frame.begin(), frame.end());
}

// A Meta frame (channel 11) with type byte 0 and the channel's number, which is the device's
// ChannelReady; for example, meta_ready(4) produces a PeerReady for ChannelId::Cli.
Bytes meta_ready(uint8_t channel) {
    return frame_of(11, {0, channel});
}

// Pops events until poll_event comes back empty, so each call sees only the events raised since
// the previous drain.
std::vector<LinkEvent> drain(HostLink& link) {
    std::vector<LinkEvent> events;
    while (auto event = link.poll_event()) {
        events.push_back(std::move(*event));
    }
    return events;
}

// Splits a stream of whole frames back into frames.
std::vector<Frame> frames_in(const Bytes& stream) {
    // take_tx is expected to hand out whole frames only; a partial frame fails the test without
    // stopping it.
    EXPECT_EQ(stream.size() % kFrameSize, 0u);
    std::vector<Frame> frames(stream.size() / kFrameSize);
    for (size_t i = 0; i < frames.size(); ++i) {
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(i * kFrameSize), kFrameSize, frames[i].begin());
    }
    return frames;
}

class HostLinkTest : public ::testing::Test {
protected:
    HostLinkConfig config() {
        HostLinkConfig c;
        c.control_string = kRevision;
        return c;
    }

    // Plays a well-behaved device through the exchange: its RTS goes low at
    // `t`, then each character crosses both ways.
    void bring_up(HostLink& link, uint64_t t = 0) {
        // start lowers our RTS; set_cts(false) stands for the device's RTS going low, and that is
        // what lets the first character out.
        link.start(t);
        link.set_cts(false, t);
        for (char c : std::string(kRevision)) {
            // Exactly one character is released per step, and only the device's echo of it
            // releases the next.
            ASSERT_EQ(link.take_tx(), Bytes{static_cast<uint8_t>(c)});
            link.receive(Bytes{static_cast<uint8_t>(c)}, t);
        }
        ASSERT_EQ(link.state(), LinkState::Up);
        // HandshakeDone must be the only event raised during bring-up.
        auto events = drain(link);
        ASSERT_EQ(events.size(), 1u);
        ASSERT_TRUE(std::holds_alternative<HandshakeDone>(events[0]));
    }

    // Plays the exchange up to, not including, the device's last character,
    // each echoed at `t`; returns that last character.
    uint8_t bring_up_to_the_last_character(HostLink& link, uint64_t t) {
        // The first character leaves at 0, so the 1000 ms handshake deadline falls at 1000
        // whatever `t` is.
        link.start(0);
        link.set_cts(false, 0);
        const std::string ours = kRevision;
        for (size_t k = 0; k + 1 < ours.size(); ++k) {
            // Each sent character is discarded here; only its echo matters.
            link.take_tx();
            link.receive(Bytes{static_cast<uint8_t>(ours[k])}, t);
        }
        // Empties the output, so the caller sees only what follows the last character.
        link.take_tx();
        return static_cast<uint8_t>(ours.back());
    }
};

// --- Handshake --------------------------------------------------------------------

TEST_F(HostLinkTest, AssertsRtsAtStartAndSendsNothingUntilTheDeviceRtsGoesLow) {
    HostLink link(config());
    // Before start, RTS reads high (not ready); start lowers it.
    EXPECT_TRUE(link.rts());
    link.start(0);
    EXPECT_FALSE(link.rts());
    EXPECT_EQ(link.state(), LinkState::WaitingForDevice);
    // Even 3000 ms on, nothing leaves while the device's RTS is still high.
    link.tick(3000);
    EXPECT_TRUE(link.take_tx().empty());
    link.set_cts(false, 3000);
    EXPECT_EQ(link.state(), LinkState::Handshake);
    // The first character goes out the moment the device's RTS is seen low.
    EXPECT_EQ(link.take_tx(), bytes_of("5"));
}

TEST_F(HostLinkTest, LockstepSendsEachCharacterOnceAndOnlyAfterThePreviousArrived) {
    HostLink link(config());
    link.start(0);
    link.set_cts(false, 10);
    const std::string ours = kRevision;
    for (size_t k = 0; k < ours.size(); ++k) {
        const Bytes c = {static_cast<uint8_t>(ours[k])};
        ASSERT_EQ(link.take_tx(), c) << "step " << k;
        // Until the device's character arrives nothing more is sent: not
        // the next character, and never this one again.
        link.tick(10 + k);
        // Ticking at the same time while the echo is pending shows that nothing is sent again.
        EXPECT_TRUE(link.take_tx().empty()) << "step " << k;
        link.receive(c, 10 + k);
    }
    auto events = drain(link);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<HandshakeDone>(events[0]));
    EXPECT_EQ(link.state(), LinkState::Up);
    EXPECT_TRUE(link.take_tx().empty());
}

TEST_F(HostLinkTest, NoiseBetweenControlCharactersIsSkipped) {
    HostLink link(config());
    link.start(0);
    link.set_cts(false, 0);
    for (char c : std::string(kRevision)) {
        ASSERT_EQ(link.take_tx().size(), 1u);
        // Each chunk carries three stray bytes ahead of the expected character; only the expected
        // character advances the exchange.
        link.receive(Bytes{0x00, 0xFF, 'z', static_cast<uint8_t>(c)}, 1);
    }
    EXPECT_EQ(link.state(), LinkState::Up);
}

TEST_F(HostLinkTest, DeviceCharacterArrivingFirstLetsTheNextOneFollowAtOnce) {
    // The device sends its first character as soon as it sees us present,
    // which may be before its RTS is seen low here.
    HostLink link(config());
    link.start(0);
    // The device's '5' is already in hand when its RTS is seen low. So set_cts sends our '5' and,
    // because the echo has already arrived, sends 'e' straight after it.
    link.receive(bytes_of("5"), 1);
    link.set_cts(false, 2);
    EXPECT_EQ(link.take_tx(), bytes_of("5e"));
    // The 'e' answers our 'e' and releases '1'; the '1' in the same chunk answers that and
    // releases 'f'.
    link.receive(bytes_of("e1"), 3);
    EXPECT_EQ(link.take_tx(), bytes_of("1f"));
}

TEST_F(HostLinkTest, MismatchReportsBothStringsAfterTheWindow) {
    HostLink link(config());
    link.start(0);
    // The first character leaves at 100, so the 1000 ms window ends at 1100.
    link.set_cts(false, 100);
    // The device was built from "5e1f9..." : the fifth character differs;
    // it then waits for its own '9', which never comes.
    for (char c : std::string("5e1f")) {
        ASSERT_EQ(link.take_tx().size(), 1u);
        link.receive(Bytes{static_cast<uint8_t>(c)}, 150);
    }
    // After four matching echoes the host sends its fifth character, '0'.
    EXPECT_EQ(link.take_tx(), bytes_of("0"));
    link.receive(bytes_of("9"), 160);
    // The stray '9' is kept as the device's character; the later 'z' does not overwrite it.
    link.receive(bytes_of("z"), 170);  // later noise does not replace it
    // One millisecond before the deadline nothing has failed yet; at 1100 the handshake fails.
    link.tick(1099);
    EXPECT_EQ(link.state(), LinkState::Handshake);
    EXPECT_TRUE(drain(link).empty());
    link.tick(1100);
    EXPECT_EQ(link.state(), LinkState::HandshakeFailed);
    auto events = drain(link);
    ASSERT_EQ(events.size(), 1u);
    const auto* failed = std::get_if<HandshakeFailed>(&events[0]);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->reason, HandshakeFailed::Reason::NoMatch);
    EXPECT_EQ(failed->ours, kRevision);
    // The device's string is reported as the matched prefix plus the byte that differed.
    EXPECT_EQ(failed->theirs, "5e1f9");
}

TEST_F(HostLinkTest, SilentDeviceFailsAtExactly1000MsFromTheFirstCharacter) {
    HostLink link(config());
    link.start(0);
    // The first character goes out at 250, so the failure is due at 1250, and at 1249 the state is
    // still Handshake.
    link.set_cts(false, 250);
    EXPECT_EQ(link.take_tx().size(), 1u);
    link.tick(1249);
    EXPECT_EQ(link.state(), LinkState::Handshake);
    link.tick(1250);
    auto events = drain(link);
    ASSERT_EQ(events.size(), 1u);
    const auto* failed = std::get_if<HandshakeFailed>(&events[0]);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->reason, HandshakeFailed::Reason::NoMatch);
    // Nothing arrived, so the device's string is empty.
    EXPECT_EQ(failed->theirs, "");
    // Final: a late character changes nothing.
    link.receive(bytes_of("5"), 1300);
    EXPECT_EQ(link.state(), LinkState::HandshakeFailed);
    EXPECT_TRUE(link.take_tx().empty());
}

TEST_F(HostLinkTest, LateLastCharacterIsTooLate) {
    HostLink link(config());
    const uint8_t last = bring_up_to_the_last_character(link, 10);
    // Every echo but the last arrived at 10; the last arrives at exactly 1000, which already
    // counts as too late.
    link.receive(Bytes{last}, 1000);
    EXPECT_EQ(link.state(), LinkState::HandshakeFailed);
}

TEST_F(HostLinkTest, DeviceThatNeverGetsReadyFailsAfterTheDeviceWait) {
    auto c = config();
    // A start at 500 plus a 3000 ms device wait puts the DeviceNotReady failure at 3500; 3499
    // still shows WaitingForDevice.
    c.device_wait_ms = 3000;
    HostLink link(c);
    link.start(500);
    link.tick(3499);
    EXPECT_EQ(link.state(), LinkState::WaitingForDevice);
    link.tick(3500);
    auto events = drain(link);
    ASSERT_EQ(events.size(), 1u);
    const auto* failed = std::get_if<HandshakeFailed>(&events[0]);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->reason, HandshakeFailed::Reason::DeviceNotReady);
}

TEST_F(HostLinkTest, BytesRightAfterTheLastControlCharacterAreTheFirstFrame) {
    HostLink link(config());
    // The last echo and a whole Meta frame arrive in one chunk. The bytes after the echo must be
    // parsed as framed data, giving HandshakeDone and then PeerReady, in that order.
    Bytes chunk = {bring_up_to_the_last_character(link, 1)};
    const Bytes frame = meta_ready(4);
    chunk.insert(chunk.end(), frame.begin(), frame.end());
    link.receive(chunk, 2);
    auto events = drain(link);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<HandshakeDone>(events[0]));
    ASSERT_TRUE(std::holds_alternative<PeerReady>(events[1]));
    EXPECT_EQ(std::get<PeerReady>(events[1]).channel, ChannelId::Cli);
}

// --- Channels and Meta ------------------------------------------------------------

TEST_F(HostLinkTest, OpeningAChannelSendsOneMetaChannelReadyFrame) {
    HostLink link(config());
    bring_up(link);
    EXPECT_TRUE(link.open_channel(ChannelId::Cli));
    // Opening an already opened channel still returns true, but it sends no second frame.
    EXPECT_TRUE(link.open_channel(ChannelId::Cli));  // once only
    const auto frames = frames_in(link.take_tx());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frame_is_valid(frames[0]));
    EXPECT_EQ(frame_channel(frames[0]), 11);
    const auto payload = frame_payload(frames[0]);
    // The Meta payload is type 0 followed by the channel's number, which is 4 for Cli.
    EXPECT_EQ(Bytes(payload.begin(), payload.end()), (Bytes{0, 4}));
    EXPECT_TRUE(link.opened(ChannelId::Cli));
    // The Meta channel itself cannot be opened.
    EXPECT_FALSE(link.open_channel(ChannelId::Meta));
}

TEST_F(HostLinkTest, ChannelsOpenedBeforeTheHandshakeAreAnnouncedRightAfterIt) {
    HostLink link(config());
    link.start(0);
    // Input is opened while the link is still WaitingForDevice, so its announcement has to wait.
    link.open_channel(ChannelId::Input);
    link.set_cts(false, 0);
    EXPECT_EQ(link.take_tx(), bytes_of("5"));
    const std::string ours = kRevision;
    for (size_t k = 0; k + 1 < ours.size(); ++k) {
        link.receive(Bytes{static_cast<uint8_t>(ours[k])}, 1);
        // During the handshake only control characters go out, one for each echo.
        EXPECT_EQ(link.take_tx().size(), 1u);
    }
    link.receive(Bytes{static_cast<uint8_t>(ours.back())}, 1);
    // The held ChannelReady frame goes out immediately after the last echo.
    const auto frames = frames_in(link.take_tx());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frame_channel(frames[0]), 11);
}

TEST_F(HostLinkTest, SendIsHeldUntilTheDeviceDeclaresTheChannelReady) {
    HostLink link(config());
    bring_up(link);
    const Bytes payload = counting_bytes(10);
    // send accepts the payload but holds it, because the device has not yet declared Debug ready;
    // tx_pending shows that nothing is queued for transmission.
    EXPECT_TRUE(link.send(ChannelId::Debug, payload));
    EXPECT_EQ(link.tx_pending(), 0u);
    EXPECT_EQ(link.held_bytes(ChannelId::Debug), 10u);
    EXPECT_TRUE(link.take_tx().empty());

    // Debug is channel 10. Its ChannelReady releases the held bytes as a single frame.
    link.receive(meta_ready(10), 5);
    EXPECT_TRUE(link.peer_ready(ChannelId::Debug));
    EXPECT_EQ(link.held_bytes(ChannelId::Debug), 0u);
    const auto frames = frames_in(link.take_tx());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frame_channel(frames[0]), 10);
    const auto sent = frame_payload(frames[0]);
    EXPECT_EQ(Bytes(sent.begin(), sent.end()), payload);

    // Once ready, always ready: the next send goes out at once.
    link.send(ChannelId::Debug, payload);
    // tx_pending counts whole frames, so even a 10-byte send adds kFrameSize.
    EXPECT_EQ(link.tx_pending(), kFrameSize);
}

TEST_F(HostLinkTest, PayloadOf2500IsSentAsFramesOf1019And1019And462InOrder) {
    HostLink link(config());
    bring_up(link);
    // WifiControl (channel 1) is declared ready first, so the send goes straight out.
    link.receive(meta_ready(1), 1);
    const Bytes payload = counting_bytes(2500);
    link.send(ChannelId::WifiControl, payload);
    const auto frames = frames_in(link.take_tx());
    ASSERT_EQ(frames.size(), 3u);
    // A frame holds at most 1019 data bytes: 2500 = 1019 + 1019 + 462.
    const size_t sizes[] = {1019, 1019, 462};
    Bytes joined;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(frame_is_valid(frames[i]));
        EXPECT_EQ(frame_channel(frames[i]), 1);
        EXPECT_EQ(frame_data_size(frames[i]), sizes[i]);
        const auto part = frame_payload(frames[i]);
        joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(joined, payload);
}

TEST_F(HostLinkTest, HeldSendsKeepTheirFrameBoundaries) {
    HostLink link(config());
    bring_up(link);
    // Two held payloads of 3 and 5 bytes on Ble (channel 5) are released as two frames, not merged
    // into one.
    link.send(ChannelId::Ble, counting_bytes(3));
    link.send(ChannelId::Ble, counting_bytes(5));
    link.receive(meta_ready(5), 1);
    const auto frames = frames_in(link.take_tx());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frame_data_size(frames[0]), 3);
    EXPECT_EQ(frame_data_size(frames[1]), 5);
}

TEST_F(HostLinkTest, SendRefusesEmptyPayloadsAndTheMetaChannel) {
    HostLink link(config());
    bring_up(link);
    // Three sends are refused: an empty payload, the Meta channel, and 12, which is not a channel.
    EXPECT_FALSE(link.send(ChannelId::Cli, {}));
    EXPECT_FALSE(link.send(ChannelId::Meta, counting_bytes(2)));
    EXPECT_FALSE(link.send(static_cast<ChannelId>(12), counting_bytes(2)));
}

TEST_F(HostLinkTest, DeviceFramesArriveAsPayloadsInAnyChunking) {
    HostLink link(config());
    bring_up(link);
    Frame frame;
    frame_build(frame, 7, counting_bytes(300));
    // Stale bytes past the size are the sender's business.
    std::fill(frame.begin() + 3 + 300, frame.begin() + kFrameCheckOffset, 0xEE);
    Bytes stream(frame.begin(), frame.end());
    const Bytes second = frame_of(4, counting_bytes(1019, 9));
    stream.insert(stream.end(), second.begin(), second.end());
    // Chunks of 1, 1000, 700, then the rest.
    size_t at = 0;
    // The stream is 2048 bytes. Chunks of 1, 1000, 700 and 347 end at offsets 1, 1001, 1701 and
    // 2048, so the frame boundary at 1024 falls inside the third chunk.
    for (size_t n : {size_t{1}, size_t{1000}, size_t{700}, stream.size() - 1701}) {
        link.receive(std::span(stream).subspan(at, n), 10);
        at += n;
    }
    auto events = drain(link);
    ASSERT_EQ(events.size(), 2u);
    const auto& first = std::get<ChannelData>(events[0]);
    EXPECT_EQ(first.channel, ChannelId::TlsCrypto);
    EXPECT_EQ(first.payload, counting_bytes(300));
    const auto& next = std::get<ChannelData>(events[1]);
    EXPECT_EQ(next.channel, ChannelId::Cli);
    EXPECT_EQ(next.payload, counting_bytes(1019, 9));
}

TEST_F(HostLinkTest, ReservedMetaTypesAreIgnored) {
    HostLink link(config());
    bring_up(link);
    // Meta types 2 and 0xFF are ignored without error, whereas type 1 raises a Protocol error in
    // the cases below.
    link.receive(frame_of(11, {2, 4}), 1);
    link.receive(frame_of(11, {0xFF, 0}), 1);
    EXPECT_TRUE(drain(link).empty());
    EXPECT_EQ(link.state(), LinkState::Up);
    EXPECT_FALSE(link.peer_ready(ChannelId::Cli));
}

// --- Errors ----------------------------------------------------------------------

struct CorruptCase {
    // Each corrupt case has a name for the test, a function that builds the bytes, and the
    // LinkErrorKind those bytes must raise.
    const char* name;
    Bytes (*stream)();
    LinkErrorKind kind;
};

// Lets gtest print a case by its name.
void PrintTo(const CorruptCase& c, std::ostream* os) {
    *os << c.name;
}

Bytes bad_check() {
    Bytes frame = frame_of(4, counting_bytes(20));
    // Flips one bit in the data area, so the check no longer matches.
    frame[10] ^= 1;
    return frame;
}
Bytes size_1020() {
    Bytes frame = frame_of(4, counting_bytes(20));
    // Declares 1020 data bytes, one more than a frame holds. It then recomputes the check over the
    // bytes before kFrameCheckOffset and stores it low byte first at 1022 and 1023, so only the
    // size rule can reject the frame.
    frame[1] = 1020 & 0xFF;
    frame[2] = 1020 >> 8;
    const uint16_t check = crc16(std::span<const uint8_t>(frame).first(kFrameCheckOffset));
    frame[1022] = check & 0xFF;
    frame[1023] = check >> 8;
    return frame;
}
Bytes channel_12() {
    return frame_of(12, counting_bytes(4));
}
Bytes meta_of_3_bytes() {
    // A Meta message one byte longer than a two-byte ChannelReady.
    return frame_of(11, {0, 4, 0});
}
Bytes meta_type_1() {
    return frame_of(11, {1, 4});
}
Bytes meta_ready_for_meta() {
    return frame_of(11, {0, 11});
}
Bytes extra_byte_shifts_the_stream() {
    // A leading zero followed by a frame missing its last byte gives 1024 bytes, one frame's
    // worth, but misaligned.
    Bytes stream = {0x00};
    const Bytes frame = frame_of(4, counting_bytes(20));
    stream.insert(stream.end(), frame.begin(), frame.end() - 1);
    return stream;
}

class HostLinkErrors : public HostLinkTest, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(HostLinkErrors, BreakTheLinkForGood) {
    HostLink link(config());
    bring_up(link);
    link.receive(GetParam().stream(), 20);
    auto events = drain(link);
    ASSERT_EQ(events.size(), 1u);
    const auto* error = std::get_if<LinkError>(&events[0]);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, GetParam().kind) << error->detail;
    // Every error carries a dump that includes a "chan : " field.
    EXPECT_NE(error->dump.find("chan : "), std::string::npos);
    EXPECT_EQ(link.state(), LinkState::Broken);

    // Final: a sound frame afterwards is not delivered, nothing is sent.
    link.receive(meta_ready(4), 30);
    EXPECT_TRUE(drain(link).empty());
    EXPECT_FALSE(link.send(ChannelId::Cli, counting_bytes(3)));
    EXPECT_FALSE(link.open_channel(ChannelId::Input));
    EXPECT_TRUE(link.take_tx().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostLinkErrors,
    ::testing::Values(CorruptCase{"BadCheck", bad_check, LinkErrorKind::Framing},
                      CorruptCase{"DataSize1020", size_1020, LinkErrorKind::Framing},
                      CorruptCase{"ExtraByteShiftsTheStream", extra_byte_shifts_the_stream, LinkErrorKind::Framing},
                      CorruptCase{"ChannelId12", channel_12, LinkErrorKind::UnknownChannel},
                      CorruptCase{"MetaOf3Bytes", meta_of_3_bytes, LinkErrorKind::Protocol},
                      CorruptCase{"MetaType1", meta_type_1, LinkErrorKind::Protocol},
                      CorruptCase{"MetaReadyForTheMetaChannel", meta_ready_for_meta, LinkErrorKind::Protocol}),
    wren::test::CaseName());

TEST_F(HostLinkTest, TransmitHeldWithBytesPendingTimesOutAfterMoreThan1000Ms) {
    HostLink link(config());
    bring_up(link);
    // The device holds its RTS high from 100.
    link.set_cts(true, 100);
    // open_channel queues a ChannelReady frame that cannot leave, so bytes are pending.
    link.open_channel(ChannelId::Cli);
    link.tick(100);  // the hold is seen from here
    EXPECT_TRUE(link.take_tx().empty());
    // A Timeout needs more than 1000 ms of hold with bytes pending: the link is still Up at 1100
    // and fails at 1101.
    link.tick(1100);
    EXPECT_EQ(link.state(), LinkState::Up);
    link.tick(1101);
    auto events = drain(link);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<LinkError>(events[0]).kind, LinkErrorKind::Timeout);
}

TEST_F(HostLinkTest, ShortHoldsDoNotAddUp) {
    HostLink link(config());
    bring_up(link);
    link.open_channel(ChannelId::Cli);
    // Holds of 800 ms start every 900 ms, at t = 0, 900, …, 4500. Each release restarts the count,
    // so the 1000 ms limit is never reached even though the holds add up to more.
    for (uint64_t t = 0; t < 5000; t += 900) {
        link.set_cts(true, t);
        link.tick(t + 800);
        link.set_cts(false, t + 800);
    }
    EXPECT_EQ(link.state(), LinkState::Up);
}

TEST_F(HostLinkTest, TransportBacklogCountsAsPendingForTheStall) {
    HostLink link(config());
    bring_up(link);
    // 24 bytes still in the transport count as pending. So a hold from 0 breaks the link at 1001
    // even though take_tx has nothing to give.
    link.set_tx_backlog(24, 0);
    link.set_cts(true, 0);
    link.tick(1000);
    EXPECT_EQ(link.state(), LinkState::Up);
    link.tick(1001);
    EXPECT_EQ(link.state(), LinkState::Broken);
}

TEST_F(HostLinkTest, ProbeIsTwoIgnoredMetaFramesThatADeviceHoldingItsLineTurnsIntoATimeout) {
    HostLink link(config());
    // send_probe refuses until the link is Up.
    EXPECT_FALSE(link.send_probe()) << "before the link is up";
    bring_up(link);
    ASSERT_TRUE(link.send_probe());
    const Bytes out = link.take_tx();
    ASSERT_EQ(out.size(), 2 * kFrameSize);
    for (size_t at = 0; at < out.size(); at += kFrameSize) {
        Frame frame{};
        std::memcpy(&frame, out.data() + at, kFrameSize);
        EXPECT_TRUE(frame_is_valid(frame));
        EXPECT_EQ(frame_channel(frame), static_cast<uint8_t>(ChannelId::Meta));
        // Each probe frame is a Meta message of kMetaMessageSize bytes whose type byte is
        // kMetaTypeProbe.
        EXPECT_EQ(frame_payload(frame)[0], kMetaTypeProbe);
        EXPECT_EQ(frame_payload(frame).size(), kMetaMessageSize);
    }
    // A device that has stopped takes no more: its RTS stays high.
    link.send_probe();
    link.set_cts(true, 10);
    link.tick(1010);
    EXPECT_EQ(link.state(), LinkState::Up);
    link.tick(1011);
    auto events = drain(link);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<LinkError>(events[0]).kind, LinkErrorKind::Timeout);
}

TEST_F(HostLinkTest, IdleLinkHeldByTheDeviceNeverTimesOut) {
    HostLink link(config());
    bring_up(link);
    link.set_cts(true, 0);
    // With nothing pending, a 30 s hold is not a timeout.
    for (uint64_t t = 0; t <= 30000; t += 10) {
        link.tick(t);
    }
    EXPECT_EQ(link.state(), LinkState::Up);
}

TEST_F(HostLinkTest, PartialFrameWithoutProgressStallsAfterMoreThan1000Ms) {
    HostLink link(config());
    bring_up(link);
    const Bytes frame = frame_of(4, counting_bytes(20));
    // 100 bytes arrive at 500 and the next 100 at 900. The stall count runs from the last
    // progress, so the link breaks only after 1900.
    link.receive(std::span(frame).first(100), 500);
    link.receive(std::span(frame).subspan(100, 100), 900);
    link.tick(1900);
    EXPECT_EQ(link.state(), LinkState::Up);
    link.tick(1901);
    auto events = drain(link);
    ASSERT_EQ(events.size(), 1u);
    const auto& error = std::get<LinkError>(events[0]);
    EXPECT_EQ(error.kind, LinkErrorKind::Stalled);
    // The detail reports the bytes received out of the frame size.
    EXPECT_NE(error.detail.find("200 of 1024"), std::string::npos) << error.detail;
}

TEST_F(HostLinkTest, IdleReceiveNeverStalls) {
    HostLink link(config());
    bring_up(link);
    // A whole frame leaves no partial frame behind, so 60 s of silence is not a stall.
    link.receive(frame_of(4, counting_bytes(20)), 0);
    link.tick(60000);
    EXPECT_EQ(link.state(), LinkState::Up);
}

}  // namespace
}  // namespace wren::host
