// Power cuts at every flash operation of a scripted sequence: after each
// cut and reopen, every key holds its value from before the operation that
// was cut or from after it (erase-all: all before or none), counters never
// go back, no other key changed, and the store goes on working. Cuts during
// the repair that a reopen does leave the same state.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/nvm3/nvm3.h"
#include "tests/lib/nvm3/nvm3_flash.h"
#include "tests/lib/nvm3/nvm3_script.h"

namespace {

using namespace wren::test;
using wren::sim::nwp::PowerCutPlan;

constexpr size_t kScriptLength = 320;
constexpr uint32_t kScriptSeed = 2024;

std::string describe(const StoreState& state) {
    std::string text;
    for (const auto& [key, value] : state) {
        char line[96];
        std::snprintf(line, sizeof line, "  0x%x: %s %u/%zu\n", key, value.counter ? "counter" : "data", value.count,
                      value.data.size());
        text += line;
    }
    return text.empty() ? "  (empty)\n" : text;
}

// Whether `seen` is what the store may hold after `op` was cut: the state
// before it, or after it (one key changed, or all gone for erase-all).
bool acceptable(const StoreState& seen, const StoreState& before, const StoreState& after) {
    return seen == before || seen == after;
}

struct ScriptRun {
    bool cut = false;
    size_t op = 0;                   // the operation the cut fell in
    std::vector<StoreState> states;  // states[i]: before operation i
};

// Runs the script on `flash` until the chip loses its power.
ScriptRun run_script(Nvm3Flash& flash, const std::vector<ScriptOp>& script) {
    ScriptRun run;
    Nvm3Handle store{};
    EXPECT_EQ(flash.open(store), Nvm3StatusOk);
    StoreState state;
    for (size_t i = 0; i < script.size(); ++i) {
        run.states.push_back(state);
        const Nvm3Status status = run_op(&store, script[i]);
        if (!flash.chip().powered()) {
            run.cut = true;
            run.op = i;
            return run;
        }
        EXPECT_EQ(status, Nvm3StatusOk) << "operation " << i;
        state = apply_to_model(state, script[i]);
    }
    run.states.push_back(state);
    return run;
}

TEST(Nvm3PowerCutTest, ACutAtAnyFlashOperationLosesAtMostTheOperationInProgress) {
    const auto script = make_script(kScriptLength, kScriptSeed);

    // The uncut run: how many flash operations the script makes.
    uint64_t programs = 0;
    uint64_t erases = 0;
    {
        Nvm3Flash flash;
        const ScriptRun run = run_script(flash, script);
        ASSERT_FALSE(run.cut);
        programs = flash.chip().programs();
        erases = flash.chip().erases();
        Nvm3Handle store{};
        ASSERT_EQ(flash.open(store), Nvm3StatusOk);
        EXPECT_EQ(read_state(&store), run.states.back());
    }
    const uint64_t cut_points = programs + erases;
    ASSERT_GT(erases, 20u) << "the script must repack the area several times over";
    std::printf("[ power cuts ] %llu cut points: %llu programs, %llu erases\n",
                static_cast<unsigned long long>(cut_points), static_cast<unsigned long long>(programs),
                static_cast<unsigned long long>(erases));

    size_t repair_cuts = 0;
    for (uint64_t k = 1; k <= cut_points; ++k) {
        Nvm3Flash flash;
        PowerCutPlan plan;
        plan.trigger = PowerCutPlan::Trigger::Operation;
        plan.count = k;
        plan.seed = k * 7919;
        flash.chip().plan_power_cut(plan);
        const ScriptRun run = run_script(flash, script);
        ASSERT_TRUE(run.cut) << "cut point " << k;
        const StoreState& before = run.states[run.op];
        const StoreState after = apply_to_model(before, script[run.op]);

        // Power back: the store opens on what the cut left.
        flash.chip().power_on();
        const std::vector<uint8_t> torn = flash.cells();
        Nvm3Handle store{};
        ASSERT_EQ(flash.open(store), Nvm3StatusOk) << "cut point " << k;
        const auto seen = read_state(&store);
        ASSERT_TRUE(seen.has_value()) << "cut point " << k;
        ASSERT_TRUE(acceptable(*seen, before, after))
            << "cut point " << k << " in operation " << run.op << "\nbefore:\n"
            << describe(before) << "after:\n"
            << describe(after) << "seen:\n"
            << describe(*seen);
        Nvm3Statistics statistics{};
        ASSERT_EQ(nvm3_getStatistics(&store, &statistics), Nvm3StatusOk);
        EXPECT_EQ(statistics.objects, seen->size()) << "cut point " << k;

        // It goes on working: the rest of the script's first operations.
        StoreState state = *seen;
        for (size_t i = run.op + 1; i < std::min(script.size(), run.op + 6); ++i) {
            if (script[i].kind == ScriptOp::Kind::Delete && state.count(script[i].key) == 0) {
                continue;
            }
            ASSERT_EQ(run_op(&store, script[i]), Nvm3StatusOk) << "cut point " << k << ", then operation " << i;
            state = apply_to_model(state, script[i]);
        }
        ASSERT_EQ(read_state(&store), state) << "cut point " << k;
        EXPECT_EQ(flash.chip().program_conflicts(), 0u) << "cut point " << k << ": programmed over torn cells";
        // And what it wrote after the cut is there after the next reopen.
        Nvm3Handle later{};
        ASSERT_EQ(flash.open(later), Nvm3StatusOk) << "cut point " << k;
        ASSERT_EQ(read_state(&later), state) << "cut point " << k << ", reopened after the writes that followed";

        // Every 8th cut: cuts again at each flash operation of the reopen's
        // repair, then once more without; the state is the one seen above.
        if (k % 8 != 0) {
            continue;
        }
        for (uint64_t m = 1;; ++m) {
            flash.cells() = torn;
            flash.chip().power_on();
            PowerCutPlan again;
            again.trigger = PowerCutPlan::Trigger::Operation;
            again.count = m;
            again.seed = m * 104729 + k;
            flash.chip().plan_power_cut(again);
            Nvm3Handle repairing{};
            const Nvm3Status status = flash.open(repairing);
            if (flash.chip().powered()) {
                flash.chip().cancel_power_cut();
                ASSERT_EQ(status, Nvm3StatusOk);
                break;  // the repair has fewer than m operations
            }
            ++repair_cuts;
            flash.chip().power_on();
            Nvm3Handle reopened{};
            ASSERT_EQ(flash.open(reopened), Nvm3StatusOk) << "cut point " << k << ", repair cut " << m;
            ASSERT_EQ(read_state(&reopened), seen) << "cut point " << k << ", repair cut " << m;
        }
    }
    std::printf("[ power cuts ] %zu more cuts during the repairs of reopens\n", repair_cuts);
}

}  // namespace
