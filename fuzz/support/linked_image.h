// The firmware image booted with a host on its link, as the firmware
// targets start from it: the handshake done, every channel open on both
// sides and, where asked, the Wi-Fi station joined to the lab network
// (whose LAN answers every frame the host bridges to it with the frame
// itself). Firmware context (a target's boot()).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "host/link/channel.h"
#include "tests/support/host_peer.h"

namespace wren::fuzz {

// False when the image did not come up that far.
bool boot_linked_image(bool join_wifi);

// The host peer of the booted image.
test::HostPeer& linked_host();

// Payloads of each channel the device had sent when the boot returned.
const std::array<size_t, host::kChannelCount>& payloads_at_boot();

// The end of an input: waits until the host's bytes have left (2 s at most),
// lets `settle_ms` pass for the device to answer, then checks what the host
// saw (check_what_the_host_saw).
void finish_input(uint32_t settle_ms);

// Records a finding (target_failure) for every payload the device has sent
// since the boot that the host cannot decode, and for a fault of the
// device's making at the host's end of the link (a bad frame, an unknown
// channel, a Meta message the firmware never sends).
void check_what_the_host_saw();

}  // namespace wren::fuzz
