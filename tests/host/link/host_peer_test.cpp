// The host peer against a minimal device written here on the serial HAL: it
// answers the handshake as the firmware does (polled, lockstep), then sends
// back every byte it receives. Echoed frames come back to the peer as the
// device's own: our Meta ChannelReady declares the channel ready at our end,
// and our payloads return as received payloads.
#include "tests/support/host_peer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "host/link/revision.h"
#include "lib/kesu/core/base.h"
#include "lib/version/version.h"
#include "targets/wren/kesu_hal/serial.h"
#include "targets/wren/kesu_hal/serial_control.h"
#include "tests/support/kesu_test.h"

namespace wren::test {
namespace {

using host::ChannelId;
using Bytes = std::vector<uint8_t>;

// The baud rate open_usart0 sets on the simulated USART0.
constexpr uint32_t kLinkBaud = 11'250'000;

Bytes counting_bytes(size_t n) {
    Bytes bytes(n);
    std::iota(bytes.begin(), bytes.end(), uint8_t{1});
    return bytes;
}

KesuHalSerialHandle* open_usart0() {
    KesuHalSerialHandle* serial = kesu_hal_serial_control_acquire(KesuHalSerialIdUsart0);
    kesu_hal_serial_init(serial, kLinkBaud);
    // RTS/CTS flow control lets the host's RTS stop this transmitter, which
    // HeldRtsStopsTheDeviceTransmitterUntilReleased relies on.
    kesu_hal_serial_set_hw_flow_control(serial, KesuHalSerialHwFlowControlRtsCts);
    return serial;
}

// The device's side of the handshake: wait for the host's presence, then
// for each character send it, let it leave, and read until the same one
// comes back, all within 1000 ms.
bool device_handshake(KesuHalSerialHandle* serial, const std::string& control) {
    // A single 1000 ms budget, counted from entry, covers both the wait for the host's presence
    // and every echo.
    const rtos::Tick start = rtos::tick_count();
    auto left = [&] { return rtos::tick_count() - start < 1000; };
    // CTS reads high until the host lowers its RTS.
    while (kesu_hal_serial_get_pin_state(serial, KesuHalSerialPinCts)) {
        if (!left()) {
            return false;
        }
        rtos::task_delay(1);
    }
    for (char c : control) {
        const auto byte = static_cast<uint8_t>(c);
        // Waiting for the transmit to complete makes each character leave before its echo is read,
        // which keeps the exchange lockstep.
        if (kesu_hal_serial_tx(serial, &byte, 1, 1000) != 1 || !kesu_hal_serial_tx_wait_complete(serial, 1000)) {
            return false;
        }
        for (;;) {
            if (!left()) {
                return false;
            }
            if (!kesu_hal_serial_rx_available(serial)) {
                rtos::task_delay(1);
                continue;
            }
            // A byte that differs is discarded. Noise is therefore skipped, but a wrong character
            // from the host ends in the budget running out.
            if (kesu_hal_serial_rx(serial) == byte) {
                break;
            }
        }
    }
    return true;
}

// Sends back whatever arrives, for ever (a low-priority task).
void echo(KesuHalSerialHandle* serial) {
    Bytes buffer;
    for (;;) {
        buffer.clear();
        // Takes every byte already buffered and sends them in one call, so the order of bytes is
        // kept. The send waits forever, so a held host RTS blocks the echo.
        while (kesu_hal_serial_rx_available(serial)) {
            buffer.push_back(kesu_hal_serial_rx(serial));
        }
        if (buffer.empty()) {
            rtos::task_delay(1);
            continue;
        }
        kesu_hal_serial_tx(serial, buffer.data(), buffer.size(), KesuWaitForever);
    }
}

class HostPeerTest : public KesuTest {};

TEST_F(HostPeerTest, DefaultControlStringIsTheFirmwareRevisionOfTheSameBuild) {
    EXPECT_EQ(host::build_revision(), version_get_githash(nullptr));
}

TEST_F(HostPeerTest, HandshakeThenFramesBothWaysThroughAnEcho) {
    HostPeerOptions options;
    options.control_string = "feedc0de";
    HostPeer peer(options);
    auto outcome = run_kernel([&] {
        KesuHalSerialHandle* serial = open_usart0();
        EXPECT_TRUE(kesu_hal_serial_get_pin_state(serial, KesuHalSerialPinCts)) << "no host yet: CTS floats high";
        peer.start();
        ASSERT_TRUE(device_handshake(serial, "feedc0de"));
        ASSERT_TRUE(peer.wait_handshake(10));
        // The echo is spawned only after the handshake, so it never sends control characters back.
        spawn("Echo", 1, [serial] { echo(serial); });

        // Our announcement comes back as the device's.
        peer.open_channel(ChannelId::Debug);
        // The ChannelReady we announced for Debug comes back through the echo as the device's own
        // announcement.
        ASSERT_TRUE(peer.wait_peer_ready(ChannelId::Debug, 500));
        EXPECT_EQ(peer.ready_order(), std::vector<ChannelId>{ChannelId::Debug});

        const Bytes payload = counting_bytes(2500);
        peer.send(ChannelId::Debug, payload);
        // The 2500-byte payload comes back as three frames of 1019, 1019 and 462 bytes.
        ASSERT_TRUE(peer.wait_payloads(ChannelId::Debug, 3, 2000));
        const auto& frames = peer.payloads(ChannelId::Debug);
        EXPECT_EQ(frames[0].size(), 1019u);
        EXPECT_EQ(frames[1].size(), 1019u);
        EXPECT_EQ(frames[2].size(), 462u);
        EXPECT_EQ(peer.received_bytes(ChannelId::Debug), payload);
        EXPECT_FALSE(peer.error().has_value());
        EXPECT_EQ(peer.state(), host::LinkState::Up);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(HostPeerTest, RawCorruptFrameComesBackAsAFramingError) {
    HostPeerOptions options;
    options.control_string = "0123";
    HostPeer peer(options);
    auto outcome = run_kernel([&] {
        KesuHalSerialHandle* serial = open_usart0();
        peer.start();
        ASSERT_TRUE(device_handshake(serial, "0123"));
        ASSERT_TRUE(peer.wait_handshake(10));
        spawn("Echo", 1, [serial] { echo(serial); });

        host::Frame frame;
        host::frame_build(frame, 4, counting_bytes(8));
        // Flips a bit in the data, which starts at byte 3, so the echoed frame fails its check.
        frame[5] ^= 0x01;
        peer.send_raw(frame);
        ASSERT_TRUE(peer.wait_error(500));
        EXPECT_EQ(peer.error()->kind, host::LinkErrorKind::Framing);
        // Nothing is delivered on Cli, the channel (4) the corrupted frame was built for.
        EXPECT_TRUE(peer.payloads(ChannelId::Cli).empty());
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(HostPeerTest, DifferentRevisionsFailTheHandshakeOnBothSides) {
    HostPeerOptions options;
    options.control_string = "feedc0df";
    HostPeer peer(options);
    auto outcome = run_kernel([&] {
        KesuHalSerialHandle* serial = open_usart0();
        peer.start();
        // The strings differ only in their last character. The device runs out its budget waiting
        // for its own 'e', and the host reports both strings.
        EXPECT_FALSE(device_handshake(serial, "feedc0de"));
        EXPECT_FALSE(peer.wait_handshake(1000));
        ASSERT_TRUE(peer.handshake_failure().has_value());
        EXPECT_EQ(peer.handshake_failure()->ours, "feedc0df");
        EXPECT_EQ(peer.handshake_failure()->theirs, "feedc0de");
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(HostPeerTest, HeldRtsStopsTheDeviceTransmitterUntilReleased) {
    HostPeerOptions options;
    options.control_string = "ab";
    HostPeer peer(options);
    auto outcome = run_kernel([&] {
        KesuHalSerialHandle* serial = open_usart0();
        peer.start();
        ASSERT_TRUE(device_handshake(serial, "ab"));
        ASSERT_TRUE(peer.wait_handshake(10));

        peer.hold_rts(true);
        host::Frame frame;
        host::frame_build(frame, 11, Bytes{0, 4});
        // The transmit FIFO takes 16 bytes, then the held line stops it.
        EXPECT_EQ(kesu_hal_serial_tx(serial, frame.data(), frame.size(), 50), sim::soc::kUartFifoDepth);
        advance_ms(50);
        EXPECT_FALSE(peer.peer_ready(ChannelId::Cli));
        peer.hold_rts(false);
        // Once the hold is released, the rest of the frame, from byte 16 (the FIFO depth) onwards,
        // is sent in full.
        EXPECT_EQ(kesu_hal_serial_tx(serial, frame.data() + 16, frame.size() - 16, 100), frame.size() - 16);
        ASSERT_TRUE(peer.wait_peer_ready(ChannelId::Cli, 10));
    });
    EXPECT_FINISHED(outcome);
}

}  // namespace
}  // namespace wren::test
