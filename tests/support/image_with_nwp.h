// Boots the firmware image (its services and start-up hooks, as Init does)
// with the network processor running, for scenario tests of the services
// that use the NWP.
//
// The image's Wi-Fi service boots the NWP and publishes record "wifi" where
// the image has one; in an image without it this helper does both, so the
// services that wait for the NWP (record "wifi") run either way.
//
// Inside a kernel test body (a firmware thread).
#pragma once

namespace wren::test {

// Whether the image's service table has the Wi-Fi service.
bool image_has_wifi_service();
// Starts the image; the NWP runs when this returns (false: it did not boot).
bool boot_image_with_nwp();

}  // namespace wren::test
