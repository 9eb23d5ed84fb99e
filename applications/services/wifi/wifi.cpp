// The Wi-Fi control service.
//
// Threads. Three threads meet here: the link's receive thread runs
// wifi_intercom_rx_callback, the NWP driver's event thread runs
// wifi_scan_callback and wifi_stats_callback, and the service thread runs
// everything else. The first two only copy what they got into the queue
// (waiting for room as long as needed), so the state, the handlers, the
// responses and the info timer belong to the service thread alone and need
// no lock. A handler blocks the service thread for as long as its NWP call
// takes (a join up to 120 s, three times, plus the IPv6 wait); the queue
// holds what arrives meanwhile.
//
// Order. A join's response goes out before the association report that the
// NWP posts with it is handled (the report waits in the queue while the
// handler runs), so the host always sees the Connect response first and
// then the info message of the association.
//
// Scans. A scan is answered when the NWP reports its end; a second Scan
// while one runs calls the NWP again, which serves both with the one scan,
// and the one completion answers once (a completion that finds no scan in
// progress is dropped).
#include "applications/services/wifi/wifi.h"

#include <algorithm>
#include <cstring>

#include "applications/services/intercom/intercom.h"
#include "applications/services/network/wifi_net.h"
#include "applications/services/wifi/wifi_i.h"
#include "lib/kesu/core/check.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/log.h"
#include "lib/kesu/core/record.h"
#include "sim/nwp/sl_net.h"
#include "sim/nwp/sl_wifi.h"
#include "targets/wren/config/wifi_config.h"

namespace {

constexpr const char* kTag = "Wifi";

// The length of a text in a fixed field that need not end in NUL (strnlen
// is POSIX, not in the chip's C library).
size_t bounded_length(const char* text, size_t field_size) {
    // Scans at most field_size bytes and stops at the first NUL. For example, "abc\0…" gives 3,
    // and a 32-byte SSID field with no NUL gives 32. The function never reads past the field.
    return static_cast<size_t>(std::find(text, text + field_size, '\0') - text);
}
// The queue has three slots. The link receive thread and the NWP event thread put items with
// KesuWaitForever, so once three items wait behind a long handler, the fourth producer blocks
// until the service thread drains the queue.
constexpr uint32_t kEventQueueLength = 3;
constexpr uint32_t kInfoPeriodMs = 15000;
// Each failed sl_net_up is followed by a kConnectPauseMs pause, the last one included. Three
// failed joins therefore add 3 × 250 = 750 ms to the time spent in the NWP calls.
constexpr int kConnectAttempts = 3;
constexpr uint32_t kConnectPauseMs = 250;

// The NWP's own rejoin policy: retry without end, 5 s apart, after 40
// missed beacons; a failed first join is not retried by the NWP (the
// service retries it itself).
const sl_wifi_advanced_client_configuration_t kAdvancedClientConfiguration = {
    .max_retry_attempts = 0xFFFFFFFF,
    .scan_interval = 5,
    .beacon_missed_count = 40,
    .first_time_retry_enable = 0,
};

// Every bit is set in both channel bitmaps. The type field is a placeholder that
// wifi_scan_request_handler overwrites on its own copy, so this constant itself is never changed.
const sl_wifi_scan_configuration_t default_wifi_scan_configuration = {
    .type = 0,
    .flags = 0,
    .periodic_scan_interval = 0,
    .channel_bitmap_2g4 = 0xFFFF,
    .channel_bitmap_5g = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                          0xFFFFFFFF},
    .lp_mode = 0,
};

// Widens an sl_status_t to unsigned long so that it matches the %lX conversions in the log
// formats.
unsigned long hex(sl_status_t status) {
    return static_cast<unsigned long>(status);
}

}  // namespace

// Only SL_STATUS_OK and the four listed NWP codes get their own host status, and two of those
// codes both mean authentication failed. Any other code becomes WifiStatusError. The same mapping
// serves request results, scan completions and the RSSI query.
WifiStatus wifi_decode_sl_status(sl_status_t status) {
    switch (status) {
        case SL_STATUS_OK:
            return WifiStatusOk;
        case 0x10002:
            return WifiStatusScanNotPossible;
        case 0x10003:
            return WifiStatusAccessPointNotFound;
        case 0x10008:
        case 0x10028:
            return WifiStatusAuthenticationFailed;
        default:
            return WifiStatusError;
    }
}

