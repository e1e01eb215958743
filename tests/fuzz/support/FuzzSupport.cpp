/*
 * Sends failures from three sources, a target's own checks, GoogleTest results and verifier
 * violations, to one place that prints them and aborts, and reads numbers off the fuzzer's input.
 * FailuresAreFindings hooks the last two sources up to Finding, which does not return. The
 * reader's wider values are put together from Byte, so reading past the end gives zeros.
 */
#include "FuzzSupport.h"
#include "Persistent.h"

#include <ntkernel/harness.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace fuzzsupport {

namespace {

// GoogleTest hands failures that happen outside a running test to its
// listeners as well; this one turns each into a finding.
class FindingListener : public ::testing::EmptyTestEventListener {
public:
    void OnTestPartResult(const ::testing::TestPartResult& result) override
    {
        if (result.failed())
            Finding(std::string(result.file_name() ? result.file_name() : "?") + ":" +
                    std::to_string(result.line_number()) + ": " + result.message());
    }
};

}  // namespace

void Finding(const std::string& what)
{
    std::fprintf(stderr, "finding: %s\n", what.c_str());
    // Must come before the abort, which runs no exit handlers: nothing later would write the
    // window out.
    ReportWindow();
    std::fflush(stderr);
    std::abort();
}

void FailuresAreFindings()
{
    // The persistent entry points call this before each input as well; without the flag, each call
    // would append another listener.
    static bool installed = false;
    if (installed) return;
    installed = true;
    ::testing::UnitTest::GetInstance()->listeners().Append(new FindingListener);
    ntk::SetViolationHandler(
        [](const ntk::Violation& violation) { Finding("verifier: " + violation.rule + ": " + violation.message); });
}

std::uint8_t InputReader::Byte()
{
    return Empty() ? 0 : data_[offset_++];
}

std::uint16_t InputReader::Word()
{
    // Read in its own statement because the operands of | have no fixed order; bytes 34 12 give
    // 0x1234.
    std::uint16_t low = Byte();
    return static_cast<std::uint16_t>(low | (Byte() << 8));
}

std::uint32_t InputReader::Long()
{
    std::uint32_t low = Word();
    return low | (static_cast<std::uint32_t>(Word()) << 16);
}

std::vector<std::uint8_t> InputReader::Bytes(std::size_t count)
{
    std::size_t take = count < Remaining() ? count : Remaining();
    std::vector<std::uint8_t> bytes(data_ + offset_, data_ + offset_ + take);
    offset_ += take;
    return bytes;
}

}  // namespace fuzzsupport
