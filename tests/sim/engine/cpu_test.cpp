// The CPU model: which exception runs when, and what IPSR reads meanwhile.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/engine/engine.h"
#include "tests/support/chip.h"

namespace wren::sim {
namespace {

namespace exc = exception;

// Adjacent lines, so lower lines get lower exception numbers, which decides equal-priority ties.
// In the expected logs, IPSR reads 36 for kLow and 39 for kOther.
constexpr unsigned kLow = 20;  // interrupt lines used below
constexpr unsigned kMid = 21;
constexpr unsigned kHigh = 22;
constexpr unsigned kOther = 23;

// Shared between handlers and thread code. run_chip clears it before each run.
std::vector<std::string> g_log;

// Appends the label with IPSR at the moment of logging: 0 in thread code, or the active exception
// number inside a handler.
void log_entry(const char* what) {
    g_log.push_back(std::string(what) + "@" + std::to_string(engine().cpu().ipsr()));
}

// Runs `body` on a fresh chip with an empty log and returns the outcome.
Outcome run_chip(const std::function<void()>& body) {
    // Clears the log first, so entries from an earlier test do not carry over.
    g_log.clear();
    return wren::test::run_chip(body);
}

// Installs the handler, sets its priority and enables the line. A numerically lower priority is
// more urgent: 0x20 preempts 0x40 below.
void install(unsigned irq, ExceptionHandler handler, uint8_t priority) {
    Cpu& cpu = engine().cpu();
    cpu.install(exc::kFirstIrq + irq, handler, "LINE");
    cpu.set_priority(exc::kFirstIrq + irq, priority);
    cpu.enable_irq(irq);
}

TEST(CpuModel, HigherPriorityInterruptPendedInHandlerPreemptsIt) {
    auto outcome = run_chip([] {
        install(
            kLow,
            [] {
                log_entry("low-begin");
                // Pending a more urgent line inside the handler runs it before the next statement.
                // high@38 falls between low's two entries, and IPSR reads 36 again afterwards.
                engine().cpu().set_pending(exc::kFirstIrq + kHigh);
                log_entry("low-end");
            },
            0x40);
        install(
            kHigh, [] { log_entry("high"); }, 0x20);
        engine().cpu().set_pending(exc::kFirstIrq + kLow);
        // Logged after both handlers return, so IPSR reads 0.
        log_entry("thread");
    });
    EXPECT_EQ(outcome.kind, Outcome::Kind::Stopped) << outcome.message;
    EXPECT_EQ(g_log, (std::vector<std::string>{"low-begin@36", "high@38", "low-end@36", "thread@0"}));
}

TEST(CpuModel, LowerOrEqualPriorityInterruptWaitsUntilHandlerReturns) {
    run_chip([] {
        install(
            kMid,
            [] {
                log_entry("mid-begin");
                engine().cpu().set_pending(exc::kFirstIrq + kLow);    // lower: waits
                engine().cpu().set_pending(exc::kFirstIrq + kOther);  // equal: waits too
                log_entry("mid-end");
            },
            0x30);
        install(
            kLow, [] { log_entry("low"); }, 0x40);
        install(
            kOther, [] { log_entry("other"); }, 0x30);
        // When mid returns, the two waiting lines run by priority, not by the order they were
        // pended: other (0x30) reads 39, then low (0x40) reads 36.
        engine().cpu().set_pending(exc::kFirstIrq + kMid);
    });
    // Tail-chained in priority order once the handler returns.
    EXPECT_EQ(g_log, (std::vector<std::string>{"mid-begin@37", "mid-end@37", "other@39", "low@36"}));
}

TEST(CpuModel, EqualPrioritiesAreTakenLowestExceptionNumberFirst) {
    run_chip([] {
        Cpu& cpu = engine().cpu();
        install(
            kOther, [] { log_entry("other"); }, 0x30);
        install(
            kMid, [] { log_entry("mid"); }, 0x30);
        // PRIMASK holds both lines, so they compete when it clears. At equal priority, kMid (37)
        // wins even though it was pended second.
        cpu.set_primask(true);
        cpu.set_pending(exc::kFirstIrq + kOther);
        cpu.set_pending(exc::kFirstIrq + kMid);
        EXPECT_TRUE(g_log.empty());
        cpu.set_primask(false);
    });
    EXPECT_EQ(g_log, (std::vector<std::string>{"mid@37", "other@39"}));
}

TEST(CpuModel, BasepriHoldsOffOnlyPrioritiesAtOrBelowIt) {
    run_chip([] {
        Cpu& cpu = engine().cpu();
        install(
            kLow, [] { log_entry("low"); }, 0x40);
        install(
            kMid, [] { log_entry("mid"); }, 0x14);
        install(
            kHigh, [] { log_entry("high"); }, 0x10);
        // BASEPRI 0x14 holds off priorities numerically at or above 0x14, so low (0x40) and mid
        // (0x14) wait while high (0x10) runs.
        cpu.set_basepri(0x14);
        cpu.set_pending(exc::kFirstIrq + kLow);
        cpu.set_pending(exc::kFirstIrq + kMid);
        cpu.set_pending(exc::kFirstIrq + kHigh);  // above the mask: runs at once
        log_entry("masked");
        cpu.set_basepri(0x30);  // lowering lets the 0x14 line in, not the 0x40 one
        log_entry("partly");
        // Zero removes the BASEPRI mask, so low finally runs.
        cpu.set_basepri(0);
    });
    EXPECT_EQ(g_log, (std::vector<std::string>{"high@38", "masked@0", "mid@37", "partly@0", "low@36"}));
}

TEST(CpuModel, PrimaskHoldsOffEveryConfigurableExceptionUntilCleared) {
    run_chip([] {
        Cpu& cpu = engine().cpu();
        install(
            kHigh, [] { log_entry("high"); }, 0x00);
        cpu.set_primask(true);
        cpu.set_pending(exc::kFirstIrq + kHigh);
        log_entry("masked");
        // The pending bit stays set while PRIMASK holds the line off.
        EXPECT_TRUE(cpu.pending(exc::kFirstIrq + kHigh));
        cpu.set_primask(false);
    });
    EXPECT_EQ(g_log, (std::vector<std::string>{"masked@0", "high@38"}));
}

TEST(CpuModel, DisabledLineStaysPendingUntilEnabled) {
    run_chip([] {
        Cpu& cpu = engine().cpu();
        install(
            kLow, [] { log_entry("low"); }, 0x40);
        // install already enabled the line, so it is disabled before pending. Enabling it alone is
        // enough for it to be taken.
        cpu.disable_irq(kLow);
        cpu.set_pending(exc::kFirstIrq + kLow);
        log_entry("disabled");
        cpu.enable_irq(kLow);
    });
    EXPECT_EQ(g_log, (std::vector<std::string>{"disabled@0", "low@36"}));
}

TEST(CpuModel, WaitForInterruptWakesOnMaskedInterruptWithoutTakingIt) {
    run_chip([] {
        Engine& e = engine();
        install(
            kLow, [] { log_entry("low"); }, 0x40);
        e.cpu().set_primask(true);
        // The event raises the line at 5 ms. wait_for_interrupt advances time to that event and
        // returns, even though PRIMASK keeps the handler from running until PRIMASK is cleared.
        e.schedule_in(5 * kNanosPerMilli, [] { engine().cpu().raise(exc::kFirstIrq + kLow); });
        e.wait_for_interrupt();
        EXPECT_EQ(e.now(), 5 * kNanosPerMilli);
        log_entry("woken");
        e.cpu().set_primask(false);
    });
    EXPECT_EQ(g_log, (std::vector<std::string>{"woken@0", "low@36"}));
}

TEST(CpuModel, ExceptionWithoutHandlerHaltsNamingIt) {
    auto outcome = run_chip([] {
        Cpu& cpu = engine().cpu();
        // A name is installed with no handler. Taking the exception halts the run, and the message
        // gives the exception number 36 and the installed name.
        cpu.install(exc::kFirstIrq + kLow, nullptr, "USART0");
        cpu.set_priority(exc::kFirstIrq + kLow, 0x40);
        cpu.enable_irq(kLow);
        cpu.set_pending(exc::kFirstIrq + kLow);
    });
    EXPECT_EQ(outcome.kind, Outcome::Kind::Halted);
    EXPECT_EQ(outcome.message, "cpu: exception 36 (USART0) taken without a handler");
}

TEST(CpuModel, NamesProcessorExceptionsAndInstalledInterrupts) {
    run_chip([] {
        Cpu& cpu = engine().cpu();
        // Processor exceptions have built-in names, and an interrupt line has the name given at
        // install. A line that was never installed names as nullptr.
        cpu.install(
            exc::kFirstIrq + 49, [] {}, "QEI");
        EXPECT_STREQ(cpu.name(exc::kHardFault), "HardFault");
        EXPECT_STREQ(cpu.name(exc::kMemManage), "MemMgmt");
        EXPECT_STREQ(cpu.name(exc::kPendSv), "PendSV");
        EXPECT_STREQ(cpu.name(exc::kSysTick), "SysTick");
        EXPECT_STREQ(cpu.name(exc::kFirstIrq + 49), "QEI");
        EXPECT_EQ(cpu.name(exc::kFirstIrq + 50), nullptr);
    });
}

}  // namespace
}  // namespace wren::sim
