// What the NWP tells about itself, host side: its firmware's version and the
// device's BLE address (nwp_device_protocol.h). At power-on it also gives
// the station the Wi-Fi MAC address of the device's identity, which lives
// in the flash image (flash_image.h).
//
// Both queries take 40 us and are answered SL_STATUS_NOT_INITIALIZED until
// the NWP has booted.
//
// Simulation thread only.
#pragma once

#include <string_view>

#include "sim/nwp/nwp_device_protocol.h"
#include "sim/nwp/nwp_model.h"

namespace wren::sim::nwp {

// The firmware version this NWP reports. Its build number does not fit the
// 8 bits some readers keep of it.
inline constexpr FirmwareVersionRecord kNwpFirmwareVersion{0x17, 0x11, 2, 14, 5, 0, 0, 0, 0x0108};

class NwpDevice final : public Subsystem {
public:
    static constexpr Nanos kQueryTime = 40 * kNanosPerMicro;

    explicit NwpDevice(NwpModel& model);
    std::string_view name() const override {
        return "device";
    }

private:
    NwpModel& model_;
};

}  // namespace wren::sim::nwp
