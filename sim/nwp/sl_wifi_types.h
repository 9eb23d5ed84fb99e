// The records and constants of the network processor kit's Wi-Fi calls
// (sl_wifi.h, sl_net.h, sl_si91x_host.h).
//
// Every record is a plain structure of fixed-width fields, the same on the
// chip and in the simulator. The NWP keeps its own copy of what it is given:
// a caller's record may be reused as soon as the call returns.
#pragma once

#include <stdint.h>

#include "sim/nwp/sl_status.h"

// --- Interfaces ---------------------------------------------------------------

// The radio's interfaces as bit sets: a role and a band. Calls that take an
// interface accept the client role (with or without the band bit); the
// access-point role is not offered by this firmware's configuration.
typedef uint32_t sl_wifi_interface_t;
#define SL_WIFI_CLIENT_INTERFACE ((sl_wifi_interface_t)(1u << 0))
#define SL_WIFI_AP_INTERFACE ((sl_wifi_interface_t)(1u << 1))
#define SL_WIFI_2_4GHZ_INTERFACE ((sl_wifi_interface_t)(1u << 2))
#define SL_WIFI_5GHZ_INTERFACE ((sl_wifi_interface_t)(1u << 3))
#define SL_WIFI_CLIENT_2_4GHZ_INTERFACE (SL_WIFI_CLIENT_INTERFACE | SL_WIFI_2_4GHZ_INTERFACE)
#define SL_WIFI_AP_2_4GHZ_INTERFACE (SL_WIFI_AP_INTERFACE | SL_WIFI_2_4GHZ_INTERFACE)

// --- Addresses and names ------------------------------------------------------------

typedef struct {
    uint8_t octet[6];
} sl_mac_address_t;

// An SSID: up to 32 bytes of `value`, `length` of them used (no terminator).
typedef struct {
    uint8_t value[32];
    uint8_t length;
} sl_wifi_ssid_t;

// --- Security -------------------------------------------------------------------------

// Security of a network, as a join asks for it and as a scan reports it.
typedef uint8_t sl_wifi_security_t;
#define SL_WIFI_OPEN ((sl_wifi_security_t)0)
#define SL_WIFI_WPA ((sl_wifi_security_t)1)
#define SL_WIFI_WPA2 ((sl_wifi_security_t)2)
#define SL_WIFI_WEP ((sl_wifi_security_t)3)
#define SL_WIFI_WPA_ENTERPRISE ((sl_wifi_security_t)4)
#define SL_WIFI_WPA2_ENTERPRISE ((sl_wifi_security_t)5)
#define SL_WIFI_WPA_WPA2_MIXED ((sl_wifi_security_t)6)
#define SL_WIFI_WPA3 ((sl_wifi_security_t)7)
#define SL_WIFI_WPA3_TRANSITION ((sl_wifi_security_t)8)
#define SL_WIFI_WPA3_ENTERPRISE ((sl_wifi_security_t)9)
#define SL_WIFI_WPA3_TRANSITION_ENTERPRISE ((sl_wifi_security_t)10)

// --- Start-up ----------------------------------------------------------------------------

typedef uint8_t sl_wifi_band_mode_t;
#define SL_WIFI_BAND_MODE_2_4GHZ ((sl_wifi_band_mode_t)1)

// Regulatory domain: which 2.4 GHz channels the radio may use.
typedef uint8_t sl_wifi_region_code_t;
#define SL_WIFI_REGION_WORLD_DOMAIN ((sl_wifi_region_code_t)0)  // channels 1-13
#define SL_WIFI_REGION_US ((sl_wifi_region_code_t)1)            // channels 1-11
#define SL_WIFI_REGION_EU ((sl_wifi_region_code_t)2)            // channels 1-13

typedef uint8_t sl_wifi_operation_mode_t;
#define SL_WIFI_CLIENT_MODE ((sl_wifi_operation_mode_t)0)
#define SL_WIFI_ACCESS_POINT_MODE ((sl_wifi_operation_mode_t)6)

typedef uint8_t sl_wifi_system_coex_mode_t;
#define SL_WIFI_SYSTEM_WLAN_MODE ((sl_wifi_system_coex_mode_t)0)
#define SL_WIFI_SYSTEM_WLAN_BLE_MODE ((sl_wifi_system_coex_mode_t)13)

