/*
 * The kernel's RtlAssert for the driver built on the user-mode kernel: an
 * assertion that fails in the driver is a verifier report (rule
 * "driver-assertion") naming the expression, the file and the line, so that
 * a test fails on it as on any other report. Part of the user-mode build
 * only; the real driver takes RtlAssert from the kernel.
 */
#include <ntkernel/harness.h>

#include <string>

extern "C" VOID NTAPI RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PCHAR Message)
{
    std::string text = std::string(static_cast<const char*>(FileName)) + ":" + std::to_string(LineNumber) +
                       ": assertion failed: " + static_cast<const char*>(FailedAssertion);
    if (Message != nullptr)
        text += std::string(" (") + Message + ")";
    ntk::ReportViolation("driver-assertion", text);
}
