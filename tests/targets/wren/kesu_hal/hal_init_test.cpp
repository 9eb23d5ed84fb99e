// Start-up of the HAL, the heap region, the system tick hook and the log's
// route to the low-power UART and its rate there.
#include <ostream>
#include <string>
#include <vector>

#include "lib/kesu/core/log.h"
#include "lib/rtos/rtos.h"
#include "sim/soc/log_uart.h"
#include "sim/soc/soc_models.h"
#include "sim/soc/uart_model.h"
#include "targets/wren/kesu_hal/memory.h"
#include "targets/wren/kesu_hal/os.h"
#include "targets/wren/kesu_hal/serial_control.h"
#include "tests/support/case_name.h"
#include "tests/targets/wren/kesu_hal/hal_test.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using wren::test::KesuTest;
using wren::test::KesuTestOptions;
using wren::test::hal::tagged;

class HalInitTest : public KesuTest {};

// Booting with an empty body is enough to produce these lines, so the test reads only what the
// boot itself logged.
TEST_F(HalInitTest, UnitsComeUpInOrder) {
    auto outcome = run_kernel([] {});
    EXPECT_FINISHED(outcome);
    const std::string& log = log_text();
    const std::vector<std::string> in_order = {
        tagged("I", "KesuHalOs", "Init OK"),
        tagged("I", "KesuHalClock", "Init OK"),
        tagged("D", "RNG", "Initializing RNG"),
        tagged("I", "KesuHalInterrupt", "Init OK"),
    };
    // Each search starts just past the previous match, so a line that is present but logged before
    // its predecessor is reported as missing or out of order.
    size_t from = 0;
    for (const std::string& line : in_order) {
        const size_t at = log.find(line, from);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line;
        from = at + line.size();
    }
}

TEST_F(HalInitTest, TickBeforeTheSchedulerStartsLeavesTheKernelAlone) {
    // Starts at 1 rather than 0, so the check that it equals 0 fails if the before_scheduler hook
    // never ran.
    rtos::Tick ticks_before_start = 1;
    KesuTestOptions options;
    options.before_scheduler = [&] {
        // Two ticks before the scheduler starts must leave rtos::tick_count() at 0.
        kesu_hal_os_tick();
        kesu_hal_os_tick();
        ticks_before_start = rtos::tick_count();
    };
    rtos::Tick ticks_in_body = 0;
    auto outcome = run_kernel(
        [&] {
            const rtos::Tick start = rtos::tick_count();
            kesu_hal_os_tick();
            // Once the scheduler runs, one kesu_hal_os_tick() must advance the count by exactly
            // one.
            ticks_in_body = rtos::tick_count() - start;
        },
        options);
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(ticks_before_start, 0u);
    EXPECT_EQ(ticks_in_body, 1u);
}

TEST_F(HalInitTest, HeapRegionIsOneAligned156524ByteArea) {
    const KesuHalMemoryRegion* region = kesu_hal_memory_get_region(KesuHalMemoryRegionIdHeap);
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(region->size_bytes, 156524u);
    // The heap's start address must be a multiple of 8.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(region->start) % 8, 0u);
    // A second lookup must return the same pointer, not a new region.
    EXPECT_EQ(kesu_hal_memory_get_region(KesuHalMemoryRegionIdHeap), region);
}

TEST_F(HalInitTest, OtherRegionIdStopsTheSystem) {
    // Any id other than the heap id, here 1, must trip a kesu_check and halt the simulated system.
    auto outcome = run_kernel([] { kesu_hal_memory_get_region(static_cast<KesuHalMemoryRegionId>(1)); });
    EXPECT_HALT(outcome, "kesu_check failed");
}

// The log sink: the host end of the low-power UART.
class LogRouteTest : public KesuTest {
protected:
    void SetUp() override {
        log_uart_set_sink([this](std::string_view bytes) {
            uart_.append(bytes);
            // The time is stamped from the simulation engine when one exists, otherwise 0. The
            // timing test compares consecutive stamps.
            arrival_ns_.push_back(wren::sim::engine_exists() ? wren::sim::engine().now() : 0);
        });
    }
    void TearDown() override {
        // Clears the sink so later tests do not write into a fixture that has been destroyed.
        log_uart_set_sink({});
    }
    // What reached the sink, once the chip has stopped and the UART has put
    // out what its transmitter still held.
    const std::string& uart() {
        // Flushes the SoC models before reading, so bytes still held by the transmitter are
        // counted.
        wren::sim::soc::soc_models_flush();
        return uart_;
    }
    std::string uart_;
    std::vector<uint64_t> arrival_ns_;
};