// The default case returns Open for values outside the enum. wifi_connect_request_handler rejects
// modes from WifiSecurityModeUnsupported up before calling here, so that path never reaches the
// default.
uint8_t wifi_encode_security_mode(WifiSecurityMode mode) {
    switch (mode) {
        case WifiSecurityModeOpen:
            return SL_WIFI_OPEN;
        case WifiSecurityModeWpa:
            return SL_WIFI_WPA;
        case WifiSecurityModeWpa2:
            return SL_WIFI_WPA2;
        case WifiSecurityModeWep:
            return SL_WIFI_WEP;
        case WifiSecurityModeWpaWpa2Mixed:
            return SL_WIFI_WPA_WPA2_MIXED;
        case WifiSecurityModeWpa3:
            return SL_WIFI_WPA3;
        case WifiSecurityModeWpa3Transition:
            return SL_WIFI_WPA3_TRANSITION;
        default:
            return SL_WIFI_OPEN;
    }
}

// Used for each scan result, so an entry the host cannot use arrives as
// WifiSecurityModeUnsupported rather than as a raw NWP value.
WifiSecurityMode wifi_decode_security_mode(uint8_t security) {
    switch (security) {
        case SL_WIFI_OPEN:
            return WifiSecurityModeOpen;
        case SL_WIFI_WPA:
            return WifiSecurityModeWpa;
        case SL_WIFI_WPA2:
            return WifiSecurityModeWpa2;
        case SL_WIFI_WEP:
            return WifiSecurityModeWep;
        case SL_WIFI_WPA_WPA2_MIXED:
            return WifiSecurityModeWpaWpa2Mixed;
        case SL_WIFI_WPA3:
            return WifiSecurityModeWpa3;
        case SL_WIFI_WPA3_TRANSITION:
            return WifiSecurityModeWpa3Transition;
        default:
            // The enterprise modes, and values outside the NWP's range.
            return WifiSecurityModeUnsupported;
    }
}

