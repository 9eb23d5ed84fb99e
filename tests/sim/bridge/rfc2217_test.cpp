// The RFC 2217 session: what a client's bytes do to the line, and what the
// client hears back.
#include "sim/bridge/rfc2217.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/common/telnet/telnet_bytes.h"
#include "tests/support/case_name.h"

namespace wren::sim::bridge {
namespace {

using namespace telnet_bytes;
using namespace rfc2217;

// Wraps a payload in the COM-PORT-OPTION subnegotiation frame IAC SB COM … IAC SE. The payload is
// inserted as given and is not escaped, so every frame built here with a two-byte payload is 7
// bytes long.
Bytes com(std::initializer_list<uint8_t> payload) {
    Bytes bytes{IAC, SB, COM};
    bytes.insert(bytes.end(), payload);
    bytes.insert(bytes.end(), {IAC, SE});
    return bytes;
}

// Concatenates byte sequences in order, so one input or one expected output can hold several
// frames, such as an answer followed by a modem-state report.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The line, as the session drives it: every call written down.
class FakeLine : public SerialLine {
public:
    // Each line-driving call is recorded as a short string in call order. Tests compare the whole
    // sequence, so a missing call, an extra call or a repeated call all fail.
    std::vector<std::string> calls;
    // Data the session passes through to the line. It accumulates across feeds and is never
    // cleared by the fake.
    Bytes written;
    // Returned by line_baud and never changed by set_baud. 11'250'000 is 0x00ABA950, which is why
    // a baud request made before any set is answered with 0, 0xAB, 0xA9, 0x50.
    uint32_t baud_now = 11'250'000;
    // When set, the DTR callback pauses this session from inside feed, right after recording the
    // call. The pause test uses it.
    Rfc2217Session* pause_on_dtr = nullptr;

    void write(std::span<const uint8_t> bytes) override {
        written.insert(written.end(), bytes.begin(), bytes.end());
    }
    void set_rts(bool asserted) override {
        calls.push_back(asserted ? "rts on" : "rts off");
    }
    void set_dtr(bool asserted) override {
        calls.push_back(asserted ? "dtr on" : "dtr off");
        if (pause_on_dtr != nullptr) {
            pause_on_dtr->pause();
        }
    }
    void set_break(bool on) override {
        calls.push_back(on ? "break on" : "break off");
    }
    // Only records the call. baud_now stays at its initial value, so line_baud does not follow a
    // baud the client sets.
    void set_baud(uint32_t baud) override {
        calls.push_back("baud " + std::to_string(baud));
    }
    void purge_to_line() override {
        calls.push_back("purge to line");
    }
    void purge_from_line() override {
        calls.push_back("purge from line");
    }
    uint32_t line_baud() const override {
        return baud_now;
    }
};

// A session whose client has completed the option exchange as pyserial's
// does and sent a first command, with the output of all that cleared.
struct Connected {
    FakeLine line;
    // Members initialize in declaration order, so line exists before session takes it as its line.
    Rfc2217Session session{line};

