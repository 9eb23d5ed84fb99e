// The Wi-Fi control service in the firmware image, driven by the host over
// the link and by the Wi-Fi world around the NWP, in virtual time: every
// request, scans in a crowded world, joins that fail, the info messages, and
// every row of the backend state table reached from events of the world.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lwip/netif.h"
#include "lwip/tcpip.h"
#include "sim/nwp/nwp_model.h"
#include "sim/nwp/nwp_wifi.h"
#include "sim/nwp/nwp_wifi_protocol.h"
#include "tests/applications/services/wifi/wifi_scenario.h"
#include "tests/support/case_name.h"
#include "tests/support/sim_test.h"

namespace wifi_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using wren::host::WifiBackendState;
using wren::host::WifiRequestType;

constexpr WifiBackendState kDisconnected = WifiBackendState::Disconnected;
constexpr WifiBackendState kConnected = WifiBackendState::Connected;
constexpr WifiBackendState kReconnecting = WifiBackendState::Reconnecting;
// The NWP notices a silent access point after 40 missed beacons.
constexpr uint32_t kLossMs = 4096;

class WifiServiceTest : public WifiScenarioTest {};

std::vector<WifiBackendState> info_states(WifiHost& host) {
    std::vector<WifiBackendState> states;
    for (const Seen& seen : host.infos()) {
        states.push_back(seen.message.info.state);
    }
    return states;
}

bool netif_up() {
    LOCK_TCPIP_CORE();
    const bool up = netif_default != nullptr && netif_is_up(netif_default) && netif_is_link_up(netif_default);
    UNLOCK_TCPIP_CORE();
    return up;
}

