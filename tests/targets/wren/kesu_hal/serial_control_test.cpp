// Serial control: ports handed out one owner at a time, and the log moved
// off a port while someone else owns it and back when they give it up.
#include "targets/wren/kesu_hal/serial_control.h"

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/log.h"
#include "sim/soc/soc_models.h"
#include "tests/support/case_name.h"
#include "tests/targets/wren/kesu_hal/hal_test.h"
#include "tests/targets/wren/kesu_hal/uart_peer.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using wren::sim::soc::soc_models_flush;
using wren::test::KesuTest;
using wren::test::KesuTestOptions;
using wren::test::hal::tagged;
using wren::test::hal::UartPeer;

// The rate the log port is configured at in these tests. The handover test expects it on the wire
// both before and after an owner uses the port at 115,200.
constexpr uint32_t kLogBaud = 230'400;

class SerialControlTest : public KesuTest {};

TEST_F(SerialControlTest, APortHasOneOwnerUntilItIsReleased) {
    KesuHalSerialHandle* first = nullptr;
    // Starts non-null so the later nullptr check proves the second acquire really returned
    // nullptr, rather than leaving the initial value in place.
    KesuHalSerialHandle* second = reinterpret_cast<KesuHalSerialHandle*>(1);
    KesuHalSerialHandle* again = nullptr;
    std::vector<bool> busy;
    auto outcome = run_kernel([&] {
        // The busy flag is sampled at three points: before any owner, while first holds the port,
        // and after its release. That gives the expected false, true, false.
        busy.push_back(kesu_hal_serial_control_is_busy(KesuHalSerialIdUart1));
        first = kesu_hal_serial_control_acquire(KesuHalSerialIdUart1);
        busy.push_back(kesu_hal_serial_control_is_busy(KesuHalSerialIdUart1));
        // The port is already owned, so this acquire must fail with nullptr instead of handing out
        // a second owner.
        second = kesu_hal_serial_control_acquire(KesuHalSerialIdUart1);
        kesu_hal_serial_init(first, 115'200);
        kesu_hal_serial_control_release(first);
        busy.push_back(kesu_hal_serial_control_is_busy(KesuHalSerialIdUart1));
        // After release the port is free again, and the same handle object comes back, as the
        // equality with first checks.
        again = kesu_hal_serial_control_acquire(KesuHalSerialIdUart1);
        // Released without having been initialised: nothing to undo.
        kesu_hal_serial_control_release(again);
    });
    EXPECT_FINISHED(outcome);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->id, KesuHalSerialIdUart1);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(again, first);
    EXPECT_EQ(busy, (std::vector<bool>{false, true, false}));
}

TEST_F(SerialControlTest, ThreadsAcquiringThePortAtOnceGetItOnce) {
    std::array<KesuHalSerialHandle*, 3> got = {};
    auto outcome = run_kernel([&] {
        for (size_t i = 0; i < got.size(); ++i) {
            // Three threads each try to acquire the same port. Whatever order the kernel runs them
            // in, exactly one may get a non-null handle.
            wren::test::spawn("Acquirer", 16,
                              [&got, i] { got[i] = kesu_hal_serial_control_acquire(KesuHalSerialIdUsart0); });
        }
        // Gives the spawned threads time to run before the body returns and the results are read.
        wren::test::advance_ms(5);
    });
    EXPECT_FINISHED(outcome);
    int owners = 0;
    for (KesuHalSerialHandle* handle : got) {
        owners += handle != nullptr ? 1 : 0;
    }
    EXPECT_EQ(owners, 1);
}

