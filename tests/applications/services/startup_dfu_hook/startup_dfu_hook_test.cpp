// The start-up DFU hook in the booted image: Start held at power-up and the
// status light's answer, read back from the PWM model through the board's
// LED, in virtual time.
#include "applications/services/startup_dfu_hook/startup_dfu_hook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "lib/firmware_applications_si917/applications.h"
#include "sim/board/board.h"
#include "tests/support/host_peer.h"
#include "tests/support/kesu_test.h"

namespace {

using wren::sim::board::board;
using wren::sim::board::Button;
using wren::test::advance_ms;
using wren::test::HostPeer;
using wren::test::now_ns;

enum class Light { Off, Orange, Red, Other };

Light light_now() {
    const auto led = board().led();
    if (!led.lit || (led.red == 0 && led.green == 0 && led.blue == 0)) {
        return Light::Off;
    }
    if (led.red == 255 && led.green == 165 && led.blue == 0) {
        return Light::Orange;
    }
    if (led.red == 255 && led.green == 0 && led.blue == 0) {
        return Light::Red;
    }
    return Light::Other;
}

struct Sample {
    uint64_t ms;
    Light light;
};

// The light every 10 ms for `ms`, from now.
std::vector<Sample> watch(uint32_t ms) {
    std::vector<Sample> samples;
    for (uint32_t t = 0; t < ms; t += 10) {
        samples.push_back({now_ns() / 1'000'000, light_now()});
        advance_ms(10);
    }
    return samples;
}

size_t count(const std::vector<Sample>& samples, uint64_t from_ms, uint64_t to_ms, Light light) {
    size_t n = 0;
    for (const Sample& s : samples) {
        n += s.ms >= from_ms && s.ms < to_ms && s.light == light ? 1 : 0;
    }
    return n;
}

size_t in_window(const std::vector<Sample>& samples, uint64_t from_ms, uint64_t to_ms) {
    size_t n = 0;
    for (const Sample& s : samples) {
        n += s.ms >= from_ms && s.ms < to_ms ? 1 : 0;
    }
    return n;
}

class StartupDfuHookTest : public wren::test::KesuTest {
protected:
    // In a body: Start held (or not) from power-up, the image booted.
    static void boot(bool start_held) {
        board();  // the controls at rest, as at power-on
        if (start_held) {
            board().press(Button::StartPause);
        }
        mirel_init_services();
    }
};

// Without a host the link never comes up in this boot: its handshake
// window closes one second after the link service starts, for good. So the
// light stays red; a link that comes up ends the sequence only within the
// first three seconds (below).
TEST_F(StartupDfuHookTest, StartHeldWithTheLinkDownBlinksOrangeThenTurnsSteadyRedAfterThreeSeconds) {
    std::vector<Sample> samples;
    auto outcome = run_kernel([&] {
        boot(/*start_held=*/true);
        samples = watch(8000);
    });
    EXPECT_FINISHED(outcome);
    // Orange, blinking (500 ms on, 500 ms off), for three seconds.
    EXPECT_GT(count(samples, 100, 2900, Light::Orange), 80u);
    EXPECT_GT(count(samples, 100, 2900, Light::Off), 80u);
    EXPECT_EQ(count(samples, 100, 2900, Light::Orange) + count(samples, 100, 2900, Light::Off),
              in_window(samples, 100, 2900));
    // Then steady red while the link is down.
    EXPECT_EQ(count(samples, 3100, 8000, Light::Red), in_window(samples, 3100, 8000));
}

TEST_F(StartupDfuHookTest, ALinkThatComesUpWithinThreeSecondsOnlyBlinksTheLightBriefly) {
    std::vector<Sample> samples;
    uint64_t up_ms = 0;
    auto outcome = run_kernel([&] {
        HostPeer peer;
        peer.start();
        boot(/*start_held=*/true);
        ASSERT_TRUE(peer.wait_handshake(2000));
        up_ms = *peer.up_at_ms();
        samples = watch(5000);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_LT(up_ms, 1000u);
    EXPECT_EQ(count(samples, up_ms + 50, 5000, Light::Off), in_window(samples, up_ms + 50, 5000));
    EXPECT_EQ(count(samples, 0, 5000, Light::Red), 0u);
}

TEST_F(StartupDfuHookTest, WithStartNotHeldAtBootTheLightIsNotTouched) {
    std::vector<Sample> samples;
    auto outcome = run_kernel([&] {
        boot(/*start_held=*/false);
        samples = watch(4000);
        // Pressed after the boot: not the gesture.
        board().press(Button::StartPause);
        auto more = watch(4000);
        samples.insert(samples.end(), more.begin(), more.end());
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(count(samples, 0, 10000, Light::Off), samples.size());
}

TEST_F(StartupDfuHookTest, WithStartHeldAndTheLinkAlreadyUpTheHookEndsAtOnceWithTheLightOff) {
    uint64_t took_ns = 0;
    std::vector<Sample> samples;
    auto outcome = run_kernel([&] {
        HostPeer peer;
        peer.start();
        board();
        board().press(Button::StartPause);
        mirel_init_services();
        ASSERT_TRUE(peer.wait_handshake(2000));
        advance_ms(100);  // Start debounced, the boot's own hook long done
        const uint64_t start = now_ns();
        startup_dfu_hook_on_system_start();
        took_ns = now_ns() - start;
        samples = watch(2000);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_LT(took_ns, 5'000'000u);
    EXPECT_EQ(count(samples, 0, 100000, Light::Off), samples.size());
}

}  // namespace
