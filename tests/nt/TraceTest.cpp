// The request trace that NTK_TRACE switches on: each pass-down, each
// dispatch routine's result and each completion on standard error, for the
// kinds of request it names. The setting is read once when the kernel
// starts, so each case runs this program again with the variable set and
// reads what the requests of TracedRequests printed.
#include "KernelFixture.h"

#include <watchdog/Child.h>
#include <watchdog/Watchdog.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace nttest;

namespace {

// The requests whose trace the cases read: one of each kind, sent down a
// two-device stack of the test driver, whose lower device completes it. Run
// without NTK_TRACE, it is an ordinary test of the same requests.
class TracedRequests : public KernelTest {};

TEST_F(TracedRequests, WritePnpAndPowerThroughTwoDevices)
{
    PDEVICE_OBJECT lower = CreateDevice([](PDEVICE_OBJECT, PIRP irp) {
        const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
        DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL, "nttest: completing major %u\n", major);
        const NTSTATUS status = major == IRP_MJ_PNP ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
        Complete(irp, status, major == IRP_MJ_WRITE ? 256 : 0);
        return status;
    });
    PDEVICE_OBJECT upper = CreateDevice(PassDown, lower);

    struct Sent {
        UCHAR major, minor;
        NTSTATUS expected;
    };
    for (const Sent& sent :
         {Sent{IRP_MJ_WRITE, 0, STATUS_SUCCESS}, Sent{IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, STATUS_NOT_SUPPORTED},
          Sent{IRP_MJ_POWER, IRP_MN_QUERY_POWER, STATUS_SUCCESS}}) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK ioStatus{};
        PIRP irp = ntk::BuildRequest(upper, sent.major, &done, &ioStatus);
        ASSERT_NE(irp, nullptr);
        IoGetNextIrpStackLocation(irp)->MinorFunction = sent.minor;
        EXPECT_EQ(IoCallDriver(upper, irp), sent.expected);
        EXPECT_EQ(KeReadStateEvent(&done), 1);
        EXPECT_EQ(ioStatus.Status, sent.expected);
    }
}

