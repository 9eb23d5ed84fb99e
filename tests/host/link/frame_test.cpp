/*
 * Tests the host's fixed-size link frame: a channel byte, a little-endian 16-bit data size, up to
 * 1019 payload bytes, and a 16-bit check stored little-endian at kFrameCheckOffset (byte 1022).
 * frame_build fills a frame from a payload and returns how much of it fitted. frame_fault and
 * frame_is_valid judge a received frame first by its size field, then by a check that covers only
 * the header and the used data. frame_dump renders a frame for logs. channel_name and
 * channel_from_text map channel ids to names and back.
 */
#include "host/link/frame.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "host/link/channel.h"
#include "tests/support/case_name.h"

namespace wren::host {
namespace {

// n bytes counting up from first and wrapping past 255, so each byte's value follows from its
// position.
std::vector<uint8_t> counting_bytes(size_t n, uint8_t first = 1) {
    std::vector<uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// Writes the size field little-endian into bytes 1 and 2 without touching the check, so a test can
// make frames that frame_build would not.
void set_data_size(Frame& frame, uint16_t size) {
    frame[1] = static_cast<uint8_t>(size & 0xFF);
    frame[2] = static_cast<uint8_t>(size >> 8);
}

void set_check(Frame& frame, uint16_t check) {
    frame[kFrameCheckOffset] = static_cast<uint8_t>(check & 0xFF);
    frame[kFrameCheckOffset + 1] = static_cast<uint8_t>(check >> 8);
}

TEST(Crc16, CheckValueOfTheNineDigitsIsEF6F) {
    const std::string digits = "123456789";
    EXPECT_EQ(crc16(std::span(reinterpret_cast<const uint8_t*>(digits.data()), digits.size())), 0xEF6F);
}

TEST(Crc16, KnownSumsOfShortInputs) {
    // Hand-computed with the bit-serial definition (polynomial 0x0007,
    // initial 0, MSB first): a single byte b gives b*(x^2+x+1) mod 2, so
    // 0x01 -> 0x0007 and 0x80 -> 0x0380.
    const std::vector<uint8_t> one = {0x01};
    const std::vector<uint8_t> high = {0x80};
    EXPECT_EQ(crc16({}), 0x0000);
    EXPECT_EQ(crc16(one), 0x0007);
    EXPECT_EQ(crc16(high), 0x0380);
}

// A payload larger than a frame: frame_build takes the first 1019 bytes and returns that count,
// leaving the rest for later frames.
TEST(FrameBuild, FiveThousandBytesFillOneFrameWith1019AndLeaveTheRest) {
    const auto payload = counting_bytes(5000);
    Frame frame;
    frame.fill(0xEE);
    EXPECT_EQ(frame_build(frame, 4, payload), 1019u);
    EXPECT_EQ(frame_channel(frame), 4);
    EXPECT_EQ(frame_data_size(frame), 1019);
    const auto used = frame_payload(frame);
    EXPECT_TRUE(std::equal(used.begin(), used.end(), payload.begin()));
    EXPECT_TRUE(frame_is_valid(frame));
}

TEST(FrameBuild, LayoutIsLittleEndianWithTheCheckOverHeaderAndUsedData) {
    const std::vector<uint8_t> payload = {0xAA, 0xBB, 0xCC};
    Frame frame;
    frame_build(frame, 11, payload);
    EXPECT_EQ(frame[0], 11);
    EXPECT_EQ(frame[1], 3);
    EXPECT_EQ(frame[2], 0);
    EXPECT_EQ(frame[3], 0xAA);
    EXPECT_EQ(frame[5], 0xCC);
    // The check covers the three header bytes and the three used data bytes only, and is stored
    // low byte first in the last two bytes.
    const std::vector<uint8_t> covered = {11, 3, 0, 0xAA, 0xBB, 0xCC};
    const uint16_t check = crc16(covered);
    EXPECT_EQ(frame[1022], check & 0xFF);
    EXPECT_EQ(frame[1023], check >> 8);
}

struct ValidityCase {
    const char* name;
    uint16_t data_size;
    // Sets the check the frame carries, given the frame with its size set.
    uint16_t (*check)(const Frame& frame);
    FrameFault expected;
};

// gtest prints a parameter with this overload in failure messages; the case name stands in for the
// whole struct.
void PrintTo(const ValidityCase& c, std::ostream* os) {
    *os << c.name;
}

// The check frame_checksum computes for the frame with its size field as set.
uint16_t computed_check(const Frame& frame) {
    return frame_checksum(frame);
}
// What a checker that trusts the size field would compute: everything up to
// the check field.
uint16_t check_over_all_data(const Frame& frame) {
    return crc16(std::span<const uint8_t>(frame).first(kFrameCheckOffset));
}
// Flips the lowest bit, so the carried check differs from the right one by exactly one bit.
uint16_t check_off_by_one(const Frame& frame) {
    return static_cast<uint16_t>(frame_checksum(frame) ^ 1);
}

class FrameValidity : public ::testing::TestWithParam<ValidityCase> {};

// Filler starting at 7 makes every data byte non-trivial. The size is set before the check is
// computed, because the check covers the header.
TEST_P(FrameValidity, FaultFollowsSizeAndCheck) {
    const ValidityCase& c = GetParam();
    Frame frame;
    const auto filler = counting_bytes(kFrameSize, 7);
    std::copy(filler.begin(), filler.end(), frame.begin());
    frame[0] = 2;
    set_data_size(frame, c.data_size);
    set_check(frame, c.check(frame));
    EXPECT_EQ(frame_fault(frame), c.expected);
}

// Sizes up to 1019 are judged by the check. 1020 and 0xFFFF are BadSize even with a check over all
// data or frame_checksum's own value, so the size is tested first.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameValidity,
    ::testing::Values(ValidityCase{"Size0WithTheCheckOfItsHeader", 0, computed_check, FrameFault::None},
                      ValidityCase{"Size1019WithItsCheck", 1019, computed_check, FrameFault::None},
                      ValidityCase{"Size1019WithAWrongCheck", 1019, check_off_by_one, FrameFault::BadCheck},
                      ValidityCase{"Size1020WithTheCheckOverAllData", 1020, check_over_all_data, FrameFault::BadSize},
                      ValidityCase{"Size1020WithTheClampedCheck", 1020, computed_check, FrameFault::BadSize},
                      ValidityCase{"Size65535", 0xFFFF, computed_check, FrameFault::BadSize},
                      ValidityCase{"Size12WithAWrongCheck", 12, check_off_by_one, FrameFault::BadCheck}),
    wren::test::CaseName());

// With 10 used bytes, changing any byte between the used data and the check field leaves the frame
// valid.
TEST(FrameValidity, BytesPastTheDataSizeAreNotCovered) {
    Frame frame;
    frame_build(frame, 1, counting_bytes(10));
    for (size_t i = kFrameHeaderSize + 10; i < kFrameCheckOffset; ++i) {
        Frame changed = frame;
        changed[i] ^= 0x5A;
        EXPECT_TRUE(frame_is_valid(changed)) << "byte " << i;
    }
}

TEST(FrameValidity, EverySingleBitChangeBelowTheEndOfTheUsedDataIsCaught) {
    // Covers empty data, one byte, a middle size and the largest payload. Every single-bit flip in
    // the header or used data must make the frame invalid, whether through the size field or the
    // check.
    for (size_t size : {size_t{0}, size_t{1}, size_t{300}, kFramePayloadMax}) {
        Frame frame;
        frame_build(frame, 5, counting_bytes(size, 3));
        for (size_t i = 0; i < kFrameHeaderSize + size; ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                Frame changed = frame;
                changed[i] ^= static_cast<uint8_t>(1u << bit);
                ASSERT_FALSE(frame_is_valid(changed)) << "size " << size << ", byte " << i << ", bit " << bit;
            }
        }
    }
}

// Flipping a bit in either check byte gives BadCheck rather than BadSize, since the size field is
// unchanged.
TEST(FrameValidity, AChangedCheckFieldIsCaught) {
    Frame frame;
    frame_build(frame, 5, counting_bytes(40));
    for (size_t i : {kFrameCheckOffset, kFrameCheckOffset + 1}) {
        Frame changed = frame;
        changed[i] ^= 0x10;
        EXPECT_EQ(frame_fault(changed), FrameFault::BadCheck);
    }
}

TEST(FrameDump, ShowsHeaderAllDataBytes32ALineAndTheCheck) {
    Frame frame;
    frame_build(frame, 4, counting_bytes(2, 0xA0));
    // Sets the last data byte, 1018 after the header, so the dump must cover the whole 1019-byte
    // area and not just the 2 used bytes.
    frame[kFrameHeaderSize + 1018] = 0x7F;  // past the size, still dumped
    const std::string dump = frame_dump(frame);
    const std::string head = "chan : 4\nsize : 2\ndata : \nA0 A1 00 ";
    EXPECT_EQ(dump.substr(0, head.size()), head);
    // 1019 bytes: 31 full lines of 32 and one of 27.
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = dump.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(dump.substr(start, end - start));
    }
    // Three header lines (chan, size and the "data :" label), 32 data lines, and the check line.
    ASSERT_EQ(lines.size(), 3u + 32u + 1u);
    // Each byte prints as two upper-case hex digits and a space.
    EXPECT_EQ(lines[3].size(), 32u * 3u);
    EXPECT_EQ(lines[34].size(), 27u * 3u);
    EXPECT_EQ(lines[34].substr(lines[34].size() - 3), "7F ");
    char check[32];
    std::snprintf(check, sizeof check, "check: 0x%04X", frame_stored_check(frame));
    EXPECT_EQ(lines[35], check);
}

