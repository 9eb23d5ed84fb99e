// The kit's Wi-Fi calls (sl_wifi.h, sl_si91x_host.h) on the driver core.
#include "sim/nwp/sl_wifi.h"

#include <algorithm>
#include <cstring>

#include "lib/rtos/rtos.h"
#include "sim/nwp/nwp_kit.h"
#include "sim/nwp/nwp_wifi_protocol.h"
#include "sim/nwp/sl_si91x_host.h"

using namespace wren::sim::nwp;

// Implements the kit's Wi-Fi calls on the kit driver. Each call checks its interface and pointers,
// packs a request record and passes it to kit_command, which blocks until the NWP answers. Reports
// from the NWP come back through wifi_events, which sl_wifi_init routes for the Wi-Fi group. It
// turns each report into a sl_wifi_buffer (a pointer and a length over memory it does not own) and
// hands it to the frame hook or to the handler stored by sl_wifi_init.
// sl_wifi_default_event_handler passes events on to the per-group callbacks that
// sl_wifi_set_callback stores in g_callbacks; both sides copy an entry inside a critical section.
struct sl_wifi_buffer {
    uint8_t* data;
    uint16_t length;
};

// Stored results go byte for byte into the caller's array, and their count is worked out as bytes
// divided by this size, so the two layouts must match exactly.
static_assert(sizeof(sl_wifi_extended_scan_result_t) == sizeof(ScanResultRecord),
              "stored results are copied as the NWP lays them out");

namespace {

// sl_wifi_init waits this long for the NWP to boot.
constexpr uint32_t kBootTimeoutMs = 2000;
// The shortest frame on the wire, without the check sequence.
constexpr uint16_t kMinimumFrame = 60;

// A callback and its argument, always copied as one pair so that a reader never mixes one
// registration's function with another's arg.
struct Callback {
    sl_wifi_callback_function_t function = nullptr;
    void* arg = nullptr;
};

// Set by sl_wifi_init; while it is null, deliver drops every event.
sl_wifi_event_handler_t g_event_handler = nullptr;
// Indexed by event group; as a zero-initialised static, a group nobody registered has a null
// function.
Callback g_callbacks[SL_WIFI_EVENT_GROUP_COUNT];

// The access-point bit wins: 0b11 gives NOT_SUPPORTED even though the client bit is set. Otherwise
// the client bit is required and the 5 GHz bit refused, so CLIENT_2_4GHZ (0b101) passes and 0b1001
// gives INVALID_PARAMETER.
sl_status_t check_client(sl_wifi_interface_t interface) {
    if ((interface & SL_WIFI_AP_INTERFACE) != 0) {
        return SL_STATUS_NOT_SUPPORTED;
    }
    if ((interface & SL_WIFI_CLIENT_INTERFACE) == 0 || (interface & SL_WIFI_5GHZ_INTERFACE) != 0) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    return SL_STATUS_OK;
}

// The buffer lives on this stack frame, so it is valid only while the handler runs.
void deliver(sl_wifi_event_t event, uint8_t* data, uint16_t length) {
    if (g_event_handler == nullptr) {
        return;
    }
    sl_wifi_buffer buffer{data, length};
    g_event_handler(event, &buffer);
}

// The Wi-Fi group's events, on the kit's event thread.
void wifi_events(EventKind kind, uint8_t* data, size_t size) {
    // The event's bytes start past the kit's headroom; the frame branch writes its descriptor into
    // the end of that headroom.
    uint8_t* const payload = data + kKitBufferHeadroom;
    if (kind == kEventWifiFrame) {
        // The descriptor sits in the headroom just before the frame; a short
        // frame is followed by the buffer's zeroed tail.
        uint8_t* const descriptor = payload - SL_SI91X_FRAME_DESCRIPTOR_SIZE;
        // Cut to 16 bits to match the descriptor's length word.
        const uint16_t length = static_cast<uint16_t>(size);
        // Little-endian, low byte first, as the header's descriptor layout requires; the remaining
        // descriptor bytes are left as the buffer holds them.
        descriptor[0] = static_cast<uint8_t>(length);
        descriptor[1] = static_cast<uint8_t>(length >> 8);
        // Covers the descriptor plus at least the 60-byte minimum frame: a 42-byte frame gives 16
        // + 60 = 76, and a 100-byte frame gives 116.
        sl_wifi_buffer buffer{descriptor,
                              static_cast<uint16_t>(SL_SI91X_FRAME_DESCRIPTOR_SIZE + std::max(length, kMinimumFrame))};
        // The hook's status is ignored, and the buffer is not touched after it returns.
        sl_si91x_host_process_data_frame(SL_WIFI_CLIENT_INTERFACE, &buffer);
        return;
    }
    if (kind == kEventWifiScanDone) {
        uint32_t status = 0;
        // Copies at most four bytes into a zeroed word, so an empty payload reads as status 0
        // (success).
        std::memcpy(&status, payload, std::min(size, sizeof status));
        if (status == 0) {
            // Length 0 makes the default handler pass null data to the callback.
            deliver(SL_WIFI_SCAN_RESULT_EVENT, payload, 0);
        } else {
            // A failure carries the four status bytes, so the callback gets the status as its
            // data.
            deliver(SL_WIFI_SCAN_RESULT_EVENT | SL_WIFI_EVENT_FAIL_INDICATION, payload, sizeof status);
        }
        return;
    }
    // A module state payload of any other size is dropped silently, as is every other event kind.
    if (kind == kEventWifiModuleState && size == sizeof(ModuleStateRecord)) {
        ModuleStateRecord record;
        std::memcpy(&record, payload, sizeof record);
        // Zero-initialised, then filled field by field from the NWP's record, so the layout the
        // handler sees does not depend on ModuleStateRecord's.
        sl_wifi_module_state_stats_response_t report{};
        report.timestamp_ms = record.timestamp_ms;
        report.state_code = record.state_code;
        report.reason_code = record.reason_code;
        report.channel = record.channel;
        report.rssi = record.rssi;
        std::memcpy(report.bssid, record.bssid, sizeof report.bssid);
        deliver(SL_WIFI_STATS_MODULE_STATE_EVENT, reinterpret_cast<uint8_t*>(&report), sizeof report);
    }
}

}  // namespace

