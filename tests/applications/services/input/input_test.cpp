// The input service in the firmware image: debouncing at its timing, the
// switch, the encoder's deltas on the wire, local publication while the link
// is down, the state reported when the channel opens, and fast encoder
// movement while nothing drains the queue.
#include "applications/services/input/input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "applications/services/intercom/intercom.h"
#include "host/link/frame.h"
#include "host/link/input_message.h"
#include "lib/firmware_applications_si917/applications.h"
#include "lib/kesu/core/pubsub.h"
#include "lib/kesu/core/record.h"
#include "lib/kesu/core/state.h"
#include "sim/board/board.h"
#include "targets/wren/kesu_hal/resources.h"
#include "tests/support/host_peer.h"
#include "tests/support/kesu_test.h"

namespace {

using ::testing::ElementsAre;
using wren::host::ChannelId;
using wren::sim::board::board;
using wren::sim::board::Button;
using wren::sim::board::SwitchPosition;
using wren::test::advance_ms;
using wren::test::HostPeer;
using wren::test::now_ns;
using wren::test::wait_for;

// What a local subscriber of "input_events" saw, with the simulated time.
struct Published {
    InputCommonEvent event;
    uint64_t ms;
};
std::vector<Published> g_published;

void on_published(const void* message, void* /*context*/) {
    Published published{};
    std::memcpy(&published.event, message, sizeof published.event);
    published.ms = now_ns() / 1'000'000;
    g_published.push_back(published);
}

uint64_t now_ms() {
    return now_ns() / 1'000'000;
}

std::string text_of(const InputCommonEvent& event) {
    std::vector<uint8_t> bytes(sizeof event);
    std::memcpy(bytes.data(), &event, sizeof event);
    const auto decoded = wren::host::input_decode(bytes);
    return decoded ? wren::host::input_event_text(*decoded) : "malformed";
}

class InputTest : public wren::test::KesuTest {
protected:
    void SetUp() override {
        g_published.clear();
    }

    // In a body: the image booted behind the host; the host opens the Input
    // channel unless told not to; a local subscriber on "input_events".
    void boot(bool host_opens_input = true) {
        board();  // the board's controls at rest, as at power-on
        peer.emplace();
        peer->start();
        mirel_init_services();
        auto* events = static_cast<KesuPubSub*>(kesu_record_open("input_events"));
        kesu_pubsub_subscribe(events, &on_published, nullptr);
        ASSERT_TRUE(peer->wait_handshake(2000));
        if (host_opens_input) {
            peer->open_channel(ChannelId::Input);
        }
        ASSERT_TRUE(peer->wait_peer_ready(ChannelId::Input, 1000));
    }

    // boot(), then the start-up reports out of the way.
    void boot_and_settle() {
        boot();
        ASSERT_TRUE(wait_for([] { return g_published.size() >= 2; }, 100));
        advance_ms(20);
        g_published.clear();
        host_seen = peer->payloads(ChannelId::Input).size();
    }

    // What the host received on the Input channel since boot_and_settle(),
    // as wrenctl prints events.
    std::vector<std::string> host_events() const {
        std::vector<std::string> texts;
        const auto& payloads = peer->payloads(ChannelId::Input);
        for (size_t i = host_seen; i < payloads.size(); ++i) {
            const auto event = wren::host::input_decode(payloads[i]);
            texts.push_back(event ? wren::host::input_event_text(*event) : "malformed");
        }
        return texts;
    }

    static std::vector<std::string> published_texts() {
        std::vector<std::string> texts;
        for (const Published& published : g_published) {
            texts.push_back(text_of(published.event));
        }
        return texts;
    }

