// Every allocation of every driver path failed in turn. For each path a run
// without injection counts the pool blocks, IRPs and MDLs the driver makes;
// then, for each of them, a fresh stack runs the path with exactly that
// allocation failing. The path must end in a failure status or in the
// partial result the driver documents (a split transfer that lost a piece
// completes with the bytes of the pieces that went), never in a success that
// lost data; the driver fixture fails the test on any verifier report or
// pool left at the end; and the same path must then succeed with nothing
// injected. Each path prints how many allocations it found and failed.
#include <transfertest/BulkTestDevice.h>
#include <transfertest/Requests.h>

#include <ntkernel/harness.h>
#include <ntpnp/pnp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace transfertest;
using drivertest::Device;
using drivertest::DriverStack;
using drivertest::File;

namespace {

// A stack with the test device, as a path finds it before it runs.
struct PathState {
    // Members are destroyed in reverse order: first the file, then the stack, then this model. The
    // device model must stay first so that it outlives the stack it is plugged into.
    BulkTestDevice model;
    DriverStack stack;
    // Not owned; it comes from the stack in the prepare step and is null until then.
    Device* device = nullptr;
    std::unique_ptr<File> file;  // the handle a path works on, when it needs one
};

// What a run of a path gave.
struct Outcome {
    // A plain failure has succeeded false and an empty problem, which the sweep allows while an
    // allocation is being failed. A problem is set only beside a success whose result is wrong.
    bool succeeded = false;
    std::string problem;  // set when the outcome is not one the path may give
};

// The functions keep no state of their own and work only on the PathState passed in, which is what
// lets one path run on a fresh state for every allocation.
struct SweepPath {
    // Also becomes the test's name through PathTestName, so two paths must still differ once
    // everything but letters and digits has turned into underscores.
    std::string name;
    // Brings a fresh state to where the path starts; nothing is injected yet.
    std::function<void(PathState&)> prepare;
    // Runs the path once.
    std::function<Outcome(PathState&)> run;
    // Whether the path can run again after it succeeded (an open can; a
    // removal cannot). A failed run is always followed by a second one.
    bool repeatable = true;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the bytes of
// the object.
void PrintTo(const SweepPath& path, std::ostream* out)
{
    *out << path.name;
}

// Makes bytes that show lost or swapped pieces. Since 256 * 31 is a multiple of 256, the first two
// terms alone would repeat every 256 bytes, the size of a piece. The shifted term moves each piece
// by one: with seed 1, byte 0 is 7 and byte 256 is 8.
std::vector<std::uint8_t> Pattern(std::size_t length, int seed)
{
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed * 7 + (i >> 8));
    return bytes;
}

void Plug(PathState& state)
{
    state.device = state.stack.Plug(state.model);
    ASSERT_NE(state.device, nullptr);
}

void PlugAndOpen(PathState& state, const char16_t* name)
{
    Plug(state);
    // A fatal assertion in Plug returns from Plug only, so the device is checked again before it
    // is used.
    ASSERT_NE(state.device, nullptr);
    state.file = state.device->OpenOrFail(name);
    ASSERT_TRUE(state.file);
}

// For paths judged by their status alone. NT_SUCCESS holds for success and informational codes;
// warnings and errors count as failure.
Outcome FromStatus(NTSTATUS status)
{
    return Outcome{NT_SUCCESS(status), {}};
}

// A write whose success must mean its bytes reached the device: all of them,
// or for a split write the documented partial result, the whole pieces that
// went before one could not be sent.
Outcome CheckedWrite(PathState& state, ULONG length)
{
    const std::vector<std::uint8_t> data = Pattern(length, 1);
    // A path may run twice on one state, and bytes recorded in the first run would otherwise be
    // counted as part of the second.
    state.model.ClearRecords();
    IoResult result = Write(*state.file, data.data(), length);
    Outcome outcome{NT_SUCCESS(result.status), {}};
    // Pieces may already have reached the device when a write fails, so nothing is asked about the
    // data in that case.
    if (!outcome.succeeded) return outcome;
    const std::vector<std::uint8_t> arrived = state.model.OutData(BULK_OUT);
    // The order matters: once the count is within length and equal to what arrived, memcmp cannot
    // read past either buffer. The test for empty keeps a possible null pointer away from it.
    if (result.information > length || arrived.size() != result.information ||
        (!arrived.empty() && std::memcmp(arrived.data(), data.data(), arrived.size()) != 0)) {
        outcome.problem = "a successful write of " + std::to_string(length) + " bytes reported " +
                          std::to_string(result.information) + " while " + std::to_string(arrived.size()) +
                          " bytes reached the device";
    } else if (result.information != length && (length <= 256 || result.information % 256 != 0)) {
        // A short count passes only for a length above 256 and only as a multiple of 256. 1924
        // bytes are seven pieces of 256 and one of 132, so 1792 is accepted and 1000 is not, while
        // a write of 200 must report all 200.
        outcome.problem = "a successful write of " + std::to_string(length) + " bytes reported " +
                          std::to_string(result.information) + ", which is not a run of whole pieces";
    }
    return outcome;
}

// Queues the answers on the model, reads them through the driver and compares. A short count
// follows the same rule as in CheckedWrite.
Outcome CheckedRead(PathState& state, ULONG length)
{
    // Answers a failed read left queued would come first: take them off.
    while (state.model.QueuedIn(BULK_IN) != 0) {
        // The status is ignored here. The loop relies on each read taking an answer off the queue,
        // since it ends only when the queue is empty.
        std::vector<std::uint8_t> stale(256);
        Read(*state.file, stale.data(), 256);
    }
    const std::vector<std::uint8_t> data = Pattern(length, 2);
    // One answer for each piece: for 1924 bytes the offsets run from 0 to 1792, and the last
    // answer has 132 bytes.
    for (ULONG offset = 0; offset < length; offset += 256)
        state.model.QueueIn(BULK_IN, std::vector<std::uint8_t>(data.begin() + offset,
                                                               data.begin() + std::min<ULONG>(offset + 256, length)));
    // The filler makes bytes that were reported but never written stand out against the pattern.
    std::vector<std::uint8_t> buffer(length, 0xEE);
    IoResult result = Read(*state.file, buffer.data(), length);
    Outcome outcome{NT_SUCCESS(result.status), {}};
    if (!outcome.succeeded) return outcome;
    // The count is checked first, so that memcmp stays inside both buffers.
    if (result.information > length || std::memcmp(buffer.data(), data.data(), result.information) != 0) {
        outcome.problem = "a successful read of " + std::to_string(length) + " bytes reported " +
                          std::to_string(result.information) + " bytes that are not the device's";
    } else if (result.information != length && (length <= 256 || result.information % 256 != 0)) {
        outcome.problem = "a successful read of " + std::to_string(length) + " bytes reported " +
                          std::to_string(result.information) + ", which is not a run of whole pieces";
    }
    return outcome;
}

Outcome CheckedControl(PathState& state, ULONG code, std::vector<std::uint8_t> input, ULONG outputLength,
                       std::function<std::string(const std::vector<std::uint8_t>&, ULONG_PTR)> check = {})
{
    std::vector<std::uint8_t> output(outputLength, 0xEE);
    IoResult result =
        DeviceControl(*state.file, code, input.data(), static_cast<ULONG>(input.size()), output.data(), outputLength);
    Outcome outcome{NT_SUCCESS(result.status), {}};
    // An empty function tests false, so requests passed without a check are judged by status
    // alone. A check returns an empty string when it is content, and it is not called after a
    // failure, when the output means nothing.
    if (outcome.succeeded && check) outcome.problem = check(output, result.information);
    return outcome;
}

std::vector<std::uint8_t> ControlHeader(USHORT function, UCHAR request, USHORT value, USHORT index,
                                        const std::vector<std::uint8_t>& data = {})
{
    return transfertest::ControlRequestInput(function, 0, 0, request, value, index, data);
}

// Opens and closes a handle: both belong to the path.
Outcome OpenAndClose(PathState& state, const char16_t* name)
{
    std::unique_ptr<File> file;
    NTSTATUS status = state.device->Open(name, &file);
    // A failed open leaves no handle to close, so its status is the path's outcome.
    if (!NT_SUCCESS(status)) return FromStatus(status);
    // The close counts too: a close that fails makes the whole path a failure, even though the
    // open went well.
    return FromStatus(file->Close());
}

// Waits for pending power work to end before looking, because a state read in the middle of a
// change would say nothing about its result. The load is atomic since driver code on another
// thread may set the field.
DEVICE_POWER_STATE Reported(PathState& state)
{
    ntpnp::WaitForPowerIdle();
    return __atomic_load_n(&state.device->Extension()->DevicePowerState, __ATOMIC_ACQUIRE);
}

// Each row gives a name, the preparation, the run and, where it is false, whether the path can be
// repeated. Only allocations made in the run are counted and failed, so the place where a step
// stands decides whether it is swept.
std::vector<SweepPath> Paths()
{
    std::vector<SweepPath> paths;
    // Uses Add and not Plug, so that starting the device is left for the run and its allocations
    // are swept. A device once started is not started again, hence the false.
    paths.push_back({"start", [](PathState& s) { s.device = s.stack.Add(s.model); },
                     [](PathState& s) { return FromStatus(s.device->Start()); }, false});
    paths.push_back({"device open", Plug, [](PathState& s) { return OpenAndClose(s, u""); }});
    paths.push_back({"pipe open", Plug, [](PathState& s) { return OpenAndClose(s, BULK_IN_PIPE); }});

    // These open the handle during preparation, which keeps the open's allocations out of the
    // sweep of the request itself; the two open paths above cover them.
    auto onDevice = [](PathState& s) { PlugAndOpen(s, u""); };
    auto onInPipe = [](PathState& s) { PlugAndOpen(s, BULK_IN_PIPE); };
    auto onOutPipe = [](PathState& s) { PlugAndOpen(s, BULK_OUT_PIPE); };
    paths.push_back({"GET_CONFIGURATION_DESCRIPTOR", onDevice, [](PathState& s) {
                         return CheckedControl(
                             s, IOCTL_ORVEX_GET_CONFIGURATION_DESCRIPTOR, {}, 256,
                             [&s](const std::vector<std::uint8_t>& out, ULONG_PTR count) {
                                 std::vector<std::uint8_t> expected = s.model.ConfigurationDescriptor(0);
                                 // Comparing the sizes first keeps memcmp within the expected
                                 // bytes.
                                 if (count != expected.size() || std::memcmp(out.data(), expected.data(), count) != 0)
                                     return std::string("a descriptor that is not the device's");
                                 return std::string();
                             });
                     }});
    paths.push_back(
        {"RESET_PORT", onDevice, [](PathState& s) { return CheckedControl(s, IOCTL_ORVEX_RESET_PORT, {}, 0); }});
    paths.push_back(
        {"RESET_PIPE", onInPipe, [](PathState& s) { return CheckedControl(s, IOCTL_ORVEX_RESET_PIPE, {}, 0); }});
    paths.push_back({"CONTROL_IN", onDevice, [](PathState& s) {
                         // No check is given, so the eight bytes that come back are not compared;
                         // only the status counts.
                         return CheckedControl(s, IOCTL_ORVEX_CONTROL_IN,
                                               ControlHeader(URB_FUNCTION_VENDOR_DEVICE, 0x53, 0, 0), 8);
                     }});
    paths.push_back({"CONTROL_OUT", onDevice, [](PathState& s) {
                         // The 8 is the index and the braces hold the data, which travels behind
                         // the header in the input; the output length is therefore 0.
                         return CheckedControl(
                             s, IOCTL_ORVEX_CONTROL_OUT,
                             ControlHeader(URB_FUNCTION_VENDOR_DEVICE, 0x4F, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}), 0);
                     }});
    paths.push_back({"GET_DESCRIPTOR", onDevice, [](PathState& s) {
                         DESCRIPTOR_REQUEST request{USB_DEVICE_DESCRIPTOR_TYPE, 0, 0};
                         std::vector<std::uint8_t> input(sizeof request);
                         std::memcpy(input.data(), &request, sizeof request);
                         // 18 bytes is the length of a standard USB device descriptor, so the
                         // buffer just holds the full answer.
                         return CheckedControl(
                             s, IOCTL_ORVEX_GET_DESCRIPTOR, input, 18,
                             [&s](const std::vector<std::uint8_t>& out, ULONG_PTR count) {
                                 std::vector<std::uint8_t> expected = s.model.DeviceDescriptor();
                                 if (count != expected.size() || std::memcmp(out.data(), expected.data(), count) != 0)
                                     return std::string("a device descriptor that is not the device's");
                                 return std::string();
                             });
                     }});
    paths.push_back(
        {"CAN_ACCEPT_IO", onDevice, [](PathState& s) { return CheckedControl(s, IOCTL_ORVEX_CAN_ACCEPT_IO, {}, 4); }});
    paths.push_back({"GET_STATUS", onInPipe, [](PathState& s) {
                         GET_STATUS_INPUT input{2, BULK_IN};
                         std::vector<std::uint8_t> bytes(sizeof input);
                         std::memcpy(bytes.data(), &input, sizeof input);
                         return CheckedControl(s, IOCTL_ORVEX_GET_STATUS, bytes, 2);
                     }});

