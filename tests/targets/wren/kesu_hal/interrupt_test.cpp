// The interrupt manager: installing and removing routines, their priority,
// dispatch and its time accounting, and the names of exceptions.
#include "targets/wren/kesu_hal/interrupt.h"

#include <ostream>
#include <string>
#include <vector>

#include "lib/kesu/core/kernel.h"
#include "sim/soc/core.h"
#include "targets/wren/kesu_hal/cortex.h"
#include "tests/support/case_name.h"
#include "tests/targets/wren/kesu_hal/hal_test.h"

namespace {

using wren::test::KesuTest;
using wren::test::hal::chip;
using wren::test::hal::nvic_register;

// Each IRQ n runs as Cortex-M exception 16 + n, which is both what IPSR reads inside a routine and
// the index the core's priority table uses.
constexpr uint32_t kFirstIrqException = 16;
// These match the names table at the end of the file: 16 + 2 is TIMER0 and 16 + 49 is QEI.
constexpr uint32_t kTimer0Irq = 2;
constexpr uint32_t kTimer1Irq = 3;
constexpr uint32_t kQeiIrq = 49;

// One entry per run of routine, so a test can check which context was passed and which exception
// was active.
struct Call {
    void* context;
    uint32_t ipsr;
};
// Appended to by routine in call order.
std::vector<Call> g_calls;
// How long routine busy-waits, in microseconds. At 0 it returns at once; a fixed spin makes the
// time measured by the interrupt manager predictable.
uint32_t g_spin_us = 0;

void routine(void* context) {
    // IPSR is nonzero only in handler mode, so recording it shows the manager called the routine
    // from inside the interrupt.
    g_calls.push_back(Call{context, core_get_ipsr()});
    if (g_spin_us != 0) {
        kesu_hal_cortex_delay_us(g_spin_us);
    }
}

void other_routine(void* /*context*/) {}

class InterruptTest : public KesuTest {};

TEST_F(InterruptTest, DispatchCallsTheRoutineWithItsContextAndAddsItsCyclesToTheTotal) {
    int context_a = 0;
    int context_b = 0;
    uint32_t spent_short = 0;
    uint32_t spent_long = 0;
    auto outcome = run_kernel([&] {
        kesu_hal_interrupt_set_isr(KesuHalInterruptIdTimer0, &routine, &context_a);
        kesu_hal_interrupt_set_isr(KesuHalInterruptIdQEI, &routine, &context_b);

        // At 180 cycles per microsecond, this spin costs 1800 cycles and the later 100 µs spin
        // costs 18000.
        g_spin_us = 10;
        uint32_t before = kesu_hal_interrupt_get_time_in_isr_total();
        // The line is enabled by set_isr, so the simulated core takes the interrupt here and the
        // routine has run before the total is read again.
        core_nvic_set_pending(kTimer0Irq);
        // Unsigned subtraction still gives the right difference if the running total wraps between
        // the two reads.
        spent_short = kesu_hal_interrupt_get_time_in_isr_total() - before;

        g_spin_us = 100;
        before = kesu_hal_interrupt_get_time_in_isr_total();
        core_nvic_set_pending(kQeiIrq);
        spent_long = kesu_hal_interrupt_get_time_in_isr_total() - before;
    });
    EXPECT_FINISHED(outcome);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].context, &context_a);
    EXPECT_EQ(g_calls[0].ipsr, kFirstIrqException + kTimer0Irq);
    EXPECT_EQ(g_calls[1].context, &context_b);
    EXPECT_EQ(g_calls[1].ipsr, kFirstIrqException + kQeiIrq);
    // The routine's spin plus the few cycles that each read of the cycle
    // counter costs.
    EXPECT_GE(spent_short, 10u * 180u);
    EXPECT_LT(spent_short, 10u * 180u + 200u);
    EXPECT_GE(spent_long, 100u * 180u);
    EXPECT_LT(spent_long, 100u * 180u + 200u);
}

// The outer routine's measurement spans the nested one: each cycle counts
// once, or `top` shows more time in interrupts than there was.
void outer_routine(void* /*context*/) {
    // The QEI request is raised 50 µs into the outer routine, so the nested run falls in the
    // middle of the outer measurement.
    kesu_hal_cortex_delay_us(50);
    core_nvic_set_pending(kQeiIrq);  // higher priority: taken here, nested
    kesu_hal_cortex_delay_us(50);
}

