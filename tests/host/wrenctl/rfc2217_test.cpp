/*
 * Checks the client side of a telnet serial-port control codec in both directions. Calls such as
 * begin(), set_baud_rate() and send_data() queue bytes for the server in call order, and
 * take_output() drains that queue. feed() parses server bytes into serial data for take_data(),
 * replies queued on the same output, the latest modem state, the state of the com-port offer and
 * the last answer to each command. Every decode case runs once whole and once a byte at a time, so
 * the parser must carry its state across feed() calls.
 */
#include "host/wrenctl/rfc2217.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tests/support/case_name.h"

namespace wren::host::rfc2217 {
namespace {

using Bytes = std::vector<uint8_t>;

// --- To the server ----------------------------------------------------------------

struct EncodeCase {
    const char* name;
    // The calls to make on a fresh codec; a std::function cannot be printed, hence the PrintTo
    // below.
    std::function<void(ClientCodec&)> queue;
    Bytes expected;
};

// Lets gtest print a case by its name alone instead of dumping its members.
void PrintTo(const EncodeCase& c, std::ostream* os) {
    *os << c.name;
}

class Rfc2217Encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Rfc2217Encode, QueuesTheseBytes) {
    ClientCodec codec;
    GetParam().queue(codec);
    EXPECT_EQ(codec.take_output(), GetParam().expected);
    // take_output() empties the queue, so a second call finds nothing.
    EXPECT_TRUE(codec.take_output().empty());
}

// 0xFF starts every command, so it is sent twice when it is a data or parameter byte. Settings
// travel inside 0xFF 0xFA 0x2C ... 0xFF 0xF0 with the value after the command byte. The baud rate
// is four bytes, most significant first: 11'250'000 is 0x00ABA950 and goes out as 00 AB A9 50.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rfc2217Encode,
    ::testing::Values(
        EncodeCase{"OpeningOffers", [](ClientCodec& c) { c.begin(); },
                   {0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x03, 0xFF, 0xFD, 0x03, 0xFF, 0xFB, 0x2C}},
        EncodeCase{"BaudRateInNetworkOrder", [](ClientCodec& c) { c.set_baud_rate(11'250'000); },
                   {0xFF, 0xFA, 0x2C, 0x01, 0x00, 0xAB, 0xA9, 0x50, 0xFF, 0xF0}},
        EncodeCase{"BaudRateWithFFBytesDoubled", [](ClientCodec& c) { c.set_baud_rate(0xFFFF); },
                   {0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}},
        EncodeCase{"DataSize8", [](ClientCodec& c) { c.set_data_size(8); }, {0xFF, 0xFA, 0x2C, 0x02, 0x08, 0xFF, 0xF0}},
        EncodeCase{"ParityNone", [](ClientCodec& c) { c.set_parity(kParityNone); },
                   {0xFF, 0xFA, 0x2C, 0x03, 0x01, 0xFF, 0xF0}},
        EncodeCase{"OneStopBit", [](ClientCodec& c) { c.set_stop_size(kStopSizeOne); },
                   {0xFF, 0xFA, 0x2C, 0x04, 0x01, 0xFF, 0xF0}},
        EncodeCase{"HardwareFlowControl", [](ClientCodec& c) { c.set_control(kControlFlowOutHardware); },
                   {0xFF, 0xFA, 0x2C, 0x05, 0x03, 0xFF, 0xF0}},
        EncodeCase{"RtsOn", [](ClientCodec& c) { c.set_control(kControlRtsOn); },
                   {0xFF, 0xFA, 0x2C, 0x05, 0x0B, 0xFF, 0xF0}},
        EncodeCase{"RtsOff", [](ClientCodec& c) { c.set_control(kControlRtsOff); },
                   {0xFF, 0xFA, 0x2C, 0x05, 0x0C, 0xFF, 0xF0}},
        EncodeCase{"DtrOff", [](ClientCodec& c) { c.set_control(kControlDtrOff); },
                   {0xFF, 0xFA, 0x2C, 0x05, 0x09, 0xFF, 0xF0}},
        EncodeCase{"ModemStateMaskWithFFDoubled", [](ClientCodec& c) { c.set_modem_state_mask(0xFF); },
                   {0xFF, 0xFA, 0x2C, 0x0B, 0xFF, 0xFF, 0xFF, 0xF0}},
        EncodeCase{"DataWithFFDoubled", [](ClientCodec& c) { c.send_data(Bytes{0x01, 0xFF, 0x02, 0xFF}); },
                   {0x01, 0xFF, 0xFF, 0x02, 0xFF, 0xFF}},
        EncodeCase{"CommandsKeepTheirOrderAmongData",
                   [](ClientCodec& c) {
                       // Data and settings share one queue, so the setting lands between the two
                       // data bytes, exactly where it was made.
                       c.send_data(Bytes{0x41});
                       c.set_control(kControlRtsOn);
                       c.send_data(Bytes{0x42});
                   },
                   {0x41, 0xFF, 0xFA, 0x2C, 0x05, 0x0B, 0xFF, 0xF0, 0x42}}),
    wren::test::CaseName());

