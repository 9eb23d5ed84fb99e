// The frame hook of a program without a Wi-Fi data path (test images, or a
// firmware whose data path is not linked): the station's received frames
// are dropped. A program with a data path defines the hook itself, and its
// definition replaces this one.
#include "sim/nwp/sl_si91x_host.h"

[[gnu::weak]] sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t /*interface*/,
                                                           sl_wifi_buffer_t* /*buffer*/) {
    return SL_STATUS_OK;
}