// The NWP's start configuration, handed to sl_wifi_init. The feature words
// are the NWP firmware's own and reach it unchanged.
typedef struct {
    uint32_t boot_option;
    // The station's MAC address to use, or null for the one in the NWP's
    // flash.
    const sl_mac_address_t* mac_address;
    sl_wifi_band_mode_t band;
    sl_wifi_region_code_t region_code;
    sl_wifi_operation_mode_t operation_mode;
    sl_wifi_system_coex_mode_t coex_mode;
    uint32_t feature_bit_map;
    uint32_t tcp_ip_feature_bit_map;
    uint32_t custom_feature_bit_map;
    uint32_t ext_custom_feature_bit_map;
    uint32_t bt_feature_bit_map;
    uint32_t ext_tcp_ip_feature_bit_map;
    uint32_t ble_feature_bit_map;
    uint32_t ble_ext_feature_bit_map;
    uint32_t config_feature_bit_map;
    // Shares of the NWP's buffer pool for transmit, receive and global use.
    uint8_t tx_ratio_in_buffer_pool;
    uint8_t rx_ratio_in_buffer_pool;
    uint8_t global_ratio_in_buffer_pool;
    uint8_t efuse_data_type;
    uint8_t nwp_fw_image_number;
} sl_wifi_device_configuration_t;

// The NWP's own rejoin policy after it loses its access point.
typedef struct {
    // Rejoin attempts before it gives up; 0xFFFFFFFF retries without end.
    uint32_t max_retry_attempts;
    // Seconds between two rejoin attempts.
    uint32_t scan_interval;
    // Beacons missed in a row that count as the access point gone.
    uint32_t beacon_missed_count;
    // Whether a failed first join (sl_wifi_connect) is retried by the NWP
    // under the same policy (0: it fails at once).
    uint32_t first_time_retry_enable;
} sl_wifi_advanced_client_configuration_t;

// --- Joining --------------------------------------------------------------------------------

// The network to join.
typedef struct {
    sl_wifi_ssid_t ssid;
    // 0: any channel; otherwise only that channel is tried.
    uint8_t channel;
    // All zero: any access point of the SSID; otherwise only that one.
    sl_mac_address_t bssid;
    sl_wifi_security_t security;
    // The credential (sl_net_set_credential) that holds the passphrase;
    // not read for an open network.
    uint32_t credential_id;
} sl_wifi_client_configuration_t;

// What the station is associated with (sl_wifi_get_wireless_info).
typedef struct {
    uint16_t wlan_state;  // 1 while associated, else 0
    uint16_t channel_number;
    uint8_t ssid[34];  // NUL-terminated
    uint8_t mac_address[6];
    uint8_t bssid[6];
    sl_wifi_security_t sec_type;
    uint8_t reserved;
} sl_wifi_wireless_info_t;

// --- Scanning -------------------------------------------------------------------------------

typedef uint32_t sl_wifi_scan_type_t;
#define SL_WIFI_SCAN_TYPE_ACTIVE ((sl_wifi_scan_type_t)0)
#define SL_WIFI_SCAN_TYPE_PASSIVE ((sl_wifi_scan_type_t)1)
// The results stay in the NWP and are fetched with
// sl_wifi_get_stored_scan_results once the scan's event came.
#define SL_WIFI_SCAN_TYPE_EXTENDED ((sl_wifi_scan_type_t)2)

typedef struct {
    sl_wifi_scan_type_t type;
    uint32_t flags;
    uint32_t periodic_scan_interval;
    // Bit n-1 selects 2.4 GHz channel n; channels outside the regulatory
    // domain are skipped. 0 selects every channel of the domain.
    uint16_t channel_bitmap_2g4;
    uint32_t channel_bitmap_5g[8];
    uint8_t lp_mode;
} sl_wifi_scan_configuration_t;

// One stored scan result (44 bytes).
typedef struct {
    uint8_t rf_channel;
    sl_wifi_security_t security_mode;
    // Signal strength as a positive number: 45 means -45 dBm.
    uint8_t rssi;
    uint8_t network_type;  // 1: infrastructure
    uint8_t ssid[34];      // NUL-terminated
    uint8_t bssid[6];
} sl_wifi_extended_scan_result_t;

