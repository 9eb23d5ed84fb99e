// The link's frame: the CRC, validity, building, and the dump's text.
#include "applications/services/intercom/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/kesu_test.h"

namespace intercom_test {
namespace {

// The frame with `data_size` bytes of a recognisable pattern and its check.
IntercomFrame patterned_frame(uint8_t channel, size_t data_size) {
    // Byte i of the payload is (i * 7 + 3) kept to its low 8 bits, so i = 0 gives 3, i = 1 gives
    // 10 and i = 37 gives 262, which becomes 6; the pattern has no run of equal bytes, so a
    // shifted or dropped byte changes the data.
    std::vector<uint8_t> payload(data_size);
    for (size_t i = 0; i < data_size; ++i) {
        payload[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    IntercomFrame frame{};
    // The returned frame carries the check that intercom_build_frame computed, so it starts out
    // valid; a caller that wants a broken frame alters it afterwards.
    intercom_build_frame(&frame, channel, payload.data(), payload.size());
    return frame;
}

// Gives the frame's bytes at their offsets on the wire; the layout test below holds that these
// offsets match the struct.
uint8_t* raw(IntercomFrame& frame) {
    return reinterpret_cast<uint8_t*>(&frame);
}

// Each field gets its own value so each can be found: the channel at byte 0, data_size at bytes 1
// and 2, data at bytes 3 to 1021, and the check at bytes 1022 and 1023. That is 1 + 2 + 1019 + 2 =
// 1024 bytes.
TEST(IntercomFrameTest, LayoutIsTheWireFormat) {
    IntercomFrame frame{};
    memset(&frame, 0, sizeof(frame));
    frame.channel_id = 0xA5;
    frame.data_size = 0x0102;
    frame.data[0] = 0x11;
    // Index 1018 is the last of the 1019 data bytes, so it sits at offset 3 + 1018 = 1021.
    frame.data[1018] = 0x22;
    frame.check = 0xBEEF;
    const uint8_t* bytes = raw(frame);
    EXPECT_EQ(sizeof(IntercomFrame), 1024u);
    EXPECT_EQ(bytes[0], 0xA5);
    EXPECT_EQ(bytes[1], 0x02);  // little-endian, unaligned
    EXPECT_EQ(bytes[2], 0x01);
    EXPECT_EQ(bytes[3], 0x11);
    EXPECT_EQ(bytes[1021], 0x22);
    EXPECT_EQ(bytes[1022], 0xEF);
    EXPECT_EQ(bytes[1023], 0xBE);
}

TEST(IntercomFrameTest, CrcOfTheNineDigitsIsTheCheckValue) {
    EXPECT_EQ(intercom_crc16("123456789", 9), 0xEF6F);
}

// Compares intercom_crc16 with a reference that handles one bit per step. It checks every length
// from 1 to 300 bytes, so a fault that shows only at some lengths is caught too.
TEST(IntercomFrameTest, CrcMatchesTheBitSerialDefinition) {
    // x^16 + x^2 + x + 1, initial 0, most significant bit first, no
    // reflection, no final XOR, one bit at a time.
    auto bitwise = [](const std::vector<uint8_t>& bytes) {
        uint16_t crc = 0;
        for (uint8_t byte : bytes) {
            crc ^= static_cast<uint16_t>(byte << 8);
            for (int bit = 0; bit < 8; ++bit) {
                // If the top bit is set before the shift, the shifted value is XORed with 0x0007.
                // That is x^2 + x + 1, the polynomial without its x^16 term, which falls off the
                // top of the 16-bit value.
                crc =
                    (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x0007) : static_cast<uint16_t>(crc << 1);
            }
        }
        return crc;
    };
    std::vector<uint8_t> bytes;
    // A byte is appended before each comparison, so prefix lengths 1 through 300 are compared;
    // byte i is (i * 131 + 17) mod 256.
    for (int i = 0; i < 300; ++i) {
        bytes.push_back(static_cast<uint8_t>(i * 131 + 17));
        EXPECT_EQ(intercom_crc16(bytes.data(), bytes.size()), bitwise(bytes)) << "length " << bytes.size();
    }
}

struct ValidityCase {
    const char* name;
    size_t data_size;
    bool correct_check;
    // The size field is overwritten after the check was computed, so the check still covers the
    // size that was built.
    uint16_t forced_data_size;  // non-zero: data_size written after building
    bool valid;
};

// gtest prints a case by its name rather than by its raw bytes.
void PrintTo(const ValidityCase& c, std::ostream* out) {
    *out << c.name;
}

class IntercomFrameValidityTest : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(IntercomFrameValidityTest, ValidExactlyWhenTheSizeFitsAndTheCheckMatches) {
    const ValidityCase& c = GetParam();
    IntercomFrame frame = patterned_frame(IntercomChannelIdCli, c.data_size);
    if (c.forced_data_size != 0) {
        frame.data_size = c.forced_data_size;
    }
    if (!c.correct_check) {
        // Flipping bit 8 changes only the check's high byte, so the stored check differs from the
        // computed one by exactly one bit.
        frame.check ^= 0x0100;
    }
    EXPECT_EQ(intercom_frame_is_valid(&frame), c.valid);
}

// A frame is valid only when data_size is at most 1019 and the check matches. A size of 1020 or
// 0xFFFF fails even when the check is the one built for 1019 bytes. An empty frame's check covers
// just the three header bytes.
INSTANTIATE_TEST_SUITE_P(Cases, IntercomFrameValidityTest,
                         ::testing::Values(ValidityCase{"EmptyWithTheCrcOfItsHeader", 0, true, 0, true},
                                           ValidityCase{"EmptyWithAWrongCheck", 0, false, 0, false},
                                           ValidityCase{"FullFrame", 1019, true, 0, true},
                                           ValidityCase{"FullFrameWithAWrongCheck", 1019, false, 0, false},
                                           ValidityCase{"Size1020WhateverTheCheck", 1019, true, 1020, false},
                                           ValidityCase{"Size1020WithTheOtherCheck", 1019, false, 1020, false},
                                           ValidityCase{"SizeFFFF", 1019, true, 0xFFFF, false}),
                         wren::test::CaseName{});

// The check covers the channel, both size bytes and data[0..data_size). With 40 data bytes, a
// one-bit flip at any of offsets 0 to 42 must make the frame invalid.
TEST(IntercomFrameTest, CheckCoversExactlyTheUsedBytes) {
    constexpr size_t kDataSize = 40;
    const IntercomFrame original = patterned_frame(IntercomChannelIdBle, kDataSize);
    ASSERT_TRUE(intercom_frame_is_valid(&original));
    // Every byte below 3 + data_size is covered (a single changed bit is
    // always caught); the channel id counts although it is not checked
    // for range here.
    for (size_t offset = 0; offset < 3 + kDataSize; ++offset) {
        // Each flip is made on a fresh copy, so every offset is tested on its own.
        IntercomFrame changed = original;
        raw(changed)[offset] ^= 0x01;
        EXPECT_FALSE(intercom_frame_is_valid(&changed)) << "offset " << offset;
    }
    // Bytes past data_size carry no meaning.
    for (size_t index = kDataSize; index < INTERCOM_FRAME_DATA_SIZE_MAX; ++index) {
        IntercomFrame changed = original;
        changed.data[index] ^= 0xFF;
        EXPECT_EQ(intercom_frame_get_checksum(&changed), original.check) << "data index " << index;
        EXPECT_TRUE(intercom_frame_is_valid(&changed)) << "data index " << index;
    }
}

// Channel 200 names no channel here, yet the frame is valid. The receive path of the service is
// the part that rejects channel 12 as corrupt.
TEST(IntercomFrameTest, ChannelIdIsNotExaminedByValidation) {
    IntercomFrame frame = patterned_frame(200, 5);
    EXPECT_TRUE(intercom_frame_is_valid(&frame));
}

TEST(IntercomFrameTest, BuildTakesAtMostOneFrameOfPayloadAndLeavesTheRestOfTheBufferAlone) {
    // Each byte is i ^ (i >> 8), so every 256-byte block differs from the block before it; a copy
    // that started at the wrong offset would not compare equal.
    std::vector<uint8_t> payload(5000);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(i ^ (i >> 8));
    }
    IntercomFrame frame{};
    // From 5000 bytes only one frame's worth is taken, and the return value is that count, 1019.
    EXPECT_EQ(intercom_build_frame(&frame, IntercomChannelIdWifiData, payload.data(), payload.size()), 1019u);
    EXPECT_EQ(frame.channel_id, IntercomChannelIdWifiData);
    EXPECT_EQ(frame.data_size, 1019);
    EXPECT_EQ(memcmp(frame.data, payload.data(), 1019), 0);
    EXPECT_TRUE(intercom_frame_is_valid(&frame));

    // A shorter payload in the same buffer: the stale bytes past it stay.
    const std::vector<uint8_t> small = {0xDE, 0xAD};
    EXPECT_EQ(intercom_build_frame(&frame, IntercomChannelIdInput, small.data(), small.size()), 2u);
    EXPECT_EQ(frame.data_size, 2);
    EXPECT_EQ(frame.data[0], 0xDE);
    EXPECT_EQ(frame.data[1], 0xAD);
    // data[2..1018] still hold the first payload's bytes, because 2 + 1017 = 1019. The build
    // writes only the bytes it takes.
    EXPECT_EQ(memcmp(frame.data + 2, payload.data() + 2, 1017), 0);
    // The frame is still valid because the new check covers just the header and the two new bytes.
    EXPECT_TRUE(intercom_frame_is_valid(&frame));
}

class IntercomFrameDumpTest : public wren::test::KesuTest {};

TEST_F(IntercomFrameDumpTest, DumpShowsHeaderEveryDataByteAndCheckWithoutALogHeader) {
    IntercomFrame frame{};
    // data[i] is i kept to its low 8 bits, so index 256 holds 0 again; the expected text below
    // uses the same i & 0xFF.
    for (size_t i = 0; i < INTERCOM_FRAME_DATA_SIZE_MAX; ++i) {
        frame.data[i] = static_cast<uint8_t>(i);
    }
    frame.channel_id = 7;
    frame.data_size = 300;  // the dump shows all 1019 bytes regardless
    frame.check = 0x0A0B;
    std::string dump;
    // The log is cleared first so the captured text holds only the dump.
    auto outcome = run_kernel([&] {
        wren::test::clear_captured_log();
        intercom_dump_frame(&frame);
        dump = wren::test::captured_log();
    });
    EXPECT_FINISHED(outcome);

    // The expected text has the header lines, then "XX " for each byte with 32 bytes per row and
    // CRLF between rows. The 1019 bytes make 31 full rows of 32 (992 bytes) and a last row of 27.
    // After that come a CRLF and the check as four upper-case hex digits.
    std::string expected = "chan : 7\r\nsize : 300\r\ndata : \r\n";
    for (size_t i = 0; i < INTERCOM_FRAME_DATA_SIZE_MAX; ++i) {
        if (i != 0 && i % 32 == 0) {
            expected += "\r\n";
        }
        // Room for two hex digits, the space and the terminating NUL.
        char hex[4];
        snprintf(hex, sizeof(hex), "%02X ", static_cast<unsigned>(i & 0xFF));
        expected += hex;
    }
    expected += "\r\ncheck: 0x0A0B\r\n";
    EXPECT_EQ(dump, expected);
}

}  // namespace
}  // namespace intercom_test
