/*
 * Boots the NWP through sl_wifi_init with a zeroed configuration, filled in for a 2.4 GHz
 * world-domain client in WLAN and BLE coexistence mode, and returns the driver's status.
 */
#include "tests/support/nwp_boot.h"

#include "sim/nwp/sl_wifi.h"

namespace wren::test {

sl_status_t boot_nwp() {
    sl_wifi_device_configuration_t configuration{};
    configuration.boot_option = 0x31;
    configuration.band = SL_WIFI_BAND_MODE_2_4GHZ;
    configuration.region_code = SL_WIFI_REGION_WORLD_DOMAIN;
    configuration.operation_mode = SL_WIFI_CLIENT_MODE;
    configuration.coex_mode = SL_WIFI_SYSTEM_WLAN_BLE_MODE;
    return sl_wifi_init(&configuration, nullptr, nullptr);
}

}  // namespace wren::test
