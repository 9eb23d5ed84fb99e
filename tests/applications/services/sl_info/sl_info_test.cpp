// The platform info report: the device-information walk reaching the host
// on the SlInfo channel, against the in-process host peer, in virtual time.
#include "applications/services/sl_info/sl_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "applications/services/intercom/intercom.h"
#include "applications/services/intercom/intercom_watchdog.h"
#include "host/link/sl_info_message.h"
#include "lib/kesu/core/record.h"
#include "lib/kesu/core/thread.h"
#include "targets/wren/kesu_hal/info.h"
#include "tests/support/host_peer.h"
#include "tests/support/kesu_test.h"
#include "tests/support/nwp_boot.h"

using ::testing::HasSubstr;
using wren::host::ChannelId;
using wren::host::SlInfoProperty;
using wren::test::HostPeer;
using wren::test::KesuTest;

namespace {

// The test registers this variable's address as the "wifi" record after the NWP boots; the shown
// code never reads or writes its value.
int g_wifi = 0;

// Allocates a service thread with a null context and tags it with its appid before starting it, so
// the thread runs under that appid from its first instruction.
void start_service(const char* name, const char* appid, uint32_t stack, KesuThreadCallback entry) {
    KesuThread* thread = kesu_thread_alloc_service(name, stack, entry, nullptr);
    kesu_thread_set_appid(thread, appid);
    kesu_thread_start(thread);
}

// The link's services and the hook in its own start-up thread, as Init
// starts them.
void start_report() {
    start_service("IntercomWatchdogSrv", "intercom_watchdog", 512, &intercom_watchdog_srv);
    start_service("IntercomSrv", "intercom", 2048, &intercom_srv);
    // The start hook gets its own thread so that whatever it waits for does not stall the test
    // body, which still has to drive the handshake and open the channel.
    KesuThread* hook = kesu_thread_alloc_ex(
        "SlInfoStart", 1024,
        [](void*) -> int32_t {
            sl_info_on_system_start();
            return 0;
        },
        nullptr);
    kesu_thread_start(hook);
}

// A payload that fails to decode records a test failure carrying the decoder's error and is
// dropped. The result can then be shorter than the input, and the exact-count check catches that.
std::vector<SlInfoProperty> decode_all(const std::vector<std::vector<uint8_t>>& payloads) {
    std::vector<SlInfoProperty> properties;
    for (const auto& payload : payloads) {
        std::string error;
        const auto property = wren::host::sl_info_decode(payload, &error);
        EXPECT_TRUE(property.has_value()) << error;
        if (property) {
            properties.push_back(*property);
        }
    }
    return properties;
}

// Callback for kesu_hal_info_get. The context must point to a std::vector<SlInfoProperty>, and
// each property is appended in walk order with its last flag.
void collect(const char* key, const char* value, bool last, void* context) {
    static_cast<std::vector<SlInfoProperty>*>(context)->push_back({key, value, last});
}

class SlInfoTest : public KesuTest {};

TEST_F(SlInfoTest, TheHostGetsEveryPropertyInWalkOrderWithOnlyTheLastMarked) {
    std::vector<SlInfoProperty> received;
    std::vector<SlInfoProperty> walked;
    auto outcome = run_kernel([&] {
        HostPeer peer;
        peer.start();
        start_report();
        ASSERT_TRUE(peer.wait_handshake(3000));
        ASSERT_TRUE(peer.wait_peer_ready(ChannelId::SlInfo, 1000));
        ASSERT_EQ(wren::test::boot_nwp(), SL_STATUS_OK);
        kesu_record_create("wifi", &g_wifi);
        // Nothing comes before the host declares the channel ready.
        wren::test::advance_ms(500);
        EXPECT_TRUE(peer.payloads(ChannelId::SlInfo).empty());
        peer.open_channel(ChannelId::SlInfo);
        ASSERT_TRUE(peer.wait_payloads(ChannelId::SlInfo, 26, 2000));
        // After the 26 expected payloads, a further 200 ms lets any repeated or extra frame
        // arrive, so the later size check of exactly 26 also rules out a second send.
        wren::test::advance_ms(200);
        received = decode_all(peer.payloads(ChannelId::SlInfo));
        // Repeats the device-information walk locally inside the kernel, giving a reference to
        // compare with the host's decoded stream element by element.
        kesu_hal_info_get(&collect, '_', &walked);
    });
    EXPECT_FINISHED(outcome);
    ASSERT_EQ(received.size(), 26u) << "once, and only once";
    EXPECT_EQ(received, walked);
    for (size_t i = 0; i < received.size(); ++i) {
        // Of 26 properties, only index 25 carries the last flag.
        EXPECT_EQ(received[i].last, i == 25) << received[i].key;
    }
    EXPECT_EQ(received.front().key, "sl_firmware_commit");
    EXPECT_EQ(received[12].value, "1711.2.14.5.0.0.8");
    EXPECT_THAT(log_text(), HasSubstr("[D][SlInfo] \x1b[0mSending info ..."));
    EXPECT_THAT(log_text(), HasSubstr("[D][SlInfo] \x1b[0mInfo sent"));
}

TEST_F(SlInfoTest, AValueOf200CharactersArrivesCutTo128WithItsNulAtOffset257) {
    const std::string long_value(200, 'v');
    const std::string long_key(130, 'k');
    std::vector<uint8_t> bytes(sizeof(SlInfoIntercomFrame));
    auto outcome = run_kernel([&] {
        SlInfoIntercomFrame frame;
        std::memset(&frame, 0xAA, sizeof frame);  // what the buffer held before
        // The 0xAA fill is nonzero, so the NUL bytes and the flag checked below must be written by
        // sl_info_fill_frame itself rather than left over in the buffer.
        sl_info_fill_frame(&frame, long_key.c_str(), long_value.c_str(), /*last=*/true);
        std::memcpy(bytes.data(), &frame, sizeof frame);
    });
    EXPECT_FINISHED(outcome);
    // Layout as checked: the key occupies 0..127 with its NUL at 128, the value occupies 129..256
    // with its NUL at 257, and the last flag sits at 258. The 130-char key and 200-char value are
    // both cut to 128.
    EXPECT_EQ(std::string(bytes.begin() + 129, bytes.begin() + 257), std::string(128, 'v'));
    EXPECT_EQ(bytes[257], 0);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 128), std::string(128, 'k'));
    EXPECT_EQ(bytes[128], 0);
    EXPECT_EQ(bytes[258], 1);
    // The host decoder reads the raw frame back and recovers the truncated 128-character value.
    const auto property = wren::host::sl_info_decode(bytes);
    ASSERT_TRUE(property.has_value());
    EXPECT_EQ(property->value, std::string(128, 'v'));
}

}  // namespace
