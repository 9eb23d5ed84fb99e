// The kit's driver against the NWP model, in virtual time: calls block the
// calling thread until the NWP answers on the timeline, events come through
// the kit's event thread, and the start-up runs through the program's hook.
#include "sim/nwp/nwp_kit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/rtos/rtos.h"
#include "sim/nwp/in_process_air.h"
#include "sim/nwp/nwp_model.h"
#include "sim/nwp/nwp_wifi.h"
#include "sim/nwp/sl_net.h"
#include "sim/nwp/sl_si91x_host.h"
#include "sim/nwp/sl_wifi.h"
#include "tests/support/case_name.h"
#include "tests/support/sim_test.h"

using wren::sim::kNanosPerMicro;
using wren::sim::kNanosPerMilli;
using wren::sim::nwp::nwp_model;
using wren::sim::nwp::wifi_station;
using wren::sim::nwp::WifiStation;
using wren::test::now_ns;

namespace {

// What the program's hooks saw, and the frames the kit handed over.
struct Program {
    // Drives the kit's driver against the NWP model in virtual time. The test supplies the hooks a
    // program must define: the client-init hook boots the NWP through sl_wifi_init, and the
    // data-frame hook copies each received frame into g_program. Tests start the NWP with
    // sl_net_init through start_nwp, then check exact timings against NwpModel and WifiStation
    // constants, check which thread delivers events and frames, and check the mailbox's queueing
    // and late answers. A parameterised suite joins one access point per case to check which
    // security the two sides settle on and how long each join takes.
    int client_inits = 0;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<std::string> frame_threads;
};
Program g_program;

// Built by an immediately invoked lambda so the configuration can be const. The start-up test
// checks that these words reach the NWP unchanged.
const sl_wifi_device_configuration_t kConfiguration = [] {
    sl_wifi_device_configuration_t c{};
    c.boot_option = 0x31;
    c.band = SL_WIFI_BAND_MODE_2_4GHZ;
    c.region_code = SL_WIFI_REGION_WORLD_DOMAIN;
    c.operation_mode = SL_WIFI_CLIENT_MODE;
    c.coex_mode = SL_WIFI_SYSTEM_WLAN_BLE_MODE;
    c.feature_bit_map = 0x00000037;
    c.ble_feature_bit_map = 0xE81E1A50;
    return c;
}();

}  // namespace

// The hooks a program supplies; this test's program only starts the radio.
sl_status_t sl_net_wifi_client_init(sl_net_interface_t, const void* configuration, void*, sl_net_event_handler_t) {
    // Counts how often sl_net_init reached this hook. The start-up test expects exactly one call.
    ++g_program.client_inits;
    // Boots the NWP with the kit's default event handler, so events later go to the callbacks
    // registered with sl_wifi_set_callback.
    return sl_wifi_init(static_cast<const sl_wifi_device_configuration_t*>(configuration), nullptr,
                        &sl_wifi_default_event_handler);
}
// Forwards to sl_wifi_deinit.
sl_status_t sl_net_wifi_client_deinit() {
    return sl_wifi_deinit();
}
sl_status_t sl_net_wifi_client_up(sl_net_interface_t, sl_net_profile_id_t) {
    // This program has no networking stack, so this hook and every other hook below are refused.
    return SL_STATUS_NOT_SUPPORTED;
}
sl_status_t sl_net_wifi_client_down(sl_net_interface_t) {
    return SL_STATUS_NOT_SUPPORTED;
}
sl_status_t sl_net_wifi_ap_init(sl_net_interface_t, const void*, void*, sl_net_event_handler_t) {
    return SL_STATUS_NOT_SUPPORTED;
}
sl_status_t sl_net_wifi_ap_deinit(sl_net_interface_t) {
    return SL_STATUS_NOT_SUPPORTED;
}
sl_status_t sl_net_wifi_ap_up(sl_net_interface_t, sl_net_profile_id_t) {
    return SL_STATUS_NOT_SUPPORTED;
}
sl_status_t sl_net_wifi_ap_down(sl_net_interface_t) {
    return SL_STATUS_NOT_SUPPORTED;
}
// The kit calls this on its event thread for each frame it receives. It copies the buffer from
// offset zero with the size the buffer reports. That copy holds a 16-byte descriptor followed by
// the frame, whose first two bytes give the frame's length, and it records the calling thread's
// name.
sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t, sl_wifi_buffer_t* buffer) {
    uint16_t size = 0;
    auto* data = static_cast<uint8_t*>(sl_si91x_host_get_buffer_data(buffer, 0, &size));
    g_program.frames.emplace_back(data, data + size);
    g_program.frame_threads.emplace_back(rtos::task_name(nullptr));
    return SL_STATUS_OK;
}

