/*
 * Runs a READ and then a WRITE against a simulated camera and writes down both ends of each
 * exchange as text, so that runs over different paths can be compared as plain strings.
 * RunDriverReference wraps this between the start and the shutdown of the embedded system.
 */
#include "DriverReference.h"

#include "CameraCommandRun.h"

#include <orvex/embedded.h>

#include <cstdio>
#include <sstream>

namespace libusbtest {
namespace {

void DescribeRun(std::ostringstream& out, const char* name, const CommandRun& run, const simcamera::SimCamera& camera)
{
    out << name << ": open " << run.openResult << ", result " << run.exchangeResult << ", reply words "
        << run.replyWords << ", received " << run.receivedWords << ", message '" << run.message << "'\n";
    // With no command received, the command prints as 65535.
    out << name << " camera: command " << camera.LastCommand().value_or(0xFFFF) << ", commands "
        << camera.CommandCount() << ", polls " << camera.StatusPollCount() << ", request";
    for (std::uint32_t word : camera.LastRequestWords()) out << ' ' << word;
    out << '\n';
}

}  // namespace

std::string ReadThenWrite(simcamera::SimCamera& camera)
{
    std::ostringstream out;
    camera.SetBusyPolls(2);
    const CommandRun read = RunRead();
    DescribeRun(out, "read", read, camera);
    out << "read values";
    for (std::int32_t value : read.values) out << ' ' << value;
    out << '\n';

    // The WRITE runs even after a failed READ; if the open failed, the values are all zero and
    // item 0 is sent as 1.
    CameraValues written = read.values;
    written[0] += 1;
    written[200] = -5;
    written[480] = 0x12345678;
    const CommandRun write = RunWrite(written);
    DescribeRun(out, "write", write, camera);
    out << "camera values";
    // Taken from the camera, because RunWrite leaves the values in its result at zero.
    for (std::int32_t value : camera.GetValues()) out << ' ' << value;
    out << '\n';
    return out.str();
}

int RunDriverReference()
{
    if (!orvex::embedded::Start() || !orvex::embedded::Camera()) {
        std::fprintf(stderr, "the embedded camera system did not come up\n");
        return 1;
    }
    // The text is complete before Shutdown and printed even if the shutdown then counts as
    // unclean.
    const std::string view = ReadThenWrite(*orvex::embedded::Camera());
    std::fputs(view.c_str(), stdout);
    const orvex::embedded::ShutdownReport report = orvex::embedded::Shutdown();
    if (!report.removedInOrder || report.poolBlocksLeft || report.violations) {
        std::fprintf(stderr, "the embedded system went down unclean\n");
        return 1;
    }
    return 0;
}

}  // namespace libusbtest
