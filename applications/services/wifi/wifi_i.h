// The Wi-Fi service's object, shared with the data path and the IP
// interface (applications/services/network), which work on the same
// object. Not for other users: they open the record "wifi".
#pragma once

#include <cstdint>

#include "applications/services/intercom/intercom.h"
#include "applications/services/wifi/wifi.h"
#include "lib/kesu/core/event_loop.h"
#include "lib/kesu/core/event_loop_timer.h"
#include "lib/kesu/core/message_queue.h"
#include "lib/kesu/core/pubsub.h"
#include "lib/kesu/core/semaphore.h"
#include "lwip/netif.h"
#include "sim/nwp/sl_status.h"

typedef struct Wifi {
    KesuEventLoop* event_loop;
    KesuMessageQueue* event_queue;   // 3 WifiEvents: host requests and NWP notifications
    KesuEventLoopTimer* info_timer;  // periodic: wifi_backend_info_callback
    KesuPubSub* event_pubsub;        // published as record "wifi"
    IntercomChannel* intercom_ch_control;
    IntercomChannel* intercom_ch_data;
    KesuSemaphore* tcpip_lock;            // a job of the IP thread has finished
    KesuSemaphore* ipv6_ready_semaphore;  // the link-local address settled
    struct netif netif;
    uint32_t drop_count;  // host frames the NWP refused
    // Frames from the air for the host that the link did not take in time
    // (wifi_net.h), and whether the last one was such a drop.
    uint32_t host_drop_count;
    bool host_unreachable;
    WifiBackendState state;
    bool scan_in_progress;
} Wifi;

// --- The service's pieces, for its tests -----------------------------------------------

// NWP status -> WifiStatus: 0 Ok, 0x10002 ScanNotPossible, 0x10003
// AccessPointNotFound, 0x10008 and 0x10028 AuthenticationFailed, anything
// else Error.
WifiStatus wifi_decode_sl_status(sl_status_t status);
// WifiSecurityMode (0-6) -> the NWP's security value; other modes give
// SL_WIFI_OPEN (the caller refuses them first).
uint8_t wifi_encode_security_mode(WifiSecurityMode mode);
// The NWP's security value of a scan result (0-10) -> WifiSecurityMode;
// a value outside 0-10 gives Unsupported.
WifiSecurityMode wifi_decode_security_mode(uint8_t security);