typedef struct {
    // Room for `array_length` results.
    sl_wifi_extended_scan_result_t* scan_results;
    uint16_t array_length;
    // Set to the number of results written.
    uint16_t* result_count;
} sl_wifi_extended_scan_result_parameters_t;

// --- Events -----------------------------------------------------------------------------------

// Event groups a callback is registered for (sl_wifi_set_callback).
typedef uint8_t sl_wifi_event_group_t;
#define SL_WIFI_SCAN_RESULT_EVENTS ((sl_wifi_event_group_t)0)
#define SL_WIFI_JOIN_EVENTS ((sl_wifi_event_group_t)1)
#define SL_WIFI_STATS_RESPONSE_EVENTS ((sl_wifi_event_group_t)2)
#define SL_WIFI_EVENT_GROUP_COUNT 3

// An event: its group in bits 16-23, its number in the group in the low
// bits, and bit 31 when it reports a failure (the event's data is then the
// 32-bit status of the failure).
typedef uint32_t sl_wifi_event_t;
#define SL_WIFI_EVENT_FAIL_INDICATION ((sl_wifi_event_t)(1u << 31))
#define SL_WIFI_EVENT_GROUP_OF(event) ((sl_wifi_event_group_t)(((event) >> 16) & 0xFFu))
// A scan ended; its results are stored in the NWP.
#define SL_WIFI_SCAN_RESULT_EVENT ((sl_wifi_event_t)0x00000001u)
// The association ended or changed (the data is a module state report).
#define SL_WIFI_JOIN_EVENT ((sl_wifi_event_t)0x00010001u)
// A report of the station's association state machine (the data is a
// sl_wifi_module_state_stats_response_t).
#define SL_WIFI_STATS_MODULE_STATE_EVENT ((sl_wifi_event_t)0x00020001u)

// Module state report: state_code's high nibble says where the station
// is, reason_code's low seven bits why.
typedef struct {
    uint32_t timestamp_ms;  // the NWP's clock when the state changed
    uint8_t state_code;
    uint8_t reason_code;
    uint8_t channel;  // of the access point concerned, 0 when none
    uint8_t rssi;     // positive: 45 means -45 dBm; 0 when none
    uint8_t bssid[6];
} sl_wifi_module_state_stats_response_t;

// state_code & 0xF0
#define SL_WIFI_MODULE_STATE_SCANNING 0x10u      // a join looks for its network
#define SL_WIFI_MODULE_STATE_ASSOCIATED 0x80u    // associated (and keyed)
#define SL_WIFI_MODULE_STATE_UNASSOCIATED 0x90u  // not associated: see the reason

// reason_code & 0x7F of an unassociated report
#define SL_WIFI_REASON_NONE 0x00u
#define SL_WIFI_REASON_BEACON_LOSS 0x01u          // the access point stopped answering
#define SL_WIFI_REASON_AUTHENTICATION 0x02u       // the key exchange failed
#define SL_WIFI_REASON_AP_NOT_FOUND 0x03u         // no access point of the SSID answered
#define SL_WIFI_REASON_USER_DEASSOCIATION 0x06u   // the firmware asked to leave
#define SL_WIFI_REASON_SECURITY_MISMATCH 0x08u    // the network refuses that security mode
#define SL_WIFI_REASON_AP_DEAUTHENTICATION 0x10u  // the access point sent the station away

// A buffer of the kit that holds one received item (a frame, an event's
// data). Opaque; read with sl_si91x_host_get_buffer_data.
typedef struct sl_wifi_buffer sl_wifi_buffer_t;

// Receives the events of one group; runs on the kit's event thread. `data`
// and `data_length` are the event's data (see the event), valid during the
// call. The returned status is not used.
typedef sl_status_t (*sl_wifi_callback_function_t)(sl_wifi_event_t event, void* data, uint32_t data_length, void* arg);
// Receives every Wi-Fi event of the NWP on the kit's event thread (given to
// sl_wifi_init; sl_wifi_default_event_handler hands each one to the
// callback of its group).
typedef sl_status_t (*sl_wifi_event_handler_t)(sl_wifi_event_t event, sl_wifi_buffer_t* buffer);
