// The status lights service in the firmware image: commands from the host on
// the StatusLights channel and from a local service, the presets' arithmetic
// read back from the PWM model (through the board's LED, which reads the
// duty values), and the commands that stop the system.
#include "applications/services/status_lights/status_lights.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include "host/link/status_lights_message.h"
#include "lib/firmware_applications_si917/applications.h"
#include "lib/kesu/core/record.h"
#include "sim/board/board.h"
#include "tests/support/case_name.h"
#include "tests/support/host_peer.h"
#include "tests/support/kesu_test.h"

namespace {

using wren::host::ChannelId;
using wren::host::LightsColor;
using wren::host::LightsPreset;
using wren::sim::board::board;
using wren::test::advance_ms;
using wren::test::HostPeer;
using wren::test::now_ns;

struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
    bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rgb& rgb) {
    return out << "(" << rgb.r << ", " << rgb.g << ", " << rgb.b << ")";
}

Rgb led_now() {
    const auto led = board().led();
    return Rgb{led.red, led.green, led.blue};
}

// The LED once a millisecond, as a person with a very fast eye would see it.
struct LedSample {
    uint64_t ms;  // simulated time
    Rgb rgb;
    bool lit;
};

class StatusLightsTest : public wren::test::KesuTest {
protected:
    // In a body: the image booted behind the host, the StatusLights channel
    // declared ready by the device.
    void boot() {
        peer.emplace();
        peer->start();
        mirel_init_services();
        ASSERT_TRUE(peer->wait_peer_ready(ChannelId::StatusLights, 3000));
    }

    void send(const std::vector<uint8_t>& payload) {
        ASSERT_TRUE(peer->send(ChannelId::StatusLights, payload));
        // One frame on the wire, the service's pass, and the PWM's next
        // period (a third of a millisecond) for the new duty values.
        ASSERT_TRUE(peer->wait_sent(10));
        advance_ms(2);
    }

    void run_preset(LightsPreset preset, LightsColor color = {}) {
        send(wren::host::status_lights_encode_run_preset(preset, color));
    }

    void set_brightness(float brightness) {
        send(*wren::host::status_lights_encode_set_brightness(brightness));
    }

    // Samples the LED every millisecond for `ms`.
    static std::vector<LedSample> watch_led(uint32_t ms) {
        std::vector<LedSample> samples;
        for (uint32_t i = 0; i < ms; ++i) {
            advance_ms(1);
            const auto led = board().led();
            samples.push_back(LedSample{now_ns() / 1'000'000, Rgb{led.red, led.green, led.blue}, led.lit});
        }
        return samples;
    }

    // The samples at which the colour changed, with the first one.
    static std::vector<LedSample> changes(const std::vector<LedSample>& samples) {
        std::vector<LedSample> result;
        for (const LedSample& sample : samples) {
            if (result.empty() || !(result.back().rgb == sample.rgb) || result.back().lit != sample.lit) {
                result.push_back(sample);
            }
        }
        return result;
    }

    std::optional<HostPeer> peer;
};

uint64_t now_ms() {
    return now_ns() / 1'000'000;
}

// Whether the samples show a preset stepping every `period_ms` from a first
// step at some millisecond s in [from_ms, from_ms + 3] (the command's trip
// over the link), step k showing expected(k) from s + k x period_ms on.
// Samples taken on a step's own millisecond may show either side of it and
// are not looked at. Explains the first mismatch of the best phase.
::testing::AssertionResult steps_match(const std::vector<LedSample>& samples, uint64_t from_ms, uint64_t period_ms,
                                       const std::function<Rgb(uint64_t)>& expected) {
    std::string best_failure = "no samples";
    for (uint64_t s = from_ms; s <= from_ms + 3; ++s) {
        std::string failure;
        size_t checked = 0;
        for (const LedSample& sample : samples) {
            if (sample.ms < s || (sample.ms - s) % period_ms == 0) {
                continue;
            }
            const uint64_t k = (sample.ms - s) / period_ms;
            ++checked;
            if (!(sample.rgb == expected(k))) {
                std::ostringstream text;
                text << "first step at " << s << " ms: at " << sample.ms << " ms (step " << k << ") the LED shows "
                     << sample.rgb << ", expected " << expected(k);
                failure = text.str();
                break;
            }
        }
        if (failure.empty() && checked > 0) {
            return ::testing::AssertionSuccess() << "first step at " << s << " ms";
        }
        if (!failure.empty()) {
            best_failure = failure;
        }
    }
    return ::testing::AssertionFailure() << best_failure;
}

