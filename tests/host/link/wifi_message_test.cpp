// The WifiControl codec of the host: requests at their offsets, and the
// device's responses decoded or refused.
#include "host/link/wifi_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/case_name.h"

namespace wren::host {
namespace {

using Bytes = std::vector<uint8_t>;

// Init, scan and disconnect are the type byte alone, 0, 1 and 3, followed by 99 zero bytes.
TEST(WifiMessage, RequestsAreHundredBytesWithTheTypeFirst) {
    const std::pair<Bytes, uint8_t> requests[] = {
        {wifi_encode_init(), 0}, {wifi_encode_scan(), 1}, {wifi_encode_disconnect(), 3}};
    for (const auto& [request, type] : requests) {
        ASSERT_EQ(request.size(), 100u);
        EXPECT_EQ(request[0], type);
        EXPECT_TRUE(std::all_of(request.begin() + 1, request.end(), [](uint8_t b) { return b == 0; }));
    }
}

TEST(WifiMessage, ConnectCarriesSsidPassphraseAndSecurityAtTheirOffsets) {
    // A 32-character SSID and a 63-character passphrase fill their fields to the longest allowed.
    // The SSID sits at bytes 1 to 32 with 33 and 34 zero, the passphrase at 35 to 97 with a NUL at
    // 98, and the security in byte 99, 6 for Wpa3Transition.
    const auto request =
        wifi_encode_connect("abcdefghijklmnopqrstuvwxyz-01234", std::string(63, 'p'), WifiSecurity::Wpa3Transition);
    ASSERT_TRUE(request);
    ASSERT_EQ(request->size(), 100u);
    EXPECT_EQ((*request)[0], 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(request->data() + 1), 32), "abcdefghijklmnopqrstuvwxyz-01234");
    EXPECT_EQ((*request)[33], 0);
    EXPECT_EQ((*request)[34], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(request->data() + 35), 63), std::string(63, 'p'));
    EXPECT_EQ((*request)[98], 0) << "the passphrase stays terminated";
    EXPECT_EQ((*request)[99], 6);
}

TEST(WifiMessage, ConnectRefusesWhatTheDeviceCannotTake) {
    std::string error;
    // An empty SSID, one of 33 bytes, a 64-character passphrase and an SSID with a NUL inside are
    // each refused; the error text is checked for the first and third.
    EXPECT_FALSE(wifi_encode_connect("", "", WifiSecurity::Open, &error));
    EXPECT_EQ(error, "an SSID has 1 to 32 bytes");
    EXPECT_FALSE(wifi_encode_connect(std::string(33, 's'), "", WifiSecurity::Open, &error));
    EXPECT_FALSE(wifi_encode_connect("lab", std::string(64, 'p'), WifiSecurity::Wpa2, &error));
    EXPECT_EQ(error, "a passphrase has at most 63 characters");
    EXPECT_FALSE(wifi_encode_connect(std::string("a\0b", 3), "", WifiSecurity::Open, &error));
}

Bytes response(uint8_t type, uint8_t status) {
    // A response is 1016 bytes with the type in byte 0 and the status in byte 1; the fields the
    // tests set begin at byte 4.
    Bytes bytes(1016, 0);
    bytes[0] = type;
    bytes[1] = status;
    return bytes;
}

TEST(WifiMessage, DecodesTheMacOfInit) {
    Bytes bytes = response(0, 0);
    const uint8_t mac[6] = {0x02, 0x57, 0x52, 0x01, 0x02, 0x03};
    std::memcpy(bytes.data() + 4, mac, 6);
    const auto decoded = wifi_decode_response(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->type, WifiRequestType::Init);
    EXPECT_EQ(format_mac(decoded->mac), "02:57:52:01:02:03");
}

