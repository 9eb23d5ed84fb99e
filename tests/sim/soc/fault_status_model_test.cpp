// The fault status model: a raised fault latches its status for the handler
// and reaches the handler the core would take.
#include "sim/soc/fault_status_model.h"

#include <gtest/gtest.h>

#include <string>

#include "sim/soc/fault_status.h"
#include "tests/sim/soc/soc_test.h"
#include "tests/support/case_name.h"

namespace wren::sim::soc {
namespace {

using test::run_chip;
namespace exc = wren::sim::exception;

// Checks that fault_status_model().raise latches a fault status and takes the fault's own handler
// only when core_fault_enable set its bit, and HardFault otherwise. record_and_halt is installed
// for all four fault exceptions. It copies what a handler would read into g_seen and halts with
// the number of the exception taken, which each test compares. g_seen is global, so it holds
// whatever the last taken handler recorded.
FaultStatus g_seen;

void record_and_halt() {
    // Read through the same calls a handler uses, while the status is latched.
    g_seen = FaultStatus{core_fault_status(), core_fault_mem_address(), core_fault_bus_address()};
    // IPSR holds the active exception number, so the message names the handler actually taken.
    engine().halt(std::string("taken: ") + std::to_string(engine().cpu().ipsr()));
}

void install_fault_handlers() {
    for (unsigned e : {exc::kHardFault, exc::kMemManage, exc::kBusFault, exc::kUsageFault}) {
        engine().cpu().install(e, &record_and_halt, nullptr);
    }
}

struct RouteCase {
    const char* name;
    unsigned raised;
    uint32_t enables;
    unsigned taken;
};

class FaultStatusModelRoutes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(FaultStatusModelRoutes, AFaultToItsHandlerOnlyWhenEnabled) {
    const RouteCase& c = GetParam();
    auto outcome = run_chip([&] {
        install_fault_handlers();
        core_fault_enable(c.enables);
        // Every case raises the same status; only the exception raised and the enables differ.
        fault_status_model().raise(c.raised, FaultStatus{.cfsr = kCoreFaultBusPrecise, .mmfar = 0, .bfar = 0});
    });
    EXPECT_EQ(outcome.message, "taken: " + std::to_string(c.taken));
}

// A disabled fault goes to HardFault even when other faults are enabled, and HardFault is taken
// with no enables at all.
const RouteCase kRouteCases[] = {
    {"BusFaultEnabled", exc::kBusFault, kCoreFaultEnableBus, exc::kBusFault},
    {"BusFaultDisabledEscalates", exc::kBusFault, kCoreFaultEnableUsage | kCoreFaultEnableMemManage, exc::kHardFault},
    {"UsageFaultEnabled", exc::kUsageFault, kCoreFaultEnableUsage, exc::kUsageFault},
    {"UsageFaultDisabledEscalates", exc::kUsageFault, 0, exc::kHardFault},
    {"MemManageEnabled", exc::kMemManage, kCoreFaultEnableMemManage, exc::kMemManage},
    {"MemManageDisabledEscalates", exc::kMemManage, kCoreFaultEnableBus, exc::kHardFault},
    {"HardFaultAlwaysTaken", exc::kHardFault, 0, exc::kHardFault},
};

INSTANTIATE_TEST_SUITE_P(Cases, FaultStatusModelRoutes, ::testing::ValuesIn(kRouteCases), wren::test::CaseName());

TEST(FaultStatusModel, HandlerReadsTheLatchedStatusAndOnlyValidAddresses) {
    auto outcome = run_chip([] {
        install_fault_handlers();
        core_fault_enable(kCoreFaultEnableBus);
        // mmfar is given a value, but cfsr marks only the bus address valid, so only bfar should
        // come back.
        fault_status_model().raise(exc::kBusFault, FaultStatus{.cfsr = kCoreFaultBusPrecise | kCoreFaultBusAddressValid,
                                                               .mmfar = 0x1234,
                                                               .bfar = 0x4000'0010});
    });
    // 5 is the bus fault's exception number.
    EXPECT_EQ(outcome.message, "taken: 5");
    EXPECT_EQ(g_seen.cfsr, kCoreFaultBusPrecise | kCoreFaultBusAddressValid);
    EXPECT_EQ(g_seen.bfar, 0x4000'0010u);
    EXPECT_EQ(g_seen.mmfar, 0u) << "the memory fault address was not marked valid";
}

}  // namespace
}  // namespace wren::sim::soc