constexpr LightsColor kRed{255, 0, 0};
constexpr LightsColor kWhite{255, 255, 255};
constexpr LightsColor kGreen{0, 255, 0};

TEST_F(StatusLightsTest, BrightnessHalfOnStaticRedWritesSixtyAtOnce) {
    Rgb full;
    Rgb half;
    auto outcome = run_kernel([&] {
        boot();
        run_preset(LightsPreset::StaticColor, kRed);
        full = led_now();
        set_brightness(0.5f);
        half = led_now();
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(full, (Rgb{255, 0, 0}));
    // 255 x 0.5^2.08 + 0.5 = 60.8, truncated.
    EXPECT_EQ(half, (Rgb{60, 0, 0}));
}

TEST_F(StatusLightsTest, FadeOfWhiteRisesFromOneToFullAtLevel128AndFallsBackOverTwoPointFiveSixSeconds) {
    uint64_t sent_ms = 0;
    std::vector<LedSample> samples;
    auto outcome = run_kernel([&] {
        boot();
        sent_ms = now_ms();
        run_preset(LightsPreset::Fade, kWhite);
        samples = watch_led(2600);
    });
    EXPECT_FINISHED(outcome);
    // Step k shows level k + 1 up to 128, then 255 - k: 1 at the first step
    // (255 x 1 / 128), 255 at level 128, dark at step 255, 1 again at 256.
    EXPECT_TRUE(steps_match(samples, sent_ms, 10, [](uint64_t k) {
        const int step = static_cast<int>(k % 256);
        const int level = step < 128 ? step + 1 : 255 - step;
        const int component = 255 * level / 128;
        return Rgb{component, component, component};
    }));
    int brightest = 0;
    for (const LedSample& sample : samples) {
        brightest = std::max(brightest, sample.rgb.r);
    }
    EXPECT_EQ(brightest, 255);
}

TEST_F(StatusLightsTest, RainbowStepsFollowTheHsvConversionFromHueOneEverySixteenMs) {
    uint64_t sent_ms = 0;
    std::vector<LedSample> samples;
    auto outcome = run_kernel([&] {
        boot();
        sent_ms = now_ms();
        run_preset(LightsPreset::RainbowGradient, kGreen);  // the colour plays no part
        samples = watch_led(4200);
    });
    EXPECT_FINISHED(outcome);
    // The wheel starts at hue 0, saturation 255, value 16, and each step
    // adds one to the hue before it shows: hue 1 first; 256 steps (4.096 s)
    // make a turn.
    EXPECT_TRUE(steps_match(samples, sent_ms, 16, [](uint64_t k) {
        const Color color = color_hsv_to_rgb(ColorHsv{static_cast<uint8_t>(k + 1), 255, 16, 255});
        return Rgb{color.r, color.g, color.b};
    }));
}

TEST_F(StatusLightsTest, BlinkStartedAgainInItsDarkPhaseRestartsWithTheColour) {
    Rgb before_restart;
    uint64_t restarted_ms = 0;
    std::vector<LedSample> after;
    auto outcome = run_kernel([&] {
        boot();
        run_preset(LightsPreset::Blink, kGreen);
        advance_ms(600);  // in the dark phase (500..1000 ms)
        before_restart = led_now();
        restarted_ms = now_ms();
        run_preset(LightsPreset::Blink, kGreen);
        after = watch_led(1600);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(before_restart, (Rgb{0, 0, 0}));
    // The colour at once, then phases of 500 ms from the restart.
    EXPECT_TRUE(steps_match(after, restarted_ms, 500, [](uint64_t k) {
        return k % 2 == 0 ? Rgb{0, 255, 0} : Rgb{0, 0, 0};
    }));
}

TEST_F(StatusLightsTest, OffStopsTheAnimationAndALaterBrightnessOnlyTakesEffectWithTheNextPreset) {
    std::vector<LedSample> while_off;
    Rgb next;
    auto outcome = run_kernel([&] {
        boot();
        run_preset(LightsPreset::Blink, kRed);
        run_preset(LightsPreset::Off);
        set_brightness(0.5f);
        while_off = changes(watch_led(2000));
        run_preset(LightsPreset::StaticColor, LightsColor{0, 0, 255});
        next = led_now();
    });
    EXPECT_FINISHED(outcome);
    ASSERT_EQ(while_off.size(), 1u) << "nothing moves while off";
    EXPECT_FALSE(while_off[0].lit);
    EXPECT_EQ(next, (Rgb{0, 0, 60}));
}

TEST_F(StatusLightsTest, LocalServicesRunPresetsThroughTheRecordWithoutAnyHost) {
    Rgb shown;
    bool lit = false;
    auto outcome = run_kernel([&] {
        // No host: the link never comes up, and the channel never opens.
        mirel_init_services();
        auto* lights = static_cast<StatusLights*>(kesu_record_open("status_lights"));
        Color color{};
        color.r = 10;
        color.g = 20;
        color.b = 30;
        status_lights_run_preset(lights, StatusLightsPresetStaticColor, color);
        advance_ms(2);
        shown = led_now();
        lit = board().led().lit;
    });
    EXPECT_FINISHED(outcome);
    EXPECT_TRUE(lit);
    EXPECT_EQ(shown, (Rgb{10, 20, 30}));
}

TEST(StatusLightsScale, ComponentTimesBrightnessToThePower208RoundedAndZeroStaysZero) {
    struct Case {
        int component;
        float brightness;
        int expected;
    };
    const Case cases[] = {
        {255, 0.5f, 60}, {255, 1.0f, 255}, {255, 0.0f, 0},   {0, 1.0f, 0},    {1, 0.0f, 0},
        {1, 1.0f, 1},    {128, 0.25f, 7},  {255, 2.0f, 255}, {255, -1.0f, 0}, {200, 0.9f, 161},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(status_lights_scale_component(static_cast<uint8_t>(c.component), c.brightness), c.expected)
            << c.component << " at " << c.brightness;
    }
}

// Commands a host built from this revision never sends: each stops the
// system.
struct MalformedCase {
    const char* name;
    std::vector<uint8_t> payload;
};

void PrintTo(const MalformedCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<uint8_t> brightness_bits(float value) {
    std::vector<uint8_t> payload(12, 0);
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 4; ++i) {
        payload[static_cast<size_t>(i)] = static_cast<uint8_t>(bits >> (8 * i));
    }
    payload[8] = 1;
    return payload;
}

std::vector<uint8_t> with_byte(std::vector<uint8_t> payload, size_t at, uint8_t value) {
    payload[at] = value;
    return payload;
}

const MalformedCase kMalformed[] = {
    {"ThirteenBytes", std::vector<uint8_t>(13, 0)},
    {"ElevenBytes", std::vector<uint8_t>(11, 0)},
    {"PresetFive", with_byte(wren::host::status_lights_encode_run_preset(LightsPreset::Off), 0, 5)},
    {"BrightnessAboveOne", brightness_bits(1.01f)},
    {"BrightnessBelowZero", brightness_bits(-0.01f)},
    {"BrightnessNaN", brightness_bits(std::numeric_limits<float>::quiet_NaN())},
    {"CommandIdTwo", with_byte(wren::host::status_lights_encode_run_preset(LightsPreset::Off), 8, 2)},
};

class StatusLightsMalformedTest : public StatusLightsTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(StatusLightsMalformedTest, StopsTheSystem) {
    auto outcome = run_kernel([&] {
        boot();
        ASSERT_TRUE(peer->send(ChannelId::StatusLights, GetParam().payload));
        advance_ms(100);
        ADD_FAILURE() << "still running";
    });
    EXPECT_HALT(outcome, "kesu_check failed");
}

INSTANTIATE_TEST_SUITE_P(Commands, StatusLightsMalformedTest, ::testing::ValuesIn(kMalformed), wren::test::CaseName());

}  // namespace
