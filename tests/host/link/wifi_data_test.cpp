/*
 * Checks WifiDataReassembly, which takes WifiData payloads in the order the device sends them and
 * hands back whole Ethernet frames. It also counts payloads, frames, bytes, incomplete and
 * malformed frames, and the bytes it holds pending. The helpers build frames whose bytes mark
 * their position and cut them the way the device does: padded to kWifiDataMinimumFrame, then split
 * into pieces of at most kWifiDataHostFrameMax. Each Case pairs the payloads with the frames and
 * counts that must come out, and one parameterised test feeds every payload to a fresh reassembly
 * and checks them all.
 */
#include "host/link/wifi_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/case_name.h"

namespace wren::host {
namespace {

using Bytes = std::vector<uint8_t>;

// An Ethernet frame of `size` bytes with `ether_type`; for IPv4 a header of
// version `version` and length `ihl` words claiming `total` bytes (by
// default what the frame holds after the Ethernet header). Every byte
// differs from its neighbours, so a piece in the wrong place shows.
Bytes frame(size_t size, uint16_t ether_type, std::optional<size_t> total = std::nullopt, uint8_t ihl = 5,
            uint8_t version = 4, uint8_t seed = 0) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        // Consecutive bytes differ by 31, so byte 1 is 31 and byte 2 is 62 above the seed; no two
        // neighbours are equal, and seeds 1 and 2 make kBig and kBig2 unlike each other.
        bytes[i] = static_cast<uint8_t>(i * 31 + seed);
    }
    if (size >= 14) {
        // The EtherType is big-endian at bytes 12 and 13, so 0x0800 gives 0x08 then 0x00.
        bytes[12] = static_cast<uint8_t>(ether_type >> 8);
        bytes[13] = static_cast<uint8_t>(ether_type);
    }
    // The IPv4 fields need bytes 14 to 17. The total length defaults to all that follows the
    // Ethernet header, which is 1500 for a 1514-byte frame, and version 4 with 5 words gives 0x45
    // in byte 14.
    if (ether_type == 0x0800 && size >= 18) {
        const size_t length = total.value_or(size - 14);
        bytes[14] = static_cast<uint8_t>(version << 4 | ihl);
        bytes[16] = static_cast<uint8_t>(length >> 8);
        bytes[17] = static_cast<uint8_t>(length);
    }
    return bytes;
}

Bytes ipv4(size_t size, uint8_t seed = 0) {
    return frame(size, 0x0800, std::nullopt, 5, 4, seed);
}

// The frame as the device sends it: padded to 60, cut into pieces of at
// most 1019.
std::vector<Bytes> pieces(Bytes whole) {
    if (whole.size() < kWifiDataMinimumFrame) {
        whole.resize(kWifiDataMinimumFrame, 0);
    }
    std::vector<Bytes> out;
    // A 1514-byte frame becomes pieces of 1019 and 495, a 1020-byte one becomes 1019 and 1, and
    // one of 42 is padded to 60 and goes as a single piece.
    for (size_t at = 0; at < whole.size(); at += kWifiDataHostFrameMax) {
        const size_t n = std::min(kWifiDataHostFrameMax, whole.size() - at);
        out.emplace_back(whole.begin() + static_cast<std::ptrdiff_t>(at),
                         whole.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    return out;
}

Bytes head(const Bytes& bytes, size_t n) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

Bytes padded(Bytes bytes) {
    bytes.resize(std::max(bytes.size(), kWifiDataMinimumFrame), 0);
    return bytes;
}

struct Case {
    const char* name;
    std::vector<Bytes> payloads;  // fed in order
    std::vector<Bytes> frames;    // expected out, in order
    // Counter values expected after the last payload; pending is the number of bytes held for a
    // frame still waiting for its rest.
    uint64_t incomplete = 0;
    uint64_t malformed = 0;
    size_t pending = 0;
};

std::vector<Bytes> join(std::initializer_list<std::vector<Bytes>> lists) {
    std::vector<Bytes> out;
    for (const auto& list : lists) {
        out.insert(out.end(), list.begin(), list.end());
    }
    return out;
}

const Bytes kBig = ipv4(1514, 1);
const Bytes kBig2 = ipv4(1514, 2);
const Bytes kArp = frame(42, 0x0806);

class WifiDataReassemblyTest : public ::testing::TestWithParam<Case> {};

TEST_P(WifiDataReassemblyTest, FramesOutAndCounts) {
    const Case& c = GetParam();
    WifiDataReassembly reassembly;
    std::vector<Bytes> out;
    for (const Bytes& payload : c.payloads) {
        if (auto frame = reassembly.feed(payload)) {
            out.push_back(std::move(*frame));
        }
    }
    ASSERT_EQ(out.size(), c.frames.size());
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i], c.frames[i]) << "frame " << i;
    }
    const WifiDataInStats& stats = reassembly.stats();
    // Every fed payload counts, whether it yields a frame, waits or is refused; bytes sums the
    // lengths of the frames handed out, padding included.
    EXPECT_EQ(stats.payloads, c.payloads.size());
    EXPECT_EQ(stats.frames, c.frames.size());
    uint64_t bytes = 0;
    for (const Bytes& f : c.frames) {
        bytes += f.size();
    }
    EXPECT_EQ(stats.bytes, bytes);
    EXPECT_EQ(stats.incomplete, c.incomplete);
    EXPECT_EQ(stats.malformed, c.malformed);
    EXPECT_EQ(reassembly.pending(), c.pending);
}

