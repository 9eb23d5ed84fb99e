// wrenctl's reassembly of the device's WifiData payloads into Ethernet
// frames (the host's network interface), fed any sequence of payloads: each
// a length (u16, modulo 1020) and that many bytes. No frame handed out, and
// nothing held for one, may exceed the largest frame the device passes on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "fuzz/support/fuzz_input.h"
#include "host/link/frame.h"
#include "host/link/wifi_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace wren::host;
    wren::fuzz::FuzzInput in(std::span(data, size));
    WifiDataReassembly reassembly;
    uint64_t frames = 0;
    while (!in.empty()) {
        const auto payload = in.bytes(in.u16() % (kFramePayloadMax + 1));
        const auto frame = reassembly.feed(payload);
        frames += frame ? 1 : 0;
        if ((frame && frame->size() > kWifiDataDeviceFrameMax) || reassembly.pending() > kWifiDataDeviceFrameMax ||
            reassembly.stats().frames != frames) {
            wren::fuzz::broken("a frame, or what is held for one, beyond its bounds");
        }
    }
    return 0;
}
