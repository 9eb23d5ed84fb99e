// wren-sim's scenario files (--world): any text parsed as a world of
// access points. A world that parses holds only what the format allows,
// so that the radio model never meets a value it cannot take.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_input.h"
#include "sim/nwp/wifi_world.h"

namespace {

using wren::fuzz::broken;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace wren::sim::nwp;
    std::string error;
    const auto world = parse_world(std::string_view(reinterpret_cast<const char*>(data), size), error);
    if (!world) {
        if (error.empty()) {
            broken("a rejected scenario without a reason");
        }
        return 0;
    }
    if (world->size() > kWorldMaxAccessPoints) {
        broken("more access points than a world holds");
    }
    std::set<MacAddress> bssids;
    for (const AccessPoint& ap : *world) {
        std::string why;
        if (ap.ssid.empty() || ap.ssid.size() > 32 || ap.channel < 1 || ap.channel > 13 ||
            security_name(ap.security) == nullptr || !passphrase_fits(ap.security, ap.passphrase, &why) ||
            ap.rssi_dbm < -100 || ap.rssi_dbm > -10 || (ap.bssid[0] & 1) != 0 || !bssids.insert(ap.bssid).second) {
            broken("a scenario outside the format parsed");
        }
    }
    return 0;
}
