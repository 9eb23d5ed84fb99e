// Status values of the network processor's kit.
//
// Every call of the kit returns one 32-bit status; 0 means success. The low
// values are the kit's generic results; values from 0x10000 up are the Wi-Fi
// firmware's own results of a scan or a join, passed through unchanged.
// Callers log a failure with its value and decide what it means to them.
#pragma once

#include <stdint.h>

typedef uint32_t sl_status_t;

// Generic results.
#define SL_STATUS_OK ((sl_status_t)0x0000)
#define SL_STATUS_FAIL ((sl_status_t)0x0001)
// The NWP is in no state to do that now (a join while associated, ...).
#define SL_STATUS_INVALID_STATE ((sl_status_t)0x0002)
// Accepted; the result follows later (a scan ends with an event).
#define SL_STATUS_IN_PROGRESS ((sl_status_t)0x0005)
// The NWP did not answer within the call's time-out.
#define SL_STATUS_TIMEOUT ((sl_status_t)0x0007)
// The kit's driver or the NWP is not started (sl_wifi_init first).
#define SL_STATUS_NOT_INITIALIZED ((sl_status_t)0x0011)
// A call the kit or the NWP does not offer (the access-point role, an
// unknown command).
#define SL_STATUS_NOT_SUPPORTED ((sl_status_t)0x000F)
#define SL_STATUS_NULL_POINTER ((sl_status_t)0x0022)
#define SL_STATUS_INVALID_PARAMETER ((sl_status_t)0x0021)
// A profile or credential slot that was never written.
#define SL_STATUS_NOT_FOUND ((sl_status_t)0x000C)
// A buffer too small for what the NWP returns.
#define SL_STATUS_WOULD_OVERFLOW ((sl_status_t)0x0024)

// Wi-Fi results.
// A scan cannot start now: the radio is busy with a join.
#define SL_STATUS_WIFI_SCAN_NOT_POSSIBLE ((sl_status_t)0x10002)
// No access point of that SSID answered on any channel.
#define SL_STATUS_WIFI_AP_NOT_FOUND ((sl_status_t)0x10003)
// The key exchange failed: the passphrase does not match the network's.
#define SL_STATUS_WIFI_AUTHENTICATION_FAILED ((sl_status_t)0x10008)
// The network's security mode does not admit the requested one (a WPA2
// join to an open or a WPA3-only network, an enterprise network, ...).
#define SL_STATUS_WIFI_SECURITY_MISMATCH ((sl_status_t)0x10028)
// A frame to send while the station is not associated.
#define SL_STATUS_WIFI_NOT_ASSOCIATED ((sl_status_t)0x10030)
// The passphrase's length is outside 8-63 characters for a WPA network
// (WEP: 5, 13, 10 or 26).
#define SL_STATUS_WIFI_INVALID_KEY ((sl_status_t)0x10031)

// Crypto engine results.
// The random generator's noise source failed its health test.
#define SL_STATUS_TRNG_ENTROPY_FAILED ((sl_status_t)0x0B61)
// The random generator has not collected enough entropy yet: ask again.
#define SL_STATUS_TRNG_TRY_AGAIN ((sl_status_t)0x0B62)
