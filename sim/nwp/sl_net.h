// The network processor kit's network layer: profiles and credentials, and
// bringing a network interface up and down.
//
// The kit keeps the profiles in its own memory and the credentials in the
// NWP. sl_net_init, sl_net_deinit, sl_net_up and sl_net_down do their work
// through hooks the program supplies (below), so that the program puts its
// own IP stack between the calls and the radio: the NWP's own IP stack is
// not used.
//
// Thread context only; the calls that reach the NWP block as sl_wifi.h
// says.
#pragma once

#include <stdint.h>

#include "sim/nwp/sl_status.h"
#include "sim/nwp/sl_wifi_types.h"

typedef uint32_t sl_net_interface_t;
#define SL_NET_WIFI_CLIENT_1_INTERFACE ((sl_net_interface_t)0x01u)
#define SL_NET_WIFI_AP_1_INTERFACE ((sl_net_interface_t)0x11u)

typedef uint8_t sl_net_profile_id_t;
#define SL_NET_PROFILE_ID_0 ((sl_net_profile_id_t)0)
#define SL_NET_PROFILE_ID_1 ((sl_net_profile_id_t)1)
#define SL_NET_PROFILE_COUNT 2

typedef uint32_t sl_net_credential_id_t;
#define SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID ((sl_net_credential_id_t)1)

typedef uint8_t sl_net_credential_type_t;
#define SL_NET_WIFI_PSK ((sl_net_credential_type_t)1)  // a passphrase, 8-63 characters (WEP: its key)

// The longest credential the NWP stores.
#define SL_NET_CREDENTIAL_MAX 64

// A station profile: what to join.
typedef struct {
    sl_wifi_client_configuration_t config;
} sl_net_wifi_client_profile_t;

typedef uint32_t sl_net_event_t;
typedef sl_status_t (*sl_net_event_handler_t)(sl_net_event_t event, sl_status_t status, void* data,
                                              uint32_t data_length);

// Starts the interface: the client interface through the program's
// sl_net_wifi_client_init, the access-point one through sl_net_wifi_ap_init;
// returns what the hook returns. Other interfaces: SL_STATUS_NOT_SUPPORTED.
sl_status_t sl_net_init(sl_net_interface_t interface, const void* configuration, void* network_context,
                        sl_net_event_handler_t event_handler);
sl_status_t sl_net_deinit(sl_net_interface_t interface);
// Brings the interface up with profile `profile_id` (the hook's work).
sl_status_t sl_net_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
sl_status_t sl_net_down(sl_net_interface_t interface);

// Stores a copy of the client profile in slot `profile_id`. No NWP needed.
sl_status_t sl_net_set_profile(sl_net_interface_t interface, sl_net_profile_id_t profile_id,
                               const sl_net_wifi_client_profile_t* profile);
// Copies the stored profile out; SL_STATUS_NOT_FOUND when none was stored.
sl_status_t sl_net_get_profile(sl_net_interface_t interface, sl_net_profile_id_t profile_id,
                               sl_net_wifi_client_profile_t* profile);
// Hands credential `id` to the NWP, which keeps it until sl_wifi_deinit.
// At most SL_NET_CREDENTIAL_MAX bytes (SL_STATUS_INVALID_PARAMETER
// otherwise). The kit keeps no copy.
sl_status_t sl_net_set_credential(sl_net_credential_id_t id, sl_net_credential_type_t type, const void* credential,
                                  uint32_t credential_length);

// --- Hooks the program supplies -------------------------------------------------
// Called by the kit on the caller's thread, with the caller's arguments.
sl_status_t sl_net_wifi_client_init(sl_net_interface_t interface, const void* configuration, void* context,
                                    sl_net_event_handler_t event_handler);
sl_status_t sl_net_wifi_client_deinit(void);
sl_status_t sl_net_wifi_client_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
sl_status_t sl_net_wifi_client_down(sl_net_interface_t interface);
sl_status_t sl_net_wifi_ap_init(sl_net_interface_t interface, const void* configuration, void* context,
                                sl_net_event_handler_t event_handler);
sl_status_t sl_net_wifi_ap_deinit(sl_net_interface_t interface);
sl_status_t sl_net_wifi_ap_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
sl_status_t sl_net_wifi_ap_down(sl_net_interface_t interface);
