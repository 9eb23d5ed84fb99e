// The link's start-up handshake, run on USART0 against the host end of the
// link: presence, the control-string exchange, and the one window of
// 1000 ms they share.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "applications/services/intercom/frame.h"
#include "lib/kesu/core/kernel.h"
#include "sim/engine/engine.h"
#include "sim/soc/uart_model.h"
#include "targets/wren/kesu_hal/serial.h"
#include "targets/wren/kesu_hal/serial_control.h"
#include "tests/support/case_name.h"
#include "tests/support/host_peer.h"
#include "tests/support/kesu_test.h"

namespace intercom_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using wren::test::HostPeer;
using wren::test::HostPeerOptions;

KesuHalSerialHandle* bring_up_usart0() {
    KesuHalSerialHandle* serial = kesu_hal_serial_control_acquire(KesuHalSerialIdUsart0);
    kesu_hal_serial_init(serial, 11250000);
    kesu_hal_serial_set_hw_flow_control(serial, KesuHalSerialHwFlowControlRtsCts);
    return serial;
}

std::string other_revision() {
    std::string other = intercom_get_control_string();
    other[0] = other[0] == 'f' ? 'e' : 'f';
    return other;
}

std::string sync_error(const char* message) {
    return std::string("\x1b[0;31m[E][IntercomSync] \x1b[0m") + message + "\r\n";
}

struct HandshakeCase {
    const char* name;
    bool host;                   // a host is there at all
    uint32_t host_after_ms;      // it starts (asserts its RTS) only then
    bool other_revision;         // built from another revision
    std::vector<uint8_t> noise;  // bytes on the line before the host starts
    bool succeeds;
    const char* error;  // the log line of a failure
};

void PrintTo(const HandshakeCase& c, std::ostream* out) {
    *out << c.name;
}

class HandshakeTest : public wren::test::KesuTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(HandshakeTest, SucceedsOnlyWithAPresentHostOfTheSameRevisionWithinOneSecond) {
    const HandshakeCase& c = GetParam();
    std::optional<HostPeer> peer;
    bool result = false;
    uint32_t elapsed_ms = 0;
    auto outcome = run_kernel([&] {
        HostPeerOptions options;
        if (c.other_revision) {
            options.control_string = other_revision();
        }
        peer.emplace(options);
        KesuHalSerialHandle* serial = bring_up_usart0();
        if (!c.noise.empty()) {
            wren::sim::soc::uart_model(SocUartUsart0).send(c.noise);
        }
        if (c.host) {
            wren::sim::engine().schedule_in(c.host_after_ms * wren::sim::kNanosPerMilli, [&] { peer->start(); });
        }
        const uint32_t start = kesu_get_tick();
        result = intercom_sync_serial(serial);
        elapsed_ms = kesu_get_tick() - start;
        kesu_delay_tick(5);  // the host takes the last character
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(result, c.succeeds);
    if (c.succeeds) {
        EXPECT_LT(elapsed_ms, 1000u);
        EXPECT_GE(elapsed_ms, c.host_after_ms);
        EXPECT_TRUE(peer->up());
        // Exactly the control string went out: no byte is left over to
        // shift the first frame.
        const std::vector<uint8_t>& wire = peer->wire_received();
        EXPECT_EQ(std::string(wire.begin(), wire.end()), intercom_get_control_string());
        EXPECT_THAT(log_text(), Not(HasSubstr("[IntercomSync]")));
    } else {
        EXPECT_GE(elapsed_ms, 1000u);
        EXPECT_LE(elapsed_ms, 1001u);
        EXPECT_FALSE(peer->up());
        EXPECT_THAT(log_text(), HasSubstr(sync_error(c.error)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeTest,
    ::testing::Values(
        HandshakeCase{"HostOfTheSameRevision", true, 0, false, {}, true, nullptr},
        HandshakeCase{
            "NoiseBeforeTheControlStringIsSkipped", true, 0, false, {0x00, 0xFF, 'z', '\r', 0x80}, true, nullptr},
        // The count of presence samples never went below zero while the
        // line was high, or half a second of low samples would not be
        // enough to make up for it.
        HandshakeCase{"HostAppearingHalfWayThroughTheWindow", true, 500, false, {}, true, nullptr},
        HandshakeCase{"HostAppearingTooLate", true, 1000, false, {}, false, "No presence signal from the other side"},
        HandshakeCase{
            "HostOfAnotherRevision", true, 0, true, {}, false, "Handshake failure, possible version mismatch"},
        HandshakeCase{"NoHost", false, 0, false, {}, false, "No presence signal from the other side"}),
    wren::test::CaseName{});

// A CTS line that is low at one sample and high at the next never builds up
// the confidence that a host is there.
TEST_F(HandshakeTest, CtsTogglingAtEverySampleIsNoPresence) {
    std::function<void(uint64_t)> flip;
    bool result = true;
    uint32_t elapsed_ms = 0;
    auto outcome = run_kernel([&] {
        KesuHalSerialHandle* serial = bring_up_usart0();
        auto& engine = wren::sim::engine();
        auto& usart0 = wren::sim::soc::uart_model(SocUartUsart0);
        // One sample of the presence loop costs what this costs: the pin
        // read, the clock read and the 10 µs pause. Measured on this chip
        // rather than assumed, then the line is flipped once per sample,
        // half-way between two samples.
        constexpr uint32_t kProbes = 1000;
        const uint64_t first = engine.cycles();
        for (uint32_t i = 0; i < kProbes; ++i) {
            (void)kesu_hal_serial_get_pin_state(serial, KesuHalSerialPinCts);
            (void)kesu_get_tick();
            kesu_delay_us(10);
        }
        const uint64_t sample_cycles = (engine.cycles() - first + kProbes / 2) / kProbes;
        // Low now (the first sample), then flipped at every half-way point.
        usart0.set_cts_input(false);
        const uint64_t origin = engine.cycles() + sample_cycles / 2;
        flip = [&, sample_cycles, origin](uint64_t k) {
            usart0.set_cts_input(k % 2 == 0);
            engine.schedule_at(engine.time_of_cycle(origin + (k + 1) * sample_cycles), [&flip, k] { flip(k + 1); });
        };
        engine.schedule_at(engine.time_of_cycle(origin), [&flip] { flip(0); });

        const uint32_t start = kesu_get_tick();
        result = intercom_sync_serial(serial);
        elapsed_ms = kesu_get_tick() - start;
    });
    EXPECT_FINISHED(outcome);
    EXPECT_FALSE(result);
    EXPECT_GE(elapsed_ms, 1000u);
    EXPECT_LE(elapsed_ms, 1001u);
    EXPECT_THAT(log_text(), HasSubstr(sync_error("No presence signal from the other side")));
}

}  // namespace
}  // namespace intercom_test
