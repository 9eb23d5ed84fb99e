// Device information: the walk over the build, the NWP and the boot record.
#include "targets/wren/kesu_hal/info.h"

#include "lib/formatters/sl_rps/sl_rps.h"
#include "lib/kesu/core/check.h"
#include "lib/kesu/core/log.h"
#include "lib/kesu/core/record.h"
#include "lib/version/version.h"
#include "sim/nwp/rsi_bt.h"
#include "sim/nwp/sl_device.h"
#include "sim/nwp/sl_wifi.h"

namespace {

// Tag for the error logged when every attempt to read the NWP fails.
constexpr const char* kTag = "KesuHalInfo";
// Upper bound on read_nwp calls in kesu_hal_info_get_nwp; the loop stops at the first success,
// with no delay between attempts.
constexpr int kNwpAttempts = 10;
// The boot record, in place in the flash.
constexpr uintptr_t kMbrAddress = 0x081F'0000;

// Each field access reads the flash at the time of the read, so the values are as of that moment.
const KesuHalInfo917Mbr* mbr() {
    return reinterpret_cast<const KesuHalInfo917Mbr*>(kMbrAddress);
}

const char* boolean(bool value) {
    return value ? "true" : "false";
}

// Tests bit n of byte; for example, byte 0x80 with n = 7 gives true and with n = 6 gives false.
bool bit(uint8_t byte, unsigned n) {
    return (byte & (1u << n)) != 0;
}

// Needs six readable bytes. With reversed set, the bytes {01,02,03,04,05,06} print as
// "06:05:04:03:02:01", because the BLE address is given in reverse order.
void format_address(KesuString* out, const uint8_t* bytes, bool reversed) {
    uint8_t b[6];
    for (int i = 0; i < 6; ++i) {
        b[i] = reversed ? bytes[5 - i] : bytes[i];
    }
    kesu_string_printf(out, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
}

// One attempt: true only when all three answers came.
bool read_nwp(KesuHalInfoNwp* info) {
    // The steps run in order and each one writes its string before the next is tried, so a failure
    // partway leaves the earlier strings updated; a later attempt overwrites them.
    sl_wifi_firmware_version_t firmware{};
    if (sl_wifi_get_firmware_version(&firmware) != SL_STATUS_OK) {
        return false;
    }
    SlRpsNwpVersion version{};
    version.major = firmware.major;
    version.minor = firmware.minor;
    version.patch = firmware.patch_num;
    // Only the low 8 bits of build_num are passed to the formatter.
    version.build = static_cast<uint8_t>(firmware.build_num);
    version.security = firmware.security_version;
    version.rom_id = firmware.rom_id;
    version.chip_id = firmware.chip_id;
    version.customer_id = firmware.customer_id;
    sl_rps_format_nwp_version(info->firmware_version, &version);

    uint8_t ble[6] = {};
    // A nonzero return counts as failure.
    if (rsi_bt_get_local_device_address(ble) != 0) {
        return false;
    }
    format_address(info->mac_ble, ble, /*reversed=*/true);

    sl_mac_address_t mac{};
    if (sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac) != SL_STATUS_OK) {
        return false;
    }
    format_address(info->mac_wifi, mac.octet, /*reversed=*/false);
    return true;
}

}  // namespace

void kesu_hal_info_get_api_version(uint8_t* major, uint8_t* minor) {
    // A null output pointer is fatal here.
    kesu_check(major != nullptr && minor != nullptr);
    *major = 0;
    *minor = 0;
}

const char* kesu_hal_info_get_encryption_mode(uint8_t mode) {
    switch (mode) {
        case 0:
            return "none";
        case 1:
            return "ctr";
        case 2:
            return "xts";
        default:
            return "unknown";
    }
}

void kesu_hal_info_get_nwp(KesuHalInfoNwp* info) {
    kesu_check(info != nullptr);
    // The Wi-Fi service brings the NWP up; its record says it has.
    kesu_record_open("wifi");
    bool read = false;
    // Runs at most kNwpAttempts times; read becomes true at the first full read and ends the loop.
    for (int attempt = 0; attempt < kNwpAttempts && !read; ++attempt) {
        read = read_nwp(info);
    }
    if (!read) {
        KESU_LOG_E(kTag, "Failed to get NWP info");
    }
    // Closes the record opened above, on success or failure.
    kesu_record_close("wifi");
}

