// The host's codec of the Cli channel: what it sends, and which device
// messages it accepts.
#include "host/link/cli_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/case_name.h"

namespace wren::host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Turns expected text into bytes to compare with decoded data.
std::vector<uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

// In a status byte the top two bits give the type and the low six the payload length, as the Data
// checks below read it: 0x00 is type 0 and 0x40 type 1, both with length 0.
TEST(CliMessageTest, SpawnAndDisconnectAreOneStatusByte) {
    EXPECT_THAT(cli_encode_spawn(), ElementsAre(0x00));
    EXPECT_THAT(cli_encode_disconnect(), ElementsAre(0x40));
}

struct EncodeCase {
    const char* name;
    size_t size;
    std::vector<size_t> message_lengths;
};

class CliEncodeDataTest : public ::testing::TestWithParam<EncodeCase> {};

// Input bytes are i*7+1, distinct across these sizes, so rejoining the payloads proves order and
// no loss. Each message must start with a type-2 byte whose low six bits count the bytes after it.
TEST_P(CliEncodeDataTest, SplitsIntoMessagesOfAtMost63BytesInOrder) {
    const EncodeCase& c = GetParam();
    std::vector<uint8_t> input(c.size);
    for (size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    const auto messages = cli_encode_data(input);
    std::vector<size_t> lengths;
    std::vector<uint8_t> joined;
    for (const auto& message : messages) {
        ASSERT_FALSE(message.empty());
        EXPECT_EQ(message[0] >> 6, 2) << "not a Data message";
        EXPECT_EQ(message.size(), 1u + (message[0] & 0x3F));
        lengths.push_back(message[0] & 0x3F);
        joined.insert(joined.end(), message.begin() + 1, message.end());
    }
    EXPECT_EQ(lengths, c.message_lengths);
    EXPECT_EQ(joined, input);
}

// Messages fill 63 bytes at a time: 200 = 3*63 + 11 gives 63, 63, 63, 11, and empty input gives no
// message at all.
INSTANTIATE_TEST_SUITE_P(Cases, CliEncodeDataTest,
                         ::testing::Values(EncodeCase{"Nothing", 0, {}}, EncodeCase{"OneByte", 1, {1}},
                                           EncodeCase{"Exactly63", 63, {63}}, EncodeCase{"Just64", 64, {63, 1}},
                                           EncodeCase{"ThreeFull", 189, {63, 63, 63}},
                                           EncodeCase{"Paste", 200, {63, 63, 63, 11}}),
                         wren::test::CaseName());

struct DecodeCase {
    const char* name;
    std::vector<uint8_t> payload;
    bool valid;
    CliMessageType type;
    std::string data;
    const char* error;
};

class CliDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// Valid cases check type and data; invalid ones only that the error contains the given fragment.
TEST_P(CliDecodeTest, AcceptsOnlyWhatTheDeviceMaySend) {
    const DecodeCase& c = GetParam();
    std::string error;
    const auto message = cli_decode(c.payload, &error);
    ASSERT_EQ(message.has_value(), c.valid) << error;
    if (c.valid) {
        EXPECT_EQ(message->type, c.type);
        EXPECT_EQ(message->data, bytes_of(c.data));
    } else {
        EXPECT_THAT(error, HasSubstr(c.error));
    }
}

// 0x85 claims 5 payload bytes with one present; 0x81 claims 1 in a 3-byte message. Spawn is
// refused from the device, Disconnect may carry no payload, Data of length 0 is rejected, and type
// 3 (0xC0) is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliDecodeTest,
    ::testing::Values(DecodeCase{"Disconnect", {0x40}, true, CliMessageType::Disconnect, "", ""},
                      DecodeCase{"Data", {0x83, 'a', '\r', '\n'}, true, CliMessageType::Data, "a\r\n", ""},
                      DecodeCase{"FullData",
                                 [] {
                                     // 0xBF is type 2 with length 63, the most six bits hold,
                                     // followed by 63 bytes.
                                     std::vector<uint8_t> p(64, 'x');
                                     p[0] = 0xBF;
                                     return p;
                                 }(),
                                 true, CliMessageType::Data, std::string(63, 'x'), ""},
                      DecodeCase{"Empty", {}, false, CliMessageType::Data, "", "empty"},
                      DecodeCase{
                          "LengthTooBig", {0x85, 'a'}, false, CliMessageType::Data, "", "says its payload has 5"},
                      DecodeCase{"LengthTooSmall", {0x81, 'a', 'b'}, false, CliMessageType::Data, "", "3 bytes"},
                      DecodeCase{"SpawnFromTheDevice", {0x00}, false, CliMessageType::Data, "", "Spawn"},
                      DecodeCase{"DisconnectWithPayload", {0x41, 'a'}, false, CliMessageType::Data, "", "payload"},
                      DecodeCase{"EmptyData", {0x80}, false, CliMessageType::Data, "", "empty Data"},
                      DecodeCase{"TypeThree", {0xC0}, false, CliMessageType::Data, "", "type 3"}),
    wren::test::CaseName());

}  // namespace
}  // namespace wren::host
