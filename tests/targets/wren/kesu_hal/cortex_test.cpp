// Cycle-counter timers and delays, in simulated time.
#include "targets/wren/kesu_hal/cortex.h"

#include <ostream>
#include <string>

#include "lib/kesu/core/kernel.h"
#include "sim/soc/clock.h"
#include "sim/soc/core.h"
#include "tests/support/case_name.h"
#include "tests/targets/wren/kesu_hal/hal_test.h"

namespace {

using wren::test::KesuTest;
using wren::test::now_ns;

class CortexTest : public KesuTest {};

TEST_F(CortexTest, DelayLastsTheAskedTimeAtEitherCoreClock) {
    uint64_t at_180_mhz = 0;
    uint64_t at_40_mhz = 0;
    auto outcome = run_kernel([&] {
        uint64_t start = now_ns();
        // The first delay runs at the 180 MHz core clock that the fixture's HAL start-up sets.
        kesu_hal_cortex_delay_us(1000);
        at_180_mhz = now_ns() - start;

        // Moves the core to the reference clock, so the same delay has to count a different number
        // of cycles per microsecond.
        ASSERT_EQ(clk_m4_soc_clk_config(M4SocClockSourceReference, 0), SocClockOk);
        start = now_ns();
        kesu_hal_cortex_delay_us(1000);
        at_40_mhz = now_ns() - start;
    });
    EXPECT_FINISHED(outcome);
    // At least the time asked, at most a few counter reads more.
    EXPECT_GE(at_180_mhz, 1'000'000u);
    // The slack is 1 µs at 180 MHz but 4 µs at 40 MHz, because each read of the counter takes
    // longer at the slower clock.
    EXPECT_LT(at_180_mhz, 1'001'000u);
    EXPECT_GE(at_40_mhz, 1'000'000u);
    EXPECT_LT(at_40_mhz, 1'004'000u);
}

TEST_F(CortexTest, TimerExpiresAtItsTimeAcrossAWrapOfTheCounter) {
    uint32_t start_count = 0;
    uint32_t end_count = 0;
    bool expired_at_once = true;
    uint64_t waited_ns = 0;
    auto outcome = run_kernel([&] {
        // Move to about 5 ms before the 32-bit counter wraps (every
        // 23.86 s at 180 MHz).
        const uint32_t to_wrap = 0xFFFF'FFFFu - core_dwt_cycle_count();
        // 180'000 cycles make 1 ms at 180 MHz, so this waits until about 5 ms of counting are left
        // before the wrap. A 10 ms timer started there must span the wrap.
        kesu_delay_tick(to_wrap / 180'000u - 5);

        const uint64_t start = now_ns();
        const KesuHalCortexTimer timer = kesu_hal_cortex_timer_get(10'000);
        start_count = timer.start;
        // A timer that reads as expired right after it is created would show that its comparison
        // fails across the wrap.
        expired_at_once = kesu_hal_cortex_timer_is_expired(timer);
        while (!kesu_hal_cortex_timer_is_expired(timer)) {
        }
        end_count = core_dwt_cycle_count();
        waited_ns = now_ns() - start;
    });
    EXPECT_FINISHED(outcome);
    // The end count is below the start count only if the counter wrapped during the wait.
    EXPECT_GT(start_count, end_count) << "the counter did not wrap during the wait";
    EXPECT_FALSE(expired_at_once);
    EXPECT_GE(waited_ns, 10'000'000u);
    // The loop polls, so it may overshoot the 10 ms by at most 1 µs.
    EXPECT_LT(waited_ns, 10'001'000u);
}

struct LimitCase {
    const char* name;
    uint32_t timeout_us;
    bool accepted;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
    *os << c.name;
}

class CortexLimitTest : public KesuTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(CortexLimitTest, TimeoutMustStayBelowOneWrapOfTheCounter) {
    const LimitCase c = GetParam();
    uint32_t value = 0;
    auto outcome = run_kernel([&] { value = kesu_hal_cortex_timer_get(c.timeout_us).value; });
    if (c.accepted) {
        EXPECT_FINISHED(outcome);
        // At 180 cycles per µs, the last accepted timeout of 23'860'928 µs gives 4'294'967'040
        // cycles.
        EXPECT_EQ(value, c.timeout_us * 180u);
    } else {
        EXPECT_HALT(outcome, "kesu_check failed");
    }
}

// The first refused value is one microsecond above the last accepted one; the largest value would
// overflow the multiplication.
INSTANTIATE_TEST_SUITE_P(Limits, CortexLimitTest,
                         ::testing::Values(LimitCase{"LastAccepted", 23'860'928, true},
                                           LimitCase{"FirstRefused", 23'860'929, false},
                                           LimitCase{"Largest", 0xFFFF'FFFF, false}),
                         wren::test::CaseName());

}  // namespace
