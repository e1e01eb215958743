// What the library says on standard error, and how much of it.
#pragma once

#include <string>

namespace orvex {

// The level set by OrvexSetDiagnostics (ORVEX_DIAGNOSTICS_CHOICE until then).
int DiagnosticsLevel();
void SetDiagnosticsLevel(int level);

// Writes "liborvex: <text>" and a line end to standard error.
void Report(const std::string& text);

// Reports which camera the library chose, the first time it is called in
// this process and only at ORVEX_DIAGNOSTICS_CHOICE or above; later calls
// do nothing.
void ReportChoiceOnce(const std::string& text);

}  // namespace orvex