// A null configuration returns before the kit driver is started.
sl_status_t sl_wifi_init(const sl_wifi_device_configuration_t* configuration, const void* /*context*/,
                         sl_wifi_event_handler_t event_handler) {
    if (configuration == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    // The route is set before kit_start, so no Wi-Fi event can arrive without a place to go.
    kit_set_event_route(kGroupWifi, &wifi_events);
    kit_start();
    // Stored before the boot command is sent, so reports raised during the boot already reach the
    // handler.
    g_event_handler = event_handler;
    BootRequest boot{};
    boot.boot_option = configuration->boot_option;
    // Without has_mac_address the NWP keeps the address in its flash.
    if (configuration->mac_address != nullptr) {
        boot.has_mac_address = 1;
        std::memcpy(boot.mac_address, configuration->mac_address->octet, 6);
    }
    boot.band = configuration->band;
    boot.region_code = configuration->region_code;
    boot.operation_mode = configuration->operation_mode;
    boot.coex_mode = configuration->coex_mode;
    boot.feature_bit_map = configuration->feature_bit_map;
    boot.tcp_ip_feature_bit_map = configuration->tcp_ip_feature_bit_map;
    boot.custom_feature_bit_map = configuration->custom_feature_bit_map;
    boot.ext_custom_feature_bit_map = configuration->ext_custom_feature_bit_map;
    boot.bt_feature_bit_map = configuration->bt_feature_bit_map;
    boot.ext_tcp_ip_feature_bit_map = configuration->ext_tcp_ip_feature_bit_map;
    boot.ble_feature_bit_map = configuration->ble_feature_bit_map;
    boot.ble_ext_feature_bit_map = configuration->ble_ext_feature_bit_map;
    boot.config_feature_bit_map = configuration->config_feature_bit_map;
    boot.tx_ratio_in_buffer_pool = configuration->tx_ratio_in_buffer_pool;
    boot.rx_ratio_in_buffer_pool = configuration->rx_ratio_in_buffer_pool;
    boot.global_ratio_in_buffer_pool = configuration->global_ratio_in_buffer_pool;
    boot.efuse_data_type = configuration->efuse_data_type;
    boot.nwp_fw_image_number = configuration->nwp_fw_image_number;
    // Blocks for at most kBootTimeoutMs.
    return kit_command(kCommandBoot, kit_bytes(boot), {}, nullptr, kBootTimeoutMs);
}

sl_status_t sl_wifi_deinit() {
    return kit_command(kCommandShutdown, {});
}

// Example: SL_WIFI_STATS_MODULE_STATE_EVENT (0x00020001) with or without bit 31 gives group 2; any
// group above 2 is rejected.
sl_status_t sl_wifi_default_event_handler(sl_wifi_event_t event, sl_wifi_buffer_t* buffer) {
    const sl_wifi_event_group_t group = SL_WIFI_EVENT_GROUP_OF(event & ~SL_WIFI_EVENT_FAIL_INDICATION);
    if (group >= SL_WIFI_EVENT_GROUP_COUNT) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    // The copy made under the lock is what gets called, so the callback runs outside the critical
    // section.
    Callback callback;
    rtos::enter_critical();
    callback = g_callbacks[group];
    rtos::exit_critical();
    if (callback.function == nullptr) {
        return SL_STATUS_OK;
    }
    uint16_t length = 0;
    void* data = sl_si91x_host_get_buffer_data(buffer, 0, &length);
    // A buffer with zero length reaches the callback as null data, and the callback's status is
    // returned to the caller.
    return callback.function(event, length > 0 ? data : nullptr, length, callback.arg);
}

sl_status_t sl_wifi_set_callback(sl_wifi_event_group_t group, sl_wifi_callback_function_t function, void* arg) {
    if (group >= SL_WIFI_EVENT_GROUP_COUNT) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    // The event thread reads the pair; it must never see half of a change.
    rtos::enter_critical();
    // Replacing the whole pair at once means a null function unregisters the group, whatever arg
    // comes with it.
    g_callbacks[group] = Callback{function, arg};
    rtos::exit_critical();
    return SL_STATUS_OK;
}

sl_status_t sl_wifi_set_advanced_client_configuration(sl_wifi_interface_t interface,
                                                      const sl_wifi_advanced_client_configuration_t* configuration) {
    if (const sl_status_t status = check_client(interface); status != SL_STATUS_OK) {
        return status;
    }
    if (configuration == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    // Positional: the field order must follow RejoinPolicy's declaration.
    const RejoinPolicy policy{configuration->max_retry_attempts, configuration->scan_interval,
                              configuration->beacon_missed_count, configuration->first_time_retry_enable};
    return kit_command(kCommandWifiSetRejoinPolicy, kit_bytes(policy));
}

sl_status_t sl_wifi_get_mac_address(sl_wifi_interface_t interface, sl_mac_address_t* mac) {
    if (const sl_status_t status = check_client(interface); status != SL_STATUS_OK) {
        return status;
    }
    if (mac == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    // The NWP's answer is written straight into mac->octet.
    return kit_command(kCommandWifiGetMac, {}, kit_buffer(mac->octet));
}

sl_status_t sl_wifi_start_scan(sl_wifi_interface_t interface, const sl_wifi_ssid_t* optional_ssid,
                               const sl_wifi_scan_configuration_t* configuration) {
    if (const sl_status_t status = check_client(interface); status != SL_STATUS_OK) {
        return status;
    }
    if (configuration == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    ScanRequest request{};
    if (optional_ssid != nullptr) {
        // An SSID longer than the request's field is refused rather than cut short.
        if (optional_ssid->length > sizeof request.ssid) {
            return SL_STATUS_INVALID_PARAMETER;
        }
        request.has_ssid = 1;
        request.ssid_length = optional_ssid->length;
        std::memcpy(request.ssid, optional_ssid->value, optional_ssid->length);
    }
    request.type = configuration->type;
    request.channel_bitmap_2g4 = configuration->channel_bitmap_2g4;
    return kit_command(kCommandWifiScan, kit_bytes(request));
}

sl_status_t sl_wifi_get_stored_scan_results(sl_wifi_interface_t interface,
                                            sl_wifi_extended_scan_result_parameters_t* parameters) {
    if (const sl_status_t status = check_client(interface); status != SL_STATUS_OK) {
        return status;
    }
    if (parameters == nullptr || parameters->scan_results == nullptr || parameters->result_count == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    // The capacity is sent to the NWP, and the receiving span is sized to match it: capacity
    // results of 44 bytes each.
    const uint16_t capacity = parameters->array_length;
    size_t size = 0;
    const std::span<uint8_t> results(reinterpret_cast<uint8_t*>(parameters->scan_results),
                                     capacity * sizeof(sl_wifi_extended_scan_result_t));
    const sl_status_t status = kit_command(kCommandWifiGetScanResults, kit_bytes(capacity), results, &size);
    *parameters->result_count =
        status == SL_STATUS_OK ? static_cast<uint16_t>(size / sizeof(sl_wifi_extended_scan_result_t)) : 0;
    return status;
}

sl_status_t sli_wifi_flush_scan_results_database() {
    return kit_command(kCommandWifiFlushScanResults, {});
}

sl_status_t sl_wifi_connect(sl_wifi_interface_t interface, const sl_wifi_client_configuration_t* configuration,
                            uint32_t timeout_ms) {
    if (const sl_status_t status = check_client(interface); status != SL_STATUS_OK) {
        return status;
    }
    if (configuration == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    // Both an empty SSID and a length over the 32-byte value are refused.
    if (configuration->ssid.length == 0 || configuration->ssid.length > sizeof configuration->ssid.value) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    JoinRequest request{};
    request.ssid_length = configuration->ssid.length;
    std::memcpy(request.ssid, configuration->ssid.value, configuration->ssid.length);
    request.channel = configuration->channel;
    // The BSSID is always copied; all zero means any access point.
    std::memcpy(request.bssid, configuration->bssid.octet, 6);
    request.security = configuration->security;
    request.credential_id = configuration->credential_id;
    // The caller's time-out bounds the whole join.
    return kit_command(kCommandWifiJoin, kit_bytes(request), {}, nullptr, timeout_ms);
}

sl_status_t sl_wifi_disconnect(sl_wifi_interface_t interface) {
    if (const sl_status_t status = check_client(interface); status != SL_STATUS_OK) {
        return status;
    }
    return kit_command(kCommandWifiLeave, {});
}

sl_status_t sl_wifi_get_wireless_info(sl_wifi_wireless_info_t* info) {
    if (info == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    // Zeroed so that bytes the NWP leaves out read as 0; on failure *info is left untouched.
    WirelessInfoRecord record{};
    const sl_status_t status = kit_command(kCommandWifiGetWirelessInfo, {}, kit_buffer(record));
    if (status != SL_STATUS_OK) {
        return status;
    }
    *info = sl_wifi_wireless_info_t{};
    info->wlan_state = record.wlan_state;
    info->channel_number = record.channel_number;
    std::memcpy(info->ssid, record.ssid, sizeof info->ssid);
    std::memcpy(info->mac_address, record.mac_address, sizeof info->mac_address);
    std::memcpy(info->bssid, record.bssid, sizeof info->bssid);
    info->sec_type = record.sec_type;
    return SL_STATUS_OK;
}

sl_status_t sl_wifi_get_signal_strength(sl_wifi_interface_t interface, int32_t* rssi) {
    if (const sl_status_t status = check_client(interface); status != SL_STATUS_OK) {
        return status;
    }
    if (rssi == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    // The NWP's answer is written straight into *rssi.
    return kit_command(kCommandWifiGetRssi, {}, kit_buffer(*rssi));
}

sl_status_t sl_wifi_send_raw_data_frame(sl_wifi_interface_t interface, const void* data, uint16_t data_length) {
    if (const sl_status_t status = check_client(interface); status != SL_STATUS_OK) {
        return status;
    }
    if (data == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    // A busy air holds the frame in the NWP as long as it lasts, as the
    // radio's transmit queue does.
    return kit_command(kCommandWifiSendFrame, {static_cast<const uint8_t*>(data), data_length}, {}, nullptr,
                       kKitWaitForever);
}

// An offset equal to the length is accepted and gives a pointer to the end with *data_length 0.
// Example: a length of 76 at offset 16 gives 60 bytes starting at data + 16.
void* sl_si91x_host_get_buffer_data(sl_wifi_buffer_t* buffer, uint16_t offset, uint16_t* data_length) {
    if (buffer == nullptr || offset > buffer->length) {
        if (data_length != nullptr) {
            *data_length = 0;
        }
        return nullptr;
    }
    if (data_length != nullptr) {
        *data_length = static_cast<uint16_t>(buffer->length - offset);
    }
    return buffer->data + offset;
}
