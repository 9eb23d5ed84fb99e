// The link echo of the test image, behind the link service, against the
// host end of the link: every payload on the Debug channel comes back as it
// went.
#include "applications/services/link_echo/link_echo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "sim/engine/engine.h"
#include "sim/soc/uart_model.h"
#include "tests/applications/services/intercom/intercom_test_support.h"
#include "tests/support/host_peer.h"
#include "tests/support/kesu_test.h"

namespace intercom_test {
namespace {

using wren::host::ChannelId;
using wren::test::advance_ms;
using wren::test::HostPeer;

class LinkEchoTest : public wren::test::KesuTest {};

// The tests' own code is never instrumented; the simulator and firmware
// linked into them are in the sanitized build, which brings the runtime.
extern "C" void __asan_init() __attribute__((weak));
bool simulator_sanitized() {
    return &__asan_init != nullptr;
}

TEST_F(LinkEchoTest, EveryPayloadOnTheDebugChannelComesBackAsItWent) {
    std::optional<HostPeer> peer;
    std::vector<std::vector<uint8_t>> sent;
    for (size_t size : {1u, 1019u, 2u, 700u, 1019u, 1019u, 1019u, 1019u, 1019u, 3u}) {
        sent.push_back(pattern(size, static_cast<uint8_t>(sent.size() * 31)));
    }
    bool announced = false;
    bool all_back = false;
    IntercomStatus status = IntercomStatusUnknown;
    auto outcome = run_kernel([&] {
        peer.emplace();
        peer->start();
        start_link_services(/*echo=*/true);
        Intercom* intercom = open_intercom();
        announced = peer->wait_peer_ready(ChannelId::Debug, 100);
        peer->open_channel(ChannelId::Debug);
        // Back to back: more than the echo's queue holds, so the host is held
        // back by flow control on the way.
        for (const auto& payload : sent) {
            peer->send(ChannelId::Debug, payload);
        }
        peer->send_raw(frame_bytes(IntercomChannelIdDebug, {}));  // nothing to echo
        all_back = peer->wait_payloads(ChannelId::Debug, sent.size(), 200);
        advance_ms(50);
        status = link_status(intercom);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_TRUE(announced);
    EXPECT_TRUE(all_back);
    EXPECT_EQ(status, IntercomStatusOk);
    EXPECT_EQ(peer->payloads(ChannelId::Debug), sent);
    EXPECT_FALSE(peer->error().has_value());
}

// A megabyte each way through the link, in virtual time: what the simulator
// costs per byte moved shows here as wall time (printed, not asserted:
// wall time depends on the machine). In simulated time the link keeps the
// wire busy, so the figure is checked against the wire's own limit.
TEST_F(LinkEchoTest, AMegabyteEachWayStreamsAtTheWireRate) {
    // The sanitized build checks the same path on a tenth: its simulator
    // costs about thirty times more for every byte moved.
    const size_t kBytes = simulator_sanitized() ? 100 * 1000 : 1000 * 1000;
    constexpr size_t kFramePayload = 1019;
    const size_t kFrames = (kBytes + kFramePayload - 1) / kFramePayload;
    const std::vector<uint8_t> sent = pattern(kBytes, 7);
    std::optional<HostPeer> peer;
    bool all_back = false;
    uint64_t up_ms = 0;
    uint64_t start_ns = 0;
    uint64_t end_ns = 0;
    uint32_t baud = 0;
    std::chrono::steady_clock::time_point stream_wall_start;
    double stream_wall_s = 0;
    const auto wall_start = std::chrono::steady_clock::now();
    auto outcome = run_kernel([&] {
        peer.emplace();
        peer->start();
        start_link_services(/*echo=*/true);
        ASSERT_TRUE(peer->wait_peer_ready(ChannelId::Debug, 2000));
        up_ms = peer->up_at_ms().value_or(0);
        peer->open_channel(ChannelId::Debug);
        start_ns = wren::sim::engine().now();
        stream_wall_start = std::chrono::steady_clock::now();
        peer->send(ChannelId::Debug, sent);
        all_back = peer->wait_payloads(ChannelId::Debug, kFrames, 5000);
        end_ns = wren::sim::engine().now();
        stream_wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - stream_wall_start).count();
        baud = wren::sim::soc::uart_model(SocUartUsart0).baud_rate();
    });
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    EXPECT_FINISHED(outcome);
    ASSERT_TRUE(all_back);
    EXPECT_TRUE(peer->received_bytes(ChannelId::Debug) == sent);
    EXPECT_FALSE(peer->error().has_value());

    // Payload bytes a second one way when frames follow back to back.
    const double wire = baud / 10.0 * kFramePayload / 1024;
    // The echo of the first frame starts only once that frame is in: one
    // frame time is the pipeline's fill, not the link's rate.
    const double simulated_s = static_cast<double>(end_ns - start_ns) / 1e9;
    const double rate = kBytes / (simulated_s - 1024 * 10.0 / baud);
    std::printf(
        "%zu bytes each way: %.3f s simulated (%.1f %% of the wire each way) in %.3f s of wall time; the "
        "whole run with the boot %.3f s; link up at %llu ms simulated\n",
        kBytes, simulated_s, 100.0 * rate / wire, stream_wall_s, wall_s, static_cast<unsigned long long>(up_ms));
    // The start of the stream (the device's first ready frame, the echo's
    // first turn) weighs more in the sanitized build's shorter run.
    EXPECT_GE(rate, (simulator_sanitized() ? 0.96 : 0.98) * wire);
}

}  // namespace
}  // namespace intercom_test
