// The link into the booted firmware image, from the host's side: the image
// runs with its Wi-Fi station joined to an access point, a host on USART0
// has done the handshake and opened every channel, and the device has
// declared its own ready. Each input is a stream of operations the host
// performs on the wire:
//
//   op & 3 == 0  a sound frame: channel (a byte; below 12 unless op & 4),
//                payload length (u16, modulo 1020), the payload; the size
//                and the check are made right, so mutations reach the
//                channel's decoder instead of the checksum
//   op & 3 == 1  a frame exactly as the input has it (1024 bytes: a bad
//                size or check, a corrupt stream)
//   op & 3 == 2  let 1 + (a byte) ms pass (2 s at most in all)
//   op & 3 == 3  1 + (a byte) % 64 raw bytes (a stream out of step, a frame
//                begun and never finished)
//
// The access points' LAN answers every frame the host bridges to it with
// the frame itself, so the host's WifiData frames come back to the
// station: IPv6 ones reach the device's own IP stack, the others go back
// to the host.
//
// Besides the chip's own outcome, every payload the device sends must
// decode with the host's codec of its channel, and the host's end of the
// link must see no fault of the device's making (a bad frame, an unknown
// channel, a Meta message the firmware never sends).
#include <algorithm>
#include <span>

#include "fuzz/support/defined_stops.h"
#include "fuzz/support/firmware_target.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/linked_image.h"
#include "host/link/channel.h"
#include "host/link/frame.h"
#include "tests/support/sim_test.h"

namespace {

using wren::fuzz::FuzzInput;
using wren::fuzz::linked_host;
using wren::test::advance_ms;

constexpr uint32_t kWaitBudgetMs = 2000;

bool boot() {
    return wren::fuzz::boot_linked_image(true);
}

void run(std::span<const uint8_t> bytes) {
    FuzzInput in(bytes);
    uint32_t waited = 0;
    while (!in.empty()) {
        const uint8_t op = in.u8();
        switch (op & 3) {
            case 0: {
                uint8_t channel = in.u8();
                if ((op & 4) == 0) {
                    channel %= wren::host::kChannelCount;
                }
                const size_t length = in.u16() % (wren::host::kFramePayloadMax + 1);
                wren::host::Frame frame{};
                wren::host::frame_build(frame, channel, in.bytes(length));
                linked_host().send_raw(frame);
                break;
            }
            case 1: {
                wren::host::Frame frame{};
                const auto raw = in.bytes(frame.size());
                std::copy(raw.begin(), raw.end(), frame.begin());
                linked_host().send_raw(frame);
                break;
            }
            case 2: {
                const uint32_t ms = std::min<uint32_t>(1u + in.u8(), kWaitBudgetMs - waited);
                if (ms > 0) {
                    advance_ms(ms);
                    waited += ms;
                }
                break;
            }
            default:
                linked_host().send_raw(in.bytes(1u + in.u8() % 64));
                break;
        }
    }
    wren::fuzz::finish_input(100);
}

}  // namespace

int main(int argc, char** argv) {
    return wren::fuzz::firmware_fuzz_main(argc, argv, &boot, &run, wren::fuzz::link_defined_stops());
}