TEST(WifiMessage, DecodesScanEntriesUpToTheCount) {
    // Scan entries are 36 bytes from byte 4: the SSID field in the first 34, security at 34 and
    // the RSSI magnitude at 35, so 42 reads as -42 dBm. The count at 1012 comes right after room
    // for 28 entries (4 + 28 * 36), and the third entry lies beyond a count of 2, so it is not
    // read.
    Bytes bytes = response(1, 0);
    std::memcpy(bytes.data() + 4, "lab", 3);
    bytes[4 + 34] = 2;
    bytes[4 + 35] = 42;
    std::memcpy(bytes.data() + 4 + 36, std::string(32, 'x').data(), 32);
    bytes[4 + 36 + 34] = 7;
    bytes[4 + 36 + 35] = 90;
    std::memcpy(bytes.data() + 4 + 72, "not counted", 11);
    bytes[1012] = 2;
    const auto decoded = wifi_decode_response(bytes);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->networks.size(), 2u);
    EXPECT_EQ(decoded->networks[0].ssid, "lab");
    EXPECT_EQ(decoded->networks[0].security, WifiSecurity::Wpa2);
    EXPECT_EQ(decoded->networks[0].rssi_dbm(), -42);
    EXPECT_EQ(decoded->networks[1].ssid, std::string(32, 'x'));
    EXPECT_EQ(decoded->networks[1].security, WifiSecurity::Unsupported);
}

TEST(WifiMessage, DecodesTheInfoMessagesLittleEndianFields) {
    // Info carries the state at byte 4 (1 is Connected), the BSSID at 5 to 10, an int32 RSSI at 12
    // and the channel at 16 and 17, low byte first.
    Bytes bytes = response(4, 0);
    bytes[4] = 1;
    const uint8_t bssid[6] = {0x02, 0x77, 0x72, 0, 0, 1};
    std::memcpy(bytes.data() + 5, bssid, 6);
    const int32_t rssi = -42;
    std::memcpy(bytes.data() + 12, &rssi, 4);
    bytes[16] = 11;
    bytes[17] = 0;
    const auto decoded = wifi_decode_response(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->info.state, WifiBackendState::Connected);
    EXPECT_EQ(format_mac(decoded->info.bssid), "02:77:72:00:00:01");
    EXPECT_EQ(decoded->info.rssi, -42);
    EXPECT_EQ(decoded->info.channel, 11);
}

struct BadCase {
    const char* name;
    size_t offset;
    uint8_t value;
    uint8_t type;
    const char* error;
    size_t size = 1016;
};

// Each case builds a clean response of the given type, writes value at offset and cuts it to size;
// ShortPayload's write of 0 at 0 changes nothing, so only the cut matters.
const BadCase kBad[] = {
    {"ShortPayload", 0, 0, 0, "a Wifi response of 100 bytes (it has 1016)", 100},
    {"UnknownType", 0, 5, 0, "a Wifi response of unknown type 5"},
    {"UnknownStatus", 1, 9, 0, "a Wifi response with unknown status 9"},
    {"CountAbove28", 1012, 29, 1, "a scan response with 29 results"},
    {"SsidWithoutTerminator", 1012, 1, 1, "scan result 0 has no SSID terminator"},
    {"UnknownState", 4, 3, 4, "an info message with unknown state 3"},
};

class WifiMessageBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(WifiMessageBad, IsRefusedWithTheReason) {
    const BadCase& c = GetParam();
    Bytes bytes = response(c.type, 0);
    // Fills all 34 bytes of entry 0's SSID field, so with a count of 1 no NUL ends it.
    if (std::string(c.name) == "SsidWithoutTerminator") {
        std::memset(bytes.data() + 4, 'x', 34);
    }
    bytes[c.offset] = c.value;
    bytes.resize(c.size);
    std::string error;
    EXPECT_FALSE(wifi_decode_response(bytes, &error));
    EXPECT_EQ(error, c.error);
}

INSTANTIATE_TEST_SUITE_P(Cases, WifiMessageBad, ::testing::ValuesIn(kBad), test::CaseName());

TEST(WifiMessage, SecurityNamesGoBothWays) {
    // Stops one short of kWifiSecurityCount, leaving the last value out of the round trip;
    // "unsupported" and the upper-case "WPA2" map to nothing.
    for (uint8_t i = 0; i < kWifiSecurityCount - 1; ++i) {
        const auto security = static_cast<WifiSecurity>(i);
        EXPECT_EQ(wifi_security_from_name(wifi_security_name(security)), security);
    }
    EXPECT_FALSE(wifi_security_from_name("unsupported"));
    EXPECT_FALSE(wifi_security_from_name("WPA2"));
}

}  // namespace
}  // namespace wren::host