TEST_F(SerialControlTest, AcquiringTheLogPortTakesTheLogOffAndReleasingPutsItBackAtTheLogRate) {
    UartPeer peer(SocUartUlp);
    uint32_t rate_while_owned = 0;
    auto outcome = run_kernel([&] {
        kesu_hal_serial_control_set_logging_config(KesuHalSerialIdUlpuart, kLogBaud);
        KESU_LOG_I("Ctl", "before the handover");
        // Acquiring the port the log is on takes the log off it. The line logged just before is
        // still finished on the wire ahead of the owner's bytes.
        KesuHalSerialHandle* port = kesu_hal_serial_control_acquire(KesuHalSerialIdUlpuart);
        kesu_hal_serial_init(port, 115'200);
        // Sampled after init, so it shows the owner's rate and not the log rate.
        rate_while_owned = peer.model().baud_rate();
        // Logged while the port is owned, so it must not appear on the wire at all.
        KESU_LOG_I("Ctl", "while owned");
        kesu_hal_serial_tx(port, reinterpret_cast<const uint8_t*>("[owner]"), 7, KesuWaitForever);
        kesu_hal_serial_tx_wait_complete(port, KesuWaitForever);
        kesu_hal_serial_control_release(port);
        // Release puts the log back on the port, reprogrammed to kLogBaud before this line goes
        // out.
        KESU_LOG_I("Ctl", "after the release");
    });
    EXPECT_FINISHED(outcome);
    // Flushes the simulated models so every byte still in flight reaches the peer before its
    // received text is read.
    soc_models_flush();
    const std::string& wire = peer.received();
    // The line logged just before the handover is not cut short by it.
    EXPECT_THAT(wire, HasSubstr(tagged("I", "Ctl", "before the handover\r\n") + "[owner]"));
    EXPECT_THAT(wire, Not(HasSubstr("while owned")));
    EXPECT_THAT(wire, HasSubstr(tagged("I", "Ctl", "after the release\r\n")));
    EXPECT_EQ(rate_while_owned, 115'200u);
    // The peer records each rate change: the log rate, the owner's 115,200, then the log rate
    // again after release.
    EXPECT_EQ(peer.rates(), (std::vector<uint32_t>{kLogBaud, 115'200, kLogBaud}));
}

TEST_F(SerialControlTest, LogForAPortInUseStaysOffEveryPortUntilTheOwnerReleasesIt) {
    UartPeer link(SocUartUsart0);
    UartPeer ulp(SocUartUlp);
    auto outcome = run_kernel([&] {
        kesu_hal_serial_control_set_logging_config(KesuHalSerialIdUlpuart, kLogBaud);
        KESU_LOG_I("Ctl", "on the low-power uart");
        KesuHalSerialHandle* port = kesu_hal_serial_control_acquire(KesuHalSerialIdUsart0);
        // Moving the log config onto an owned port leaves the log with no port at all. It has left
        // the low-power UART and may not touch USART0 until the owner releases it.
        kesu_hal_serial_control_set_logging_config(KesuHalSerialIdUsart0, kLogBaud);
        KESU_LOG_I("Ctl", "nowhere");
        kesu_hal_serial_control_release(port);
        // Once released, USART0 takes up the pending log config, so this line goes out there at
        // kLogBaud and nowhere else.
        KESU_LOG_I("Ctl", "on usart0");
        wren::test::advance_ms(5);
    });
    EXPECT_FINISHED(outcome);
    soc_models_flush();
    EXPECT_THAT(ulp.received(), HasSubstr(tagged("I", "Ctl", "on the low-power uart\r\n")));
    EXPECT_THAT(ulp.received(), Not(HasSubstr("nowhere")));
    EXPECT_THAT(ulp.received(), Not(HasSubstr("on usart0")));
    EXPECT_THAT(link.received(), Not(HasSubstr("nowhere")));
    EXPECT_THAT(link.received(), HasSubstr(tagged("I", "Ctl", "on usart0\r\n")));
    EXPECT_EQ(link.model().baud_rate(), kLogBaud);
}

TEST_F(SerialControlTest, LogLinesLeaveAtTheLogRateOneByteTimeApart) {
    UartPeer peer(SocUartUlp);
    auto outcome = run_kernel([&] {
        kesu_hal_serial_control_set_logging_config(KesuHalSerialIdUlpuart, kLogBaud);
        KESU_LOG_I("Ctl", "paced");
        wren::test::advance_ms(5);
    });
    EXPECT_FINISHED(outcome);
    const std::vector<uint64_t>& times = peer.times();
    // More than 20 bytes means the gap check spans a whole tagged log line, not just a byte or
    // two.
    ASSERT_GT(times.size(), 20u);
    const uint64_t byte_ns = peer.model().byte_time_ns();
    // 10 bits per byte at 230,400 baud is 43,402.8 ns, which the model gives as 43,403 ns.
    EXPECT_EQ(byte_ns, 43'403u);
    for (size_t i = 1; i < times.size(); ++i) {
        // Every gap equals one byte time, so the log bytes leave back to back with no idle time
        // between them.
        EXPECT_EQ(times[i] - times[i - 1], byte_ns) << "byte " << i;
    }
}

TEST_F(SerialControlTest, CrashReportWrittenWithInterruptsMaskedComesOutWhole) {
    UartPeer peer(SocUartUlp);
    std::string report;
    auto outcome = run_kernel([&] {
        kesu_hal_serial_control_set_logging_config(KesuHalSerialIdUlpuart, kLogBaud);
        // Lets the earlier output drain. The capture is then cleared, so the report holds only
        // what the crash writes.
        wren::test::advance_ms(10);
        wren::test::clear_captured_log();
        kesu_crash("boom");
    });
    EXPECT_HALT(outcome, "boom");
    soc_models_flush();
    report = wren::test::captured_log();
    ASSERT_THAT(report, HasSubstr("System halted"));
    const std::string& wire = peer.received();
    ASSERT_GE(wire.size(), report.size());
    // Other output may come before the report on the wire, so only the tail is compared: the whole
    // report must be the last thing sent.
    EXPECT_EQ(wire.substr(wire.size() - report.size()), report);
}

TEST_F(SerialControlTest, LoggingConfigBeforeInitDoesNothing) {
    UartPeer peer(SocUartUlp);
    KesuTestOptions options;
    // Runs without the HAL being brought up, so serial control is never initialised.
    options.hal_init = false;
    auto outcome = run_kernel(
        [&] {
            kesu_hal_serial_control_set_logging_config(KesuHalSerialIdUlpuart, kLogBaud);
            KESU_LOG_I("Ctl", "no port yet");
        },
        options);
    EXPECT_FINISHED(outcome);
    soc_models_flush();
    // Without serial control the logging config is ignored, and no byte reaches the peer.
    EXPECT_TRUE(peer.received().empty());
}

struct MisuseCase {
    const char* name;
    bool hal_init;
    // The misuse to run inside the kernel. hal_init chooses whether serial control is initialised
    // first.
    void (*act)();
};

void PrintTo(const MisuseCase& c, std::ostream* os) {
    *os << c.name;
}

class SerialControlMisuseTest : public KesuTest, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(SerialControlMisuseTest, FailsTheCheck) {
    const MisuseCase c = GetParam();
    KesuTestOptions options;
    options.hal_init = c.hal_init;
    auto outcome = run_kernel([&] { c.act(); }, options);
    EXPECT_HALT(outcome, "kesu_check failed");
}

// hal_init is false only where serial control must not yet be initialised. InitTwice relies on the
// harness having initialised it already.
const MisuseCase kMisuseCases[] = {
    {"InitTwice", true, [] { kesu_hal_serial_control_init(); }},
    {"AcquireBeforeInit", false, [] { kesu_hal_serial_control_acquire(KesuHalSerialIdUsart0); }},
    {"AcquireBeyondTheLastPort", true, [] { kesu_hal_serial_control_acquire(KesuHalSerialIdMax); }},
    {"ReleaseNothing", true, [] { kesu_hal_serial_control_release(nullptr); }},
    {"ReleaseAPortNotInUse", true,
     [] {
         KesuHalSerialHandle* port = kesu_hal_serial_control_acquire(KesuHalSerialIdUart1);
         kesu_hal_serial_control_release(port);
         // Second release of the same handle: the port is no longer owned, so the check fails.
         kesu_hal_serial_control_release(port);
     }},
    {"LogRateAboveFourMegabaud", true,
     [] { kesu_hal_serial_control_set_logging_config(KesuHalSerialIdUlpuart, 4'000'001); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, SerialControlMisuseTest, ::testing::ValuesIn(kMisuseCases), wren::test::CaseName());

}  // namespace