TEST_F(LogRouteTest, LogReachesTheLowPowerUartOnlyWhileConfiguredForIt) {
    auto outcome = run_kernel([] {
        // Logged before any logging config is set, so it must not reach the low-power UART.
        KESU_LOG_I("Route", "before");
        kesu_hal_serial_control_set_logging_config(KesuHalSerialIdUlpuart, 230400);
        // The same config is set twice in a row. The single-occurrence check below shows the log
        // is attached only once.
        kesu_hal_serial_control_set_logging_config(KesuHalSerialIdUlpuart, 230400);
        KESU_LOG_I("Route", "on the uart");
        kesu_hal_serial_control_set_logging_config(KesuHalSerialIdUsart0, 230400);
        KESU_LOG_I("Route", "on usart0");
        kesu_hal_serial_control_set_logging_config(KesuHalSerialIdUlpuart, 115200);
        KESU_LOG_I("Route", "back");
        // KesuHalSerialIdMax is accepted without halting, but it leaves the log off the low-power
        // UART. Compare id 4 in the refused cases, which halts.
        kesu_hal_serial_control_set_logging_config(KesuHalSerialIdMax, 230400);
        KESU_LOG_I("Route", "nowhere");
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(uart(), Not(HasSubstr("before")));
    EXPECT_THAT(uart(), HasSubstr(tagged("I", "Route", "on the uart\r\n")));
    EXPECT_EQ(uart().find("on the uart"), uart().rfind("on the uart")) << "the log was attached twice";
    EXPECT_THAT(uart(), Not(HasSubstr("on usart0")));
    EXPECT_THAT(uart(), HasSubstr(tagged("I", "Route", "back\r\n")));
    EXPECT_THAT(uart(), Not(HasSubstr("nowhere")));
}

TEST_F(LogRouteTest, AfterBootLogLinesReachTheLowPowerUartAt230400Baud) {
    // As the firmware's "Init" thread does once the HAL is up.
    auto outcome = run_kernel([] {
        kesu_hal_serial_control_set_logging_config(KesuHalSerialIdUlpuart, 230400);
        KESU_LOG_I("Boot", "services next");
        // Advances virtual time so that at least two bytes have left the UART, giving two
        // timestamps to compare.
        wren::test::advance_ms(5);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(uart(), HasSubstr(tagged("I", "Boot", "services next\r\n")));
    EXPECT_EQ(wren::sim::soc::uart_model(SocUartUlp).baud_rate(), 230400u);
    // One byte every 10 bits at 230400 baud.
    ASSERT_GE(arrival_ns_.size(), 2u);
    // 10 bits at 230400 baud take 10 / 230400 s, about 43403.0 ns, so consecutive byte arrivals
    // are expected 43'403 ns apart.
    EXPECT_EQ(arrival_ns_[1] - arrival_ns_[0], 43'403u);
}

struct RefusedCase {
    const char* name;
    KesuHalSerialId id;
    uint32_t baudrate;
};

// Makes gtest print a case by its name field instead of its raw bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class LogRouteRefusedTest : public KesuTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(LogRouteRefusedTest, StopsTheSystemWithAFailedCheck) {
    const RefusedCase c = GetParam();
    auto outcome = run_kernel([&] { kesu_hal_serial_control_set_logging_config(c.id, c.baudrate); });
    EXPECT_HALT(outcome, "kesu_check failed");
}

// Each refused rate sits one past the range that RatesAtTheLimitsAreAccepted shows is accepted
// inclusively, 9600 to 4'000'000. Id 4 lies beyond the valid serial ids.
INSTANTIATE_TEST_SUITE_P(Cases, LogRouteRefusedTest,
                         ::testing::Values(RefusedCase{"RateBelow9600", KesuHalSerialIdUlpuart, 9599},
                                           RefusedCase{"RateAbove4000000", KesuHalSerialIdUlpuart, 4'000'001},
                                           RefusedCase{"IdBeyondMax", static_cast<KesuHalSerialId>(4), 230400}),
                         wren::test::CaseName());

TEST_F(LogRouteTest, RatesAtTheLimitsAreAccepted) {
    auto outcome = run_kernel([] {
        // 9600 and 4'000'000 are the inclusive ends of the accepted range. The last rate set is
        // the one the ULP UART model is left at.
        kesu_hal_serial_control_set_logging_config(KesuHalSerialIdUlpuart, 9600);
        KESU_LOG_I("Route", "slowest");
        kesu_hal_serial_control_set_logging_config(KesuHalSerialIdUlpuart, 4'000'000);
        KESU_LOG_I("Route", "fastest");
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(uart(), HasSubstr(tagged("I", "Route", "slowest\r\n")));
    EXPECT_THAT(uart(), HasSubstr("fastest"));
    EXPECT_EQ(wren::sim::soc::uart_model(SocUartUlp).baud_rate(), 4'000'000u);
}

}  // namespace
