// The NWP's start configuration: what the network processor's firmware is
// booted with (sl_wifi_init, through sl_net_init). Wi-Fi and BLE share it,
// since both run on the NWP: a station on the 2.4 GHz band of the world
// regulatory domain, coexisting with BLE. The feature words are the NWP
// firmware's own and pass unchanged. Fixed at build time.
#pragma once

#include "sim/nwp/sl_wifi_types.h"

extern const sl_wifi_device_configuration_t wifi_config_client;
