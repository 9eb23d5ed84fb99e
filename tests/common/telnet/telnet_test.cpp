// The telnet layer: decoding a stream cut anywhere, escaping, and option
// negotiation that never loops.
#include "common/telnet/telnet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/common/telnet/telnet_bytes.h"
#include "tests/support/case_name.h"

namespace wren::telnet {
namespace {

using namespace telnet_bytes;

// Writes down what the decoder reports, one entry per event; consecutive
// data runs are merged, since where a run is cut depends only on how the
// bytes arrived.
class Recorder : public Handler {
public:
    // Each entry is one line: "data <hex>", "<verb> <option>" in decimal, "sb <option> <hex
    // payload>" with " truncated" added when the payload was cut, or "cmd <command>".
    std::vector<std::string> events;

    void on_data(std::span<const uint8_t> bytes) override {
        // rfind at position 0 is a prefix test. A data event that directly follows another one
        // extends it instead of adding an entry, so a run logs the same however the decoder split
        // it.
        if (!events.empty() && events.back().rfind("data ", 0) == 0) {
            events.back() += hex(bytes);
            return;
        }
        events.push_back("data " + hex(bytes));
    }
    void on_negotiation(uint8_t verb, uint8_t option) override {
        events.push_back(std::to_string(verb) + " " + std::to_string(option));
    }
    void on_subnegotiation(uint8_t option, std::span<const uint8_t> payload, bool truncated) override {
        events.push_back("sb " + std::to_string(option) + " " + hex(payload) + (truncated ? " truncated" : ""));
    }
    void on_command(uint8_t command) override {
        events.push_back("cmd " + std::to_string(command));
    }
};

// input holds the bytes as sent on the wire; events is the log every way of feeding those bytes
// must produce.
struct DecodeCase {
    const char* name;
    Bytes input;
    std::vector<std::string> events;
};

// Builds a COM subnegotiation of 300 payload bytes, then IAC SE and one data byte. Values are i %
// 200, so all stay below IAC (255) and none is doubled: byte count equals payload length.
Bytes long_subnegotiation() {
    Bytes bytes{IAC, SB, COM};
    for (int i = 0; i < 300; ++i) {
        bytes.push_back(static_cast<uint8_t>(i % 200));
    }
    bytes.insert(bytes.end(), {IAC, SE, 'z'});
    return bytes;
}

// Expected event for long_subnegotiation: the same value sequence cut to its first 256 bytes, with
// the truncated flag set.
std::string first_256_of_long_subnegotiation() {
    Bytes payload;
    for (int i = 0; i < 256; ++i) {
        payload.push_back(static_cast<uint8_t>(i % 200));
    }
    return "sb 44 " + hex(payload) + " truncated";
}

// Verbs and options show in decimal as the test data pairs them: WILL COM logs as "251 44". A
// command other than SE inside a subnegotiation drops it without any sb event, and a NOP is
// reported while data goes on.
const DecodeCase kDecodeCases[] = {
    {"PlainDataPassesAsData", {'a', 'b', 0x00, 0x0d}, {"data 6162000d"}},
    {"DoubledIacIsOneDataByte", {'a', IAC, IAC, 'b'}, {"data 61ff62"}},
    {"DoubledIacAloneIsOneDataByte", {IAC, IAC}, {"data ff"}},
    {"NegotiationSplitsTheData", {'a', IAC, WILL, COM, 'b'}, {"data 61", "251 44", "data 62"}},
    {"EveryVerbIsANegotiation", {IAC, DO, BINARY, IAC, DONT, ECHO, IAC, WONT, SGA}, {"253 0", "254 1", "252 3"}},
    {"SubnegotiationCarriesItsPayloadUnescaped", {IAC, SB, COM, 1, IAC, IAC, 0, IAC, SE}, {"sb 44 01ff00"}},
    {"EmptySubnegotiation", {IAC, SB, COM, IAC, SE}, {"sb 44 "}},
    {"OtherCommandsAreReportedAndDataGoesOn", {'x', IAC, NOP, 'y'}, {"data 78", "cmd 241", "data 79"}},
    {"SubnegotiationBrokenOffByACommandIsDropped", {IAC, SB, COM, 5, IAC, WILL, SGA, 'q'}, {"251 3", "data 71"}},
    {"OverlongSubnegotiationArrivesCut", long_subnegotiation(), {first_256_of_long_subnegotiation(), "data 7a"}},
};

class TelnetDecode : public ::testing::TestWithParam<DecodeCase> {};

// Each case is fed three ways that must log the same: whole, one byte per feed, and split in two
// at every position from 1 to size-1.
TEST_P(TelnetDecode, ReportsTheSameEventsWhereverTheStreamIsCut) {
    const DecodeCase& c = GetParam();
    {
        Decoder decoder;
        Recorder recorder;
        // feed returns how many bytes it consumed; with no handler asking to stop, that is the
        // whole input.
        EXPECT_EQ(decoder.feed(c.input, recorder), c.input.size());
        EXPECT_EQ(recorder.events, c.events) << "in one piece";
    }
    {
        Decoder decoder;
        Recorder recorder;
        for (uint8_t b : c.input) {
            decoder.feed(Bytes{b}, recorder);
        }
        EXPECT_EQ(recorder.events, c.events) << "byte by byte";
    }
    for (size_t cut = 1; cut < c.input.size(); ++cut) {
        // Cut in two, with the decoder's state carried over in between as
        // a chip reset carries it to a new process.
        Decoder first;
        Recorder recorder;
        first.feed(std::span(c.input).first(cut), recorder);
        // The second decoder starts from the first one's state, so a cut inside an IAC pair or a
        // subnegotiation resumes where it was. Both halves log to one recorder, so data runs merge
        // across the cut.
        Decoder second(first.state());
        second.feed(std::span(c.input).subspan(cut), recorder);
        EXPECT_EQ(recorder.events, c.events) << "cut at " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TelnetDecode, ::testing::ValuesIn(kDecodeCases), test::CaseName());

// Asks the decoder to stop once two events are logged, to test that feed returns early with the
// unread bytes left to the caller.
class StopAfterFirstCommand : public Recorder {
public:
    bool stop_feeding() const override {
        return events.size() >= 2;
    }
};

TEST(TelnetDecoder, StopsRightAfterTheCommandThatAskedAndLeavesTheRest) {
    const Bytes input{'a', IAC, DO, SGA, 'b', IAC, WILL, COM};
    Decoder decoder;
    StopAfterFirstCommand recorder;
    const size_t used = decoder.feed(input, recorder);
    // 'a', then IAC DO SGA: four bytes consumed when the second event is logged; 'b' and IAC WILL
    // COM are left unread.
    EXPECT_EQ(used, 4u);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"data 61", "253 3"}));
}

