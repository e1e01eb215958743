/*
 * Holds the process-wide message level and writes to standard error; Report does not look at the
 * level, so its callers decide.
 */
#include "Diagnostics.h"

#include <orvex/CameraChoice.h>

#include <atomic>
#include <cstdio>

namespace orvex {
namespace {
std::atomic<int> level{ORVEX_DIAGNOSTICS_CHOICE};
std::atomic<bool> choiceReported{false};
}  // namespace

int DiagnosticsLevel()
{
    return level.load();
}

void SetDiagnosticsLevel(int newLevel)
{
    level.store(newLevel);
}

void Report(const std::string& text)
{
    std::fprintf(stderr, "liborvex: %s\n", text.c_str());
    std::fflush(stderr);
}

void ReportChoiceOnce(const std::string& text)
{
    // The level is tested first, so a call below it does not use up the single report.
    if (DiagnosticsLevel() < ORVEX_DIAGNOSTICS_CHOICE || choiceReported.exchange(true)) return;
    Report(text);
}

}  // namespace orvex