TEST_F(WifiServiceTest, InitReportsTheStationsMacAddress) {
    auto outcome = run_kernel([&] {
        boot();
        const Seen seen = host->call(wren::host::wifi_encode_init());
        EXPECT_EQ(seen.message.type, WifiRequestType::Init);
        EXPECT_EQ(seen.message.status, WifiStatus::Ok);
        EXPECT_EQ(seen.message.mac, nwp_model().station_mac());
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(WifiServiceTest, ScanIsAnsweredWhenTheNwpEndsItWithTheNetworksInTheNwpsOrder) {
    auto outcome = run_kernel([&] {
        boot();
        const uint64_t start = now_ms();
        const Seen seen = host->call(wren::host::wifi_encode_scan());
        // 13 channels of 150 ms.
        EXPECT_GE(seen.at_ms - start, 1950u);
        EXPECT_LE(seen.at_ms - start, 1960u);
        EXPECT_EQ(seen.message.status, WifiStatus::Ok);
        ASSERT_EQ(seen.message.networks.size(), 3u);
        EXPECT_EQ(seen.message.networks[0].ssid, kGuest);
        EXPECT_EQ(seen.message.networks[0].security, WifiSecurity::Open);
        EXPECT_EQ(seen.message.networks[0].rssi, 61);
        EXPECT_EQ(seen.message.networks[1].ssid, kLab);
        EXPECT_EQ(seen.message.networks[1].security, WifiSecurity::Wpa2);
        EXPECT_EQ(seen.message.networks[2].ssid, "neighbour");
        EXPECT_EQ(seen.message.networks[2].security, WifiSecurity::Wpa3);
        // The NWP's store was emptied after the results were taken.
        EXPECT_EQ(nwp_model().commands_received(wren::sim::nwp::kCommandWifiFlushScanResults), 1u);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(WifiServiceTest, WorldOfFortyNetworksGivesExactlyTwentyEightResults) {
    auto outcome = run_kernel([&] {
        boot(crowded_world(40));
        const Seen seen = host->call(wren::host::wifi_encode_scan());
        EXPECT_EQ(seen.message.status, WifiStatus::Ok);
        ASSERT_EQ(seen.message.networks.size(), 28u);
        // Channel order: net-00 and net-13 on channel 1 come first.
        EXPECT_EQ(seen.message.networks[0].ssid, "net-00");
        EXPECT_EQ(seen.message.networks[1].ssid, "net-13");
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(WifiServiceTest, TwoScansInFlightGetOneAnswer) {
    auto outcome = run_kernel([&] {
        boot();
        host->scan();
        advance_ms(500);
        host->scan();
        ASSERT_TRUE(host->wait_responses(1, 3000));
        advance_ms(3000);
        EXPECT_EQ(host->responses().size(), 1u);
        EXPECT_EQ(nwp_model().commands_received(wren::sim::nwp::kCommandWifiScan), 2u);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(log_text(), Not(HasSubstr("BUG: Unexpected scan response from NWP")));
}

TEST_F(WifiServiceTest, ScanThatCannotStartIsAnsweredAtOnce) {
    auto outcome = run_kernel([&] {
        boot_and_join_lab();
        // While the NWP rejoins after a loss, its radio cannot scan.
        wifi_world().set_on(ap(kLab), false);
        advance_ms(kLossMs + 50);
        ASSERT_EQ(wifi_station().state(), WifiStation::State::Rejoining);
        const uint64_t start = now_ms();
        const Seen seen = host->call(wren::host::wifi_encode_scan());
        EXPECT_LE(seen.at_ms - start, 5u);
        EXPECT_EQ(seen.message.status, WifiStatus::ScanNotPossible);
        EXPECT_TRUE(seen.message.networks.empty());
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(log_text(), HasSubstr("[Wifi] \x1b[0mFailed to initiate scan: 10002"));
}

TEST_F(WifiServiceTest, ScanThatEndsInFailureIsAnsweredWithTheDecodedStatus) {
    auto outcome = run_kernel([&] {
        boot();
        wifi_station().fail_next_scan(0x10003);
        const Seen seen = host->call(wren::host::wifi_encode_scan());
        EXPECT_EQ(seen.message.status, WifiStatus::AccessPointNotFound);
        EXPECT_TRUE(seen.message.networks.empty());
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(log_text(), HasSubstr("Scan finished with error: 0x10003"));
}

TEST_F(WifiServiceTest, ConnectHandsTheProfileAndPassphraseToTheNwpAndPublishesConnected) {
    auto outcome = run_kernel([&] {
        boot_and_join_lab();
        EXPECT_THAT(published, ElementsAre(kConnected));
        EXPECT_EQ(wifi_station().credential(1), kLabPassphrase);
        EXPECT_EQ(wifi_station().last_join_ssid(), kLab);
        EXPECT_TRUE(netif_up());
        // The association report follows the response: the timer starts and
        // an info message goes out.
        const Seen info = host->infos().at(0);
        EXPECT_GE(info.at_ms, host->responses().at(0).at_ms);
        EXPECT_EQ(info.message.status, WifiStatus::Ok);
        EXPECT_EQ(info.message.info.state, kConnected);
        EXPECT_EQ(wren::host::format_mac(info.message.info.bssid), "02:77:72:00:00:01");
        EXPECT_EQ(info.message.info.rssi, -42);
        EXPECT_EQ(info.message.info.channel, 6);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(WifiServiceTest, ConnectToAnOpenNetworkSendsNoPassphrase) {
    auto outcome = run_kernel([&] {
        boot();
        const Seen seen =
            host->call(*wren::host::wifi_encode_connect(kGuest, "not-for-an-open-network", WifiSecurity::Open));
        EXPECT_EQ(seen.message.status, WifiStatus::Ok);
        EXPECT_EQ(wifi_station().credentials_set(), 0u);
        EXPECT_FALSE(wifi_station().credential(1));
        EXPECT_EQ(wifi_station().access_point(), ap(kGuest));
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(WifiServiceTest, ThirtyTwoCharacterSsidIsUsedWholeAndCharactersPastItAreIgnored) {
    const std::string name32 = "abcdefghijklmnopqrstuvwxyz-01234";
    ASSERT_EQ(name32.size(), 32u);
    auto outcome = run_kernel([&] {
        auto world = wren::sim::nwp::default_world();
        world[1].ssid = name32;  // the open guest network
        boot(world);
        // 33 characters in the 34-byte field: the last one goes.
        auto request = *wren::host::wifi_encode_connect("x", "", WifiSecurity::Open);
        std::memcpy(request.data() + 1, (name32 + "Z").data(), 33);
        const Seen seen = host->call(request);
        EXPECT_EQ(seen.message.status, WifiStatus::Ok);
        EXPECT_EQ(wifi_station().last_join_ssid(), name32);
        // The scan reports the whole name.
        const Seen scan = host->call(wren::host::wifi_encode_scan());
        EXPECT_EQ(scan.message.networks.at(0).ssid, name32);
    });
    EXPECT_FINISHED(outcome);
}

struct FailedJoinCase {
    const char* name;
    const char* ssid;
    const char* passphrase;
    WifiSecurity security;
    WifiStatus status;
    uint64_t attempt_ms;  // one attempt of the NWP
    const char* log;
};

const FailedJoinCase kFailedJoins[] = {
    // Found on channel 6 (6 probes of 40 ms), associated in 30 ms, then 1 s
    // waiting for a key exchange that fails.
    {"WrongPassphrase", kLab, "not-the-passphrase", WifiSecurity::Wpa2, WifiStatus::AuthenticationFailed, 1270,
     "Failed to bring Wifi interface UP: 10008"},
    // 13 probes of 40 ms find nothing.
    {"AbsentNetwork", "nobody-home", "whatever-passphrase", WifiSecurity::Wpa2, WifiStatus::AccessPointNotFound, 520,
     "Failed to bring Wifi interface UP: 10003"},
    // Found on channel 1, refused at association.
    {"SecurityMismatch", kGuest, "some-passphrase", WifiSecurity::Wpa2, WifiStatus::AuthenticationFailed, 70,
     "Failed to bring Wifi interface UP: 10028"},
};

class WifiFailedJoinTest : public WifiScenarioTest, public ::testing::WithParamInterface<FailedJoinCase> {};

TEST_P(WifiFailedJoinTest, AnswersTheThirdAttemptsStatusAfterThreePausesAndKeepsTheState) {
    const FailedJoinCase& c = GetParam();
    auto outcome = run_kernel([&] {
        boot();
        const uint64_t start = now_ms();
        const Seen seen = host->call(*wren::host::wifi_encode_connect(c.ssid, c.passphrase, c.security));
        EXPECT_EQ(seen.message.status, c.status);
        // Three attempts and a pause of 250 ms (one tick more, so that a
        // partial tick does not shorten it) after each.
        const uint64_t pauses = 3 * 251;
        EXPECT_GE(seen.at_ms - start, 3 * c.attempt_ms + pauses);
        EXPECT_LE(seen.at_ms - start, 3 * c.attempt_ms + pauses + 5);
        EXPECT_EQ(wifi_station().joins_requested(), 3u);
        EXPECT_TRUE(published.empty());
        // The NWP answered each failure; it reports nothing of a join that
        // replaced no association or rejoin, so no info message went out.
        advance_ms(100);
        EXPECT_TRUE(host->infos().empty());
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(log_text(), HasSubstr(c.log));
}

INSTANTIATE_TEST_SUITE_P(Cases, WifiFailedJoinTest, ::testing::ValuesIn(kFailedJoins), wren::test::CaseName());

TEST_F(WifiServiceTest, InfoComesEveryFifteenSecondsWhileConnected) {
    auto outcome = run_kernel([&] {
        boot_and_join_lab();
        const uint64_t first = host->infos().at(0).at_ms;
        ASSERT_TRUE(host->wait_infos(4, 46000));
        const auto infos = host->infos();
        for (size_t i = 1; i < 4; ++i) {
            EXPECT_EQ(infos[i].at_ms - first, 15000 * i) << "info " << i;
            EXPECT_EQ(infos[i].message.info.state, kConnected);
            EXPECT_EQ(infos[i].message.info.rssi, -42);
        }
        // The signal the NWP reports follows the world.
        wifi_world().set_rssi(ap(kLab), -67);
        ASSERT_TRUE(host->wait_infos(5, 15001));
        EXPECT_EQ(host->infos()[4].message.info.rssi, -67);
    });
    EXPECT_FINISHED(outcome);
}

// --- The state table, row by row ------------------------------------------------------------

TEST_F(WifiServiceTest, LossOfTheAccessPointReconnectsAndItsReturnConnectsAgain) {
    auto outcome = run_kernel([&] {
        boot_and_join_lab();
        wifi_world().set_on(ap(kLab), false);
        advance_ms(kLossMs - 10);
        EXPECT_THAT(published, ElementsAre(kConnected));
        advance_ms(20);
        // Connected -> Reconnecting: the interface goes down, the timer stops
        // and one info message goes out.
        EXPECT_THAT(published, ElementsAre(kConnected, kReconnecting));
        EXPECT_FALSE(netif_up());
        ASSERT_TRUE(host->wait_infos(2, 10));
        EXPECT_THAT(info_states(*host), ElementsAre(kConnected, kReconnecting));

        // Back before the NWP's first rejoin attempt has swept channel 6.
        wifi_world().set_on(ap(kLab), true);
        ASSERT_TRUE(wait_for([&] { return published.size() == 3; }, 3000));
        // Reconnecting -> Connected: the interface is up again (after the
        // IPv6 wait), the timer runs and an info message goes out.
        EXPECT_THAT(published, ElementsAre(kConnected, kReconnecting, kConnected));
        EXPECT_TRUE(netif_up());
        ASSERT_TRUE(host->wait_infos(3, 100));
        EXPECT_THAT(info_states(*host), ElementsAre(kConnected, kReconnecting, kConnected));
        const uint64_t back = host->infos().at(2).at_ms;
        ASSERT_TRUE(host->wait_infos(4, 15100));
        EXPECT_EQ(host->infos().at(3).at_ms - back, 15000u);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(WifiServiceTest, ChangedPassphraseDisconnectsOnceTheRejoinFails) {
    auto outcome = run_kernel([&] {
        boot_and_join_lab();
        wifi_world().set_passphrase(ap(kLab), "a-brand-new-passphrase");
        // The access point sends the station away at once...
        advance_ms(10);
        EXPECT_THAT(published, ElementsAre(kConnected, kReconnecting));
        // ...and the NWP's rejoin fails its key exchange.
        ASSERT_TRUE(wait_for([&] { return published.size() == 3; }, 2000));
        EXPECT_THAT(published, ElementsAre(kConnected, kReconnecting, kDisconnected));
        ASSERT_TRUE(host->wait_infos(3, 10));
        EXPECT_THAT(info_states(*host), ElementsAre(kConnected, kReconnecting, kDisconnected));
        EXPECT_FALSE(netif_up());
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(log_text(), HasSubstr("[Wifi] \x1b[0mAP credentials were changed, disconnecting"));
}

TEST_F(WifiServiceTest, AccessPointGoneForGoodDisconnectsAndALateReturnLeavesTheStateAlone) {
    auto outcome = run_kernel([&] {
        boot_and_join_lab();
        wifi_world().set_on(ap(kLab), false);
        // Lost after 40 beacons; the first rejoin sweeps 13 channels in vain.
        ASSERT_TRUE(wait_for([&] { return published.size() == 3; }, kLossMs + 600));
        EXPECT_THAT(published, ElementsAre(kConnected, kReconnecting, kDisconnected));
        EXPECT_THAT(log_text(), HasSubstr("AP not found, current state: 0"));
        // The NWP keeps trying every 5 s, reporting each failure.
        const size_t infos = host->infos().size();
        advance_ms(12000);
        EXPECT_EQ(host->infos().size(), infos + 2);
        EXPECT_THAT(published, ElementsAre(kConnected, kReconnecting, kDisconnected));

        // The network returns: the NWP associates on its own, the service
        // stays Disconnected, with a warning, and starts its timer.
        wifi_world().set_on(ap(kLab), true);
        ASSERT_TRUE(
            wait_for([&] { return log_text().find("Association while disconnected") != std::string::npos; }, 6000));
        EXPECT_THAT(published, ElementsAre(kConnected, kReconnecting, kDisconnected));
        const size_t after = host->infos().size();
        ASSERT_TRUE(host->wait_infos(after + 1, 15100));
        EXPECT_EQ(host->infos().back().message.info.state, kDisconnected);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(WifiServiceTest, FailedConnectWhileReconnectingEndsTheRejoinAndDisconnects) {
    auto outcome = run_kernel([&] {
        boot_and_join_lab();
        wifi_world().set_on(ap(kLab), false);
        ASSERT_TRUE(wait_for([&] { return published.size() == 2; }, kLossMs + 10));
        // The host asks for another network while the NWP rejoins: the join
        // replaces the rejoin, fails, and the NWP reports it unassociated.
        const Seen seen = host->call(*wren::host::wifi_encode_connect("nobody-home", "", WifiSecurity::Open));
        EXPECT_EQ(seen.message.status, WifiStatus::AccessPointNotFound);
        ASSERT_TRUE(wait_for([&] { return published.size() == 3; }, 100));
        EXPECT_THAT(published, ElementsAre(kConnected, kReconnecting, kDisconnected));
        // The NWP no longer tries the lab network: it stays unassociated
        // when the network returns.
        wifi_world().set_on(ap(kLab), true);
        advance_ms(12000);
        EXPECT_EQ(wifi_station().state(), WifiStation::State::Idle);
        EXPECT_THAT(published, ElementsAre(kConnected, kReconnecting, kDisconnected));
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(WifiServiceTest, DisconnectLeavesTheNetworkAndTheDeassociationReportKeepsTheState) {
    auto outcome = run_kernel([&] {
        boot_and_join_lab();
        const Seen seen = host->call(wren::host::wifi_encode_disconnect());
        EXPECT_EQ(seen.message.status, WifiStatus::Ok);
        EXPECT_THAT(published, ElementsAre(kConnected, kDisconnected));
        EXPECT_FALSE(netif_up());
        EXPECT_EQ(wifi_station().state(), WifiStation::State::Idle);
        // The NWP's report of the leave (reason 6): state unchanged, the
        // timer stopped, one info message.
        ASSERT_TRUE(host->wait_infos(2, 100));
        EXPECT_THAT(info_states(*host), ElementsAre(kConnected, kDisconnected));
        advance_ms(16000);
        EXPECT_EQ(host->infos().size(), 2u);
        // A second Disconnect: nothing to leave, answered Ok, nothing published.
        EXPECT_EQ(host->call(wren::host::wifi_encode_disconnect()).message.status, WifiStatus::Ok);
        EXPECT_THAT(published, ElementsAre(kConnected, kDisconnected));
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(log_text(), Not(HasSubstr("Deassociation by user request")));
}

TEST_F(WifiServiceTest, DeassociationReportWhileConnectedKeepsTheStateWithAWarning) {
    auto outcome = run_kernel([&] {
        boot_and_join_lab();
        wifi_station().report(0x90, 0x06);
        ASSERT_TRUE(host->wait_infos(2, 100));
        EXPECT_THAT(published, ElementsAre(kConnected));
        EXPECT_THAT(info_states(*host), ElementsAre(kConnected, kConnected));
        // The timer stopped.
        advance_ms(16000);
        EXPECT_EQ(host->infos().size(), 2u);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(log_text(), HasSubstr("[Wifi] \x1b[0mDeassociation by user request while disconnected"));
}

TEST_F(WifiServiceTest, UnknownReasonIsLoggedAsABugAndStillReported) {
    auto outcome = run_kernel([&] {
        boot_and_join_lab();
        wifi_station().report(0x90, 0x22);
        ASSERT_TRUE(host->wait_infos(2, 100));
        EXPECT_THAT(published, ElementsAre(kConnected));
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(log_text(), HasSubstr("BUG: Unhandled reason code 0x22, please report"));
}

TEST_F(WifiServiceTest, RequestsOutsideTheContractAreRefusedAndTheServiceGoesOn) {
    auto outcome = run_kernel([&] {
        boot();
        // A short payload is dropped; an unknown type is answered with Error.
        EXPECT_TRUE(peer->send(wren::host::ChannelId::WifiControl, std::vector<uint8_t>(10, 0)));
        std::vector<uint8_t> unknown(100, 0);
        unknown[0] = 9;
        host->send(unknown);
        const auto& raw = peer->payloads(wren::host::ChannelId::WifiControl);
        ASSERT_TRUE(wait_for([&] { return raw.size() == 1; }, 100));
        ASSERT_EQ(raw[0].size(), 1016u);
        EXPECT_EQ(raw[0][0], 9) << "the type asked for";
        EXPECT_EQ(raw[0][1], static_cast<uint8_t>(WifiStatus::Error));
        host->skip();
        // A Connect with a security mode outside 0-6 fails without the NWP.
        auto connect = *wren::host::wifi_encode_connect(kLab, kLabPassphrase, WifiSecurity::Wpa2);
        connect[99] = 7;
        EXPECT_EQ(host->call(connect).message.status, WifiStatus::Error);
        EXPECT_EQ(wifi_station().joins_requested(), 0u);
        EXPECT_EQ(host->call(wren::host::wifi_encode_init()).message.status, WifiStatus::Ok);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(log_text(), HasSubstr("Dropped a request of 10 bytes"));
}

}  // namespace
}  // namespace wifi_test