// Each of the two IAC bytes is doubled, giving four in a row; other bytes pass unchanged.
TEST(TelnetEncode, DataDoublesEveryIac) {
    Bytes out;
    escape(Bytes{1, IAC, IAC, 2}, out);
    EXPECT_EQ(out, (Bytes{1, IAC, IAC, IAC, IAC, 2}));
}

// Only the payload's IAC is doubled; the IAC SB and IAC SE framing are written once.
TEST(TelnetEncode, SubnegotiationIsFramedAndItsPayloadEscaped) {
    Bytes out;
    subnegotiation(COM, Bytes{107, IAC}, out);
    EXPECT_EQ(out, (Bytes{IAC, SB, COM, 107, IAC, IAC, IAC, SE}));
}

// --- Negotiation --------------------------------------------------------------

struct Exchange {
    uint8_t verb;
    uint8_t option;
    Bytes answer;
};

// One script of received verbs with the answer expected after each, plus the final enabled state.
struct NegotiationCase {
    const char* name;
    Bytes we_ask_remote;  // options we ask the peer for (DO) first
    Bytes we_ask_local;   // options we offer (WILL) first
    std::vector<Exchange> exchanges;
    bool remote_on;  // the last exchange's option, peer's side
    bool local_on;   // ... our side
};

const NegotiationCase kNegotiationCases[] = {
    {"PeerOfferAcceptedOnceAndRepeatIgnored", {}, {}, {{WILL, COM, {IAC, DO, COM}}, {WILL, COM, {}}}, true, false},
    {"PeerOfferOfAnUnwantedOptionRefused", {}, {}, {{WILL, ECHO, {IAC, DONT, ECHO}}}, false, false},
    {"AnswerToOurRequestIsNotAnswered", {COM}, {}, {{WILL, COM, {}}}, true, false},
    {"RefusalOfOurRequestIsNotAnswered", {COM}, {}, {{WONT, COM, {}}, {WONT, COM, {}}}, false, false},
    {"PeerRequestForOurSideAccepted", {}, {}, {{DO, BINARY, {IAC, WILL, BINARY}}, {DO, BINARY, {}}}, false, true},
    {"PeerRequestForAnUnwantedOptionOfOursRefused", {}, {}, {{DO, ECHO, {IAC, WONT, ECHO}}}, false, false},
    {"AnswerToOurOfferIsNotAnswered", {}, {SGA}, {{DO, SGA, {}}}, false, true},
    {"PeerTurnsOurSideOffAndWeConfirm",
     {},
     {},
     {{DO, BINARY, {IAC, WILL, BINARY}}, {DONT, BINARY, {IAC, WONT, BINARY}}, {DONT, BINARY, {}}},
     false,
     false},
    {"PeerWithdrawsItsSideAndWeConfirm",
     {},
     {},
     {{WILL, SGA, {IAC, DO, SGA}}, {WONT, SGA, {IAC, DONT, SGA}}},
     false,
     false},
};