// A full 1019-byte IPv4 piece whose total length asks for more is held. A shorter IPv4 payload
// claiming more than it holds, or any total above 1500, is malformed, while other EtherTypes pass
// whole at any length. A new payload arriving while a piece waits drops the held bytes and counts
// one incomplete.
const std::vector<Case> kCases = {
    // IPv4 of every split.
    Case{"Ipv4InOnePiece", pieces(ipv4(300)), {ipv4(300)}},
    Case{"Ipv4ShortFrameComesPaddedAndStaysPadded", pieces(ipv4(42)), {padded(ipv4(42))}},
    Case{"Ipv4OfExactly1019InOnePiece", pieces(ipv4(1019)), {ipv4(1019)}},
    Case{"Ipv4Of1020As1019AndOne", pieces(ipv4(1020)), {ipv4(1020)}},
    Case{"Ipv4Of1514As1019And495", pieces(kBig), {kBig}},
    Case{"Ipv4FirstPieceAloneWaitsForItsRest", {head(kBig, 1019)}, {}, 0, 0, 1019},
    Case{"TwoFullSizeFramesBackToBack", join({pieces(kBig), pieces(kBig2)}), {kBig, kBig2}},
    // Other frames whole, however long.
    Case{"ArpWhole", pieces(kArp), {padded(kArp)}},
    Case{"OtherEtherTypeOf1019IsTakenWholeNotAssembled",
         {frame(1019, 0x88CC), frame(200, 0x88CC)},
         {frame(1019, 0x88CC), frame(200, 0x88CC)}},
    // Truncated or broken IPv4 headers.
    Case{"ShorterThanAnEthernetHeader", {Bytes(13, 0)}, {}, 0, 1},
    Case{"Ipv4HeaderCutShort", {frame(14 + 19, 0x0800, 19)}, {}, 0, 1},
    Case{"Ipv4VersionNotFour", {frame(100, 0x0800, 86, 5, 6)}, {}, 0, 1},
    Case{"Ipv4HeaderLengthBelowFiveWords", {frame(100, 0x0800, 86, 4)}, {}, 0, 1},
    Case{"Ipv4TotalLengthBelowItsHeader", {frame(100, 0x0800, 19)}, {}, 0, 1},
    Case{"Ipv4TotalLengthAboveTheLanMtu", {frame(1019, 0x0800, 1501)}, {}, 0, 1},
    Case{"Ipv4LongerThanItsPieceThatIsNotAFullPiece", {frame(500, 0x0800, 1000)}, {}, 0, 1},
    Case{"MalformedPayloadDoesNotStopTheNextFrame", {Bytes(5, 0), kArp}, {kArp}, 0, 1},
    // A frame after a drop: the rest of a frame never came.
    Case{"ArpAfterAFirstPieceWhoseRestWasDropped", {head(kBig, 1019), padded(kArp)}, {padded(kArp)}, 1},
    Case{"FullSizeFrameAfterAFirstPieceWhoseRestWasDropped", join({{head(kBig, 1019)}, pieces(kBig2)}), {kBig2}, 1},
    Case{"SmallIpv4AfterADropIsTakenWhole", {head(kBig, 1019), ipv4(300)}, {ipv4(300)}, 1},
    Case{"BrokenPayloadAfterADropCountsBoth", {head(kBig, 1019), Bytes(3, 0)}, {}, 1, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, WifiDataReassemblyTest, ::testing::ValuesIn(kCases), wren::test::CaseName());

}  // namespace
}  // namespace wren::host
