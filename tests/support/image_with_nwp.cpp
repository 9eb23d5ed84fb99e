/*
 * Starts the firmware image with the network processor running. When the service table has no
 * entry with appid "wifi", it boots the NWP itself and publishes record "wifi". It then
 * initialises the services and waits up to 5000 ticks for the model to report booted.
 */
#include "tests/support/image_with_nwp.h"

#include <cstring>

#include "lib/firmware_applications_si917/applications.h"
#include "lib/kesu/core/record.h"
#include "sim/nwp/nwp_model.h"
#include "tests/support/nwp_boot.h"
#include "tests/support/sim_test.h"

namespace wren::test {

bool image_has_wifi_service() {
    for (size_t i = 0; i < MIREL_SERVICES_COUNT; ++i) {
        if (std::strcmp(MIREL_SERVICES[i].appid, "wifi") == 0) {
            return true;
        }
    }
    return false;
}

bool boot_image_with_nwp() {
    if (!image_has_wifi_service()) {
        if (boot_nwp() != SL_STATUS_OK) {
            return false;
        }
        // Static, so the pointer handed to the record stays valid after this function returns.
        static int nwp_running = 1;
        kesu_record_create("wifi", &nwp_running);
    }
    mirel_init_services();
    return wait_for([] { return sim::nwp::nwp_model().booted(); }, 5000);
}

}  // namespace wren::test
