// Fault handlers: the cause text each writes to the log outputs and the
// crash message it ends with.
#include <ostream>
#include <string>

#include "sim/soc/fault_status.h"
#include "sim/soc/fault_status_model.h"
#include "tests/support/case_name.h"
#include "tests/targets/wren/kesu_hal/hal_test.h"

namespace {

using wren::sim::soc::fault_status_model;
using wren::sim::soc::FaultStatus;
using wren::test::KesuTest;
using wren::test::KesuTestOptions;

namespace exc = wren::sim::exception;

// What the crash report that follows a fault description begins with.
constexpr const char* kCrashReportStart = "\r\n\x1b[0;31m[CRASH]";

// One fault to raise: its exception number, the status registers it reports, the text expected
// before the crash report and the halt message.
struct FaultCase {
    const char* name;
    unsigned exception_number;
    FaultStatus status;
    const char* text;     // written before the crash report
    const char* message;  // the crash message
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class FaultTest : public KesuTest, public ::testing::WithParamInterface<FaultCase> {};

// The log must begin with the case's exact text and be followed at once by the crash report's
// start; with empty text the log begins with the crash report.
TEST_P(FaultTest, WritesItsCausesThenCrashesWithItsMessage) {
    const FaultCase c = GetParam();
    auto outcome = run_kernel([&] {
        // Cleared inside the kernel run, so output written before the fault is not part of the
        // compared text.
        wren::test::clear_captured_log();
        fault_status_model().raise(c.exception_number, c.status);
    });
    ASSERT_TRUE(outcome.halted);
    EXPECT_EQ(outcome.halt_message, c.message);
    const std::string text = wren::test::captured_log();
    ASSERT_EQ(text.substr(0, std::string(c.text).size()), c.text);
    // The crash report's start must sit right at the end of the expected text, with nothing
    // between them.
    EXPECT_EQ(text.substr(std::string(c.text).size(), std::string(kCrashReportStart).size()), kCrashReportStart);
}

// All six bus-fault causes, so one case prints every cause line; the address-valid bit is added
// separately by each case.
constexpr uint32_t kAllBusCauses = kCoreFaultBusLazyStacking | kCoreFaultBusStacking | kCoreFaultBusUnstacking |
                                   kCoreFaultBusImprecise | kCoreFaultBusPrecise | kCoreFaultBusInstruction;
constexpr uint32_t kAllUsageCauses = kCoreFaultDivideByZero | kCoreFaultUnaligned | kCoreFaultNoCoprocessor |
                                     kCoreFaultInvalidPc | kCoreFaultInvalidState | kCoreFaultUndefinedInstruction;

// The MemManage addresses 0x000F'FFFF and 0x0010'0000 fall on either side of the limit between the
// null-dereference message and the MPU-fault message; a bus fault prints its address only when the
// address-valid bit is set.
const FaultCase kFaultCases[] = {
    {"Nmi", exc::kNmi, {}, "", "NMIHandler"},
    {"HardFault", exc::kHardFault, {}, "", "HardFault"},
    {"MemManageNearNull",
     exc::kMemManage,
     {.cfsr = kCoreFaultDataAccessViolation | kCoreFaultMemAddressValid, .mmfar = 0x000F'FFFF, .bfar = 0},
     "",
     "NULL pointer dereference"},
    {"MemManageElsewhere",
     exc::kMemManage,
     {.cfsr = kCoreFaultDataAccessViolation | kCoreFaultMemAddressValid, .mmfar = 0x0010'0000, .bfar = 0},
     "",
     "MPU fault, possibly stack overflow"},
    {"MemManageWhileStacking",
     exc::kMemManage,
     {.cfsr = kCoreFaultMemStacking, .mmfar = 0, .bfar = 0},
     "",
     "MemManage fault, possibly stack overflow"},
    {"MemManageOther",
     exc::kMemManage,
     {.cfsr = kCoreFaultInstructionAccessViolation, .mmfar = 0, .bfar = 0},
     "",
     "MemManage"},
    {"BusFaultEveryCauseAtNull",
     exc::kBusFault,
     {.cfsr = kAllBusCauses | kCoreFaultBusAddressValid, .mmfar = 0, .bfar = 0},
     "\r\n\x1b[0;31mBus fault:\r\n"
     " - lazy stacking for exception entry\r\n"
     " - stacking for exception entry\r\n"
     " - unstacking for exception return\r\n"
     " - imprecise data access\r\n"
     " - precise data access\r\n"
     " - instruction\r\n"
     " -- at 0x00000000\r\n"
     " -- NULL pointer dereference"
     "\x1b[0m\r\n",
     "BusFault"},
    {"BusFaultPreciseAtAddress",
     exc::kBusFault,
     {.cfsr = kCoreFaultBusPrecise | kCoreFaultBusAddressValid, .mmfar = 0, .bfar = 0x0004'0a1c},
     "\r\n\x1b[0;31mBus fault:\r\n"
     " - precise data access\r\n"
     " -- at 0x00040a1c\r\n"
     "\x1b[0m\r\n",
     "BusFault"},
    {"BusFaultImpreciseWithoutAddress",
     exc::kBusFault,
     {.cfsr = kCoreFaultBusImprecise, .mmfar = 0, .bfar = 0},
     "\r\n\x1b[0;31mBus fault:\r\n"
     " - imprecise data access\r\n"
     "\x1b[0m\r\n",
     "BusFault"},
    {"UsageFaultEveryCause",
     exc::kUsageFault,
     {.cfsr = kAllUsageCauses, .mmfar = 0, .bfar = 0},
     "\r\n\x1b[0;31mUsage fault\r\n"
     " - division by zero\r\n"
     " - unaligned access\r\n"
     " - no coprocessor\r\n"
     " - invalid PC\r\n"
     " - invalid state\r\n"
     " - undefined instruction\r\n"
     "possible stack overflow\r\n"
     "\x1b[0m",
     "UsageFault"},
    {"UsageFaultDivisionByZero",
     exc::kUsageFault,
     {.cfsr = kCoreFaultDivideByZero, .mmfar = 0, .bfar = 0},
     "\r\n\x1b[0;31mUsage fault\r\n"
     " - division by zero\r\n"
     "possible stack overflow\r\n"
     "\x1b[0m",
     "UsageFault"},
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(kFaultCases), wren::test::CaseName());

class FaultEscalationTest : public KesuTest {};

// With hal_init off, the bus fault is not handled as a bus fault: the halt message is HardFault's.
TEST_F(FaultEscalationTest, BusFaultBeforeTheInterruptManagerStartsIsAHardFault) {
    KesuTestOptions options;
    options.hal_init = false;
    auto outcome = run_kernel(
        [] {
            fault_status_model().raise(exc::kBusFault,
                                       FaultStatus{.cfsr = kCoreFaultBusPrecise, .mmfar = 0, .bfar = 0});
        },
        options);
    ASSERT_TRUE(outcome.halted);
    EXPECT_EQ(outcome.halt_message, "HardFault");
}

}  // namespace
