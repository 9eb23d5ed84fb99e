// Time-outs measured in ticks, across the wrap of the 32-bit tick counter.
#include "lib/rtos/test_hooks.h"
#include "tests/lib/rtos/rtos_test.h"

namespace rtos_test {
namespace {

using wren::test::advance_ms;

// The parameter is the tick value the counter is set to before the scenario starts.
class TickWrap : public KernelTest, public ::testing::WithParamInterface<rtos::Tick> {};

// The same scenario from an ordinary tick and from just before the wrap.
TEST_P(TickWrap, TimeOutsEndAtTheirTickWhereverTheCounterStands) {
    const rtos::Tick origin = GetParam();
    auto outcome = run_firmware([&] {
        // From 0xFFFFFFF0, the 5-tick delay reaches 0xFFFFFFF5, and the 0x20-tick wait below then
        // crosses zero to end at 0x15.
        rtos::kernel_set_tick_for_test(origin);
        EXPECT_EQ(rtos::tick_count(), origin);

        rtos::task_delay(5);
        EXPECT_EQ(rtos::tick_count(), static_cast<rtos::Tick>(origin + 5));

        WordQueue<1> queue;
        uint32_t value = 0;
        rtos::Tick start = rtos::tick_count();
        // An empty capacity-1 queue makes receive wait out its 0x20 ticks and return false; the
        // elapsed count is taken in Tick so that it wraps.
        EXPECT_FALSE(rtos::queue_receive(queue.handle, &value, 0x20));
        EXPECT_EQ(static_cast<rtos::Tick>(rtos::tick_count() - start), 0x20u);

        rtos::TimeOut timeout{};
        // From here, check_for_timeout measures against the tick recorded here: 0x30 - 0x18 leaves
        // 0x18 remaining, 0x17 more leaves 1, and the last tick expires the wait with remaining 0.
        rtos::set_timeout_state(&timeout);
        rtos::Tick remaining = 0x30;
        advance_ms(0x18);
        EXPECT_FALSE(rtos::check_for_timeout(&timeout, &remaining));
        EXPECT_EQ(remaining, 0x18u);
        advance_ms(0x17);
        EXPECT_FALSE(rtos::check_for_timeout(&timeout, &remaining));
        EXPECT_EQ(remaining, 1u);
        advance_ms(1);
        EXPECT_TRUE(rtos::check_for_timeout(&timeout, &remaining));
        EXPECT_EQ(remaining, 0u);
    });
    EXPECT_FINISHED(outcome);
}

// 0xFFFFFFF0 is 16 ticks before the wrap, and the scenario spans 5 + 0x20 + 0x30 = 0x55 ticks, so
// every wait after the delay crosses it. 0x100 runs the same steps without crossing.
INSTANTIATE_TEST_SUITE_P(Origins, TickWrap, ::testing::Values(0x100u, 0xFFFFFFF0u),
                         [](const auto& p) { return std::string(p.index == 0 ? "Ordinary" : "JustBeforeTheWrap"); });

TEST_F(KernelTest, TimeOutExpiresAfterAWholeWrapOfTheTickCounter) {
    auto outcome = run_firmware([&] {
        rtos::TimeOut timeout{};
        rtos::set_timeout_state(&timeout);
        const rtos::Tick entered = rtos::tick_count();
        // 2^32 - 1 ticks later, then one more: the counter reads what it read
        // on entry, and only the wrap count tells the time apart.
        rtos::kernel_set_tick_for_test(entered - 1);
        advance_ms(1);
        EXPECT_EQ(rtos::tick_count(), entered);
        rtos::Tick remaining = 100;
        // A zero tick difference alone would leave 100 ticks to wait; the expected true shows the
        // full wrap is counted as elapsed time.
        EXPECT_TRUE(rtos::check_for_timeout(&timeout, &remaining));
    });
    EXPECT_FINISHED(outcome);
}

// kWaitForever is exempt from expiry: the same full wrap of the counter gives false and leaves
// remaining unchanged.
TEST_F(KernelTest, WaitingForeverNeverTimesOut) {
    auto outcome = run_firmware([&] {
        rtos::TimeOut timeout{};
        rtos::set_timeout_state(&timeout);
        rtos::kernel_set_tick_for_test(rtos::tick_count() - 1);
        advance_ms(1);
        rtos::Tick remaining = rtos::kWaitForever;
        EXPECT_FALSE(rtos::check_for_timeout(&timeout, &remaining));
        EXPECT_EQ(remaining, rtos::kWaitForever);
    });
    EXPECT_FINISHED(outcome);
}

}  // namespace
}  // namespace rtos_test
