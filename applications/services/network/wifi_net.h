// The Wi-Fi data path and the local IPv6 interface.
//
// Frames from the air arrive on the NWP driver's event thread
// (sl_si91x_host_process_data_frame) and are split by EtherType: IPv6 goes
// to the local lwIP interface, every other frame to the host on link
// channel WifiData, unchanged (a frame shorter than 60 bytes is passed on
// as 60). The host's frames (one per link frame on WifiData) go to the air
// as they are. The local interface "WL" is lwIP's, IPv6 only, with the
// station's MAC address and a link-local address from it.
//
// Threads:
// - the NWP driver's event thread runs the receive split; for IPv6 it only
//   copies into a pool buffer and queues it for the IP thread, for the host
//   it waits until the link has taken the whole frame, but not for ever
//   (below);
// - the link's receive thread runs wifi_net_intercom_rx_callback and waits
//   in the NWP's frame send;
// - the IP thread ("LwipWorker") does all lwIP work, the interface's output
//   and status callbacks, and the jobs of wifi_net_tcpip_callback;
// - the Wi-Fi service thread brings the interface up and down, waiting
//   until each job has run and, on the way up, until IPv6 settles.
// ipv6_ready_semaphore is the only hand-over from the IP thread to the
// service thread; the global object pointer is written once, before any
// frame can arrive.
#pragma once

#include <cstddef>
#include <cstdint>

#include "applications/services/wifi/wifi_i.h"
#include "lwip/tcpip.h"

// The longest wait for the link-local address to settle.
#define WIFI_NET_IPV6_WAIT_MS 5000

// The longest wait of the NWP's event thread for the link to take a frame
// for the host. The link gives the host 1000 ms for each frame before it
// fails for good, so a host that takes frames at all never makes a frame
// wait this long; a link that has failed (the host went away, its RTS high)
// or a host that never declared WifiData ready would otherwise hold the
// thread, and with it every NWP event, for ever. A frame not taken in time
// is dropped and counted in host_drop_count. From then on the host counts
// as unreachable: later frames for it get only WIFI_NET_HOST_RETRY_MS (room
// for the two link frames of a full-size frame on an idle link) until one
// goes through whole, so a gone host costs the thread the long wait once,
// not once a frame.
#define WIFI_NET_HOST_TX_TIMEOUT_MS 1100
#define WIFI_NET_HOST_RETRY_MS 10

// Stores the object (a second call is a check failure) and, on the IP
// thread, adds the interface (down, default, with `mac`). Service thread.
void wifi_net_tcpip_init(Wifi* wifi, const uint8_t mac[6]);
// Brings the interface up, starts its link-local address and waits up to
// 5000 ms for Duplicate Address Detection to end. Service thread.
void wifi_net_tcpip_netif_up(Wifi* wifi);
// Takes the interface's link and the interface down. Service thread.
void wifi_net_tcpip_netif_down();
// Runs `function(context)` on the IP thread and returns once it has run;
// `function` must end with wifi_net_tcpip_unlock(). One job at a time.
void wifi_net_tcpip_callback(tcpip_callback_fn function, void* context);
void wifi_net_tcpip_unlock();

// Receive callback of link channel WifiData (the link's receive thread):
// the host's frame goes to the air; a frame the NWP refuses is counted in
// drop_count and logged.
void wifi_net_intercom_rx_callback(const void* data, size_t size, void* context);

// --- The pieces, for tests -----------------------------------------------------------------
// A frame from the air for the local stack (IPv6) and for the host.
void wifi_net_tcpip_input(const uint8_t* data, size_t length);
void wifi_net_intercom_input(const uint8_t* data, size_t length);
