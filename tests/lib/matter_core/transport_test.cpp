// Message layer: header layouts, counter windows, and MRP timings in fake
// time (retransmission gaps, the give-up point, standalone and piggy-backed
// acknowledgements, duplicates).
#include "lib/matter_core/transport.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/lib/matter_core/fake_platform.h"

using namespace chip;
using namespace chip::Messaging;

namespace {

// Every request the fixture builds with its default arguments uses this protocol, the one the
// handler is registered for. Standalone acknowledgements switch to the secure-channel protocol
// instead.
constexpr Protocols::Id kTestProtocol{0, 0x0001};
// The eight bytes of the node id are all distinct, so any byte-order slip in encoding or decoding
// shows up as a mismatch.
constexpr NodeId kPeer = 0x1122334455667788ull;

// The round trip checks both directions: the exact bytes Encode writes, and that Decode consumes
// all of them (hl equals n) and recovers the same counter and node id.
TEST(MessageHeaderTest, UnsecuredRequestLayoutRoundTrips) {
    PacketHeader h;
    h.messageCounter = 0x01020304;
    h.hasSourceNodeId = true;
    h.sourceNodeId = kPeer;
    uint8_t buf[32];
    size_t n = 0;
    ASSERT_EQ(h.Encode(buf, sizeof(buf), n), CHIP_NO_ERROR);
    const std::vector<uint8_t> expected = {0x04, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01,
                                           0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), expected);
    PacketHeader back;
    size_t hl = 0;
    ASSERT_EQ(back.Decode(buf, n, hl), CHIP_NO_ERROR);
    EXPECT_EQ(hl, n);
    EXPECT_EQ(back.sourceNodeId, kPeer);
    EXPECT_EQ(back.messageCounter, 0x01020304u);

    // The payload header carries both exchange flags and an acknowledgement, so the expected bytes
    // also pin down where the ack counter is written.
    PayloadHeader p;
    p.exchangeFlags = PayloadHeader::kInitiator | PayloadHeader::kReliable;
    p.opcode = 0x20;
    p.exchangeId = 0xBEEF;
    p.protocol = Protocols::kSecureChannel;
    p.hasAck = true;
    p.ackCounter = 7;
    ASSERT_EQ(p.Encode(buf, sizeof(buf), n), CHIP_NO_ERROR);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n),
              (std::vector<uint8_t>{0x07, 0x20, 0xEF, 0xBE, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00}));
}

