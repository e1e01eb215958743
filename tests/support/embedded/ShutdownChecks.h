// What every test of the embedded system expects of its shutdown: no pool
// left in the drivers, no report from their unload, no verifier report.
// Whether the device was removed in order is left to the caller, since a
// camera that vanished is removed by surprise.
#pragma once

#include <orvex/embedded.h>

#include <gtest/gtest.h>

#include <string>

inline void ExpectCleanShutdown(const orvex::embedded::ShutdownReport& report)
{
    EXPECT_EQ(report.poolBlocksLeft, 0u);
    for (const std::string& text : report.unloadReports) ADD_FAILURE() << text;
    EXPECT_EQ(report.violations, 0u);
}