    paths.push_back({"whole write of 200 bytes", onOutPipe, [](PathState& s) { return CheckedWrite(s, 200); }});
    // Above 256 bytes the transfer goes in pieces, each with a chance to fail by itself. The
    // 200-byte paths cover the transfer that needs no split.
    paths.push_back({"split write of 1924 bytes", onOutPipe, [](PathState& s) { return CheckedWrite(s, 1924); }});
    paths.push_back({"whole read of 200 bytes", onInPipe, [](PathState& s) { return CheckedRead(s, 200); }});
    paths.push_back({"split read of 1924 bytes", onInPipe, [](PathState& s) { return CheckedRead(s, 1924); }});

    paths.push_back({"idle power-down at the last close and power-up at the next open", Plug, [](PathState& s) {
                         // The first open and close bring the device to its last close; the open
                         // that follows has to power it up again.
                         Outcome outcome = OpenAndClose(s, u"");
                         if (outcome.succeeded) {
                             std::unique_ptr<File> file;
                             outcome = FromStatus(s.device->Open(u"", &file));
                             // Looked at while the new handle is still open, since closing it
                             // could let the device power down again. The close afterwards is
                             // cleanup, and its status does not count.
                             if (outcome.succeeded && Reported(s) != PowerDeviceD0)
                                 outcome.problem = "an open succeeded with the device not in D0";
                             if (file) file->Close();
                         }
                         return outcome;
                     }});
    paths.push_back({"device power down to D3 and up to D0", Plug, [](PathState& s) {
                         NTSTATUS status = s.device->Node().SetDevicePower(PowerDeviceD3);
                         // Power-up is tried only after a successful power-down, so the status
                         // kept is that of the first step that failed. A second run then begins
                         // with D3 again from whatever state was left.
                         if (NT_SUCCESS(status)) status = s.device->Node().SetDevicePower(PowerDeviceD0);
                         Outcome outcome = FromStatus(status);
                         if (outcome.succeeded && Reported(s) != PowerDeviceD0)
                             outcome.problem = "power-up succeeded with the device not in D0";
                         return outcome;
                     }});
    paths.push_back({"system sleep and wake", Plug, [](PathState& s) {
                         NTSTATUS status = s.device->Node().SetSystemPower(PowerSystemSleeping3);
                         if (NT_SUCCESS(status)) status = s.device->Node().SetSystemPower(PowerSystemWorking);
                         return FromStatus(status);
                     }});
    paths.push_back({"stop and start", Plug, [](PathState& s) {
                         // When either step fails, the sweep runs both again on the same device,
                         // so a stop must also work after a start that failed.
                         NTSTATUS status = s.device->Node().Stop();
                         if (NT_SUCCESS(status)) status = s.device->Start();
                         return FromStatus(status);
                     }});
    // After a success there is no device left to remove, so the path is repeated only when the
    // removal failed.
    paths.push_back({"remove", Plug, [](PathState& s) { return FromStatus(s.device->Node().Remove()); }, false});
    paths.push_back({"surprise removal", Plug,
                     [](PathState& s) {
                         // The device leaves the bus first and the driver is told afterwards, so
                         // the driver handles the removal with the hardware already gone.
                         s.stack.Bus().Unplug(s.device->Pdo(), false);
                         return FromStatus(s.device->Node().SurpriseRemove());
                     },
                     false});
    return paths;
}