TEST_F(InterruptTest, NestedRoutinesCountTheirCyclesOnce) {
    g_calls.clear();
    uint32_t spent = 0;
    auto outcome = run_kernel([&] {
        // Timer0 is set Low and QEI High, so QEI preempts. At equal priority the core would hold
        // QEI pending until outer_routine returned, and nothing would nest.
        kesu_hal_interrupt_set_isr_ex(KesuHalInterruptIdTimer0, KesuHalInterruptPriorityLow, &outer_routine, nullptr);
        kesu_hal_interrupt_set_isr_ex(KesuHalInterruptIdQEI, KesuHalInterruptPriorityHigh, &routine, nullptr);
        g_spin_us = 20;
        const uint32_t before = kesu_hal_interrupt_get_time_in_isr_total();
        core_nvic_set_pending(kTimer0Irq);
        spent = kesu_hal_interrupt_get_time_in_isr_total() - before;
    });
    EXPECT_FINISHED(outcome);
    // outer_routine records nothing, so the single entry is the nested QEI call.
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].ipsr, kFirstIrqException + kQeiIrq);
    // 120 µs of spinning in all, 20 of them nested inside the other 100.
    EXPECT_GE(spent, 120u * 180u);
    // 120 µs is 21600 cycles. The bound allows more slack than the single-routine test because two
    // routines' entries and exits read the counter.
    EXPECT_LT(spent, 120u * 180u + 300u);
}

TEST_F(InterruptTest, SystemTickCountsIntoTheTotalToo) {
    uint32_t spent = 0;
    auto outcome = run_kernel([&] {
        // Waiting one tick first starts the measurement just after a tick, so the next ten ticks
        // fall inside the window.
        kesu_delay_tick(1);
        const uint32_t before = kesu_hal_interrupt_get_time_in_isr_total();
        kesu_delay_tick(10);
        spent = kesu_hal_interrupt_get_time_in_isr_total() - before;
    });
    EXPECT_FINISHED(outcome);
    // Ten ticks, each measured by two reads of the counter and nothing else
    // interrupting.
    EXPECT_GE(spent, 10u * 32u);
    // That is 32 to 199 cycles per tick, since the tick routine itself does no spinning.
    EXPECT_LT(spent, 10u * 200u);
}

