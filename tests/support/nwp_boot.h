// Starts the network processor in firmware tests that need it running
// without the Wi-Fi service: the kit's driver and the NWP's boot, with a
// station's start configuration. Firmware context; about 150 ms of
// simulated time.
#pragma once

#include "sim/nwp/sl_status.h"

namespace wren::test {

sl_status_t boot_nwp();

}  // namespace wren::test
