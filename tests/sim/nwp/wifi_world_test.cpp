// The Wi-Fi world's scenario format.
#include "sim/nwp/wifi_world.h"

#include <gtest/gtest.h>

#include "tests/support/case_name.h"

using wren::sim::nwp::parse_world;

namespace {

// Checks parse_world, which turns a JSON scenario into a list of access points, or returns nothing
// and fills the error string passed by reference. One test parses a complete two-entry scenario
// and checks the fields it maps, such as the security text "wpa2" coming back as 2. A
// parameterised suite feeds malformed scenarios and requires a given fragment somewhere in the
// error. A last test builds one entry more than kWorldMaxAccessPoints to reach the count limit.
TEST(WifiWorld, ScenarioWithEveryFieldParses) {
    std::string error;
    const auto world = parse_world(R"({"access_points": [
        {"ssid": "lab", "bssid": "02:00:00:00:00:01", "channel": 6, "security": "wpa2",
         "passphrase": "12345678", "rssi": -40},
        {"ssid": "guest", "bssid": "02:00:00:00:00:02", "channel": 13, "security": "open", "rssi": -90,
         "on": false}]})",
                                   error);
    // Streaming the error means a failed parse prints its reason in the test output.
    ASSERT_TRUE(world) << error;
    ASSERT_EQ(world->size(), 2u);
    EXPECT_EQ((*world)[0].ssid, "lab");
    EXPECT_EQ((*world)[0].channel, 6);
    EXPECT_EQ((*world)[0].security, 2);
    EXPECT_EQ((*world)[0].rssi_dbm, -40);
    // The first entry has no "on" key and still comes back on, while the second is off only
    // because it says so.
    EXPECT_TRUE((*world)[0].on);
    EXPECT_FALSE((*world)[1].on);
}

// One refused scenario, where error is a fragment that must appear in the message rather than the
// whole message.
struct BadCase {
    const char* name;
    const char* json;
    const char* error;
};

// Errors about one entry are prefixed with access_points[index], and a repeated bssid is reported
// on the second entry that uses it. A number that overflows a double counts as invalid JSON rather
// than being clamped. The SSID case has 33 characters, one past the bound.
const BadCase kBadCases[] = {
    {"NotJson", "{", "not valid JSON"},
    {"NumberBeyondADouble", R"({"access_points": [{"rssi": 1e999}]})", "not valid JSON"},
    {"UnknownTopKey", R"({"aps": []})", "unknown key \"aps\""},
    {"UnknownApKey", R"({"access_points": [{"ssid": "a", "bssid": "02:00:00:00:00:01", "channel": 1,
        "security": "open", "rssi": -50, "hidden": true}]})",
     "access_points[0]: unknown key \"hidden\""},
    {"SsidTooLong", R"({"access_points": [{"ssid": "123456789012345678901234567890123",
        "bssid": "02:00:00:00:00:01", "channel": 1, "security": "open", "rssi": -50}]})",
     "1 to 32 bytes"},
    {"MulticastBssid", R"({"access_points": [{"ssid": "a", "bssid": "01:00:00:00:00:01", "channel": 1,
        "security": "open", "rssi": -50}]})",
     "unicast MAC"},
    {"BssidTwice", R"({"access_points": [
        {"ssid": "a", "bssid": "02:00:00:00:00:01", "channel": 1, "security": "open", "rssi": -50},
        {"ssid": "b", "bssid": "02:00:00:00:00:01", "channel": 2, "security": "open", "rssi": -50}]})",
     "access_points[1]: the bssid 02:00:00:00:00:01 is used twice"},
    {"Channel14", R"({"access_points": [{"ssid": "a", "bssid": "02:00:00:00:00:01", "channel": 14,
        "security": "open", "rssi": -50}]})",
     "1 to 13"},
    {"UnknownSecurity", R"({"access_points": [{"ssid": "a", "bssid": "02:00:00:00:00:01", "channel": 1,
        "security": "wpa4", "rssi": -50}]})",
     "\"security\" must be one of open, wpa"},
    {"ShortPassphrase", R"({"access_points": [{"ssid": "a", "bssid": "02:00:00:00:00:01", "channel": 1,
        "security": "wpa2", "passphrase": "short", "rssi": -50}]})",
     "8 to 63 characters"},
    {"OpenWithPassphrase", R"({"access_points": [{"ssid": "a", "bssid": "02:00:00:00:00:01", "channel": 1,
        "security": "open", "passphrase": "12345678", "rssi": -50}]})",
     "an open network has no passphrase"},
    {"RssiOutOfRange", R"({"access_points": [{"ssid": "a", "bssid": "02:00:00:00:00:01", "channel": 1,
        "security": "open", "rssi": 5}]})",
     "-100 to -10"},
};

class WifiWorldBadScenario : public ::testing::TestWithParam<BadCase> {};

TEST_P(WifiWorldBadScenario, IsRefusedWithWhereAndWhy) {
    std::string error;
    EXPECT_FALSE(parse_world(GetParam().json, error));
    // npos means the fragment is missing, and printing error shows what came back instead.
    EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Cases, WifiWorldBadScenario, ::testing::ValuesIn(kBadCases), wren::test::CaseName());

TEST(WifiWorld, MoreAccessPointsThanTheLimitAreRefused) {
    std::string json = R"({"access_points": [)";
    // The loop uses <=, so it makes kWorldMaxAccessPoints + 1 entries.
    for (size_t i = 0; i <= wren::sim::nwp::kWorldMaxAccessPoints; ++i) {
        char entry[160];
        // The bssid carries i in its last two bytes, for example i = 257 gives 02:00:00:00:01:01.
        // No two entries share a bssid, so the duplicate rule cannot fire before the count limit.
        // Every entry after the first is preceded by a comma.
        std::snprintf(entry, sizeof entry,
                      R"(%s{"ssid": "n%zu", "bssid": "02:00:00:00:%02zx:%02zx", "channel": 1, "security": "open",
                      "rssi": -50})",
                      i == 0 ? "" : ",", i, i / 256, i % 256);
        json += entry;
    }
    json += "]}";
    std::string error;
    EXPECT_FALSE(parse_world(json, error));
    // The expected text holds 256 as a literal, so it must change with kWorldMaxAccessPoints.
    EXPECT_NE(error.find("more than 256"), std::string::npos) << error;
}

}  // namespace
