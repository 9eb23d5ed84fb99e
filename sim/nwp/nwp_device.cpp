/*
 * Builds the device subsystem: its constructor gives the model the Wi-Fi MAC of the device
 * identity and registers two query handlers, each answered after kQueryTime.
 */
#include "sim/nwp/nwp_device.h"

#include <memory>

#include "sim/nwp/flash_image.h"
#include "sim/nwp/sl_status.h"

namespace wren::sim::nwp {

std::unique_ptr<Subsystem> make_nwp_device(NwpModel& model) {
    return std::make_unique<NwpDevice>(model);
}

NwpDevice::NwpDevice(NwpModel& model) : model_(model) {
    model.set_station_mac(device_identity().wifi_mac);
    model.add_command(kCommandGetFirmwareVersion, [this](const Command& command) {
        // The system group reaches an NWP that has not booted; this query
        // needs its firmware.
        if (!model_.booted()) {
            model_.answer(command, SL_STATUS_NOT_INITIALIZED, {}, kQueryTime);
            return;
        }
        const FirmwareVersionRecord version = kNwpFirmwareVersion;
        model_.answer(command, SL_STATUS_OK, {reinterpret_cast<const uint8_t*>(&version), sizeof version}, kQueryTime);
    });
    // Unlike the firmware version, the BLE address is answered without checking whether the NWP
    // has booted, since it comes from the device identity.
    model.add_command(kCommandBleGetLocalAddress, [this](const Command& command) {
        const MacAddress6 address = device_identity().ble_address;
        model_.answer(command, SL_STATUS_OK, address, kQueryTime);
    });
}

}  // namespace wren::sim::nwp