TEST_F(InterruptTest, PriorityMapsToNvicLevelTenMinusValue) {
    struct Case {
        KesuHalInterruptPriority priority;
        int level;
    };
    // One level per named step, from Lowest at 13 to Highest at 7, with KamiSama at 4. A larger
    // level number is a lower NVIC priority.
    const Case cases[] = {
        {KesuHalInterruptPriorityLowest, 13}, {KesuHalInterruptPriorityLower, 12},
        {KesuHalInterruptPriorityLow, 11},    {KesuHalInterruptPriorityNormal, 10},
        {KesuHalInterruptPriorityHigh, 9},    {KesuHalInterruptPriorityHigher, 8},
        {KesuHalInterruptPriorityHighest, 7}, {KesuHalInterruptPriorityKamiSama, 4},
    };
    auto outcome = run_kernel([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE("priority " + std::to_string(static_cast<int>(c.priority)));
            kesu_hal_interrupt_set_isr_ex(KesuHalInterruptIdTimer1, c.priority, &other_routine, nullptr);
            // The priority table is indexed by exception number, hence the 16 offset.
            EXPECT_EQ(chip().cpu().priority(kFirstIrqException + kTimer1Irq), nvic_register(c.level));
            EXPECT_TRUE(chip().cpu().irq_enabled(kTimer1Irq));
            // Installing a null routine removes it and disables the line. That also frees the
            // slot, so the next case's install does not trip the one-routine-per-interrupt check
            // in the misuse cases.
            kesu_hal_interrupt_set_isr_ex(KesuHalInterruptIdTimer1, c.priority, nullptr, nullptr);
            EXPECT_FALSE(chip().cpu().irq_enabled(kTimer1Irq));
        }
        kesu_hal_interrupt_set_isr(KesuHalInterruptIdTimer1, &other_routine, nullptr);
        // The plain set_isr gives the same level, 10, as Normal.
        EXPECT_EQ(chip().cpu().priority(kFirstIrqException + kTimer1Irq), nvic_register(10));
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(InterruptTest, RemovedRoutineIsNotCalledAndItsSlotTakesANewOne) {
    int first = 0;
    int second = 0;
    auto outcome = run_kernel([&] {
        kesu_hal_interrupt_set_isr(KesuHalInterruptIdTimer0, &routine, &first);
        kesu_hal_interrupt_set_isr(KesuHalInterruptIdTimer0, nullptr, nullptr);
        // Removal disabled the line, so this request is not taken and does not halt the system.
        // Contrast the misuse case where the line is enabled without a routine.
        core_nvic_set_pending(kTimer0Irq);
        // A request left pending while no routine was installed is dropped
        // by the next install.
        kesu_hal_interrupt_set_isr(KesuHalInterruptIdTimer0, &routine, &second);
        core_nvic_set_pending(kTimer0Irq);
    });
    EXPECT_FINISHED(outcome);
    ASSERT_EQ(g_calls.size(), 1u);
    // Only the second install's context reaches the routine; the first routine never runs after
    // removal.
    EXPECT_EQ(g_calls[0].context, &second);
}

// The name labels the parameter; act runs inside the kernel and must end in a failed kesu_check.
struct MisuseCase {
    const char* name;
    void (*act)();
};

// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const MisuseCase& c, std::ostream* os) {
    *os << c.name;
}

class InterruptMisuseTest : public KesuTest, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(InterruptMisuseTest, StopsTheSystemWithAFailedCheck) {
    const MisuseCase c = GetParam();
    auto outcome = run_kernel([&] { c.act(); });
    EXPECT_HALT(outcome, "kesu_check failed");
}

const MisuseCase kMisuseCases[] = {
    {"SecondRoutineForOneInterrupt",
     [] {
         kesu_hal_interrupt_set_isr(KesuHalInterruptIdQEI, &other_routine, nullptr);
         // A second install without removing the first one halts, rather than replacing it.
         kesu_hal_interrupt_set_isr(KesuHalInterruptIdQEI, &other_routine, nullptr);
     }},
    {"IdBeyondQei", [] { kesu_hal_interrupt_set_isr(KesuHalInterruptIdMax, &other_routine, nullptr); }},
    {"PriorityFour",
     [] {
         // Raw values cast into the priority type are checked before any NVIC level is derived
         // from them; both 4 and -4 halt.
         kesu_hal_interrupt_set_isr_ex(KesuHalInterruptIdTimer2, static_cast<KesuHalInterruptPriority>(4),
                                       &other_routine, nullptr);
     }},
    {"PriorityBelowLowest",
     [] {
         kesu_hal_interrupt_set_isr_ex(KesuHalInterruptIdTimer2, static_cast<KesuHalInterruptPriority>(-4),
                                       &other_routine, nullptr);
     }},
    {"ManagedInterruptEnabledWithoutARoutine",
     [] {
         // Enabling the line straight on the core bypasses set_isr, so the manager is asked to
         // dispatch Timer0 with no routine installed.
         core_nvic_enable(kTimer0Irq);
         core_nvic_set_pending(kTimer0Irq);
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, InterruptMisuseTest, ::testing::ValuesIn(kMisuseCases), wren::test::CaseName());

TEST(InterruptNames, NameExceptionsAndSocInterruptsByTheirHardwareNames) {
    struct Case {
        uint32_t exception_number;
        const char* name;
    };
    // Reserved exception numbers 0 and 7 have no name, and neither does anything past TASS_P2P at
    // 16 + 74, up to the largest uint32_t.
    const Case cases[] = {
        {3, "HardFault"},    {4, "MemMgmt"},     {5, "BusFault"},       {6, "UsageFault"},     {12, "DebugMon"},
        {14, "PendSV"},      {15, "SysTick"},    {16 + 2, "TIMER0"},    {16 + 5, "TIMER3"},    {16 + 33, "UDMA0"},
        {16 + 38, "USART0"}, {16 + 39, "UART1"}, {16 + 49, "QEI"},      {16 + 74, "TASS_P2P"}, {0, nullptr},
        {7, nullptr},        {16 + 75, nullptr}, {0xFFFFFFFF, nullptr},
    };
    for (const Case& c : cases) {
        const char* name = kesu_hal_interrupt_get_name(c.exception_number);
        if (c.name == nullptr) {
            EXPECT_EQ(name, nullptr) << "exception " << c.exception_number;
        } else {
            EXPECT_STREQ(name, c.name) << "exception " << c.exception_number;
        }
    }
}

}  // namespace