namespace {

// Shares start_nwp between this fixture's tests and the parameterised security suite.
class NwpKitTest : public wren::test::SimTest {
protected:
    // A fatal assertion inside a helper returns only from the helper, so a caller keeps running
    // even if start-up failed.
    static void start_nwp() {
        ASSERT_EQ(sl_net_init(SL_NET_WIFI_CLIENT_1_INTERFACE, &kConfiguration, nullptr, nullptr), SL_STATUS_OK);
    }
};

TEST_F(NwpKitTest, StartUpBootsTheNwpThroughTheProgramsHookAndBlocksForTheBootTime) {
    auto outcome = run_firmware([] {
        const uint64_t start = now_ns();
        // sl_net_init reaches the program's client-init hook, which boots the NWP, and holds the
        // caller for the boot time plus less than 1 ms.
        EXPECT_EQ(sl_net_init(SL_NET_WIFI_CLIENT_1_INTERFACE, &kConfiguration, nullptr, nullptr), SL_STATUS_OK);
        const uint64_t took = now_ns() - start;
        EXPECT_EQ(g_program.client_inits, 1);
        EXPECT_TRUE(nwp_model().booted());
        EXPECT_GE(took, wren::sim::nwp::NwpModel::kBootTime);
        EXPECT_LT(took, wren::sim::nwp::NwpModel::kBootTime + kNanosPerMilli);
        // The start configuration's words reach the NWP unchanged.
        EXPECT_EQ(nwp_model().boot_configuration().boot_option, 0x31u);
        EXPECT_EQ(nwp_model().boot_configuration().coex_mode, SL_WIFI_SYSTEM_WLAN_BLE_MODE);
        EXPECT_EQ(nwp_model().boot_configuration().feature_bit_map, 0x37u);
        EXPECT_EQ(nwp_model().boot_configuration().ble_feature_bit_map, 0xE81E1A50u);
        // A second boot of a running NWP is refused.
        EXPECT_EQ(sl_wifi_init(&kConfiguration, nullptr, nullptr), SL_STATUS_INVALID_STATE);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(NwpKitTest, CallsBeforeTheDriverStartsReturnNotInitialized) {
    auto outcome = run_firmware([] {
        sl_mac_address_t mac{};
        EXPECT_EQ(sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac), SL_STATUS_NOT_INITIALIZED);
        // The refusal comes from the kit itself: no get-MAC command ever reaches the NWP.
        EXPECT_EQ(nwp_model().commands_received(wren::sim::nwp::kCommandWifiGetMac), 0u);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(NwpKitTest, DriverThreadsRunAboveEveryFirmwarePriority) {
    auto outcome = run_firmware([] {
        start_nwp();
        // There is room for 16 task records, and task_system_state reports how many it filled.
        std::vector<rtos::TaskStatus> tasks(16);
        const uint32_t count = rtos::task_system_state(tasks.data(), static_cast<uint32_t>(tasks.size()), nullptr);
        std::map<std::string, unsigned> priorities;
        for (uint32_t i = 0; i < count; ++i) {
            priorities[tasks[i].name] = tasks[i].base_priority;
        }
        // operator[] yields 0 for a name that is not in the map, so a missing driver thread fails
        // these checks rather than crashing.
        EXPECT_EQ(priorities["NwpCommand"], 31u);
        EXPECT_EQ(priorities["NwpEvent"], 30u);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(NwpKitTest, CallBlocksItsThreadUntilTheNwpAnswersOnTheTimeline) {
    auto outcome = run_firmware([] {
        start_nwp();
        sl_mac_address_t mac{};
        const uint64_t start = now_ns();
        ASSERT_EQ(sl_wifi_get_mac_address(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &mac), SL_STATUS_OK);
        // Mailbox latency, then the query's own time.
        EXPECT_EQ(now_ns() - start, wren::sim::nwp::NwpModel::kCommandLatency + WifiStation::kQueryTime);
        const auto expected = nwp_model().station_mac();
        EXPECT_EQ(std::memcmp(mac.octet, expected.data(), 6), 0);
        // Bit 1 of the first octet set means locally administered, and bit 0 clear means unicast.
        EXPECT_EQ(mac.octet[0] & 0x03, 0x02) << "locally administered unicast";
        // Only the client interfaces answer a MAC query; the access-point interface is refused.
        EXPECT_EQ(sl_wifi_get_mac_address(SL_WIFI_AP_INTERFACE, &mac), SL_STATUS_NOT_SUPPORTED);
    });
    EXPECT_FINISHED(outcome);
}

// Events: a module state report reaches the registered callback on the
// kit's event thread, with its record.
struct Seen {
    std::vector<sl_wifi_event_t> events;
    std::vector<std::string> threads;
    std::vector<sl_wifi_module_state_stats_response_t> reports;
    std::vector<uint32_t> statuses;
};

// arg is the Seen given to sl_wifi_set_callback. The module-state record is copied only when its
// length matches the record type, and failure-indication events are kept only when their payload
// is a four-byte status.
sl_status_t record_event(sl_wifi_event_t event, void* data, uint32_t length, void* arg) {
    auto* seen = static_cast<Seen*>(arg);
    seen->events.push_back(event);
    seen->threads.emplace_back(rtos::task_name(nullptr));
    if (event == SL_WIFI_STATS_MODULE_STATE_EVENT && length == sizeof(sl_wifi_module_state_stats_response_t)) {
        seen->reports.push_back(*static_cast<sl_wifi_module_state_stats_response_t*>(data));
    }
    if ((event & SL_WIFI_EVENT_FAIL_INDICATION) != 0 && length == 4) {
        seen->statuses.push_back(*static_cast<uint32_t*>(data));
    }
    return SL_STATUS_OK;
}

TEST_F(NwpKitTest, EventsReachTheirGroupsCallbackOnTheEventThread) {
    auto outcome = run_firmware([] {
        start_nwp();
        Seen seen;
        ASSERT_EQ(sl_wifi_set_callback(SL_WIFI_STATS_RESPONSE_EVENTS, &record_event, &seen), SL_STATUS_OK);
        wifi_station().report(0x90, 0x06);
        // The report reaches the callback only after the event thread has run, and 1 ms of virtual
        // time allows that.
        wren::test::advance_ms(1);
        ASSERT_EQ(seen.reports.size(), 1u);
        EXPECT_EQ(seen.events[0], SL_WIFI_STATS_MODULE_STATE_EVENT);
        EXPECT_EQ(seen.threads[0], "NwpEvent");
        EXPECT_EQ(seen.reports[0].state_code, 0x90);
        EXPECT_EQ(seen.reports[0].reason_code, 0x06);
        // Without a callback for the group the event is dropped.
        ASSERT_EQ(sl_wifi_set_callback(SL_WIFI_STATS_RESPONSE_EVENTS, nullptr, nullptr), SL_STATUS_OK);
        wifi_station().report(0x80, 0);
        wren::test::advance_ms(1);
        EXPECT_EQ(seen.reports.size(), 1u);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(NwpKitTest, ScanStartsAtOnceAndEndsWithItsEventAfterTheBandIsScanned) {
    auto outcome = run_firmware([] {
        start_nwp();
        Seen seen;
        sl_wifi_set_callback(SL_WIFI_SCAN_RESULT_EVENTS, &record_event, &seen);
        sl_wifi_scan_configuration_t configuration{};
        configuration.type = SL_WIFI_SCAN_TYPE_EXTENDED;
        configuration.channel_bitmap_2g4 = 0xFFFF;
        const uint64_t start = now_ns();
        // The scan call returns at once, within 1 ms, and its result arrives later as an event.
        EXPECT_EQ(sl_wifi_start_scan(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, nullptr, &configuration), SL_STATUS_IN_PROGRESS);
        EXPECT_LT(now_ns() - start, kNanosPerMilli);
        ASSERT_TRUE(wren::test::wait_for([&] { return !seen.events.empty(); }, 5000));
        const uint64_t took = now_ns() - start;
        // Every bit of the bitmap is set, yet the expected time is 13 dwells plus less than 2 ms.
        EXPECT_GE(took, 13 * WifiStation::kScanDwell);
        EXPECT_LT(took, 13 * WifiStation::kScanDwell + 2 * kNanosPerMilli);
        EXPECT_EQ(seen.events[0], SL_WIFI_SCAN_RESULT_EVENT);
        EXPECT_EQ(seen.threads[0], "NwpEvent");

        sl_wifi_extended_scan_result_t results[8]{};
        uint16_t count = 0;
        // Filled as results array, capacity 8, count pointer. The call writes the number of stored
        // results through count.
        sl_wifi_extended_scan_result_parameters_t parameters{results, 8, &count};
        ASSERT_EQ(sl_wifi_get_stored_scan_results(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &parameters), SL_STATUS_OK);
        // The built-in world, in channel order.
        ASSERT_EQ(count, 3u);
        EXPECT_STREQ(reinterpret_cast<char*>(results[0].ssid), "wren-guest");
        EXPECT_EQ(results[0].rf_channel, 1);
        EXPECT_STREQ(reinterpret_cast<char*>(results[1].ssid), "wren-lab");
        // The scan record holds 42, while the signal-strength query later reports -42 for the same
        // network.
        EXPECT_EQ(results[1].rssi, 42);
        EXPECT_EQ(results[1].security_mode, SL_WIFI_WPA2);
        EXPECT_STREQ(reinterpret_cast<char*>(results[2].ssid), "neighbour");
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(NwpKitTest, CallerThatTimesOutReturnsTimeoutAndItsLateAnswerIsDropped) {
    auto outcome = run_firmware([] {
        start_nwp();
        const char kPassphrase[] = "wren-lab-passphrase";
        ASSERT_EQ(sl_net_set_credential(SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID, SL_NET_WIFI_PSK, kPassphrase,
                                        sizeof kPassphrase - 1),
                  SL_STATUS_OK);
        sl_wifi_client_configuration_t network{};
        std::memcpy(network.ssid.value, "wren-lab", 8);
        network.ssid.length = 8;
        network.security = SL_WIFI_WPA2;
        network.credential_id = SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID;
        const uint64_t start = now_ns();
        // The lab network is on channel 6: about 310 ms to join.
        EXPECT_EQ(sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &network, 100), SL_STATUS_TIMEOUT);
        // The time-out counts in ticks from the current one.
        EXPECT_GE(now_ns() - start, 99 * kNanosPerMilli);
        EXPECT_LE(now_ns() - start, 100 * kNanosPerMilli);
        // By 300 ms later the NWP has answered. The kit counts that answer as late and drops it,
        // yet the station has joined anyway.
        wren::test::advance_ms(300);
        EXPECT_EQ(wren::sim::nwp::kit_late_answers(), 1u);
        EXPECT_EQ(wifi_station().state(), WifiStation::State::Associated);
        // The driver goes on: the next call is answered.
        int32_t rssi = 0;
        EXPECT_EQ(sl_wifi_get_signal_strength(SL_WIFI_CLIENT_INTERFACE, &rssi), SL_STATUS_OK);
        EXPECT_EQ(rssi, -42);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(NwpKitTest, CallersBeyondTheMailboxWaitInTheKitAndAllAreAnswered) {
    auto outcome = run_firmware([] {
        start_nwp();
        const char kPassphrase[] = "wren-lab-passphrase";
        sl_net_set_credential(1, SL_NET_WIFI_PSK, kPassphrase, sizeof kPassphrase - 1);
        sl_wifi_client_configuration_t network{};
        std::memcpy(network.ssid.value, "wren-lab", 8);
        network.ssid.length = 8;
        network.security = SL_WIFI_WPA2;
        network.credential_id = 1;
        // The lab network must be joined first so that the raw frame sends are accepted.
        ASSERT_EQ(sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &network, 1000), SL_STATUS_OK);

        // A busy air holds every frame: twelve senders fill the NWP's eight
        // slots and the kit keeps the other four.
        wren::sim::nwp::InProcessAir air;
        wren::sim::nwp::wifi_world().set_air_busy(true);
        constexpr int kSenders = 12;
        int answered = 0;
        for (int i = 0; i < kSenders; ++i) {
            // Twelve threads at priority 10 each send one broadcast frame, with destination all
            // 0xFF. answered counts the calls that have returned.
            wren::test::spawn("Sender", 10, [&answered] {
                uint8_t frame[60]{};
                std::memset(frame, 0xFF, 6);
                EXPECT_EQ(sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, frame, sizeof frame), SL_STATUS_OK);
                ++answered;
            });
        }
        wren::test::advance_ms(10);
        // After 10 ms, the four senders beyond the NWP's eight slots are waiting in the kit, and
        // no call has returned.
        EXPECT_EQ(wren::sim::nwp::kit_commands_queued(), 4u);
        EXPECT_EQ(answered, 0);
        wren::sim::nwp::wifi_world().set_air_busy(false);
        // Once the air is free, all twelve sends complete and every frame reaches the air.
        ASSERT_TRUE(wren::test::wait_for([&] { return answered == kSenders; }, 100));
        EXPECT_EQ(air.captured().size(), static_cast<size_t>(kSenders));
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(NwpKitTest, ReceivedFrameReachesTheProgramsHookWithItsDescriptorOnTheEventThread) {
    auto outcome = run_firmware([] {
        start_nwp();
        sl_wifi_client_configuration_t network{};
        std::memcpy(network.ssid.value, "wren-guest", 10);
        network.ssid.length = 10;
        network.security = SL_WIFI_OPEN;
        ASSERT_EQ(sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &network, 1000), SL_STATUS_OK);
        wren::sim::nwp::InProcessAir air;
        std::vector<uint8_t> frame(42, 0xAB);
        std::memset(frame.data(), 0xFF, 6);  // broadcast
        frame[12] = 0x08;
        frame[13] = 0x06;
        // The frame is 42 bytes, broadcast, with bytes 12 and 13 set. It is shorter than the
        // 60-byte minimum.
        air.inject(frame);
        wren::test::advance_ms(1);
        ASSERT_EQ(g_program.frames.size(), 1u);
        const auto& buffer = g_program.frames[0];
        EXPECT_EQ(g_program.frame_threads[0], "NwpEvent");
        ASSERT_EQ(buffer.size(), 16u + 60u) << "a short frame comes with room for the minimum frame";
        // Shift binds tighter than |, so this reads the descriptor's first two bytes as a
        // little-endian length: 42.
        EXPECT_EQ(buffer[0] | buffer[1] << 8, 42);
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), buffer.begin() + 16));
        // The 18 bytes between the frame's end at 16 + 42 and the minimum frame's end at 16 + 60
        // are zeros.
        EXPECT_TRUE(std::all_of(buffer.begin() + 16 + 42, buffer.end(), [](uint8_t b) { return b == 0; }));
    });
    EXPECT_FINISHED(outcome);
}

// --- The station against the world -------------------------------------------------------

wren::sim::nwp::AccessPoint access_point(const char* ssid, uint8_t security, const char* passphrase) {
    wren::sim::nwp::AccessPoint ap;
    ap.ssid = ssid;
    ap.bssid = {0x02, 0, 0, 0, 0, 1};
    // Channel 1, so the station finds it after one probe, which the join times in kSecurityCases
    // rely on.
    ap.channel = 1;
    ap.security = security;
    ap.passphrase = passphrase;
    ap.rssi_dbm = -50;
    return ap;
}

// Joins with credential 1, storing the passphrase there for anything but an open network. The
// SSID's length comes from strlen, and the call waits up to 5000 for the answer.
sl_status_t join(const char* ssid, uint8_t security, const char* passphrase) {
    if (security != SL_WIFI_OPEN) {
        sl_net_set_credential(1, SL_NET_WIFI_PSK, passphrase, static_cast<uint32_t>(std::strlen(passphrase)));
    }
    sl_wifi_client_configuration_t network{};
    network.ssid.length = static_cast<uint8_t>(std::strlen(ssid));
    std::memcpy(network.ssid.value, ssid, network.ssid.length);
    network.security = security;
    network.credential_id = 1;
    return sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &network, 5000);
}

// network is the access point's security, and request is what the station asks for. join_ms is the
// whole milliseconds from the connect call to its answer.
struct SecurityCase {
    const char* name;
    uint8_t network;
    uint8_t request;
    sl_status_t status;
    uint64_t join_ms;  // from the command to the answer
};

// Found on channel 1 after one probe (40 ms), then association (30 ms) and
// the key exchange the two sides settle on.
const SecurityCase kSecurityCases[] = {
    {"Wpa2ToWpa2", SL_WIFI_WPA2, SL_WIFI_WPA2, SL_STATUS_OK, 110},
    {"MixedRequestToWpa2", SL_WIFI_WPA2, SL_WIFI_WPA_WPA2_MIXED, SL_STATUS_OK, 110},
    {"Wpa2ToWpa3Transition", SL_WIFI_WPA3_TRANSITION, SL_WIFI_WPA2, SL_STATUS_OK, 110},
    {"Wpa3ToWpa3", SL_WIFI_WPA3, SL_WIFI_WPA3, SL_STATUS_OK, 220},
    {"WepToWep", SL_WIFI_WEP, SL_WIFI_WEP, SL_STATUS_OK, 70},
    {"Wpa2ToWpa3Only", SL_WIFI_WPA3, SL_WIFI_WPA2, SL_STATUS_WIFI_SECURITY_MISMATCH, 70},
    {"Wpa2ToOpen", SL_WIFI_OPEN, SL_WIFI_WPA2, SL_STATUS_WIFI_SECURITY_MISMATCH, 70},
    {"Wpa2ToEnterprise", SL_WIFI_WPA2_ENTERPRISE, SL_WIFI_WPA2, SL_STATUS_WIFI_SECURITY_MISMATCH, 70},
};

// Each SecurityCase runs with the same fixture as the other kit tests.
class NwpSecurityTest : public NwpKitTest, public ::testing::WithParamInterface<SecurityCase> {};

TEST_P(NwpSecurityTest, JoinSettlesOnWhatBothSidesAdmit) {
    const SecurityCase& c = GetParam();
    auto outcome = run_firmware([&] {
        // A WEP network gets the 13-character key and any other network a passphrase. An open
        // network is configured with an empty passphrase, but join still receives key and ignores
        // it.
        const char* key = c.network == SL_WIFI_WEP ? "thirteen-char" : "shared-passphrase";
        // The world holds only this access point for the case, set before the NWP starts.
        wren::sim::nwp::wifi_world().set_access_points(
            {access_point("net", c.network, c.network == SL_WIFI_OPEN ? "" : key)});
        start_nwp();
        const uint64_t start = now_ns();
        EXPECT_EQ(join("net", c.request, key), c.status);
        // The answer comes after the mailbox's latency.
        EXPECT_EQ((now_ns() - start) / kNanosPerMilli, c.join_ms);
    });
    EXPECT_FINISHED(outcome);
}

INSTANTIATE_TEST_SUITE_P(Cases, NwpSecurityTest, ::testing::ValuesIn(kSecurityCases), wren::test::CaseName());

TEST_F(NwpKitTest, StationHearsItsOwnGroupFramesBackButNotItsUnicastOnes) {
    auto outcome = run_firmware([] {
        start_nwp();
        ASSERT_EQ(join("wren-guest", SL_WIFI_OPEN, ""), SL_STATUS_OK);
        wren::sim::nwp::InProcessAir air;
        const auto mac = nwp_model().station_mac();
        std::vector<uint8_t> group(60, 0);
        // A first octet of 0x33 has bit 0 set, which makes the destination a group address; 0x02
        // below has it clear, so that frame is unicast. Both frames carry the station's own MAC as
        // source.
        group[0] = 0x33;
        group[1] = 0x33;
        std::memcpy(group.data() + 6, mac.data(), 6);
        std::vector<uint8_t> unicast(60, 0);
        unicast[0] = 0x02;
        std::memcpy(unicast.data() + 6, mac.data(), 6);
        ASSERT_EQ(sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, unicast.data(), 60), SL_STATUS_OK);
        ASSERT_EQ(sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, group.data(), 60), SL_STATUS_OK);
        wren::test::advance_ms(2);
        // Both frames reach the air, but only the group frame is heard back. It is found past the
        // 16-byte descriptor.
        EXPECT_EQ(air.captured().size(), 2u);
        ASSERT_EQ(g_program.frames.size(), 1u);
        EXPECT_TRUE(std::equal(group.begin(), group.end(), g_program.frames[0].begin() + 16));
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(NwpKitTest, BurstBeyondTheReceiveBuffersIsDroppedAndCounted) {
    auto outcome = run_firmware([] {
        start_nwp();
        ASSERT_EQ(join("wren-guest", SL_WIFI_OPEN, ""), SL_STATUS_OK);
        wren::sim::nwp::InProcessAir air;
        // 40 frames of 1514 bytes each, all to the broadcast address, injected at once.
        std::vector<uint8_t> frame(1514, 0);
        std::memset(frame.data(), 0xFF, 6);
        for (int i = 0; i < 40; ++i) {
            air.inject(frame);
        }
        wren::test::advance_ms(50);
        EXPECT_EQ(g_program.frames.size(), wren::sim::nwp::NwpModel::kFrameBuffers);
        // Exactly kFrameBuffers frames reach the program, and each frame beyond that is counted as
        // dropped.
        EXPECT_EQ(nwp_model().frames_dropped(), 40 - wren::sim::nwp::NwpModel::kFrameBuffers);
    });
    EXPECT_FINISHED(outcome);
}

}  // namespace