// --- From the server --------------------------------------------------------------

struct DecodeCase {
    const char* name;
    Bytes input;  // after our opening offers
    Bytes data;
    Bytes reply;
    // Empty until a modem-state notification arrives; after several, the latest one.
    std::optional<uint8_t> modem_state;
    // How the server answered the com-port offer: still Pending, Accepted or Refused.
    ClientCodec::ComPort com_port;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class Rfc2217Decode : public ::testing::TestWithParam<DecodeCase> {
protected:
    void check(ClientCodec& codec) {
        const DecodeCase& c = GetParam();
        EXPECT_EQ(codec.take_data(), c.data);
        EXPECT_EQ(codec.take_output(), c.reply);
        EXPECT_EQ(codec.modem_state(), c.modem_state);
        EXPECT_EQ(codec.com_port(), c.com_port);
    }
};

TEST_P(Rfc2217Decode, WholeInput) {
    ClientCodec codec;
    codec.begin();
    // Drops begin()'s offers so the check sees only replies to the input; begin() still matters,
    // because the server's answers to those offers need no reply.
    codec.take_output();
    codec.feed(GetParam().input);
    check(codec);
}

TEST_P(Rfc2217Decode, OneByteAtATime) {
    ClientCodec codec;
    codec.begin();
    codec.take_output();
    for (uint8_t byte : GetParam().input) {
        codec.feed(Bytes{byte});
    }
    check(codec);
}

using CP = ClientCodec::ComPort;

// Worked cases: a request for an option not offered is refused with the matching negative reply,
// so FF FD 01 gets FF FC 01. A withdrawal of an option the server had enabled is acknowledged
// once, and the repeat is ignored. One-byte commands and other options' subnegotiations vanish
// without touching the data around them.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rfc2217Decode,
    ::testing::Values(
        DecodeCase{"PlainData", {0x41, 0x42}, {0x41, 0x42}, {}, std::nullopt, CP::Pending},
        DecodeCase{
            "DoubledIacIsOneDataByte", {0x01, 0xFF, 0xFF, 0x02}, {0x01, 0xFF, 0x02}, {}, std::nullopt, CP::Pending},
        DecodeCase{"AnswersToOurOffersNeedNoReply",
                   {0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x03, 0xFF, 0xFB, 0x03, 0xFF, 0xFD, 0x2C},
                   {},
                   {},
                   std::nullopt,
                   CP::Accepted},
        DecodeCase{"ComPortRefused", {0xFF, 0xFE, 0x2C}, {}, {}, std::nullopt, CP::Refused},
        DecodeCase{"UnknownDoIsRefused", {0xFF, 0xFD, 0x01}, {}, {0xFF, 0xFC, 0x01}, std::nullopt, CP::Pending},
        DecodeCase{"UnknownWillIsRefused", {0xFF, 0xFB, 0x01}, {}, {0xFF, 0xFE, 0x01}, std::nullopt, CP::Pending},
        DecodeCase{
            "ServerOfferingComPortIsRefused", {0xFF, 0xFB, 0x2C}, {}, {0xFF, 0xFE, 0x2C}, std::nullopt, CP::Pending},
        DecodeCase{"WithdrawnBinaryIsAcknowledgedOnce",
                   {0xFF, 0xFB, 0x00, 0xFF, 0xFC, 0x00, 0xFF, 0xFC, 0x00},
                   {},
                   {0xFF, 0xFE, 0x00},
                   std::nullopt,
                   CP::Pending},
        DecodeCase{"ModemStateNotification", {0xFF, 0xFA, 0x2C, 0x6B, 0x11, 0xFF, 0xF0}, {}, {}, 0x11, CP::Pending},
        DecodeCase{
            "ModemStateWithDoubledFF", {0xFF, 0xFA, 0x2C, 0x6B, 0xFF, 0xFF, 0xFF, 0xF0}, {}, {}, 0xFF, CP::Pending},
        DecodeCase{"LatestModemStateWins",
                   {0xFF, 0xFA, 0x2C, 0x6B, 0x11, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x6B, 0x01, 0xFF, 0xF0},
                   {},
                   {},
                   0x01,
                   CP::Pending},
        DecodeCase{"DataAroundANotification",
                   {0x41, 0xFF, 0xFA, 0x2C, 0x6B, 0x00, 0xFF, 0xF0, 0x42},
                   {0x41, 0x42},
                   {},
                   0x00,
                   CP::Pending},
        DecodeCase{"OneByteCommandsAreIgnored",
                   {0xFF, 0xF1, 0x41, 0xFF, 0xF9, 0x42},
                   {0x41, 0x42},
                   {},
                   std::nullopt,
                   CP::Pending},
        DecodeCase{"OtherOptionsSubnegotiationIsIgnored",
                   {0xFF, 0xFA, 0x18, 0x01, 0xFF, 0xF0, 0x41},
                   {0x41},
                   {},
                   std::nullopt,
                   CP::Pending},
        DecodeCase{"ClientCommandNumbersFromTheServerAreIgnored",
                   {0xFF, 0xFA, 0x2C, 0x07, 0x10, 0xFF, 0xF0},
                   {},
                   {},
                   std::nullopt,
                   CP::Pending}),
    wren::test::CaseName());

