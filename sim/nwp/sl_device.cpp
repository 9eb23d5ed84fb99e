// The kit's device queries (sl_device.h, rsi_bt.h) on the driver core.
#include "sim/nwp/sl_device.h"

#include "sim/nwp/nwp_device_protocol.h"
#include "sim/nwp/nwp_kit.h"
#include "sim/nwp/rsi_bt.h"

using namespace wren::sim::nwp;

sl_status_t sl_wifi_get_firmware_version(sl_wifi_firmware_version_t* version) {
    if (version == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    FirmwareVersionRecord record{};
    size_t answered = 0;
    // The answer goes straight into the wire record, and `answered` reports how many bytes came
    // back.
    const sl_status_t status = kit_command(kCommandGetFirmwareVersion, {}, kit_buffer(record), &answered);
    if (status != SL_STATUS_OK) {
        return status;
    }
    // An answer that is too short or too long is a failure, so *version is never filled from a
    // partial record.
    if (answered != sizeof record) {
        return SL_STATUS_FAIL;
    }
    // The fields are copied one by one from the wire record into the public struct.
    version->chip_id = record.chip_id;
    version->rom_id = record.rom_id;
    version->major = record.major;
    version->minor = record.minor;
    version->security_version = record.security_version;
    version->patch_num = record.patch_num;
    version->customer_id = record.customer_id;
    version->build_num = record.build_num;
    return SL_STATUS_OK;
}

int32_t rsi_bt_get_local_device_address(uint8_t* address) {
    if (address == nullptr) {
        return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
    }
    uint8_t bytes[6] = {};
    size_t answered = 0;
    // As with the version, the address lands in a local buffer first. It reaches `address` only
    // when all 6 bytes came back, so the caller's buffer is untouched on any failure.
    const sl_status_t status = kit_command(kCommandBleGetLocalAddress, {}, kit_buffer(bytes), &answered);
    if (status != SL_STATUS_OK) {
        return static_cast<int32_t>(status);
    }
    if (answered != sizeof bytes) {
        return static_cast<int32_t>(SL_STATUS_FAIL);
    }
    // The bytes keep the order in which the NWP sent them.
    for (size_t i = 0; i < sizeof bytes; ++i) {
        address[i] = bytes[i];
    }
    return 0;
}