    Connected() {
        session.greet();
        // The client's option replies: DO and WILL for options 0 and 3, which the greeting offered
        // both ways, and WILL COM-PORT in answer to the greeting's DO.
        session.feed(Bytes{IAC, DO, 0, IAC, WILL, 0, IAC, DO, 3, IAC, WILL, 3, IAC, WILL, COM});
        // A client signature counts as the client's first command, which releases the session's
        // pending modem-state report. The signature itself gets no answer.
        session.feed(com({kSignature}));
        // Clears the greeting, the negotiation replies and the modem report, so each test sees
        // only the output its own steps cause.
        session.output().clear();
    }
};

TEST(Rfc2217Session, GreetingAsksForBinarySuppressGoAheadAndTheComPortOption) {
    FakeLine line;
    Rfc2217Session session(line);
    session.greet();
    session.greet();
    // The expected output holds only one greeting, so the second greet adds nothing.
    EXPECT_EQ(hex(session.output()), hex(Bytes{IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3, IAC, DO, COM}));
}

TEST(Rfc2217Session, ClientOpeningAsPyserialDoesGetsItsAnswersAndTheModemState) {
    FakeLine line;
    Rfc2217Session session(line);
    session.greet();
    session.output().clear();
    // The CTS state is recorded here, but nothing is sent until COM-PORT is agreed.
    session.line_cts(/*asserted=*/true, /*changed=*/false);
    EXPECT_TRUE(session.output().empty()) << "no modem state before the client speaks COM-PORT-OPTION";
    // What pyserial sends on open: DO ECHO, WILL SGA, DO SGA, DO COM-PORT,
    // WILL COM-PORT.
    session.feed(Bytes{IAC, DO, 1, IAC, WILL, 3, IAC, DO, 3, IAC, DO, COM, IAC, WILL, COM});
    // ECHO (1) is refused with WONT, and the client's DO COM is answered with WILL. Once COM-PORT
    // is agreed both ways, the modem state is reported; 107 is the modem-state command 7 plus 100.
    EXPECT_EQ(hex(session.output()), hex(join({{IAC, WONT, 1}, {IAC, WILL, COM}, com({107, kModemCts})})));
    session.output().clear();
    // The modem state went out before the client's negotiation was done;
    // it goes out again after the client's first command, which shows it
    // is ready, and only then.
    session.feed(com({3, 0}));
    EXPECT_EQ(hex(session.output()), hex(join({com({103, 1}), com({107, kModemCts})})));
    session.output().clear();
    // A second command gets only its own answer, so the modem state is resent once, not after
    // every command.
    session.feed(com({3, 0}));
    EXPECT_EQ(hex(session.output()), hex(com({103, 1})));
}

// One table-driven case. The input is fed in a single call, answer is the exact expected output,
// and calls is the exact expected sequence of line calls.
struct CommandCase {
    const char* name;
    Bytes input;
    Bytes answer;
    std::vector<std::string> calls;
};

// Server answers carry the client's command code plus 100. Baud values are 4 bytes, big-endian: 0,
// 1, 0xC2, 0 is 0x0001C200, which is 115200. A zero value is a request and answers with the line's
// rate. A 3-byte value gets no answer at all. RTS off with no call shows that the session starts
// with RTS off and drives the line only on a change.
const CommandCase kCommandCases[] = {
    {"SetBaudRateIsEchoed", com({1, 0, 1, 0xC2, 0}), com({101, 0, 1, 0xC2, 0}), {"baud 115200"}},
    {"BaudRateRequestBeforeAnySetAnswersTheLinesRate", com({1, 0, 0, 0, 0}), com({101, 0, 0xAB, 0xA9, 0x50}), {}},
    {"BaudRateOfWrongSizeIsIgnored", com({1, 0, 0, 0x4B}), {}, {}},
    {"DataSizeIsEchoed", com({2, 7}), com({102, 7}), {}},
    {"DataSizeOutOfRangeAnswersTheCurrentOne", com({2, 9}), com({102, 8}), {}},
    {"ParityRequestAnswersNone", com({3, 0}), com({103, 1}), {}},
    {"StopSizeIsEchoed", com({4, 2}), com({104, 2}), {}},
    {"RtsOnDrivesTheLine", com({5, kControlRtsOn}), com({105, kControlRtsOn}), {"rts on"}},
    {"RtsOffWhenAlreadyOffIsOnlyAcknowledged", com({5, kControlRtsOff}), com({105, kControlRtsOff}), {}},
    {"RtsRequestAnswersTheState",
     join({com({5, kControlRtsOn}), com({5, kControlRequestRts})}),
     join({com({105, kControlRtsOn}), com({105, kControlRtsOn})}),
     {"rts on"}},
    {"DtrOnThenOffDrivesTheLineTwice",
     join({com({5, kControlDtrOn}), com({5, kControlDtrOff})}),
     join({com({105, kControlDtrOn}), com({105, kControlDtrOff})}),
     {"dtr on", "dtr off"}},
    {"BreakOnDrivesTheLine", com({5, kControlBreakOn}), com({105, kControlBreakOn}), {"break on"}},
    {"HardwareFlowControlIsAcknowledged",
     join({com({5, kControlFlowOutHardware}), com({5, kControlRequestFlowOut})}),
     join({com({105, kControlFlowOutHardware}), com({105, kControlFlowOutHardware})}),
     {}},
    {"ReceivePurgeDropsWhatWaitsForTheClient",
     com({12, kPurgeReceive}),
     com({112, kPurgeReceive}),
     {"purge from line"}},
    {"TransmitPurgeDropsWhatWaitsForTheLine", com({12, kPurgeTransmit}), com({112, kPurgeTransmit}), {"purge to line"}},
    {"PurgeOfBothDropsBoth", com({12, kPurgeBoth}), com({112, kPurgeBoth}), {"purge from line", "purge to line"}},
    {"ModemStateMaskIsEchoed", com({11, 0x30}), com({111, 0x30}), {}},
    {"ModemStateRequestAnswersCts", com({7}), com({107, kModemCts}), {}},
    {"SignatureRequestAnswersOurName",
     com({0}),
     com({100, 'w', 'r', 'e', 'n', '-', 's', 'i', 'm', ' ', 'U', 'S', 'A', 'R', 'T', '0'}),
     {}},
    {"ClientSignatureIsNotAnswered", com({0, 'p', 'y'}), {}, {}},
    {"UnknownCommandIsIgnored", com({42, 1}), {}, {}},
    {"SubnegotiationOfAnotherOptionIsIgnored", {IAC, SB, 24, 0, IAC, SE}, {}, {}},
};

class Rfc2217Command : public ::testing::TestWithParam<CommandCase> {};

TEST_P(Rfc2217Command, AnswersAndDrivesTheLine) {
    const CommandCase& c = GetParam();
    // Every case starts from a completed handshake. CTS is reported asserted with no change, so
    // modem-state answers include kModemCts. The output is then cleared, so only the case's own
    // answer is compared.
    Connected client;
    client.session.line_cts(/*asserted=*/true, /*changed=*/false);
    client.session.output().clear();
    // feed returns how many input bytes it consumed. With nothing pausing the session, that is the
    // whole input.
    EXPECT_EQ(client.session.feed(c.input), c.input.size());
    EXPECT_EQ(hex(client.session.output()), hex(c.answer));
    EXPECT_EQ(client.line.calls, c.calls);
    // All inputs are commands, so nothing should reach the line as data.
    EXPECT_TRUE(client.line.written.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Rfc2217Command, ::testing::ValuesIn(kCommandCases), test::CaseName());

TEST(Rfc2217Session, DataIsUnescapedTowardsTheLineAndEscapedTowardsTheClient) {
    Connected client;
    // A doubled IAC from the client is one 0xFF data byte on the line. In the other direction, a
    // 0xFF from the line is doubled.
    client.session.feed(Bytes{'a', IAC, IAC, 'b'});
    EXPECT_EQ(client.line.written, (Bytes{'a', 0xFF, 'b'}));
    client.session.line_data(Bytes{0xFF, 0x00});
    EXPECT_EQ(client.session.output(), (Bytes{IAC, IAC, 0x00}));
}

TEST(Rfc2217Session, CtsChangesAreNotifiedWithTheDeltaBitAsTheMaskAllows) {
    Connected client;
    Rfc2217Session& s = client.session;
    // The client heard CTS deasserted when it took up COM-PORT-OPTION.
    s.line_cts(/*asserted=*/false, /*changed=*/false);
    EXPECT_TRUE(s.output().empty()) << "nothing new";
    // A change is reported with the delta bit alongside the current CTS level.
    s.line_cts(true, true);
    EXPECT_EQ(hex(s.output()), hex(com({107, kModemCts | kModemDeltaCts})));
    s.output().clear();
    s.line_cts(true, true);  // dropped and back between two looks
    // Changed is taken as given: the delta is reported even though the level reads the same as
    // before.
    EXPECT_EQ(hex(s.output()), hex(com({107, kModemCts | kModemDeltaCts})));
    s.output().clear();

    // Mask command 11. Later reports keep only the masked bits, so the CTS level bit drops out and
    // only the delta remains.
    s.feed(com({11, kModemDeltaCts}));
    s.output().clear();
    s.line_cts(true, true);
    EXPECT_EQ(hex(s.output()), hex(com({107, kModemDeltaCts}))) << "only the watched bits";
    s.output().clear();

    // A mask of 0x80 leaves out both CTS bits, so the report would be empty and nothing is sent.
    s.feed(com({11, 0x80}));
    s.output().clear();
    s.line_cts(true, true);
    EXPECT_TRUE(s.output().empty()) << "CTS masked out";
}

TEST(Rfc2217Session, SuspendHoldsLineDataAndResumeSendsItInOrder) {
    Connected client;
    Rfc2217Session& s = client.session;
    s.feed(com({kFlowControlSuspend}));
    EXPECT_TRUE(s.output().empty()) << "a suspend is not answered";
    // Held bytes are counted unescaped: 1, 0xFF and 2 make 3. They are escaped only when resume
    // sends them.
    s.line_data(Bytes{1, 0xFF});
    s.line_data(Bytes{2});
    EXPECT_TRUE(s.output().empty());
    EXPECT_EQ(s.held_bytes(), 3u);
    s.feed(com({kFlowControlResume}));
    EXPECT_EQ(s.output(), (Bytes{1, IAC, IAC, 2}));
    EXPECT_EQ(s.held_bytes(), 0u);
}

TEST(Rfc2217Session, ReceivePurgeDropsHeldData) {
    Connected client;
    Rfc2217Session& s = client.session;
    s.feed(com({kFlowControlSuspend}));
    s.line_data(Bytes{1, 2, 3});
    // A receive purge while suspended discards the held bytes. Its answer is then cleared, so only
    // what resume sends is checked.
    s.feed(com({kPurgeData, kPurgeReceive}));
    s.output().clear();
    s.feed(com({kFlowControlResume}));
    EXPECT_TRUE(s.output().empty());
}

TEST(Rfc2217Session, PauseFromTheLineStopsRightAfterTheCommandAndTheRestCanFollowInANewSession) {
    Connected client;
    client.line.pause_on_dtr = &client.session;
    const Bytes input = join({com({5, kControlDtrOff}), com({5, kControlDtrOn}), com({5, kControlDtrOff}), Bytes{'x'},
                              com({1, 0, 0, 0x4B, 0})});
    // DTR off while already off: no call, no pause.
    size_t used = client.session.feed(input);
    // Each frame here is 7 bytes. feed returns as soon as the DTR-on frame, the second frame, is
    // fully consumed, because the line paused the session during that command.
    EXPECT_EQ(used, 7u + 7u) << "stopped after DTR on";
    EXPECT_EQ(client.line.calls, (std::vector<std::string>{"dtr on"}));

    // The rest goes to a session resumed from the first one's state, as the
    // next chip process resumes the connection.
    FakeLine next_line;
    // A new session is built on another line from the first session's state. DTR is carried over
    // as on, so the following DTR off is a change and drives the line.
    Rfc2217Session next(next_line, client.session.state());
    next.feed(std::span(input).subspan(used));
    // The baud bytes 0, 0, 0x4B, 0 are 0x4B00, which is 19200.
    EXPECT_EQ(next_line.calls, (std::vector<std::string>{"dtr off", "baud 19200"}));
    EXPECT_EQ(next_line.written, (Bytes{'x'}));
    // Only the answers to the remaining commands appear, and no greeting, because resuming carries
    // the negotiation over.
    EXPECT_EQ(hex(next.output()), hex(join({com({105, kControlDtrOff}), com({101, 0, 0, 0x4B, 0})})));
}

TEST(Rfc2217Session, ResumedSessionKeepsItsSettingsAndDoesNotGreetAgain) {
    Connected client;
    // Sets baud 0x0001C200 (115200), RTS on and modem-state mask 0x10, all of which the state
    // snapshot must carry.
    client.session.feed(join({com({1, 0, 0x01, 0xC2, 0x00}), com({5, kControlRtsOn}), com({11, 0x10})}));
    const Rfc2217Session::State state = client.session.state();
    FakeLine line;
    Rfc2217Session resumed(line, state);
    // greet sends nothing on a resumed session, because negotiation already took place in the
    // session it resumed from.
    resumed.greet();
    EXPECT_TRUE(resumed.output().empty());
    EXPECT_EQ(resumed.settings().baud, 115200u);
    EXPECT_TRUE(resumed.settings().rts);
    EXPECT_EQ(resumed.settings().modem_state_mask, 0x10);
    resumed.feed(com({5, kControlRequestRts}));
    EXPECT_EQ(hex(resumed.output()), hex(com({105, kControlRtsOn})));
}

}  // namespace
}  // namespace wren::sim::bridge