namespace {

// Publishes only on a real change, so subscribers never get two messages in a row for the same
// state. The message is the address of wifi->state itself, not a copy of the value.
void wifi_set_state(Wifi* wifi, WifiBackendState state) {
    if (wifi->state == state) {
        return;
    }
    wifi->state = state;
    kesu_pubsub_publish(wifi->event_pubsub, &wifi->state);
}

void wifi_send_response(Wifi* wifi, const WifiResponse* response) {
    // Blocks until the link takes the whole response. Any byte count other than
    // sizeof(WifiResponse) fails the check.
    const size_t sent = intercom_tx(wifi->intercom_ch_control, response, sizeof *response, KesuWaitForever);
    kesu_check(sent == sizeof *response);
}

// --- NWP callbacks (the NWP driver's event thread) ---------------------------------------------

sl_status_t wifi_scan_callback(sl_wifi_event_t event, void* data, uint32_t data_length, void* arg) {
    // Masking off the fail bit lets both the success and the failure form of the scan-result event
    // through. Every other event kind is acknowledged and ignored.
    if ((event & ~SL_WIFI_EVENT_FAIL_INDICATION) != SL_WIFI_SCAN_RESULT_EVENT) {
        return SL_STATUS_OK;
    }
    auto* wifi = static_cast<Wifi*>(arg);
    WifiEvent item{};
    item.type = WifiEventTypeScanFinished;
    // On failure the status defaults to SL_STATUS_FAIL and is replaced by the NWP's own code only
    // when the data holds at least four bytes. On success it stays zero-initialised.
    if ((event & SL_WIFI_EVENT_FAIL_INDICATION) != 0) {
        item.scan_finished.status = SL_STATUS_FAIL;
        if (data != nullptr && data_length >= sizeof item.scan_finished.status) {
            std::memcpy(&item.scan_finished.status, data, sizeof item.scan_finished.status);
        }
    }
    kesu_message_queue_put(wifi->event_queue, &item, KesuWaitForever);
    return SL_STATUS_OK;
}

sl_status_t wifi_stats_callback(sl_wifi_event_t event, void* data, uint32_t data_length, void* arg) {
    // Only a successful module-state report whose data covers the whole stats struct is queued. A
    // failed, short, null or other report is dropped without a trace.
    if ((event & SL_WIFI_EVENT_FAIL_INDICATION) != 0 || event != SL_WIFI_STATS_MODULE_STATE_EVENT || data == nullptr ||
        data_length < sizeof(sl_wifi_module_state_stats_response_t)) {
        return SL_STATUS_OK;
    }
    auto* wifi = static_cast<Wifi*>(arg);
    const auto* report = static_cast<const sl_wifi_module_state_stats_response_t*>(data);
    WifiEvent item{};
    item.type = WifiEventTypeModuleStats;
    item.module_stats.state_code = report->state_code;
    item.module_stats.reason_code = report->reason_code;
    kesu_message_queue_put(wifi->event_queue, &item, KesuWaitForever);
    return SL_STATUS_OK;
}

// --- Link callback (the link's receive thread) ---------------------------------------------------

void wifi_intercom_rx_callback(const void* data, size_t data_size, void* context) {
    auto* wifi = static_cast<Wifi*>(context);
    // A frame of any other size, such as 99 or 101 bytes, is logged and dropped. No response is
    // sent for it.
    if (data_size != sizeof(WifiRequest)) {
        // Outside the contract with the host; the service carries on.
        KESU_LOG_E(kTag, "Dropped a request of %u bytes", static_cast<unsigned>(data_size));
        return;
    }
    WifiEvent item{};
    item.type = WifiEventTypeRequestReceived;
    // Copies all 100 bytes into the queue item, so the request no longer depends on the link's
    // receive buffer after this callback returns.
    std::memcpy(&item.request_received, data, sizeof item.request_received);
    kesu_message_queue_put(wifi->event_queue, &item, KesuWaitForever);
}

// --- Requests ---------------------------------------------------------------------------------------

sl_status_t wifi_init_request_handler(Wifi* /*wifi*/, const WifiRequest* /*request*/, WifiResponse* response) {
    KESU_LOG_D(kTag, "Init");
    sl_mac_address_t mac{};
    // If this fails, the response's hw_address stays all zero because the dispatcher cleared the
    // response, and the host gets the decoded error status.
    const sl_status_t status = sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac);
    if (status != SL_STATUS_OK) {
        KESU_LOG_E(kTag, "Failed to get MAC address: %lX", hex(status));
        return status;
    }
    std::memcpy(response->hw_address, mac.octet, sizeof response->hw_address);
    return status;
}

sl_status_t wifi_scan_request_handler(Wifi* wifi, const WifiRequest* /*request*/, WifiResponse* /*response*/) {
    KESU_LOG_D(kTag, "Scan");
    sl_wifi_scan_configuration_t configuration = default_wifi_scan_configuration;
    configuration.type = SL_WIFI_SCAN_TYPE_EXTENDED;
    // SL_STATUS_IN_PROGRESS is the one return that defers the answer: the dispatcher then sends
    // nothing and wifi_scan_finished_event_handler answers later. On any other status,
    // scan_in_progress is left as it was and the dispatcher answers at once.
    const sl_status_t status = sl_wifi_start_scan(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, nullptr, &configuration);
    if (status == SL_STATUS_IN_PROGRESS) {
        wifi->scan_in_progress = true;
        return status;
    }
    KESU_LOG_E(kTag, "Failed to initiate scan: %lX", hex(status));
    return status;
}

