// The link echo of the test image, behind the link service, against the
// host end of the link: every payload on the Debug channel comes back as it
// went.
#include "applications/services/link_echo/link_echo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tests/applications/services/intercom/intercom_test_support.h"
#include "tests/support/host_peer.h"
#include "tests/support/kesu_test.h"

namespace intercom_test {
namespace {

using wren::host::ChannelId;
using wren::test::advance_ms;
using wren::test::HostPeer;

class LinkEchoTest : public wren::test::KesuTest {};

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

}  // namespace
}  // namespace intercom_test