void kesu_hal_info_get(PropertyValueCallback out, char sep, void* context) {
    kesu_check(out != nullptr);
    // The key and value scratch strings are shared by every property_value_out call below and are
    // freed at the end. last starts false.
    PropertyValueContext ctx{kesu_string_alloc(), kesu_string_alloc(), out, sep, false, context};

    const Version* version = version_get();
    // Without a version record, the firmware properties are left out and the walk continues with
    // the NWP.
    if (version != nullptr) {
        uint8_t api_major = 0;
        uint8_t api_minor = 0;
        kesu_hal_info_get_api_version(&api_major, &api_minor);
        property_value_out(&ctx, nullptr, 3, "sl", "firmware", "commit", version_get_githash(version));
        property_value_out(&ctx, nullptr, 4, "sl", "firmware", "commit", "dirty",
                           boolean(version_get_dirty_flag(version)));
        property_value_out(&ctx, nullptr, 3, "sl", "firmware", "branch", version_get_gitbranch(version));
        property_value_out(&ctx, nullptr, 3, "sl", "firmware", "version", version_get_version(version));
        property_value_out(&ctx, nullptr, 3, "sl", "firmware", "builddate", version_get_builddate(version));
        property_value_out(&ctx, "%d", 3, "sl", "firmware", "target", static_cast<int>(version_get_target(version)));
        property_value_out(&ctx, "%d", 4, "sl", "firmware", "api", "major", static_cast<int>(api_major));
        property_value_out(&ctx, "%d", 4, "sl", "firmware", "api", "minor", static_cast<int>(api_minor));
        property_value_out(&ctx, nullptr, 4, "sl", "firmware", "origin", "fork", version_get_firmware_origin(version));
        property_value_out(&ctx, nullptr, 4, "sl", "firmware", "origin", "git", version_get_git_origin(version));
    }

    // Starting each string as "unknown" means a failed NWP read still outputs something. A partial
    // read can mix read values with "unknown".
    KesuHalInfoNwp nwp{kesu_string_alloc_set_str("unknown"), kesu_string_alloc_set_str("unknown"),
                       kesu_string_alloc_set_str("unknown")};
    kesu_hal_info_get_nwp(&nwp);
    property_value_out(&ctx, nullptr, 3, "sl", "wifi", "mac", kesu_string_get_cstr(nwp.mac_wifi));
    property_value_out(&ctx, nullptr, 3, "sl", "ble", "mac", kesu_string_get_cstr(nwp.mac_ble));
    property_value_out(&ctx, nullptr, 3, "sl", "nwp", "firmware", kesu_string_get_cstr(nwp.firmware_version));
    // Freed only after the three outputs that use their text.
    kesu_string_free(nwp.firmware_version);
    kesu_string_free(nwp.mac_ble);
    kesu_string_free(nwp.mac_wifi);

    const KesuHalInfo917Mbr* record = mbr();
    property_value_out(&ctx, nullptr, 3, "sl", "nwp", "antirollback", boolean(bit(record->security_nwp, 7)));
    property_value_out(&ctx, nullptr, 3, "sl", "nwp", "signature", boolean(bit(record->signatures, 0)));
    // Bits 1-2 give the mode; for example, encryption_nwp 0x04 gives (0x04 >> 1) & 3 = 2, which is
    // "xts".
    property_value_out(&ctx, nullptr, 3, "sl", "nwp", "encrypt",
                       kesu_hal_info_get_encryption_mode(static_cast<uint8_t>((record->encryption_nwp >> 1) & 0x3)));
    property_value_out(&ctx, nullptr, 3, "sl", "nwp", "secureboot", boolean(bit(record->security_nwp, 6)));
    property_value_out(&ctx, nullptr, 3, "sl", "m4", "antirollback", boolean(bit(record->signatures, 1)));
    property_value_out(&ctx, nullptr, 3, "sl", "m4", "signature", boolean(bit(record->signatures, 2)));
    property_value_out(&ctx, nullptr, 3, "sl", "m4", "encrypt", boolean(bit(record->security_m4, 5)));
    property_value_out(&ctx, nullptr, 3, "sl", "m4", "secureboot", boolean(bit(record->security_m4, 4)));
    // Bits 4-5 give the mode; for example, encryption_m4 0x10 gives 1, which is "ctr".
    property_value_out(&ctx, nullptr, 3, "sl", "m4", "encryptionmode",
                       kesu_hal_info_get_encryption_mode(static_cast<uint8_t>((record->encryption_m4 >> 4) & 0x3)));
    // These bits are set when access is disabled, so the output is the inverse: a clear bit prints
    // "true".
    property_value_out(&ctx, nullptr, 3, "sl", "m4", "accessfromtass", boolean(!bit(record->access_m4, 4)));
    property_value_out(&ctx, nullptr, 3, "sl", "m4", "debug", boolean(!bit(record->access_m4, 2)));
    property_value_out(&ctx, nullptr, 3, "sl", "nwp", "debug", boolean(!bit(record->debug_nwp, 4)));
    // Set just before the final property, so only that call sees last true. A property added after
    // this one must move this line below it.
    ctx.last = true;
    // Prints two lowercase hex digits; for example, variant 10 prints "0a".
    property_value_out(&ctx, "%02x", 3, "sl", "mbr", "variant", static_cast<unsigned>(record->mbr_variant));

    kesu_string_free(ctx.key);
    kesu_string_free(ctx.value);
}