sl_status_t wifi_connect_request_handler(Wifi* wifi, const WifiRequest* request, WifiResponse* /*response*/) {
    KESU_LOG_D(kTag, "Connect");
    const WifiCredentials& credentials = request->connect.credentials;
    // Rejects every value from 7 up before the NWP's profile is touched, so a bad request leaves
    // the stored profile and credential unchanged.
    if (credentials.security_mode >= WifiSecurityModeUnsupported) {
        // Outside the contract with the host: refused without asking the NWP.
        KESU_LOG_E(kTag, "Invalid security mode %u", static_cast<unsigned>(credentials.security_mode));
        return SL_STATUS_INVALID_PARAMETER;
    }

    sl_net_wifi_client_profile_t profile{};
    const auto mode = static_cast<WifiSecurityMode>(credentials.security_mode);
    profile.config.security = wifi_encode_security_mode(mode);
    profile.config.credential_id = SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID;
    // Copies only the first 32 of the 34 SSID bytes. The length counts up to the first NUL within
    // them, so a 32-character SSID gets length 32 without needing a terminator.
    std::memcpy(profile.config.ssid.value, credentials.ssid, WIFI_SSID_MAX);
    profile.config.ssid.length =
        static_cast<uint8_t>(bounded_length(reinterpret_cast<const char*>(profile.config.ssid.value), WIFI_SSID_MAX));

    sl_status_t status = sl_net_set_profile(SL_NET_WIFI_CLIENT_1_INTERFACE, SL_NET_PROFILE_ID_0, &profile);
    if (status != SL_STATUS_OK) {
        KESU_LOG_E(kTag, "Failed to set Wifi profile: %lX", hex(status));
        return status;
    }
    // Open networks set no credential, so a credential set by an earlier join stays stored.
    // Otherwise the passphrase length stops at its NUL or at 63 bytes; "secret12" gives 8.
    if (mode != WifiSecurityModeOpen) {
        const size_t length = bounded_length(credentials.passphrase, WIFI_PASSPHRASE_MAX);
        status = sl_net_set_credential(SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID, SL_NET_WIFI_PSK,
                                       credentials.passphrase, static_cast<uint32_t>(length));
        if (status != SL_STATUS_OK) {
            KESU_LOG_E(kTag, "Failed to set Wifi passphrase: %lX", hex(status));
            return status;
        }
    }

    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        status = sl_net_up(SL_NET_WIFI_CLIENT_1_INTERFACE, SL_NET_PROFILE_ID_0);
        if (status == SL_STATUS_OK) {
            // The state becomes Connected before the response is sent. The association report
            // queued meanwhile then finds Connected, leaves the state alone and only starts the
            // info messages.
            wifi_set_state(wifi, WifiBackendStateConnected);
            return SL_STATUS_OK;
        }
        kesu_delay_ms(kConnectPauseMs);
    }
    // status holds the result of the third attempt, and that is what the host receives.
    KESU_LOG_E(kTag, "Failed to bring Wifi interface UP: %lX", hex(status));
    return status;
}

sl_status_t wifi_disconnect_request_handler(Wifi* wifi, const WifiRequest* /*request*/, WifiResponse* /*response*/) {
    KESU_LOG_D(kTag, "Disconnect");
    const sl_status_t status = sl_net_down(SL_NET_WIFI_CLIENT_1_INTERFACE);
    if (status != SL_STATUS_OK) {
        KESU_LOG_E(kTag, "Failed to bring Wifi interface DOWN: %lX", hex(status));
        return status;
    }
    // Setting Disconnected only after sl_net_down succeeds means later loss reports find
    // Disconnected and change nothing.
    wifi_set_state(wifi, WifiBackendStateDisconnected);
    return status;
}

typedef sl_status_t (*WifiRequestHandler)(Wifi* wifi, const WifiRequest* request, WifiResponse* response);

// Indexed directly by WifiRequestType, so the order must follow the enum: Init 0, Scan 1, Connect
// 2, Disconnect 3. BackendInfo (4) falls outside the table, so a host request of that type gets an
// error.
const WifiRequestHandler wifi_request_handlers[4] = {
    wifi_init_request_handler,
    wifi_scan_request_handler,
    wifi_connect_request_handler,
    wifi_disconnect_request_handler,
};

void wifi_request_received_event_handler(Wifi* wifi, const WifiRequest* request) {
    WifiResponse response;
    // Clearing the whole response keeps the header's rule that every unwritten byte is zero, for
    // every handler and for the error answer below.
    std::memset(&response, 0, sizeof response);
    // For example, type 4 or 200 gets a response that echoes the type with WifiStatusError and an
    // all-zero body.
    if (request->type >= std::size(wifi_request_handlers)) {
        // Outside the contract with the host: answered with an error, so that
        // a waiting host is not left waiting.
        KESU_LOG_E(kTag, "Invalid request type %u", static_cast<unsigned>(request->type));
        response.type = request->type;
        response.status = WifiStatusError;
        wifi_send_response(wifi, &response);
        return;
    }
    const sl_status_t status = wifi_request_handlers[request->type](wifi, request, &response);
    // Only the Scan handler returns this status, and only when the NWP accepted the scan.
    if (status == SL_STATUS_IN_PROGRESS) {
        return;
    }
    response.type = request->type;
    response.status = wifi_decode_sl_status(status);
    wifi_send_response(wifi, &response);
}

