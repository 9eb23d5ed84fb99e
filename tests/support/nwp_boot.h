// Starts the network processor for tests that use the kit's calls without
// the firmware's Wi-Fi service (which boots it in the full image).
#pragma once

namespace wren::test {

// Starts the kit's driver and boots the NWP with a plain station
// configuration; returns whether it booted. Firmware task context (a
// SimTest body). About 150 ms of simulated time.
bool boot_nwp();

}  // namespace wren::test
