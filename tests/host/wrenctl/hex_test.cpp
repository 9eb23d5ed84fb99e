/*
 * Checks parse_hex, which reads pairs of hex digits in either case with spaces or colons only
 * between pairs, and gives nullopt for an odd digit count, other characters or a 0x prefix. It
 * also checks format_hex, which writes upper-case pairs separated by single spaces. Finally,
 * handshake_failure_message must name both revisions and word an empty answer and a not-ready
 * device differently.
 */
#include "host/wrenctl/hex.h"

#include <gtest/gtest.h>

#include "host/wrenctl/session.h"
#include "tests/support/case_name.h"

namespace wren::host {
namespace {

struct HexCase {
    const char* name;
    const char* text;
    std::optional<std::vector<uint8_t>> expected;
};

// Lets gtest print a failing case by its name.
void PrintTo(const HexCase& c, std::ostream* os) {
    *os << c.name;
}

class HexParse : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexParse, Parses) {
    EXPECT_EQ(parse_hex(GetParam().text), GetParam().expected);
}

// Empty text gives an empty vector, not nullopt, while "0 1" fails because a separator may fall
// only between pairs.
INSTANTIATE_TEST_SUITE_P(
    Cases, HexParse,
    ::testing::Values(HexCase{"Packed", "0a1BfF", std::vector<uint8_t>{0x0A, 0x1B, 0xFF}},
                      HexCase{"Spaced", " 01 02  03 ", std::vector<uint8_t>{1, 2, 3}},
                      HexCase{"Colons", "de:ad:be:ef", std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}},
                      HexCase{"Empty", "", std::vector<uint8_t>{}}, HexCase{"OddDigits", "012", std::nullopt},
                      HexCase{"SeparatorInsideAPair", "0 1", std::nullopt}, HexCase{"NotHex", "0g", std::nullopt},
                      HexCase{"Prefix", "0x01", std::nullopt}),
    wren::test::CaseName());

TEST(HexFormat, UpperCasePairsSeparatedBySpaces) {
    const std::vector<uint8_t> bytes = {0x00, 0x7F, 0xA0, 0xFF};
    EXPECT_EQ(format_hex(bytes), "00 7F A0 FF");
    EXPECT_EQ(format_hex({}), "");
}

TEST(SessionMessages, HandshakeFailureNamesBothRevisions) {
    // Only control_string is set; the 1000 ms and 5000 ms in the expected texts are not set here.
    HostLinkConfig config;
    config.control_string = "5e1f0a2c";
    const HandshakeFailed mismatch{HandshakeFailed::Reason::NoMatch, "5e1f0a2c", "5e1f9"};
    EXPECT_EQ(handshake_failure_message(mismatch, config),
              "handshake failed: wrenctl is revision \"5e1f0a2c\", the device sent \"5e1f9\" - built from another "
              "source revision?");
    // The device's byte 0x01 must appear escaped as \x01 inside the quotes.
    const HandshakeFailed noise{HandshakeFailed::Reason::NoMatch, "5e1f0a2c", std::string("5\x01", 2)};
    EXPECT_NE(handshake_failure_message(noise, config).find("\"5\\x01\""), std::string::npos);
    // An empty revision is reported as no answer within the wait, not as a mismatch.
    const HandshakeFailed silent{HandshakeFailed::Reason::NoMatch, "5e1f0a2c", ""};
    EXPECT_EQ(handshake_failure_message(silent, config),
              "handshake failed: wrenctl is revision \"5e1f0a2c\", the device answered nothing within 1000 ms");
    const HandshakeFailed absent{HandshakeFailed::Reason::DeviceNotReady, "5e1f0a2c", ""};
    EXPECT_NE(handshake_failure_message(absent, config).find("did not get ready within 5000 ms"), std::string::npos);
}

}  // namespace
}  // namespace wren::host