class TelnetNegotiation : public ::testing::TestWithParam<NegotiationCase> {};

// Every case allows BINARY, SGA and COM on both sides and never ECHO, so ECHO is always refused.
// The bytes our own requests write are collected but not checked here; answers are compared as hex
// so a mismatch prints readably.
TEST_P(TelnetNegotiation, AnswersOnlyWhatChangesState) {
    const NegotiationCase& c = GetParam();
    Options options;
    for (uint8_t option : {BINARY, SGA, COM}) {
        options.allow_local(option);
        options.allow_remote(option);
    }
    Bytes requests;
    for (uint8_t option : c.we_ask_remote) {
        options.request_remote(option, requests);
    }
    for (uint8_t option : c.we_ask_local) {
        options.request_local(option, requests);
    }
    for (size_t i = 0; i < c.exchanges.size(); ++i) {
        Bytes answer;
        options.receive(c.exchanges[i].verb, c.exchanges[i].option, answer);
        EXPECT_EQ(hex(answer), hex(c.exchanges[i].answer)) << "exchange " << i;
    }
    // Only the last exchange's option is checked, and back() needs at least one exchange in every
    // case.
    const uint8_t option = c.exchanges.back().option;
    EXPECT_EQ(options.remote_enabled(option), c.remote_on);
    EXPECT_EQ(options.local_enabled(option), c.local_on);
}

INSTANTIATE_TEST_SUITE_P(Cases, TelnetNegotiation, ::testing::ValuesIn(kNegotiationCases), test::CaseName());

// A repeated request before any answer writes nothing more; once WILL COM arrives the option is
// on, and asking again writes nothing.
TEST(TelnetOptions, RequestGoesOutOnceUntilAnswered) {
    Options options;
    options.allow_remote(COM);
    Bytes out;
    options.request_remote(COM, out);
    options.request_remote(COM, out);
    EXPECT_EQ(out, (Bytes{IAC, DO, COM}));
    out.clear();
    options.receive(WILL, COM, out);
    options.request_remote(COM, out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(options.remote_enabled(COM));
}

}  // namespace
}  // namespace wren::telnet
