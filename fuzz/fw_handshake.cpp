// The link's start-up as the firmware meets it: whatever a host, or a line
// with nothing sane on it, does from power-up on. The chip boots with a
// raw end on USART0 instead of a host; each input is a stream of what that
// end does:
//
//   op & 3 == 0  1 + (a byte) % 16 bytes from the input
//   op & 3 == 1  the bytes the device has sent since the last echo, sent
//                back (a host that answers the handshake right, whatever
//                this build's control string is)
//   op & 3 == 2  let 1 + (a byte) ms pass (3 s at most in all)
//   op & 3 == 3  our RTS (the firmware's CTS input) to op & 4 (high: off)
//
// The handshake may fail (the link service then gives up, as it must) or
// succeed and go on into frames; either way only the link's own stops may
// halt the chip.
#include <span>
#include <vector>

#include "fuzz/support/defined_stops.h"
#include "fuzz/support/firmware_target.h"
#include "fuzz/support/fuzz_input.h"
#include "lib/firmware_applications_si917/applications.h"
#include "sim/soc/uart_model.h"
#include "tests/support/sim_test.h"

namespace {

using wren::fuzz::FuzzInput;

constexpr uint32_t kWaitBudgetMs = 3000;

class RawEnd : public wren::sim::soc::UartEndpoint {
public:
    std::vector<uint8_t> unechoed;
    void on_byte(uint8_t byte) override {
        // Bounded: a device that sends frames meanwhile fills no memory.
        if (unechoed.size() < 4096) {
            unechoed.push_back(byte);
        }
    }
};

bool boot() {
    return true;
}

void run(std::span<const uint8_t> bytes) {
    auto& uart = wren::sim::soc::uart_model(SocUartUsart0);
    static RawEnd end;
    uart.attach(&end);
    uart.set_cts_input(false);
    mirel_init_services();
    FuzzInput in(bytes);
    uint32_t waited = 0;
    while (!in.empty()) {
        const uint8_t op = in.u8();
        switch (op & 3) {
            case 0:
                uart.send(in.bytes(1u + in.u8() % 16));
                break;
            case 1:
                uart.send(end.unechoed);
                end.unechoed.clear();
                break;
            case 2: {
                const uint32_t ms = std::min<uint32_t>(1u + in.u8(), kWaitBudgetMs - waited);
                if (ms > 0) {
                    wren::test::advance_ms(ms);
                    waited += ms;
                }
                break;
            }
            default:
                uart.set_cts_input((op & 4) != 0);
                break;
        }
    }
    wren::test::advance_ms(100);
}

}  // namespace

int main(int argc, char** argv) {
    return wren::fuzz::firmware_fuzz_main(argc, argv, &boot, &run, wren::fuzz::link_defined_stops());
}