// Each input either stops short of what its own leading bytes call for or has a field the decoder
// rejects. It must fail with the listed error instead of being read past its end.
TEST(MessageHeaderTest, TruncatedHeadersAreRefused) {
    const uint8_t withSource[] = {0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x88, 0x77};
    PacketHeader h;
    size_t hl = 0;
    EXPECT_EQ(h.Decode(withSource, sizeof(withSource), hl), CHIP_ERROR_INVALID_MESSAGE_LENGTH);
    const uint8_t badVersion[] = {0x10, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(h.Decode(badVersion, sizeof(badVersion), hl), CHIP_ERROR_INVALID_MESSAGE_TYPE);
    const uint8_t extensionTooLong[] = {0x00, 0, 0, 0x20, 0, 0, 0, 0, 0x05, 0x00, 0xAA};
    EXPECT_EQ(h.Decode(extensionTooLong, sizeof(extensionTooLong), hl), CHIP_ERROR_INVALID_MESSAGE_LENGTH);
    PayloadHeader p;
    const uint8_t ackMissing[] = {0x02, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(p.Decode(ackMissing, sizeof(ackMissing), hl), CHIP_ERROR_INVALID_MESSAGE_LENGTH);
}

// Both states get the same counters, so the encrypted flag is the only difference between them.
// The final step is the only one where their answers differ.
TEST(ReceptionStateTest, WindowAcceptsEachCounterOnceAndPolicyDecidesFarBehind) {
    struct Step {
        uint32_t counter;
        bool encryptedFresh;
        bool unencryptedFresh;
    };
    const std::vector<Step> steps = {
        {100, true, true},                        // first: trusted
        {100, false, false},                      // duplicate of the highest
        {101, true, true},   {99, true, true},    // behind, inside the window, unseen
        {99, false, false},                       // seen
        {133, true, true},                        // jump of 32: 101 now at the window's edge
        {101, false, false}, {100, false, true},  // 33 behind: a duplicate when encrypted, a restart when not
    };
    ReceptionState encrypted;
    ReceptionState unencrypted;
    for (const auto& s : steps) {
        EXPECT_EQ(encrypted.CheckAndAccept(s.counter, true), s.encryptedFresh) << s.counter;
        EXPECT_EQ(unencrypted.CheckAndAccept(s.counter, false), s.unencryptedFresh) << s.counter;
    }
}

// The zero-jitter rows trace as follows: 330 is 300 × 1.1, 528 is 330 × 1.6, and 844 and 1351 are
// 330 × 1.6² and 330 × 1.6³ rounded down. sendCount 0 and 1 give the same 330, and jitter 255
// raises 330 to 412, about a quarter more.
TEST(MrpTimingTest, BackoffFollowsMarginBaseAndJitter) {
    struct Case {
        uint32_t base;
        uint8_t sendCount;
        uint8_t jitter;
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {300, 0, 0, 330}, {300, 1, 0, 330}, {300, 2, 0, 528},   {300, 3, 0, 844},    {300, 4, 0, 1351},
        {500, 0, 0, 550}, {500, 2, 0, 880}, {300, 0, 255, 412}, {300, 4, 255, 1688},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ComputeRetransmissionTimeoutMs(c.base, c.sendCount, c.jitter), c.expected)
            << c.base << "/" << int(c.sendCount) << "/" << int(c.jitter);
    }
}

// A handler that records what reaches it and can answer at once.
class Handler : public UnsolicitedMessageHandler {
public:
    // Answering from inside the receive callback lets the response carry the acknowledgement of
    // the request. The first exchange test checks for that piggy-backed acknowledgement.
    void OnMessageReceived(ExchangeContext* ec, const PayloadHeader& h, const uint8_t*, size_t) override {
        received.push_back(h.opcode);
        exchange = ec;
        if (respond) {
            const uint8_t payload[] = {0xAA};
            ec->SendMessage(kTestProtocol, 0x42, payload, sizeof(payload));
        }
    }
    // Each timeout is recorded with its fake time, so a test can check exactly when the exchange
    // gave up.
    void OnResponseTimeout(ExchangeContext*) override {
        timeouts.push_back(fake::NowMs());
    }
    bool respond = false;
    std::vector<uint8_t> received;
    std::vector<uint64_t> timeouts;
    ExchangeContext* exchange = nullptr;
};

// The fixture has one manager whose outgoing datagrams are captured, with their fake send time,
// instead of being sent anywhere. It also has one handler registered for kTestProtocol.
class ExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With random draws fixed at zero, the send times in these tests match the zero-jitter
        // rows of the backoff table.
        fake::SetRandomZero(true);
        ASSERT_EQ(mgr.Init(kMatterPort), CHIP_NO_ERROR);
        // The hook takes a plain function and a context pointer. The fixture passes itself as the
        // context and casts it back to append to sent.
        mgr.SetSendHook(
            [](const PeerAddress&, const uint8_t* d, size_t n, void* self) {
                static_cast<ExchangeTest*>(self)->sent.push_back({fake::NowMs(), std::vector<uint8_t>(d, d + n)});
            },
            this);
        ASSERT_EQ(mgr.RegisterUnsolicitedMessageHandler(kTestProtocol, &handler), CHIP_NO_ERROR);
        // The heap is measured after Init and registration, so the later comparison only sees what
        // exchanges allocated.
        heapBefore = fake::HeapInUse();
    }
    void TearDown() override {
        mgr.Shutdown();
        fake::SetRandomZero(false);
    }

    // An unsecured request from the peer, as its first message of an exchange.
    std::vector<uint8_t> Request(uint32_t counter, uint8_t flags = PayloadHeader::kInitiator | PayloadHeader::kReliable,
                                 uint32_t ack = 0, bool standaloneAck = false) {
        PacketHeader h;
        h.messageCounter = counter;
        h.hasSourceNodeId = true;
        h.sourceNodeId = kPeer;
        PayloadHeader p;
        p.exchangeFlags = flags;
        p.opcode = standaloneAck ? kOpStandaloneAck : 0x08;
        // Every request uses the same exchange id and source node. Successive calls are therefore
        // messages of one exchange from one peer, differing only in counter, flags and ack.
        p.exchangeId = 0x1000;
        p.protocol = standaloneAck ? Protocols::kSecureChannel : kTestProtocol;
        // hasAck follows the kAck flag, so only callers passing kAck produce a header with an ack
        // counter.
        p.hasAck = (flags & PayloadHeader::kAck) != 0;
        p.ackCounter = ack;
        uint8_t buf[64];
        size_t n1 = 0;
        size_t n2 = 0;
        // The Encode results are not checked. The 64-byte buffer holds both headers, which the
        // first test shows take 16 and 10 bytes.
        h.Encode(buf, sizeof(buf), n1);
        p.Encode(buf + n1, sizeof(buf) - n1, n2);
        return std::vector<uint8_t>(buf, buf + n1 + n2);
    }
    void Deliver(const std::vector<uint8_t>& d) {
        // Every datagram arrives from the same default address.
        mgr.OnDatagram(d.data(), d.size(), PeerAddress{});
    }

    // EXPECT is used rather than ASSERT because gtest's fatal assertions cannot appear in a
    // function that returns a value.
    static PayloadHeader PayloadOf(const std::vector<uint8_t>& d, uint32_t* counter = nullptr) {
        PacketHeader h;
        size_t hl = 0;
        EXPECT_EQ(h.Decode(d.data(), d.size(), hl), CHIP_NO_ERROR);
        if (counter) {
            *counter = h.messageCounter;
        }
        PayloadHeader p;
        size_t pl = 0;
        EXPECT_EQ(p.Decode(d.data() + hl, d.size() - hl, pl), CHIP_NO_ERROR);
        return p;
    }

    struct Out {
        uint64_t at;
        std::vector<uint8_t> data;
    };
    ExchangeManager mgr;
    Handler handler;
    std::vector<Out> sent;
    size_t heapBefore = 0;
};

