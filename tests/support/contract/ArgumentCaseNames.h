// The argument cases as GoogleTest parameters: named by their names.
#pragma once

#include "ArgumentCases.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace argumentcases {

inline void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

inline std::string CaseName(const testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

}  // namespace argumentcases