// Ids 0 to 11 have names in this order; 12 and higher print as "Unknown".
TEST(Channels, NamesMatchTheFirmwareTable) {
    const std::vector<std::string> expected = {"Input",  "Wifi",   "WifiData",     "StatusLights",
                                               "Cli",    "Ble",    "CryptoBackup", "TlsCrypto",
                                               "Matter", "SlInfo", "Debug",        "Meta"};
    for (uint8_t id = 0; id < kChannelCount; ++id) {
        EXPECT_EQ(channel_name(id), expected[id]);
    }
    EXPECT_EQ(channel_name(12), "Unknown");
    EXPECT_EQ(channel_name(255), "Unknown");
}

struct ChannelTextCase {
    const char* name;
    const char* text;
    std::optional<ChannelId> expected;
};

void PrintTo(const ChannelTextCase& c, std::ostream* os) {
    *os << c.name;
}

class ChannelText : public ::testing::TestWithParam<ChannelTextCase> {};

TEST_P(ChannelText, Parses) {
    EXPECT_EQ(channel_from_text(GetParam().text), GetParam().expected);
}

// Names match in any letter case, and decimal ids are accepted up to 11. The text must be a whole
// name or number: a prefix, trailing characters, empty text or the "Unknown" placeholder give
// nothing.
INSTANTIATE_TEST_SUITE_P(Cases, ChannelText,
                         ::testing::Values(ChannelTextCase{"Name", "Cli", ChannelId::Cli},
                                           ChannelTextCase{"LowerCase", "wifidata", ChannelId::WifiData},
                                           ChannelTextCase{"Number", "10", ChannelId::Debug},
                                           ChannelTextCase{"Meta", "11", ChannelId::Meta},
                                           ChannelTextCase{"NumberOutOfRange", "12", std::nullopt},
                                           ChannelTextCase{"Unknown", "Unknown", std::nullopt},
                                           ChannelTextCase{"Empty", "", std::nullopt},
                                           ChannelTextCase{"TrailingJunk", "4x", std::nullopt},
                                           ChannelTextCase{"Prefix", "Wi", std::nullopt}),
                         wren::test::CaseName());

}  // namespace
}  // namespace wren::host