// The two arrays run in parallel, and the counts and loops below use the same three places, as
// does the order in the printed line. A new kind has to be added in all of them.
const ntk::AllocationKind KINDS[] = {ntk::AllocationKind::Pool, ntk::AllocationKind::Irp, ntk::AllocationKind::Mdl};
const char* const KIND_NAMES[] = {"pool", "IRP", "MDL"};

class AllocationSweep : public ::testing::TestWithParam<SweepPath> {};

// If the first run counts 5 pool blocks, 2 IRPs and 1 MDL, eight more runs follow, each on its own
// PathState with one of those allocations failing. A path that allocates nothing passes with 0 of
// 0.
TEST_P(AllocationSweep, EveryAllocationFailedInTurn)
{
    const SweepPath& path = GetParam();

    // The count: one run with nothing injected.
    unsigned counts[3] = {};
    {
        PathState state;
        path.prepare(state);
        // A fatal assertion inside prepare ends only the helper it is in, so the test has to ask
        // for it here before it uses the state.
        ASSERT_FALSE(HasFatalFailure());
        // Starts the count at zero after the preparation, so that allocation 1 is the first one
        // made by the path itself.
        ntk::ResetFaultInjection();
        Outcome outcome = path.run(state);
        // Read before the reset below, which clears the counts.
        for (int k = 0; k < 3; ++k) counts[k] = ntk::AllocationCount(KINDS[k]);
        ntk::ResetFaultInjection();
        // An ASSERT, because the counts of a run that failed would not describe the whole path.
        ASSERT_TRUE(outcome.succeeded) << "the path fails with nothing injected";
        ASSERT_EQ(outcome.problem, "");
    }

    unsigned found = 0;
    unsigned failed = 0;
    for (int k = 0; k < 3; ++k) {
        // Allocations are numbered from 1, so the last one counted is included.
        for (unsigned n = 1; n <= counts[k]; ++n) {
            SCOPED_TRACE(testing::Message() << KIND_NAMES[k] << " allocation " << n << " of " << counts[k]);
            ++found;
            PathState state;
            path.prepare(state);
            ASSERT_FALSE(HasFatalFailure());
            ntk::ResetFaultInjection();
            // Armed after the reset and just before the run; the other way round, the reset would
            // take the injection away.
            ntk::FailNthAllocation(KINDS[k], n);
            Outcome injected = path.run(state);
            // Reaching a count of n means the allocation to be failed was really asked for. It
            // must be read before the reset that follows.
            const bool hit = ntk::AllocationCount(KINDS[k]) >= n;
            ntk::ResetFaultInjection();
            if (hit) ++failed;
            // A failure status is fine here; what is caught is a success that lost or changed
            // data.
            EXPECT_EQ(injected.problem, "");

            // After a failure the second run shows that the driver recovered. The injected run can
            // also succeed, as a split transfer that lost a piece may, and then only a repeatable
            // path is run again.
            if (!injected.succeeded || path.repeatable) {
                Outcome again = path.run(state);
                EXPECT_TRUE(again.succeeded) << "the path fails again with nothing injected";
                EXPECT_EQ(again.problem, "");
            }
            // Closes the handle while the stack still stands; for paths without one this does
            // nothing.
            state.file.reset();
        }
    }
    std::printf("%s: %u of %u allocations failed (%u pool, %u IRP, %u MDL)\n", path.name.c_str(), failed, found,
                counts[0], counts[1], counts[2]);
    // Flushed so that the line is out even if a later path brings the process down.
    std::fflush(stdout);
    // A smaller number means that a run took another way than the counted one, leaving some
    // allocation without its failure.
    EXPECT_EQ(failed, found) << "an allocation counted in the first run was not reached again";
}

// Test names may not hold spaces or punctuation, so "device open" becomes device_open. The cast is
// needed because isalnum is undefined for negative char values.
std::string PathTestName(const ::testing::TestParamInfo<SweepPath>& info)
{
    std::string name;
    for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// ValuesIn copies the paths, so the vector returned by Paths need not outlive this line.
INSTANTIATE_TEST_SUITE_P(DriverPaths, AllocationSweep, ::testing::ValuesIn(Paths()), PathTestName);

}  // namespace
