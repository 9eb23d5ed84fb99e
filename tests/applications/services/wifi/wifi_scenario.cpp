/*
 * Runs the host side of the Wi-Fi scenarios and sets up their fixture. WifiHost sends encoded
 * requests on WifiControl through the peer. Each time it is asked for messages, it decodes only
 * the payloads that arrived since the last look and appends them to one growing list. responses
 * and infos filter that list, and the waits poll those filters while simulated time passes. boot
 * creates the air, then the peer, then the host, so WifiHost is only usable after it.
 * boot_and_join_lab adds a lab join through call.
 */
#include "tests/applications/services/wifi/wifi_scenario.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "lib/firmware_applications_si917/applications.h"
#include "lib/kesu/core/pubsub.h"
#include "lib/kesu/core/record.h"
#include "tests/support/sim_test.h"

namespace wifi_test {

using wren::host::ChannelId;
using wren::host::WifiRequestType;

void WifiHost::send(const std::vector<uint8_t>& request) {
    EXPECT_TRUE(peer_.send(ChannelId::WifiControl, request));
}

void WifiHost::connect(const std::string& ssid, const std::string& passphrase, wren::host::WifiSecurity security) {
    std::string error;
    const auto request = wren::host::wifi_encode_connect(ssid, passphrase, security, &error);
    ASSERT_TRUE(request) << error;
    send(*request);
}

// Every message decoded in one pass gets the same stamp, so at_ms is the tick of the look, not of
// arrival. An undecodable payload still advances payloads_seen_, so it fails the test only once.
void WifiHost::collect() {
    const auto& payloads = peer_.payloads(ChannelId::WifiControl);
    const uint64_t now_ms = wren::test::now_ns() / 1'000'000;
    for (; payloads_seen_ < payloads.size(); ++payloads_seen_) {
        std::string error;
        auto message = wren::host::wifi_decode_response(payloads[payloads_seen_], &error);
        if (!message) {
            ADD_FAILURE() << "the device sent a bad Wifi message: " << error;
            continue;
        }
        seen_.push_back(Seen{std::move(*message), now_ms});
    }
}

std::vector<Seen> WifiHost::responses() {
    std::vector<Seen> list;
    for (const Seen& seen : messages()) {
        if (seen.message.type != WifiRequestType::BackendInfo) {
            list.push_back(seen);
        }
    }
    return list;
}

std::vector<Seen> WifiHost::infos() {
    std::vector<Seen> list;
    for (const Seen& seen : messages()) {
        if (seen.message.type == WifiRequestType::BackendInfo) {
            list.push_back(seen);
        }
    }
    return list;
}

// The count covers earlier responses as well: with two already seen, wait_responses(1, ...)
// returns true at once.
bool WifiHost::wait_responses(size_t count, uint32_t timeout_ms) {
    return wren::test::wait_for([&] { return responses().size() >= count; }, timeout_ms);
}

bool WifiHost::wait_infos(size_t count, uint32_t timeout_ms) {
    return wren::test::wait_for([&] { return infos().size() >= count; }, timeout_ms);
}

// `before` indexes the first response after this send: with three earlier responses the result is
// responses()[3]. On a timeout a default Seen with at_ms 0 comes back.
Seen WifiHost::call(const std::vector<uint8_t>& request, uint32_t timeout_ms) {
    const size_t before = responses().size();
    send(request);
    if (!wait_responses(before + 1, timeout_ms)) {
        ADD_FAILURE() << "no response to a request of type " << int{request[0]};
        return {};
    }
    return responses()[before];
}

// For i = 14 this gives "net-14", a BSSID ending 0x00 0x0e, channel 2 (1 + 14 % 13) and -54 dBm.
// Channels cycle 1 to 13 and RSSI runs from -40 down to -79.
std::vector<wren::sim::nwp::AccessPoint> crowded_world(size_t count) {
    std::vector<wren::sim::nwp::AccessPoint> world;
    for (size_t i = 0; i < count; ++i) {
        wren::sim::nwp::AccessPoint ap;
        char ssid[32];
        std::snprintf(ssid, sizeof ssid, "net-%02zu", i);
        ap.ssid = ssid;
        ap.bssid = {0x02, 0x10, 0x00, 0x00, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        ap.channel = static_cast<uint8_t>(1 + i % 13);
        ap.rssi_dbm = -40 - static_cast<int>(i % 40);
        world.push_back(ap);
    }
    return world;
}

// An unknown SSID fails the test and yields index 0.
size_t WifiScenarioTest::ap(const std::string& ssid) {
    std::string error;
    const auto index = wren::sim::nwp::wifi_world().find(ssid, error);
    EXPECT_TRUE(index) << error;
    return index.value_or(0);
}

void WifiScenarioTest::boot(std::vector<wren::sim::nwp::AccessPoint> world) {
    // An empty list leaves the world that is already set untouched.
    if (!world.empty()) {
        wren::sim::nwp::wifi_world().set_access_points(std::move(world));
    }
    air.emplace();
    peer.emplace();
    peer->start();
    mirel_init_services();
    peer->open_channel(ChannelId::WifiControl);
    peer->open_channel(ChannelId::WifiData);
    // The data channel is checked only after control is ready, so its 100 ms is a short extra
    // wait.
    if (!peer->wait_peer_ready(ChannelId::WifiControl, 3000) || !peer->wait_peer_ready(ChannelId::WifiData, 100)) {
        // Nothing of the story can follow: end the body here.
        ADD_FAILURE() << "the device did not open its Wi-Fi channels; its log:\n" << wren::test::captured_log();
        wren::sim::engine().stop("the image did not boot");
    }
    host.emplace(*peer);
    // Each publication's first byte is taken as a WifiBackendState and appended to `published`.
    auto* pubsub = static_cast<KesuPubSub*>(kesu_record_open("wifi"));
    kesu_pubsub_subscribe(
        pubsub,
        [](const void* message, void* context) {
            static_cast<std::vector<wren::host::WifiBackendState>*>(context)->push_back(
                static_cast<wren::host::WifiBackendState>(*static_cast<const uint8_t*>(message)));
        },
        &published);
}

void WifiScenarioTest::boot_and_join_lab() {
    boot();
    const Seen joined =
        host->call(*wren::host::wifi_encode_connect(kLab, kLabPassphrase, wren::host::WifiSecurity::Wpa2));
    // A join with an Ok status still fails if no info message follows within 100 ms.
    if (joined.message.status != wren::host::WifiStatus::Ok || !host->wait_infos(1, 100)) {
        ADD_FAILURE() << "the join of " << kLab << " failed";
        wren::sim::engine().stop("the join failed");
    }
}

}  // namespace wifi_test
