// Names parameterised test cases after the `name` field of their case, so
// that a failing case reads as what it tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace wren::test {

struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& param_info) const {
        return std::string(param_info.param.name);
    }
};

}  // namespace wren::test
