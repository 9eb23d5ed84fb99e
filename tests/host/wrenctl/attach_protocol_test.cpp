/*
 * Checks the attach protocol's codec. encode writes a Message as a 4-byte little-endian length
 * counting the type byte and body, then the type byte, then the body. Reader takes bytes in any
 * chunks through feed and hands out whole messages through next. A stream that breaks a rule
 * leaves the Reader in an error state that later feeds cannot clear.
 */
#include "host/wrenctl/attach_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/case_name.h"

namespace wren::host::attach {
namespace {

using Bytes = std::vector<uint8_t>;

// Compares every field a Message carries, so a value decoded into the wrong field shows.
bool same(const Message& a, const Message& b) {
    return a.type == b.type && a.channel == b.channel && a.payload == b.payload && a.text == b.text &&
           a.words == b.words && a.number == b.number;
}

const Bytes kPayload = {1, 2, 0, 0xFF};

TEST(AttachProtocol, EveryMessageComesBackAsItWasFedOneByteAtATime) {
    // Includes edge values: an empty request word, a 1019-byte Debug payload, drained 0xFFFFFFFE
    // and a reply with empty text.
    const std::vector<Message> messages = {
        hello("8d4e45a7"),
        open(ChannelId::Cli),
        send(ChannelId::WifiData, kPayload),
        send(ChannelId::Debug, Bytes(1019, 0x5A)),
        request({"net", "up", "--tap", "", "wren0"}),
        welcome("wren-sim at 127.0.0.1:7017"),
        refused("another revision"),
        opened(ChannelId::WifiControl),
        peer_ready(ChannelId::Input),
        data(ChannelId::SlInfo, kPayload),
        drained(0xFFFFFFFE),
        reply(2, "bad option"),
        reply(0, ""),
        ended("link broken"),
    };
    Bytes stream;
    for (const Message& m : messages) {
        const Bytes bytes = encode(m);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    Reader reader;
    std::vector<Message> out;
    // Feeding one byte at a time and draining next after each one makes the Reader keep a partial
    // length, type and body across feeds.
    for (uint8_t byte : stream) {
        ASSERT_TRUE(reader.feed(std::span(&byte, 1))) << reader.error();
        while (auto m = reader.next()) {
            out.push_back(std::move(*m));
        }
    }
    ASSERT_EQ(out.size(), messages.size());
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_TRUE(same(out[i], messages[i])) << "message " << i;
    }
}

TEST(AttachProtocol, LayoutIsLengthThenTypeThenBody) {
    // send(Cli, {0xAA}) has length 3 for type 3, channel 4 and the byte. drained puts its number
    // low byte first after type 14. Each request word ends in a NUL, so "a" and "bc" after type 4
    // come to length 6.
    EXPECT_EQ(encode(send(ChannelId::Cli, Bytes{0xAA})), (Bytes{3, 0, 0, 0, 3, 4, 0xAA}));
    EXPECT_EQ(encode(drained(0x01020304)), (Bytes{5, 0, 0, 0, 14, 4, 3, 2, 1}));
    EXPECT_EQ(encode(request({"a", "bc"})), (Bytes{6, 0, 0, 0, 4, 'a', 0, 'b', 'c', 0}));
}

struct BadCase {
    const char* name;
    Bytes stream;
};

Bytes message_bytes(uint8_t type, const Bytes& body) {
    // The length counts the type byte, so an empty body gives 1.
    const auto length = static_cast<uint32_t>(body.size() + 1);
    Bytes out = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
                 static_cast<uint8_t>(length >> 24), type};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

class AttachProtocolRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(AttachProtocolRefuses, StreamBreaksAndStaysBroken) {
    Reader reader;
    EXPECT_FALSE(reader.feed(GetParam().stream));
    EXPECT_FALSE(reader.error().empty());
    EXPECT_FALSE(reader.next().has_value());
    // Nothing more is read after the break, even a sound message.
    EXPECT_FALSE(reader.feed(encode(hello("x"))));
    EXPECT_FALSE(reader.next().has_value());
}

// 0x00010001 is 65537, refused from the length alone before any body arrives, and a zero length
// leaves no room for the type. The send body of a channel plus 1020 bytes is one byte past the
// 1019-byte payload that the round trip accepts.
const std::vector<BadCase> kBadCases = {
    {"ZeroLength", {0, 0, 0, 0}},
    {"LongerThanTheLimit", {0x01, 0x00, 0x01, 0x00}},
    {"UnknownType", message_bytes(99, {})},
    {"OpenWithoutAChannel", message_bytes(2, {})},
    {"OpenOfTheMetaChannel", message_bytes(2, {11})},
    {"OpenWithBytesAfterTheChannel", message_bytes(2, {1, 0})},
    {"SendOfAnEmptyPayload", message_bytes(3, {4})},
    {"SendOfMoreThanAFrame", message_bytes(3,
                                           [] {
                                               Bytes b(1021, 0);
                                               b[0] = 4;
                                               return b;
                                           }())},
    {"RequestWordNotEnded", message_bytes(4, {'n', 'e', 't'})},
    {"DrainedOfThreeBytes", message_bytes(14, {1, 2, 3})},
    {"ReplyWithoutStatus", message_bytes(15, {})},
};

INSTANTIATE_TEST_SUITE_P(Cases, AttachProtocolRefuses, ::testing::ValuesIn(kBadCases), wren::test::CaseName());

}  // namespace
}  // namespace wren::host::attach