// --- Scan completion --------------------------------------------------------------------------------

void wifi_scan_finished_event_handler(Wifi* wifi, uint32_t event_status) {
    // A completion that arrives with no scan pending is logged and dropped, so the one completion
    // serving two Scan requests produces a single response.
    if (!wifi->scan_in_progress) {
        KESU_LOG_W(kTag, "BUG: Unexpected scan response from NWP");
        return;
    }
    // Cleared before the results are fetched, so every path below, error or success, leaves the
    // flag ready for the next Scan.
    wifi->scan_in_progress = false;

    WifiResponse response;
    std::memset(&response, 0, sizeof response);
    response.type = WifiRequestTypeScan;
    response.status = wifi_decode_sl_status(event_status);
    if (response.status != WifiStatusOk) {
        KESU_LOG_E(kTag, "Scan finished with error: 0x%lX", hex(event_status));
        wifi_send_response(wifi, &response);
        return;
    }

    // Room for 28 NWP results is taken from the heap for this call only and freed before the
    // response is sent.
    auto* results = static_cast<sl_wifi_extended_scan_result_t*>(
        malloc(WIFI_SCAN_RESULTS_MAX * sizeof(sl_wifi_extended_scan_result_t)));
    uint16_t reported = 0;
    sl_wifi_extended_scan_result_parameters_t parameters{};
    parameters.scan_results = results;
    parameters.array_length = WIFI_SCAN_RESULTS_MAX;
    parameters.result_count = &reported;
    const sl_status_t status = sl_wifi_get_stored_scan_results(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &parameters);
    uint8_t count = 0;
    if (status == SL_STATUS_OK) {
        // Clamps the NWP's count to the response's 28 slots. A report of 40 networks yields 28
        // entries and count 28.
        count = static_cast<uint8_t>(std::min<uint16_t>(reported, WIFI_SCAN_RESULTS_MAX));
        for (uint8_t i = 0; i < count; ++i) {
            WifiScanResult& entry = response.scan.data[i];
            std::memcpy(entry.ssid, results[i].ssid, sizeof entry.ssid);
            // Forces a NUL into the last of the 34 bytes, so a full-length NWP SSID still arrives
            // terminated.
            entry.ssid[sizeof entry.ssid - 1] = '\0';
            entry.security_mode = wifi_decode_security_mode(results[i].security_mode);
            entry.rssi = results[i].rssi;
        }
    }
    // If the stored results cannot be read, count stays 0 and the host gets the decoded error
    // instead of the completion's Ok.
    response.status = wifi_decode_sl_status(status);
    response.scan.count = count;
    // The NWP's stored results are flushed after each successful completion, whether or not they
    // could be read.
    sli_wifi_flush_scan_results_database();
    free(results);
    wifi_send_response(wifi, &response);
}

// --- Info messages ------------------------------------------------------------------------------------

void wifi_backend_info_callback(void* context) {
    // Runs on the service thread, both from the periodic timer and from callbacks pended by the
    // association handler. When not connected, it sends only the state, with status Ok.
    auto* wifi = static_cast<Wifi*>(context);
    WifiResponse response;
    std::memset(&response, 0, sizeof response);
    response.type = WifiRequestTypeBackendInfo;
    response.info.state = wifi->state;
    if (wifi->state != WifiBackendStateConnected) {
        response.status = WifiStatusOk;
        wifi_send_response(wifi, &response);
        return;
    }
    sl_wifi_wireless_info_t info{};
    const sl_status_t info_status = sl_wifi_get_wireless_info(&info);
    // A failed wireless-info query leaves bssid and channel zero but does not affect the status.
    // Only the RSSI query below decides it.
    if (info_status != SL_STATUS_OK) {
        KESU_LOG_E(kTag, "Failed to get wireless info: %lX", hex(info_status));
    } else {
        std::memcpy(response.info.bssid, info.bssid, sizeof response.info.bssid);
        response.info.channel = info.channel_number;
    }
    int32_t rssi = 0;
    const sl_status_t rssi_status = sl_wifi_get_signal_strength(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &rssi);
    if (rssi_status != SL_STATUS_OK) {
        KESU_LOG_E(kTag, "Failed to get RSSI: %lX", hex(rssi_status));
    } else {
        response.info.rssi = rssi;
    }
    response.status = wifi_decode_sl_status(rssi_status);
    wifi_send_response(wifi, &response);
}

