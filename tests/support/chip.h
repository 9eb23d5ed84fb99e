// Runs a body as the reset handler of a fresh simulated chip, for tests of
// the simulator and its models that need no RTOS: the body runs on the main
// stack, and its return stops the simulation.
#pragma once

#include <functional>

#include "sim/engine/engine.h"

namespace wren::test {

inline wren::sim::Outcome run_chip(const std::function<void()>& body, wren::sim::EngineConfig config = {}) {
    wren::sim::Engine chip(config);
    return chip.run([&] {
        body();
        wren::sim::engine().stop("done");
    });
}

}  // namespace wren::test
