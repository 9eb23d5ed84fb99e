// wren-sim: the co-processor as one Linux process.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "sim/engine/engine.h"
#include "sim/main/image.h"
#include "sim/soc/trng_model.h"

namespace {

struct Options {
    bool virtual_time = false;
    double stop_after_ms = 0;
    double inject_halt_ms = 0;
    double stall_limit_s = 5.0;
    uint64_t seed = wren::sim::soc::kDefaultTrngSeed;
};

std::string seconds(wren::sim::Nanos t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(t) / 1e9);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app{
        "wren-sim: the wireless co-processor on a simulated SoC.\n"
        "Runs paced to the wall clock unless --virtual is given."};
    app.add_flag("--virtual", options.virtual_time, "run in virtual time, as fast as possible (same inputs, same run)");
    app.add_option("--stop-after", options.stop_after_ms, "stop after this many ms of simulated time")
        ->check(CLI::PositiveNumber);
    app.add_option("--inject-halt-at", options.inject_halt_ms,
                   "halt the chip at this simulated time in ms (tries the halt path)")
        ->check(CLI::PositiveNumber);
    app.add_option("--seed", options.seed, "seed of the true random number generator (fixed by default, so runs repeat)")
        ->capture_default_str();
    app.add_option("--stall-limit", options.stall_limit_s,
                   "seconds of wall time a CPU may run without reaching a delivery point before it is "
                   "reported as stuck (0: never)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    CLI11_PARSE(app, argc, argv);

    wren::sim::EngineConfig config;
    wren::sim::soc::trng_set_seed(options.seed);
    config.mode = options.virtual_time ? wren::sim::TimeMode::Virtual : wren::sim::TimeMode::RealTime;
    config.stall_limit_seconds = options.stall_limit_s;
    wren::sim::Engine chip(config);

    if (options.stop_after_ms > 0) {
        chip.schedule_at(
            static_cast<wren::sim::Nanos>(options.stop_after_ms * 1e6),
            [] { wren::sim::engine().stop("--stop-after reached"); }, /*priority=*/1 << 30);
    }
    if (options.inject_halt_ms > 0) {
        chip.schedule_at(
            static_cast<wren::sim::Nanos>(options.inject_halt_ms * 1e6),
            [] { wren::sim::engine().halt("halt injected by --inject-halt-at"); }, /*priority=*/1 << 30);
    }

    const wren::sim::Outcome outcome = chip.run([] { wren::sim::image_main(); });
    std::fflush(stdout);
    if (outcome.kind == wren::sim::Outcome::Kind::Halted) {
        std::fprintf(stderr, "wren-sim: the chip halted at %s of simulated time: %s\n", seconds(outcome.time).c_str(),
                     outcome.message.c_str());
        return 1;
    }
    std::fprintf(stderr, "wren-sim: stopped at %s of simulated time: %s\n", seconds(outcome.time).c_str(),
                 outcome.message.c_str());
    return 0;
}