// Runs TracedRequests in a new process of this program with NTK_TRACE set to
// `setting` and returns what it printed.
std::string TraceOfRequests(const std::string& setting)
{
    int errors[2];
    if (pipe(errors) != 0) return "pipe failed";
    const pid_t child = fork();
    if (child == 0) {
        dup2(errors[1], STDOUT_FILENO);  // the test's own report, should it fail
        dup2(errors[1], STDERR_FILENO);
        close(errors[0]);
        close(errors[1]);
        setenv("NTK_TRACE", setting.c_str(), 1);
        execl("/proc/self/exe", "ntkernel_tests", "--gtest_filter=TracedRequests.*", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(errors[1]);
    if (child < 0) {
        close(errors[0]);
        return "fork failed";
    }
    Watchdog watchdog("the traced requests' run with NTK_TRACE=" + setting, std::chrono::seconds(60));
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(errors[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    close(errors[0]);
    const std::optional<int> status = waits::WaitForChild(child, "the traced requests' run with NTK_TRACE=" + setting);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the traced run failed:\n" << text;
    return text;
}

// The text after the thread of a trace line ("ntk:<thread>:<verb> ..."), or
// nothing for any other line.
std::optional<std::string> TraceLine(const std::string& line)
{
    if (line.rfind("ntk:", 0) != 0) return std::nullopt;
    const std::size_t end = line.find_first_not_of("0123456789abcdef", 4);
    if (end == 4 || end == std::string::npos || line[end] != ':') return std::nullopt;
    return line.substr(end + 1);
}

// The address after `name=` in a line, or nothing.
std::string AddressIn(const std::string& line, const std::string& name)
{
    const std::size_t start = line.find(" " + name + "=0x");
    if (start == std::string::npos) return {};
    const std::size_t value = start + name.size() + 2;
    return line.substr(value, line.find(' ', value) - value);
}

// The trace's own lines, in order, without the thread and with the IRP's
// and device's addresses (which differ from run to run) as "*".
std::vector<std::string> TraceLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::optional<std::string> traced = TraceLine(line);
        if (!traced) continue;
        for (const std::string name : {"irp", "device"}) {
            const std::string address = AddressIn(*traced, name);
            if (!address.empty())
                traced->replace(traced->find(name + "=" + address), name.size() + 1 + address.size(), name + "=*");
        }
        lines.push_back(*traced);
    }
    return lines;
}

const std::vector<std::string> kWriteLines = {
    "Call \\Driver\\nttest IRP_MJ_WRITE minor=0x00 irp=* device=*",
    "Call \\Driver\\nttest IRP_MJ_WRITE minor=0x00 irp=* device=*",
    "Done \\Driver\\nttest IRP_MJ_WRITE minor=0x00 irp=* status=0x00000000 STATUS_SUCCESS information=256",
    "Ret  \\Driver\\nttest IRP_MJ_WRITE minor=0x00 irp=* status=0x00000000 STATUS_SUCCESS",
    "Ret  \\Driver\\nttest IRP_MJ_WRITE minor=0x00 irp=* status=0x00000000 STATUS_SUCCESS",
};
const std::vector<std::string> kPnpLines = {
    "Call \\Driver\\nttest IRP_MJ_PNP IRP_MN_QUERY_CAPABILITIES irp=* device=*",
    "Call \\Driver\\nttest IRP_MJ_PNP IRP_MN_QUERY_CAPABILITIES irp=* device=*",
    "Done \\Driver\\nttest IRP_MJ_PNP IRP_MN_QUERY_CAPABILITIES irp=* status=0xC00000BB STATUS_NOT_SUPPORTED "
    "information=0",
    "Ret  \\Driver\\nttest IRP_MJ_PNP IRP_MN_QUERY_CAPABILITIES irp=* status=0xC00000BB STATUS_NOT_SUPPORTED",
    "Ret  \\Driver\\nttest IRP_MJ_PNP IRP_MN_QUERY_CAPABILITIES irp=* status=0xC00000BB STATUS_NOT_SUPPORTED",
};
const std::vector<std::string> kPowerLines = {
    "Call \\Driver\\nttest IRP_MJ_POWER IRP_MN_QUERY_POWER irp=* device=*",
    "Call \\Driver\\nttest IRP_MJ_POWER IRP_MN_QUERY_POWER irp=* device=*",
    "Done \\Driver\\nttest IRP_MJ_POWER IRP_MN_QUERY_POWER irp=* status=0x00000000 STATUS_SUCCESS information=0",
    "Ret  \\Driver\\nttest IRP_MJ_POWER IRP_MN_QUERY_POWER irp=* status=0x00000000 STATUS_SUCCESS",
    "Ret  \\Driver\\nttest IRP_MJ_POWER IRP_MN_QUERY_POWER irp=* status=0x00000000 STATUS_SUCCESS",
};

struct TraceCase {
    const char* setting;
    bool irp, pnp, power;  // which of the three requests it shows
};

class RequestTrace : public ::testing::TestWithParam<TraceCase> {};

TEST_P(RequestTrace, ShowsThePassDownsResultsAndCompletionsOfTheNamedKinds)
{
    const TraceCase& c = GetParam();
    const std::string text = TraceOfRequests(c.setting);
    std::vector<std::string> expected;
    for (const auto& [shown, lines] :
         {std::pair{c.irp, &kWriteLines}, std::pair{c.pnp, &kPnpLines}, std::pair{c.power, &kPowerLines}})
        if (shown) expected.insert(expected.end(), lines->begin(), lines->end());
    EXPECT_EQ(TraceLines(text), expected) << text;
}

INSTANTIATE_TEST_SUITE_P(Settings, RequestTrace,
                         ::testing::Values(TraceCase{"", false, false, false}, TraceCase{"irp", true, false, false},
                                           TraceCase{"pnp, power", false, true, true},
                                           TraceCase{"all", true, true, true}));

// A word that is no kind of request names a driver whose DbgPrintEx
// messages are shown, one line each in the trace's form, whatever kinds of
// request are traced; a driver not named prints nothing.
TEST(RequestTraceSetting, AWordThatIsNoKindShowsTheMessagesOfTheDriverItNames)
{
    const std::string dbg = "Dbg  \\Driver\\nttest nttest: completing major ";
    std::vector<std::string> expected = {dbg + "4", dbg + "27"};
    expected.insert(expected.end(), kPowerLines.begin(), kPowerLines.begin() + 2);
    expected.push_back(dbg + "22");
    expected.insert(expected.end(), kPowerLines.begin() + 2, kPowerLines.end());
    EXPECT_EQ(TraceLines(TraceOfRequests("power,nttest")), expected);
    EXPECT_EQ(TraceLines(TraceOfRequests("power,orvex")), kPowerLines);
}

// The completion line names the IRP that was passed down, so that a request
// can be followed through the trace.
TEST(RequestTraceSetting, EachLineOfARequestNamesTheSameIrp)
{
    std::vector<std::string> irps;
    std::istringstream in(TraceOfRequests("irp"));
    for (std::string line; std::getline(in, line);)
        if (std::optional<std::string> traced = TraceLine(line)) irps.push_back(AddressIn(*traced, "irp"));
    ASSERT_EQ(irps.size(), kWriteLines.size());
    EXPECT_FALSE(irps.front().empty());
    for (const std::string& irp : irps) EXPECT_EQ(irp, irps.front());
}

}  // namespace