// No begin() here. Server answers carry the command number plus 100, so 0x65 answers baud rate
// 0x01 and 0x69 answers control 0x05. answer() returns the payload without its framing.
TEST(Rfc2217Decode, AnswersAreRecordedPerCommand) {
    ClientCodec codec;
    codec.feed(Bytes{0xFF, 0xFA, 0x2C, 0x65, 0x00, 0xAB, 0xA9, 0x50, 0xFF, 0xF0});
    codec.feed(Bytes{0xFF, 0xFA, 0x2C, 0x69, 0x0B, 0xFF, 0xF0});
    ASSERT_TRUE(codec.answer(kSetBaudRate).has_value());
    EXPECT_EQ(*codec.answer(kSetBaudRate), (Bytes{0x00, 0xAB, 0xA9, 0x50}));
    ASSERT_TRUE(codec.answer(kSetControl).has_value());
    EXPECT_EQ(*codec.answer(kSetControl), (Bytes{0x0B}));
    EXPECT_FALSE(codec.answer(kSetParity).has_value());
}

// The 10000-byte payload is cut, yet the parser still finds the closing 0xFF 0xF0. The modem state
// comes from the first payload byte, and the 'A' after the end still reaches the data.
TEST(Rfc2217Decode, AnOverlongSubnegotiationIsCutAndDataAfterItSurvives) {
    ClientCodec codec;
    Bytes input = {0xFF, 0xFA, 0x2C, 0x6B};
    input.insert(input.end(), 10000, 0x10);
    input.insert(input.end(), {0xFF, 0xF0, 0x41});
    codec.feed(input);
    EXPECT_EQ(codec.modem_state(), 0x10);
    EXPECT_EQ(codec.take_data(), Bytes{0x41});
}

}  // namespace
}  // namespace wren::host::rfc2217