// The expected times are cumulative gaps: 0, 330, 660 (+330), 1188 (+528) and 2032 (+844). The
// timeout comes one more 1351 gap later, at 3383, so there are five sends and then the exchange
// gives up.
TEST_F(ExchangeTest, UnacknowledgedResponseIsSentFiveTimesWithBackoffThenGivenUp) {
    handler.respond = true;
    const uint64_t t0 = fake::NowMs();
    Deliver(Request(50));
    fake::AdvanceMs(10000);
    // The peer was just heard, so its active interval (300 ms) applies:
    // gaps 330, 330, 528, 844, then 1351 until giving up.
    ASSERT_EQ(sent.size(), 5u);
    const uint64_t expected[] = {0, 330, 660, 1188, 2032};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(sent[i].at - t0, expected[i]) << i;
        EXPECT_EQ(sent[i].data, sent[0].data) << "a retransmission is the same message, counter included";
    }
    const PayloadHeader p = PayloadOf(sent[0].data);
    EXPECT_TRUE(p.hasAck) << "the response carries the acknowledgement of the request";
    EXPECT_EQ(p.ackCounter, 50u);
    ASSERT_EQ(handler.timeouts.size(), 1u);
    EXPECT_EQ(handler.timeouts[0] - t0, 2032u + 1351u);
    EXPECT_EQ(fake::HeapInUse(), heapBefore) << "the kept copy is freed";
}

TEST_F(ExchangeTest, AcknowledgementStopsRetransmission) {
    handler.respond = true;
    Deliver(Request(50));
    ASSERT_EQ(sent.size(), 1u);
    uint32_t responseCounter = 0;
    // The counter from the response's own header is what the peer's acknowledgement has to name.
    PayloadOf(sent[0].data, &responseCounter);
    // 100 ms is before the first 330 ms retransmission gap, so the acknowledgement arrives while
    // only the original send has gone out.
    fake::AdvanceMs(100);
    // The new counter 51 keeps the acknowledgement from being treated as a repeat of request 50.
    Deliver(Request(51, PayloadHeader::kInitiator | PayloadHeader::kAck, responseCounter, /*standaloneAck=*/true));
    fake::AdvanceMs(10000);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_TRUE(handler.timeouts.empty());
}

TEST_F(ExchangeTest, UnansweredRequestGetsStandaloneAckAfter200Ms) {
    Deliver(Request(77));
    // Advancing 199 ms and then 1 ms pins the acknowledgement to exactly 200 ms after the request.
    // With respond false, nothing else is sent.
    fake::AdvanceMs(199);
    EXPECT_TRUE(sent.empty());
    fake::AdvanceMs(1);
    ASSERT_EQ(sent.size(), 1u);
    const PayloadHeader p = PayloadOf(sent[0].data);
    EXPECT_EQ(p.opcode, kOpStandaloneAck);
    EXPECT_TRUE(p.hasAck);
    EXPECT_EQ(p.ackCounter, 77u);
    EXPECT_FALSE(p.NeedsAck()) << "a standalone acknowledgement is not itself acknowledged";
    // Five more seconds with no further send shows the standalone acknowledgement is never
    // retransmitted.
    fake::AdvanceMs(5000);
    EXPECT_EQ(sent.size(), 1u);
}

// The handler does not respond, so the single send must be the acknowledgement. Its time equals
// now because fake time never advanced, meaning the duplicate triggered it at once rather than
// after the 200 ms delay.
TEST_F(ExchangeTest, DuplicateIsAcknowledgedAtOnceButDeliveredOnce) {
    const auto request = Request(90);
    Deliver(request);
    Deliver(request);
    EXPECT_EQ(handler.received.size(), 1u);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(PayloadOf(sent[0].data).ackCounter, 90u);
    EXPECT_EQ(sent[0].at, fake::NowMs());
}

// Three times kMaxSessions unsecured requests, each from a different node id, would fill the
// session table several times over. The CASE session's handle must still be valid afterwards.
TEST_F(ExchangeTest, StrangersCannotEvictASecureSession) {
    Session* secure = mgr.NewSecureSession(SessionType::kCASE);
    ASSERT_NE(secure, nullptr);
    const SessionHandle handle = mgr.MakeHandle(secure);
    for (uint32_t i = 0; i < 3 * ExchangeManager::kMaxSessions; i++) {
        auto request = Request(1000 + i);
        // Byte 8 is the first byte of the source node id in the layout the first test pins down.
        request[8] = uint8_t(i);  // a new source node id each time
        Deliver(request);
    }
    EXPECT_TRUE(handle.IsValid());
}

}  // namespace