// --- Association reports ----------------------------------------------------------------------------

void wifi_module_stats_event_handler(Wifi* wifi, uint8_t state_code, uint8_t reason_code) {
    // Only the high nibble of the state code and the low seven bits of the reason code are
    // compared. Traced values are logged after masking.
    const uint8_t s = state_code & 0xF0;
    const uint8_t r = reason_code & 0x7F;
    // An association while Reconnecting brings the TCP/IP interface back up and returns to
    // Connected. After a join the state is already Connected and stays so. In every case the 15 s
    // timer restarts and one info message goes out at once.
    if (s == 0x80) {
        if (wifi->state == WifiBackendStateReconnecting) {
            wifi_net_tcpip_netif_up(wifi);
            wifi_set_state(wifi, WifiBackendStateConnected);
        } else if (wifi->state == WifiBackendStateDisconnected) {
            KESU_LOG_W(kTag, "Association while disconnected");
        }
        kesu_event_loop_timer_start(wifi->info_timer, kInfoPeriodMs);
        kesu_event_loop_pend_callback(wifi->event_loop, &wifi_backend_info_callback, wifi);
        return;
    }
    // Reports with any other state nibble are only traced. They send no info message and leave the
    // timer as it is.
    if (s != 0x90) {
        KESU_LOG_T(kTag, "Module state: 0x%hhX, reason: 0x%hhX", s, r);
        return;
    }
    switch (r) {
        // A Connected station becomes Reconnecting and its interface goes down. Rejoining is left
        // to the NWP's own policy set in kAdvancedClientConfiguration.
        case 1:
        case 16:
            if (wifi->state == WifiBackendStateConnected) {
                wifi_set_state(wifi, WifiBackendStateReconnecting);
                wifi_net_tcpip_netif_down();
            }
            KESU_LOG_D(kTag, "No response from AP, current state: %d", static_cast<int>(wifi->state));
            break;
        // During a reconnect this ends the attempt as Disconnected. In any other state it is only
        // traced.
        case 2:
        case 8:
            if (wifi->state == WifiBackendStateReconnecting) {
                KESU_LOG_W(kTag, "AP credentials were changed, disconnecting");
                wifi_set_state(wifi, WifiBackendStateDisconnected);
            } else {
                KESU_LOG_T(kTag, "Authentication error");
            }
            break;
        case 3:
            // Only a Reconnecting station gives up here; a failed first join already reached the
            // host through the Connect response.
            if (wifi->state == WifiBackendStateReconnecting) {
                wifi_set_state(wifi, WifiBackendStateDisconnected);
            }
            KESU_LOG_D(kTag, "AP not found, current state: %d", static_cast<int>(wifi->state));
            break;
        case 6:
            if (wifi->state != WifiBackendStateDisconnected) {
                KESU_LOG_W(kTag, "Deassociation by user request while disconnected");
            }
            break;
        default:
            KESU_LOG_E(kTag, "BUG: Unhandled reason code 0x%hhX, please report", r);
            break;
    }
    // Every loss report, whatever its reason, stops the periodic messages and sends one info
    // message, so the host learns of the current state even when it did not change.
    kesu_event_loop_timer_stop(wifi->info_timer);
    kesu_event_loop_pend_callback(wifi->event_loop, &wifi_backend_info_callback, wifi);
}

// --- Dispatch ---------------------------------------------------------------------------------------------

void wifi_event_queue_callback(KesuEventLoopObject* object, void* context) {
    auto* wifi = static_cast<Wifi*>(context);
    kesu_check(object == wifi->event_queue);
    WifiEvent item;
    // A zero timeout drains every queued item on each wake-up, handling them strictly in arrival
    // order.
    while (kesu_message_queue_get(wifi->event_queue, &item, 0) == KesuStatusOk) {
        switch (item.type) {
            case WifiEventTypeRequestReceived:
                wifi_request_received_event_handler(wifi, &item.request_received);
                break;
            case WifiEventTypeScanFinished:
                wifi_scan_finished_event_handler(wifi, item.scan_finished.status);
                break;
            case WifiEventTypeModuleStats:
                wifi_module_stats_event_handler(wifi, item.module_stats.state_code, item.module_stats.reason_code);
                break;
            default:
                // Item types come only from the three producers in this file, so any other value
                // means a corrupted item.
                kesu_crash("Invalid WifiEventType");
        }
    }
}

