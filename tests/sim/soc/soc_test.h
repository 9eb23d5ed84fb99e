// Runs SoC model code on a fresh simulated chip, without an RTOS.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "sim/engine/engine.h"
#include "sim/soc/soc_models.h"
#include "tests/support/chip.h"

namespace wren::sim::soc::test {

// Runs `body` as the reset handler of a fresh chip whose core starts at
// `core_clock_hz`, every model at its power-on state; returns the outcome
// (Stopped when the body returned, Halted with the message otherwise).
inline Outcome run_chip(const std::function<void()>& body, uint32_t core_clock_hz = 180'000'000) {
    soc_models_reset();
    EngineConfig config;
    config.core_clock_hz = core_clock_hz;
    return wren::test::run_chip(body, config);
}

// The body ran to its end: a halt would have skipped the checks after it.
inline void expect_stopped(const Outcome& outcome) {
    EXPECT_EQ(outcome.kind, Outcome::Kind::Stopped) << "halted: " << outcome.message;
}

}  // namespace wren::sim::soc::test
