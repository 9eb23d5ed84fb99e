// What `wrenctl wifi` prints: the scan table, info lines, and names from
// the air made safe for a terminal.
#include "host/wrenctl/wifi_command.h"

#include <gtest/gtest.h>

namespace wren::host {
namespace {

// Columns are padded to fixed widths and the stored signal is shown negated as dBm. A count line
// ends the table with no trailing newline.
TEST(WifiCommand, ScanTableListsEveryNetworkWithItsSecurityAndSignal) {
    WifiResponse response;
    response.type = WifiRequestType::Scan;
    response.networks = {{"wren-lab", WifiSecurity::Wpa2, 42}, {"cafe", WifiSecurity::Open, 88}};
    EXPECT_EQ(wifi_scan_table(response),
              "SSID                               SECURITY         SIGNAL\n"
              "wren-lab                           wpa2             -42 dBm\n"
              "cafe                               open             -88 dBm\n"
              "2 networks");
    response.networks.resize(1);
    // A single network gives the singular "network".
    EXPECT_TRUE(wifi_scan_table(response).ends_with("\n1 network"));
}

TEST(WifiCommand, NamesFromTheAirCannotDriveTheTerminal) {
    // Every byte outside printable ASCII, and the backslash itself, becomes \xHH with uppercase
    // digits, so escape sequences, newlines and multi-byte UTF-8 all print as plain text.
    EXPECT_EQ(printable("evil\x1b[2Jname\n"), "evil\\x1B[2Jname\\x0A");
    EXPECT_EQ(printable("caf\xc3\xa9"), "caf\\xC3\\xA9");
    EXPECT_EQ(printable("back\\slash"), "back\\x5Cslash");
}

TEST(WifiCommand, InfoLineSaysWhereTheStationIsAssociated) {
    WifiBackendInfo info;
    // A default WifiBackendInfo reads as disconnected; only the connected state adds the BSSID,
    // channel and signal.
    EXPECT_EQ(wifi_info_line(info), "disconnected");
    info.state = WifiBackendState::Connected;
    info.bssid = {0x02, 0x77, 0x72, 0, 0, 1};
    info.rssi = -42;
    info.channel = 6;
    EXPECT_EQ(wifi_info_line(info), "connected to 02:77:72:00:00:01 channel 6 signal -42 dBm");
    info.state = WifiBackendState::Reconnecting;
    EXPECT_EQ(wifi_info_line(info), "reconnecting");
}

}  // namespace
}  // namespace wren::host
