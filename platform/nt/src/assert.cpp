// RtlAssert: an assertion that fails in a driver is a verifier report (rule
// "driver-assertion") naming the expression, the file and the line, so that
// a test fails on it as on any other report.
#include <ntkernel/harness.h>

#include <string>

extern "C" VOID NTAPI RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PCHAR Message)
{
    std::string text = std::string(static_cast<const char*>(FileName)) + ":" + std::to_string(LineNumber) +
                       ": assertion failed: " + static_cast<const char*>(FailedAssertion);
    if (Message != nullptr) text += std::string(" (") + Message + ")";
    ntk::ReportViolation(ntk::rule::DriverAssertion, text);
}
