// Peripheral clock gates: each member reaches its bank's bit, and a gate
// turned on (off) twice stops the system.
#include "targets/wren/kesu_hal/bus.h"

#include <ostream>
#include <string>

#include "sim/soc/clock.h"
#include "sim/soc/clock_model.h"
#include "tests/support/case_name.h"
#include "tests/targets/wren/kesu_hal/hal_test.h"

namespace {

using wren::sim::soc::clock_model;
using wren::test::KesuTest;

// Each case pairs a bus member with the gate bank register and the single bit that member should
// change in the clock model.
struct GateCase {
    const char* name;
    KesuHalBus bus;
    SocClockRegister bank;
    uint32_t bit;
};

class BusTest : public KesuTest {};

TEST_F(BusTest, EnableAndDisableChangeOnlyTheirGateInTheirBank) {
    // Gates no start-up code turns on, at least one of each bank.
    const GateCase cases[] = {
        {"USART1_PCLK", KesuHalBusUSART1_PCLK, SocClockRegisterM4GateSet1, 1u << 0},
        {"ULPSS_CLK", KesuHalBusULPSS_CLK, SocClockRegisterM4GateSet1, 1u << 28},
        {"QEI_PCLK", KesuHalBusQEI_PCLK, SocClockRegisterM4GateSet2, 1u << 13},
        {"I2SM_PCLK", KesuHalBusI2SM_PCLK, SocClockRegisterM4GateSet2, 1u << 12},
        {"I2C_CLK", KesuHalBusI2C_CLK, SocClockRegisterM4GateSet3, 1u << 12},
        {"UlpTIMER_PCLK_EN", KesuHalBusUlpTIMER_PCLK_EN, SocClockRegisterUlpGate, 1u << 8},
        {"UlpPCLK_UART", KesuHalBusUlpPCLK_UART, SocClockRegisterUlpGate, 1u << 20},
    };
    // The four gate banks are read before and after every switch, so that a write landing in the
    // wrong bank shows up as a mismatch; `before` holds one entry per bank, in this order.
    const SocClockRegister banks[] = {SocClockRegisterM4GateSet1, SocClockRegisterM4GateSet2,
                                      SocClockRegisterM4GateSet3, SocClockRegisterUlpGate};
    // `run_kernel` runs the lambda inside the simulated kernel, and `EXPECT_FINISHED` then checks
    // that it returned without a halt.
    auto outcome = run_kernel([&] {
        for (const GateCase& c : cases) {
            SCOPED_TRACE(c.name);
            // A fresh snapshot for every case lets each case start from whatever the earlier cases
            // left behind.
            uint32_t before[4];
            for (int i = 0; i < 4; ++i) {
                before[i] = clock_model().gates(banks[i]);
            }
            kesu_hal_bus_enable(c.bus);
            for (int i = 0; i < 4; ++i) {
                // Only the case's own bank may change, and only by its bit. For QEI_PCLK, GateSet2
                // must read `before | 0x2000` while the other three banks keep their snapshot. The
                // cases are gates that start-up leaves off, so the OR is a real change.
                EXPECT_EQ(clock_model().gates(banks[i]), banks[i] == c.bank ? before[i] | c.bit : before[i]);
            }
            kesu_hal_bus_disable(c.bus);
            for (int i = 0; i < 4; ++i) {
                // Disabling must restore every bank exactly, which holds only because the gate was
                // off when the case began.
                EXPECT_EQ(clock_model().gates(banks[i]), before[i]);
            }
        }
    });
    EXPECT_FINISHED(outcome);
}

// `name` labels the case in output, and `act` is the misuse that must stop the system.
struct MisuseCase {
    const char* name;
    void (*act)();
};

// gtest uses this to print a failing parameter by its name instead of by its raw bytes.
void PrintTo(const MisuseCase& c, std::ostream* os) {
    *os << c.name;
}

class BusMisuseTest : public KesuTest, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(BusMisuseTest, StopsTheSystemWithAFailedCheck) {
    const MisuseCase c = GetParam();
    auto outcome = run_kernel([&] { c.act(); });
    EXPECT_HALT(outcome, "kesu_check failed");
}

const MisuseCase kMisuseCases[] = {
    {"EnableTwice",
     [] {
         // The first enable succeeds; the second, on a gate that is already on, is the misuse.
         kesu_hal_bus_enable(KesuHalBusQEI_PCLK);
         kesu_hal_bus_enable(KesuHalBusQEI_PCLK);
     }},
    {"EnableTwiceInTheUlpBank",
     [] {
         kesu_hal_bus_enable(KesuHalBusUlpSCLK_UART);
         kesu_hal_bus_enable(KesuHalBusUlpSCLK_UART);
     }},
    // The random generator's gate is on after the HAL's start-up.
    {"EnableAGateTheHalStartupTurnedOn", [] { kesu_hal_bus_enable(KesuHalBusHWRNG_PCLK); }},
    {"DisableAGateThatIsOff", [] { kesu_hal_bus_disable(KesuHalBusI2C_CLK); }},
    {"DisableAUlpGateThatIsOff", [] { kesu_hal_bus_disable(KesuHalBusUlpTIMER_PCLK_EN); }},
    {"EnableBeyondTheLastGate", [] { kesu_hal_bus_enable(KesuHalBusMAX); }},
    {"DisableBeyondTheLastGate", [] { kesu_hal_bus_disable(KesuHalBusMAX); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, BusMisuseTest, ::testing::ValuesIn(kMisuseCases), wren::test::CaseName());

}  // namespace
