// The network processor kit's Wi-Fi calls: start the NWP, scan, join and
// leave as a station, ask what it is associated with, send raw frames.
//
// Threads. Every call sends a command to the NWP and blocks the calling
// thread until the NWP answers (or the call's time-out passes: then
// SL_STATUS_TIMEOUT). The kit runs two threads of its own above every
// firmware priority, started by sl_wifi_init: the command engine, which
// passes commands to the NWP and answers to their callers, and the event
// thread, which delivers what the NWP reports on its own (the end of a scan,
// module state reports, received frames) by calling the event handler given
// to sl_wifi_init, and sl_si91x_host_process_data_frame for each frame.
// Callbacks therefore run on the event thread, one at a time, in the order
// the NWP reported the events; while one runs, later events wait.
//
// Calls are for threads only (not interrupts), after sl_wifi_init unless
// said otherwise; before it they return SL_STATUS_NOT_INITIALIZED. Null
// pointers where a record is required return SL_STATUS_NULL_POINTER.
#pragma once

#include <stdint.h>

#include "sim/nwp/sl_status.h"
#include "sim/nwp/sl_wifi_types.h"

// Starts the kit's driver (its two threads and the NWP's interrupt) on the
// first call, then boots the NWP with `configuration` (the radio is ready
// when this returns, a boot takes about 150 ms). `context` is not used.
// `event_handler` receives every Wi-Fi event (null: events are dropped).
// Booting a running NWP returns SL_STATUS_INVALID_STATE.
sl_status_t sl_wifi_init(const sl_wifi_device_configuration_t* configuration, const void* context,
                         sl_wifi_event_handler_t event_handler);
// Stops the NWP's radio: any association ends without a report, stored scan
// results and credentials are forgotten. The kit's threads keep running.
sl_status_t sl_wifi_deinit(void);

// The event handler that hands each event to the callback registered for
// its group (and drops it when there is none). For sl_wifi_init.
sl_status_t sl_wifi_default_event_handler(sl_wifi_event_t event, sl_wifi_buffer_t* buffer);
// Registers `function` (null: none) with its `arg` for the events of
// `group`; it replaces the previous one. Needs no NWP (kit memory only).
sl_status_t sl_wifi_set_callback(sl_wifi_event_group_t group, sl_wifi_callback_function_t function, void* arg);

// The rejoin policy the NWP follows after it loses its access point.
sl_status_t sl_wifi_set_advanced_client_configuration(sl_wifi_interface_t interface,
                                                      const sl_wifi_advanced_client_configuration_t* configuration);

// The station's MAC address.
sl_status_t sl_wifi_get_mac_address(sl_wifi_interface_t interface, sl_mac_address_t* mac);

// Starts a scan of the band. Returns SL_STATUS_IN_PROGRESS once the scan
// runs; its end comes as SL_WIFI_SCAN_RESULT_EVENT (with the failure bit if
// it failed), and with an extended scan the results wait in the NWP until
// sl_wifi_get_stored_scan_results fetches them. A scan asked for while one
// runs joins it: both end with the one event. SL_STATUS_WIFI_SCAN_NOT_POSSIBLE
// while the radio is busy with a join. `optional_ssid` (null: any) limits
// the results to one network.
sl_status_t sl_wifi_start_scan(sl_wifi_interface_t interface, const sl_wifi_ssid_t* optional_ssid,
                               const sl_wifi_scan_configuration_t* configuration);
// Copies up to parameters->array_length stored results, in the order the
// scan found them, and sets *parameters->result_count to their number.
sl_status_t sl_wifi_get_stored_scan_results(sl_wifi_interface_t interface,
                                            sl_wifi_extended_scan_result_parameters_t* parameters);
// Forgets the stored scan results.
sl_status_t sli_wifi_flush_scan_results_database(void);

// Joins the network of `configuration` and returns once associated (and
// keyed), or with the failure: SL_STATUS_WIFI_AP_NOT_FOUND,
// SL_STATUS_WIFI_AUTHENTICATION_FAILED, SL_STATUS_WIFI_SECURITY_MISMATCH,
// SL_STATUS_WIFI_INVALID_KEY, SL_STATUS_NOT_FOUND (no such credential),
// SL_STATUS_INVALID_STATE while associated (leave first), or
// SL_STATUS_TIMEOUT after `timeout_ms`. A join stops a rejoin the NWP was
// running. The NWP reports the outcome as a module state event as well.
sl_status_t sl_wifi_connect(sl_wifi_interface_t interface, const sl_wifi_client_configuration_t* configuration,
                            uint32_t timeout_ms);
// Leaves the network (module state report: unassociated, reason 6) and
// stops any rejoin. Succeeds when there is nothing to leave.
sl_status_t sl_wifi_disconnect(sl_wifi_interface_t interface);

// What the station is associated with; all zero but the MAC address when
// it is not.
sl_status_t sl_wifi_get_wireless_info(sl_wifi_wireless_info_t* info);
// The access point's signal strength in dBm (negative); SL_STATUS_INVALID_STATE
// when not associated.
sl_status_t sl_wifi_get_signal_strength(sl_wifi_interface_t interface, int32_t* rssi);

// Sends one Ethernet frame (destination, source, EtherType, payload; no
// check sequence; 14 to 1514 bytes) through the access point. Returns once
// the frame is on the air; waits without limit while the air is busy.
// SL_STATUS_WIFI_NOT_ASSOCIATED while not associated.
sl_status_t sl_wifi_send_raw_data_frame(sl_wifi_interface_t interface, const void* data, uint16_t data_length);
