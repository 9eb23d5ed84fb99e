// Shared bits of the HAL tests: the kernel layer and the HAL booted as main
// boots them (tests/support/kesu_test.h), plus the SoC models' test side.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "sim/engine/engine.h"
#include "tests/support/kesu_test.h"

namespace wren::test::hal {

inline constexpr const char* kGreen = "\x1b[0;32m";
inline constexpr const char* kBlue = "\x1b[0;34m";
inline constexpr const char* kReset = "\x1b[0m";

// "[<letter>][<tag>] \e[0m<message>": a log line without its tick.
inline std::string tagged(const char* letter, const char* tag, const std::string& message) {
    return std::string("[") + letter + "][" + tag + "] " + kReset + message;
}

inline wren::sim::Engine& chip() {
    return wren::sim::engine();
}

// NVIC register value of pre-emption level `level` (six implemented bits).
inline int nvic_register(int level) {
    return level << 2;
}

}  // namespace wren::test::hal