// The steps run in order and stop at the first failure: NWP init, rejoin policy, both callbacks
// with wifi as their argument, then the MAC address. The TCP/IP side is set up only when all of
// them succeed.
sl_status_t wifi_init_driver(Wifi* wifi) {
    sl_status_t status = sl_net_init(SL_NET_WIFI_CLIENT_1_INTERFACE, &wifi_config_client, nullptr, nullptr);
    if (status != SL_STATUS_OK) {
        return status;
    }
    status = sl_wifi_set_advanced_client_configuration(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &kAdvancedClientConfiguration);
    if (status != SL_STATUS_OK) {
        return status;
    }
    status = sl_wifi_set_callback(SL_WIFI_SCAN_RESULT_EVENTS, &wifi_scan_callback, wifi);
    if (status != SL_STATUS_OK) {
        return status;
    }
    status = sl_wifi_set_callback(SL_WIFI_STATS_RESPONSE_EVENTS, &wifi_stats_callback, wifi);
    if (status != SL_STATUS_OK) {
        return status;
    }
    sl_mac_address_t mac{};
    status = sl_wifi_get_mac_address(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &mac);
    if (status != SL_STATUS_OK) {
        return status;
    }
    wifi_net_tcpip_init(wifi, mac.octet);
    return SL_STATUS_OK;
}

Wifi* wifi_alloc() {
    // All objects are created before either channel is opened, so a request arriving while the NWP
    // starts finds the queue and waits in it until the event loop runs.
    auto* wifi = static_cast<Wifi*>(malloc(sizeof(Wifi)));
    wifi->event_loop = kesu_event_loop_alloc();
    wifi->event_queue = kesu_message_queue_alloc(kEventQueueLength, sizeof(WifiEvent));
    wifi->event_pubsub = kesu_pubsub_alloc();
    wifi->info_timer = kesu_event_loop_timer_alloc(wifi->event_loop, &wifi_backend_info_callback,
                                                   KesuEventLoopTimerTypePeriodic, wifi);
    wifi->tcpip_lock = kesu_semaphore_alloc(1, 0);
    wifi->ipv6_ready_semaphore = kesu_semaphore_alloc(1, 0);
    // Set before the record exists, so the first published change starts from Disconnected.
    wifi->state = WifiBackendStateDisconnected;
    kesu_record_open("network");
    kesu_event_loop_subscribe_message_queue(wifi->event_loop, wifi->event_queue, KesuEventLoopEventIn,
                                            &wifi_event_queue_callback, wifi);
    auto* intercom = static_cast<Intercom*>(kesu_record_open("intercom"));
    // Both channels are opened before wifi_init_driver, so host traffic may arrive during the NWP
    // start. Control requests are queued. Data frames go to wifi_net_intercom_rx_callback.
    wifi->intercom_ch_control =
        intercom_channel_open(intercom, IntercomChannelIdWifiControl, &wifi_intercom_rx_callback, wifi);
    wifi->intercom_ch_data =
        intercom_channel_open(intercom, IntercomChannelIdWifiData, &wifi_net_intercom_rx_callback, wifi);
    const sl_status_t status = wifi_init_driver(wifi);
    // A failed start is only logged. The service still runs, and later requests get whatever
    // status their NWP calls return.
    if (status != SL_STATUS_OK) {
        KESU_LOG_E(kTag, "Failed to initialise Wifi: %lX", hex(status));
    }
    kesu_record_create("wifi", wifi->event_pubsub);
    return wifi;
}

}  // namespace

int32_t wifi_srv(void* /*context*/) {
    Wifi* wifi = wifi_alloc();
    // The event loop is expected never to return; the crash below catches it if it does.
    kesu_event_loop_run(wifi->event_loop);
    kesu_crash("Service threads MUST NOT return");
}