    std::optional<HostPeer> peer;
    size_t host_seen = 0;
};

TEST_F(InputTest, PressOf15MsIsNeverReportedAndOf30MsGivesPressAndReleaseTwentyTwoMsAfterEachEdge) {
    std::vector<std::string> after_short;
    uint64_t pressed_at = 0;
    std::vector<std::string> host;
    auto outcome = run_kernel([&] {
        boot_and_settle();
        board().press(Button::Ok);
        advance_ms(15);
        board().release(Button::Ok);
        advance_ms(100);
        after_short = published_texts();

        pressed_at = now_ms();
        board().press(Button::Ok);
        advance_ms(30);
        board().release(Button::Ok);
        advance_ms(100);
        host = host_events();
    });
    EXPECT_FINISHED(outcome);
    EXPECT_TRUE(after_short.empty()) << after_short.front();
    ASSERT_THAT(published_texts(), ElementsAre("button ok press", "button ok release"));
    // Eleven 2 ms passes after the first sample that differs.
    EXPECT_EQ(g_published[0].ms, pressed_at + 22);
    EXPECT_EQ(g_published[1].ms, pressed_at + 30 + 22);
    EXPECT_THAT(host, ElementsAre("button ok press", "button ok release"));
}

TEST_F(InputTest, MovingTheSwitchFromStatusToAppsGivesOneEventForApps) {
    InputAbsoluteState state{};
    auto outcome = run_kernel([&] {
        boot_and_settle();
        board().set_switch(SwitchPosition::Status);
        advance_ms(100);
        g_published.clear();
        host_seen = peer->payloads(ChannelId::Input).size();
        board().set_switch(SwitchPosition::Apps);
        advance_ms(100);
        state = input_get_absolute_state(static_cast<Input*>(kesu_record_open("input")));
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(published_texts(), ElementsAre("switch apps"));
    EXPECT_THAT(host_events(), ElementsAre("switch apps"));
    EXPECT_EQ(state.switch_position, InputSwitchPositionApps);
}

TEST_F(InputTest, EncoderStepsReachTheHostAsSignedDeltasInBytesTwoAndThree) {
    std::vector<std::vector<uint8_t>> payloads;
    auto outcome = run_kernel([&] {
        boot_and_settle();
        board().turn_encoder(1);
        advance_ms(100);  // past the window that returns the encoder to rest
        board().turn_encoder(-1);
        advance_ms(100);
        const auto& all = peer->payloads(ChannelId::Input);
        payloads.assign(all.begin() + static_cast<long>(host_seen), all.end());
    });
    EXPECT_FINISHED(outcome);
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(payloads[0].size(), 4u);
    EXPECT_EQ(payloads[0][0], InputDeviceEncoder);
    EXPECT_EQ((std::vector<uint8_t>{payloads[0][2], payloads[0][3]}), (std::vector<uint8_t>{0x01, 0x00}));
    EXPECT_EQ(payloads[1][0], InputDeviceEncoder);
    EXPECT_EQ((std::vector<uint8_t>{payloads[1][2], payloads[1][3]}), (std::vector<uint8_t>{0xFF, 0xFF}));
}

TEST_F(InputTest, WhileTheLinkIsDownEventsArePublishedLocallyButNotSent) {
    IntercomStatus status = IntercomStatusOk;
    InputAbsoluteState state{};
    auto outcome = run_kernel([&] {
        boot_and_settle();
        // A corrupt frame ends the link for good.
        wren::host::Frame frame{};
        const uint8_t payload[] = {1, 2, 3};
        wren::host::frame_build(frame, 0, payload);
        frame[wren::host::kFrameCheckOffset] ^= 0x01;
        peer->send_raw(frame);
        auto* intercom = static_cast<Intercom*>(kesu_record_open("intercom"));
        ASSERT_TRUE(wait_for(
            [&] {
                kesu_state_get(intercom_get_state(intercom), &status);
                return status != IntercomStatusOk;
            },
            100));
        board().press(Button::Back);
        board().set_switch(SwitchPosition::Settings);
        board().turn_encoder(2);
        advance_ms(200);
        state = input_get_absolute_state(static_cast<Input*>(kesu_record_open("input")));
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(status, IntercomStatusErrorFraming);
    EXPECT_THAT(published_texts(), ElementsAre("encoder +1", "button back press", "switch settings", "encoder +1"));
    EXPECT_TRUE(host_events().empty());
    EXPECT_EQ(state.buttons, InputButtonMaskBack);
    EXPECT_EQ(state.switch_position, InputSwitchPositionSettings);
}

TEST_F(InputTest, WhatIsHeldAndSelectedAtStartReachesTheHostOnceTheChannelOpens) {
    auto outcome = run_kernel([&] {
        board().set_switch(SwitchPosition::Off);
        board().press(Button::Back);
        boot();
        ASSERT_TRUE(wait_for([&] { return peer->payloads(ChannelId::Input).size() >= 4; }, 200));
        advance_ms(50);
    });
    EXPECT_FINISHED(outcome);
    // Reported at start-up and again once the channel is open, both sent
    // when the service's loop begins.
    EXPECT_THAT(host_events(), ElementsAre("button back press", "switch off", "button back press", "switch off"));
    EXPECT_THAT(published_texts(), ElementsAre("button back press", "switch off", "button back press", "switch off"));
}

int encoder_sum(const std::vector<std::string>& texts, size_t* events = nullptr) {
    int sum = 0;
    size_t count = 0;
    for (const std::string& text : texts) {
        if (text.rfind("encoder ", 0) == 0) {
            sum += std::stoi(text.substr(8));
            ++count;
        }
    }
    if (events != nullptr) {
        *events = count;
    }
    return sum;
}

std::vector<std::string> without_encoder(const std::vector<std::string>& texts) {
    std::vector<std::string> rest;
    for (const std::string& text : texts) {
        if (text.rfind("encoder ", 0) != 0) {
            rest.push_back(text);
        }
    }
    return rest;
}

// The host has not declared the Input channel ready: the service keeps
// retrying its first send and takes nothing from the queue, while the
// encoder turns for 12 s (about 420 reports). Nothing stops; once the host
// opens the channel, every count arrives, and the button held meanwhile is
// reported once the service debounces again.
TEST_F(InputTest, FastTurningWhileNothingDrainsTheQueueLosesNoCountAndDoesNotStopTheSystem) {
    constexpr int kCounts = 3000;  // 4 ms a count
    std::vector<std::string> published_while_stuck;
    auto outcome = run_kernel([&] {
        boot(/*host_opens_input=*/false);
        board().turn_encoder(kCounts);
        advance_ms(6000);
        board().press(Button::Ok);
        advance_ms(6500);
        published_while_stuck = published_texts();
        peer->open_channel(ChannelId::Input);
        ASSERT_TRUE(wait_for([&] { return encoder_sum(host_events()) == kCounts; }, 2000))
            << "host saw " << host_events().size() << " events, " << encoder_sum(host_events()) << " counts";
        board().release(Button::Ok);
        advance_ms(100);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(published_while_stuck.size(), 1u) << "only the first event, whose send never ends";
    size_t encoder_events = 0;
    EXPECT_EQ(encoder_sum(host_events(), &encoder_events), kCounts);
    EXPECT_LT(encoder_events, 40u) << "held-back movement arrives summed";
    EXPECT_THAT(without_encoder(host_events()),
                ElementsAre("switch vyx", "switch vyx", "button ok press", "button ok release"));
    EXPECT_EQ(host_events(), published_texts());
}

// The host stops taking bytes while the encoder turns fast: the send blocks
// until the link gives up a second later, then the link is down and the
// service only publishes. Nothing stops, and no count is lost locally.
TEST_F(InputTest, FastTurningWhileTheHostHoldsTheLinkDoesNotStopTheSystem) {
    constexpr int kCounts = 1000;
    IntercomStatus status = IntercomStatusOk;
    auto outcome = run_kernel([&] {
        boot_and_settle();
        peer->hold_rts(true);
        board().turn_encoder(kCounts);
        board().press(Button::StartPause);
        advance_ms(5000);
        kesu_state_get(intercom_get_state(static_cast<Intercom*>(kesu_record_open("intercom"))), &status);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(status, IntercomStatusErrorTimeout);
    EXPECT_EQ(encoder_sum(published_texts()), kCounts);
    EXPECT_THAT(without_encoder(published_texts()), ElementsAre("button start press"));
}

TEST(InputPins, TableNamesEachControlWithItsPinEdgeAndMeaning) {
    ASSERT_EQ(input_pins_count, 8u);
    struct Row {
        const GpioPin* gpio;
        const char* name;
        GpioCondition cond;
        InputDevice device;
        int value;
    };
    const Row rows[] = {
        {&gpio_sw_ok, "Ok", GpioConditionRiseFall, InputDeviceButton, InputButtonOk},
        {&gpio_sw_back, "Back", GpioConditionRiseFall, InputDeviceButton, InputButtonBack},
        {&gpio_sw_start_pause, "Start/Pause", GpioConditionRiseFall, InputDeviceButton, InputButtonStart},
        {&gpio_sw_vyx, "Switch Vyx", GpioConditionFall, InputDeviceSwitch, InputSwitchPositionVyx},
        {&gpio_sw_status, "Switch Status", GpioConditionFall, InputDeviceSwitch, InputSwitchPositionStatus},
        {&gpio_sw_off, "Switch Off", GpioConditionFall, InputDeviceSwitch, InputSwitchPositionOff},
        {&gpio_sw_apps, "Switch Apps", GpioConditionFall, InputDeviceSwitch, InputSwitchPositionApps},
        {&gpio_sw_settings, "Switch Settings", GpioConditionFall, InputDeviceSwitch, InputSwitchPositionSettings},
    };
    for (size_t i = 0; i < 8; ++i) {
        const InputPin& pin = input_pins[i];
        EXPECT_EQ(pin.gpio, rows[i].gpio) << i;
        EXPECT_STREQ(pin.name, rows[i].name);
        EXPECT_EQ(pin.cond, rows[i].cond) << i;
        EXPECT_EQ(pin.device, rows[i].device) << i;
        EXPECT_EQ(pin.device == InputDeviceButton ? int{pin.button} : int{pin.pos}, rows[i].value) << i;
    }
}

}  // namespace
