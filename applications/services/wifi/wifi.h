// The Wi-Fi control service: the NWP's station on the host's request.
//
// The service ("wifi", thread "WifiSrv") starts the NWP's Wi-Fi driver,
// reports the station's MAC address, scans the 2.4 GHz band, joins and
// leaves networks, follows the NWP's association reports, and keeps the
// backend state (disconnected, connected, reconnecting). The host learns of
// the state through unsolicited info messages: at every association or loss
// report, and every 15 s while associated. Other services learn of every
// change through the record "wifi" (a KesuPubSub; each message is a pointer
// to the one-byte WifiBackendState). The record is created once the NWP
// has been started (also when its start failed), so opening it also means
// the NWP may be used.
//
// Link channels: WifiControl (1) carries the requests and responses below;
// WifiData (2) carries the host's Ethernet frames (network/wifi_net.h).
//
// Every wire record is packed and little-endian; the sizes are checked at
// compile time.
#pragma once

#include <cstdint>

typedef enum : uint8_t {
    WifiStatusOk = 0,
    WifiStatusError = 1,
    WifiStatusTimeout = 2,
    WifiStatusAlreadyConnected = 3,
    WifiStatusAlreadyDisconnected = 4,
    WifiStatusScanNotPossible = 5,
    WifiStatusAccessPointNotFound = 6,
    WifiStatusAuthenticationFailed = 7,
    WifiStatusConfigurationFailed = 8,
    WifiStatusMax = 9,
} WifiStatus;

typedef enum : uint8_t {
    WifiSecurityModeOpen = 0,
    WifiSecurityModeWpa = 1,
    WifiSecurityModeWpa2 = 2,
    WifiSecurityModeWep = 3,
    WifiSecurityModeWpaWpa2Mixed = 4,
    WifiSecurityModeWpa3 = 5,
    WifiSecurityModeWpa3Transition = 6,
    WifiSecurityModeUnsupported = 7,
    WifiSecurityModeMax = 8,
} WifiSecurityMode;

// Types 0-3 are the host's requests; 4 marks the unsolicited info messages.
typedef enum : uint8_t {
    WifiRequestTypeInit = 0,
    WifiRequestTypeScan = 1,
    WifiRequestTypeConnect = 2,
    WifiRequestTypeDisconnect = 3,
    WifiRequestTypeBackendInfo = 4,
    WifiRequestTypeMax = 5,
} WifiRequestType;

typedef enum : uint8_t {
    WifiBackendStateDisconnected = 0,
    WifiBackendStateConnected = 1,
    WifiBackendStateReconnecting = 2,
    WifiBackendStateMax = 3,
} WifiBackendState;

// Kinds of the service's queue items.
typedef enum : uint32_t {
    WifiEventTypeRequestReceived = 0,
    WifiEventTypeScanFinished = 1,
    WifiEventTypeModuleStats = 2,
} WifiEventType;

#define WIFI_SSID_SIZE 34
#define WIFI_SSID_MAX 32
#define WIFI_PASSPHRASE_SIZE 64
#define WIFI_PASSPHRASE_MAX 63
#define WIFI_SCAN_RESULTS_MAX 28

typedef struct __attribute__((packed)) {
    char ssid[WIFI_SSID_SIZE];              // NUL-terminated; at most 32 characters are used
    char passphrase[WIFI_PASSPHRASE_SIZE];  // NUL-terminated, at most 63 characters
    uint8_t security_mode;                  // WifiSecurityMode
} WifiCredentials;

typedef struct __attribute__((packed)) {
    WifiCredentials credentials;
} WifiConnectRequest;

// Host to co-processor: exactly 100 bytes, one per link frame. Bytes 1-99
// are read by Connect only, but every request carries them.
typedef struct __attribute__((packed)) {
    uint8_t type;  // WifiRequestType, 0-3
    WifiConnectRequest connect;
} WifiRequest;
static_assert(sizeof(WifiRequest) == 100);

typedef struct __attribute__((packed)) {
    char ssid[WIFI_SSID_SIZE];  // NUL-terminated
    uint8_t security_mode;      // WifiSecurityMode
    uint8_t rssi;               // as the NWP reports it: 45 means -45 dBm
} WifiScanResult;
static_assert(sizeof(WifiScanResult) == 36);

typedef struct __attribute__((packed)) {
    WifiScanResult data[WIFI_SCAN_RESULTS_MAX];
    uint8_t count;  // valid entries, 0-28
    uint8_t reserved[3];
} WifiScanResults;
static_assert(sizeof(WifiScanResults) == 1012);

typedef struct __attribute__((packed)) {
    uint8_t state;  // WifiBackendState
    uint8_t bssid[6];
    uint8_t reserved;
    int32_t rssi;  // dBm, as the NWP reports it
    uint16_t channel;
} WifiBackendInfo;

// Co-processor to host: always exactly 1016 bytes, one per link frame;
// every byte not written is zero.
typedef struct __attribute__((packed)) {
    uint8_t type;    // the request answered, or WifiRequestTypeBackendInfo
    uint8_t status;  // WifiStatus
    uint8_t reserved[2];
    union __attribute__((packed)) {
        uint8_t hw_address[6];  // Init
        WifiScanResults scan;   // Scan
        WifiBackendInfo info;   // BackendInfo
        uint8_t body[1012];
    };
} WifiResponse;
static_assert(sizeof(WifiResponse) == 1016);

// One item of the service's queue (104 bytes).
typedef struct {
    WifiEventType type;
    union {
        WifiRequest request_received;
        struct {
            uint32_t status;  // the NWP's status of the scan
        } scan_finished;
        struct {
            uint8_t state_code;
            uint8_t reason_code;
        } module_stats;
    };
} WifiEvent;
static_assert(sizeof(WifiEvent) == 104);

// Service entry (service table row "wifi"): builds the service and runs
// its event loop for ever.
int32_t wifi_srv(void* context);
