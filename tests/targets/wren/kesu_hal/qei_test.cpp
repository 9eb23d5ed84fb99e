// The encoder driver's interrupt state machine, driven by the board's
// encoder through the pins and the encoder interface: the first count at
// once, then one report per velocity window, and rest after a window without
// counts.
#include "targets/wren/kesu_hal/qei.h"

#include <cstdint>
#include <vector>

#include "lib/kesu/core/kernel.h"
#include "sim/board/board.h"
#include "sim/soc/core.h"
#include "sim/soc/qei.h"
#include "sim/soc/qei_model.h"
#include "tests/targets/wren/kesu_hal/hal_test.h"

namespace {

using wren::sim::board::board;
using wren::sim::board::kEncoderEdgeIntervalNs;
using wren::sim::soc::qei_model;
using wren::test::KesuTest;
using wren::test::now_ns;
using wren::test::wait_for;

constexpr uint32_t kFirstIrqException = 16;
constexpr uint64_t kStepNs = 2 * kEncoderEdgeIntervalNs;
// 10000 x 512 cycles of the 180 MHz clock.
constexpr uint64_t kWindowNs = 28'444'445;
// Reading the cycle counter lets a few cycles pass; the interrupt path reads
// it a handful of times.
constexpr uint64_t kAccountingSlackNs = 2'000;

struct Report {
    int16_t delta;
    uint64_t at_ns;
    uint32_t ipsr;
    const void* context;
};
std::vector<Report> g_reports;

void on_delta(int16_t delta, void* context) {
    g_reports.push_back(Report{delta, now_ns(), core_get_ipsr(), context});
}

class QeiTest : public KesuTest {
protected:
    void SetUp() override {
        g_reports.clear();
    }

    // The encoder at rest on the board, the driver initialised with the
    // callback, as the input service does it. Returns the time it is ready.
    static uint64_t start_encoder(void* context) {
        board().reset();
        kesu_hal_qei_init();
        kesu_hal_qei_set_delta_pos_callback(&on_delta, context);
        return now_ns();
    }

    static std::vector<int16_t> deltas() {
        std::vector<int16_t> result;
        for (const Report& report : g_reports) {
            result.push_back(report.delta);
        }
        return result;
    }
};

TEST_F(QeiTest, FirstCountFromRestIsReportedAtOnceInTheEncoderInterrupt) {
    int context = 0;
    uint64_t turned_at = 0;
    auto outcome = run_kernel([&] {
        start_encoder(&context);
        turned_at = now_ns();
        board().turn_encoder(1);
        kesu_delay_tick(1);
    });
    EXPECT_FINISHED(outcome);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].delta, 1);
    // At the count's instant, but for the cycle-counter reads of the
    // interrupt manager's time accounting.
    EXPECT_GE(g_reports[0].at_ns, turned_at);
    EXPECT_LT(g_reports[0].at_ns, turned_at + kAccountingSlackNs);
    EXPECT_EQ(g_reports[0].ipsr, kFirstIrqException + kQeiIrq);
    EXPECT_EQ(g_reports[0].context, &context);
}

TEST_F(QeiTest, MovementIsReportedOncePerWindowAndAWindowWithoutCountsReturnsToRest) {
    uint64_t turned_at = 0;
    uint32_t position_at_rest = 1;
    KesuHalQeiState state_at_rest = HalQeiStateRotation;
    auto outcome = run_kernel([&] {
        start_encoder(nullptr);
        turned_at = now_ns();
        board().turn_encoder(5);  // counts at 0, 4, 8, 12 and 16 ms
        kesu_delay_tick(100);
        position_at_rest = qei_model().position();
        state_at_rest = kesu_hal_qei.state;
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(deltas(), (std::vector<int16_t>{1, 4}));
    ASSERT_EQ(g_reports.size(), 2u);
    EXPECT_GE(g_reports[1].at_ns, turned_at + kWindowNs) << "the first window's end";
    EXPECT_LT(g_reports[1].at_ns, turned_at + kWindowNs + kAccountingSlackNs);
    EXPECT_EQ(position_at_rest, 0u) << "the counter is zeroed at rest";
    EXPECT_EQ(state_at_rest, HalQeiStateIDLE);
}

TEST_F(QeiTest, MovementAfterRestIsReportedAgainstZeroAgain) {
    auto outcome = run_kernel([&] {
        start_encoder(nullptr);
        board().turn_encoder(3);
        ASSERT_TRUE(wait_for([] { return kesu_hal_qei.state == HalQeiStateIDLE && g_reports.size() == 2; }, 200));
        board().turn_encoder(2);
        kesu_delay_tick(100);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(deltas(), (std::vector<int16_t>{1, 2, 1, 1}));
}

TEST_F(QeiTest, CounterClockwiseTurnsAreReportedNegative) {
    auto outcome = run_kernel([&] {
        start_encoder(nullptr);
        board().turn_encoder(-3);
        kesu_delay_tick(100);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(deltas(), (std::vector<int16_t>{-1, -2}));
}

TEST_F(QeiTest, TurningWithinOneStepBothWaysReportsTheNetMovement) {
    auto outcome = run_kernel([&] {
        start_encoder(nullptr);
        board().turn_encoder(4);
        board().turn_encoder(-2);
        kesu_delay_tick(150);
    });
    EXPECT_FINISHED(outcome);
    // +1 at once, then +3 - 2 within the first window (six steps of 4 ms).
    EXPECT_EQ(deltas(), (std::vector<int16_t>{1, 1}));
}

TEST_F(QeiTest, LowHalfOfTheCounterWrappingFrom65535To2IsReportedAsPlus3) {
    auto outcome = run_kernel([&] {
        const uint64_t start = start_encoder(nullptr);
        board().turn_encoder(8);  // counts at 0, 4, ..., 28 ms: reports +1, then +7 at the first window's end
        ASSERT_TRUE(wait_for([] { return g_reports.size() == 2; }, 100));
        ASSERT_LT(now_ns(), start + 8 * kStepNs) << "before the next turn's first count";
        // As if the encoder had gone on for 65527 more counts: the counter
        // and the driver's reference at 65535.
        qei_model().set_position(65535);
        kesu_hal_qei.pos = 65535;
        board().turn_encoder(3);
        kesu_delay_tick(100);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(deltas(), (std::vector<int16_t>{1, 7, 3}));
}

TEST_F(QeiTest, NullCallbackStopsTheSystem) {
    auto outcome = run_kernel([] { kesu_hal_qei_set_delta_pos_callback(nullptr, nullptr); });
    EXPECT_HALT(outcome, "KesuHalQei callback pointer NULL");
}

}  // namespace
