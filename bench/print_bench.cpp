// Host cost of the firmware's formatter: a log-line-like format into a
// buffer, integers only, and a fixed-point conversion.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "lib/print/printf.h"

namespace {

void BM_FormatLogLine(benchmark::State& state) {
    char buffer[128];
    uint32_t tick = 1234;
    size_t bytes = 0;
    for (auto _ : state) {
        // The tick grows each pass, so the number's digit count slowly changes; the two ANSI
        // escape strings and the tags fill fixed positions in the line. The returned length n is
        // added to bytes on every pass.
        const int n = snprintf_(buffer, sizeof buffer, "%lu %s[%s][%s] \x1b[0m", static_cast<unsigned long>(tick++),
                                "\x1b[0;34m", "D", "SvcStartup");
        bytes += static_cast<size_t>(n);
        benchmark::DoNotOptimize(buffer);
    }
    // The summed lengths let the library report throughput in bytes per second as well as time per
    // pass.
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FormatLogLine);

void BM_FormatIntegers(benchmark::State& state) {
    char buffer[128];
    uint32_t value = 0xDEADBEEF;
    size_t bytes = 0;
    for (auto _ : state) {
        // value & 0xFFFF is negated so %d always takes its negative path, and value & 0777 keeps
        // %#o to at most three digits after its 0 prefix.
        const int n = snprintf_(buffer, sizeof buffer, "%u %08x %d %#o", value, value,
                                -static_cast<int>(value & 0xFFFF), value & 0777);
        // Adding 7919 each pass changes every field, so no single digit pattern is measured over
        // and over.
        value += 7919;
        bytes += static_cast<size_t>(n);
        benchmark::DoNotOptimize(buffer);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FormatIntegers);

void BM_FormatFixedPoint(benchmark::State& state) {
    char buffer[64];
    double value = 3.14159;
    size_t bytes = 0;
    for (auto _ : state) {
        const int n = snprintf_(buffer, sizeof buffer, "%.3f", value);
        // Stepping by 0.001 changes the rounded third decimal each pass.
        value += 0.001;
        bytes += static_cast<size_t>(n);
        benchmark::DoNotOptimize(buffer);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FormatFixedPoint);

}  // namespace

BENCHMARK_MAIN();
