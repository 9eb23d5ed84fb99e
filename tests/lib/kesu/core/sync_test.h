// Shared helpers of the synchronisation primitives' tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "lib/rtos/rtos.h"
#include "tests/support/case_name.h"
#include "tests/support/sim_test.h"

namespace sync_test {

// A named case of a table-driven test.
struct NamedCase {
    std::string name;
    std::function<void()> body;  // firmware context
    std::string expected_halt;   // text the halt message must contain
};

// Test names of a table from the cases' names.
using wren::test::CaseName;

inline rtos::Tick ticks_since(rtos::Tick start) {
    return rtos::tick_count() - start;
}

}  // namespace sync_test
