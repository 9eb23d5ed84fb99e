// The Wi-Fi group of the messages between the M4 and the network processor
// (see nwp_protocol.h for the framing): commands of the station and its
// events.
#pragma once

#include <cstdint>

#include "sim/nwp/nwp_protocol.h"

namespace wren::sim::nwp {

// --- Commands ---------------------------------------------------------------------------------
// Each line: the request payload -> the answer's payload.

// RejoinPolicy -> nothing.
inline constexpr CommandKind kCommandWifiSetRejoinPolicy = kind_of(kGroupWifi, 0x01);
// nothing -> 6 bytes, the station's MAC address.
inline constexpr CommandKind kCommandWifiGetMac = kind_of(kGroupWifi, 0x02);
// ScanRequest -> nothing; status IN_PROGRESS once the scan runs.
inline constexpr CommandKind kCommandWifiScan = kind_of(kGroupWifi, 0x03);
// u16 capacity -> up to `capacity` ScanResultRecords.
inline constexpr CommandKind kCommandWifiGetScanResults = kind_of(kGroupWifi, 0x04);
// nothing -> nothing.
inline constexpr CommandKind kCommandWifiFlushScanResults = kind_of(kGroupWifi, 0x05);
// CredentialRequest -> nothing.
inline constexpr CommandKind kCommandWifiSetCredential = kind_of(kGroupWifi, 0x06);
// JoinRequest -> nothing; answered when associated or failed.
inline constexpr CommandKind kCommandWifiJoin = kind_of(kGroupWifi, 0x07);
// nothing -> nothing.
inline constexpr CommandKind kCommandWifiLeave = kind_of(kGroupWifi, 0x08);
// nothing -> WirelessInfoRecord.
inline constexpr CommandKind kCommandWifiGetWirelessInfo = kind_of(kGroupWifi, 0x09);
// nothing -> i32 dBm.
inline constexpr CommandKind kCommandWifiGetRssi = kind_of(kGroupWifi, 0x0A);
// an Ethernet frame -> nothing; answered once it is on the air.
inline constexpr CommandKind kCommandWifiSendFrame = kind_of(kGroupWifi, 0x0B);

// --- Events -----------------------------------------------------------------------------------

// u32 status of the scan (0: its results are stored).
inline constexpr EventKind kEventWifiScanDone = kind_of(kGroupWifi, 0x81);
// ModuleStateRecord.
inline constexpr EventKind kEventWifiModuleState = kind_of(kGroupWifi, 0x82);
// one received Ethernet frame.
inline constexpr EventKind kEventWifiFrame = kind_of(kGroupWifi, 0x83);

// --- Records ----------------------------------------------------------------------------------

struct [[gnu::packed]] RejoinPolicy {
    uint32_t max_retry_attempts;
    uint32_t scan_interval_s;
    uint32_t beacon_missed_count;
    uint32_t first_time_retry_enable;
};
static_assert(sizeof(RejoinPolicy) == 16);

struct [[gnu::packed]] ScanRequest {
    uint8_t has_ssid;
    uint8_t ssid_length;
    uint8_t ssid[32];
    uint32_t type;
    uint16_t channel_bitmap_2g4;
};
static_assert(sizeof(ScanRequest) == 40);

// One stored result, as sl_wifi_extended_scan_result_t lays it out.
struct [[gnu::packed]] ScanResultRecord {
    uint8_t rf_channel;
    uint8_t security_mode;
    uint8_t rssi;  // positive: 45 means -45 dBm
    uint8_t network_type;
    uint8_t ssid[34];
    uint8_t bssid[6];
};
static_assert(sizeof(ScanResultRecord) == 44);

inline constexpr size_t kCredentialMax = 64;

struct [[gnu::packed]] CredentialRequest {
    uint32_t id;
    uint8_t type;
    uint8_t length;
    uint8_t data[kCredentialMax];
};
static_assert(sizeof(CredentialRequest) == 70);

struct [[gnu::packed]] JoinRequest {
    uint8_t ssid_length;
    uint8_t ssid[32];
    uint8_t channel;
    uint8_t bssid[6];
    uint8_t security;
    uint32_t credential_id;
};
static_assert(sizeof(JoinRequest) == 45);

struct [[gnu::packed]] WirelessInfoRecord {
    uint16_t wlan_state;
    uint16_t channel_number;
    uint8_t ssid[34];
    uint8_t mac_address[6];
    uint8_t bssid[6];
    uint8_t sec_type;
};
static_assert(sizeof(WirelessInfoRecord) == 51);

struct [[gnu::packed]] ModuleStateRecord {
    uint32_t timestamp_ms;
    uint8_t state_code;
    uint8_t reason_code;
    uint8_t channel;
    uint8_t rssi;
    uint8_t bssid[6];
};
static_assert(sizeof(ModuleStateRecord) == 14);

}  // namespace wren::sim::nwp
