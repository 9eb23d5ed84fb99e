// Scenario tests of the Wi-Fi service and its data path: the firmware
// image's services and hooks booted as Init boots them, the in-process host
// peer on the link speaking the WifiControl and WifiData channels through
// the host's own codec, the NWP model with a scripted Wi-Fi world and the
// in-process air as the access points' LAN.
//
// Everything here runs inside a kernel test body (a firmware thread); the
// waits let simulated time pass one tick at a time, stamping each message
// from the device with the tick it was seen at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "applications/services/wifi/wifi.h"
#include "host/link/wifi_message.h"
#include "sim/nwp/in_process_air.h"
#include "sim/nwp/nwp_model.h"
#include "sim/nwp/nwp_wifi.h"
#include "sim/nwp/wifi_world.h"
#include "tests/support/host_peer.h"
#include "tests/support/kesu_test.h"
#include "tests/support/sim_test.h"

namespace wifi_test {

// What every Wi-Fi scenario uses.
using wren::host::WifiSecurity;
using wren::host::WifiStatus;
using wren::sim::nwp::nwp_model;
using wren::sim::nwp::wifi_station;
using wren::sim::nwp::wifi_world;
using wren::sim::nwp::WifiStation;
using wren::test::advance_ms;
using wren::test::now_ns;
using wren::test::wait_for;

// Simulated time in ms (inside a body).
inline uint64_t now_ms() {
    return now_ns() / 1'000'000;
}

// One message from the device on WifiControl, and when it was seen.
struct Seen {
    wren::host::WifiResponse message;
    uint64_t at_ms = 0;
};

class WifiHost {
public:
    explicit WifiHost(wren::test::HostPeer& peer) : peer_(peer) {}

    void send(const std::vector<uint8_t>& request);
    void init() {
        send(wren::host::wifi_encode_init());
    }
    void scan() {
        send(wren::host::wifi_encode_scan());
    }
    void connect(const std::string& ssid, const std::string& passphrase, wren::host::WifiSecurity security);
    void disconnect() {
        send(wren::host::wifi_encode_disconnect());
    }

    // Reads what arrived since the last look; a message the device may not
    // send fails the test.
    void collect();
    // Passes over what arrived so far without reading it (a test that
    // looks at raw payloads itself).
    void skip() {
        payloads_seen_ = peer_.payloads(wren::host::ChannelId::WifiControl).size();
    }
    const std::vector<Seen>& messages() {
        collect();
        return seen_;
    }
    // Responses to requests (not info messages), and info messages.
    std::vector<Seen> responses();
    std::vector<Seen> infos();
    // Lets time pass until `count` responses (infos) have arrived in all.
    bool wait_responses(size_t count, uint32_t timeout_ms);
    bool wait_infos(size_t count, uint32_t timeout_ms);
    // Sends `request` and waits for its response; the test fails without one.
    Seen call(const std::vector<uint8_t>& request, uint32_t timeout_ms = 20000);

    // Frames the device sent on WifiData, one per link frame.
    const std::vector<std::vector<uint8_t>>& data_payloads() const {
        return peer_.payloads(wren::host::ChannelId::WifiData);
    }

private:
    wren::test::HostPeer& peer_;
    size_t payloads_seen_ = 0;
    std::vector<Seen> seen_;
};

// A world of `count` open networks "net-00"..., spread over the channels.
std::vector<wren::sim::nwp::AccessPoint> crowded_world(size_t count);
// The built-in world's lab network (WPA2, channel 6, -42 dBm).
inline constexpr const char* kLab = "wren-lab";
inline constexpr const char* kLabPassphrase = "wren-lab-passphrase";
inline constexpr const char* kGuest = "wren-guest";

class WifiScenarioTest : public wren::test::KesuTest {
protected:
    // In a body: the world as given (the built-in one when empty), the host
    // and the image up, both Wi-Fi channels ready on both sides, the record
    // "wifi" created and its publications recorded. A failure ends the body.
    void boot(std::vector<wren::sim::nwp::AccessPoint> world = {});
    // boot(), then a join of the lab network, its response and info seen; a
    // failure ends the body.
    void boot_and_join_lab();
    // The world's access point index of `ssid`.
    static size_t ap(const std::string& ssid);

    std::optional<wren::test::HostPeer> peer;
    std::optional<WifiHost> host;
    std::optional<wren::sim::nwp::InProcessAir> air;
    // Every state published on the record "wifi", in order.
    std::vector<wren::host::WifiBackendState> published;
};

}  // namespace wifi_test
