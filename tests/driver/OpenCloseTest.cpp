// Opens and closes: the exclusive device and pipe handles, pipe names, the
// gate, and pipe handles that outlive the tables they were opened on.
#include "DriverStack.h"
#include "TestDevice.h"

#include <gtest/gtest.h>
#include <watchdog/Join.h>
#include <watchdog/Spin.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using drivertest::Device;
using drivertest::DeviceShape;
using drivertest::DriverStack;
using drivertest::File;
using drivertest::TestDevice;

// Interface 0 gets three pipes and interface 1 only one, so the two indexes have different limits.
// "\0\2" names a pipe, while "\0\3" is past the last pipe and "\2\0" past the last interface.
DeviceShape ThreePipesAndOne()
{
    DeviceShape shape;
    shape.numInterfaces = 2;
    shape.interfaces = {{0, 0, {{0x81, 0x02, 64}, {0x02, 0x02, 64}, {0x83, 0x03, 8}}}, {1, 0, {{0x84, 0x02, 64}}}};
    return shape;
}

// An empty name opens the device itself. Such a handle has a null FsContext, which tells it apart
// from a pipe handle, whose FsContext points at its pipe's entry.
TEST(Open, TheDeviceHandleIsExclusive)
{
    // The model is declared before the stack in each test. Locals are destroyed in reverse order,
    // so the stack goes first and never outlives the model it was given.
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    std::unique_ptr<File> first = device->OpenOrFail(u"");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->FileObject()->FsContext, nullptr);
    std::unique_ptr<File> second;
    EXPECT_EQ(device->Open(u"", &second), STATUS_INVALID_PARAMETER);
    // The refused open must not be counted. If it were, the close below would leave the count at 1
    // instead of 0.
    EXPECT_EQ(device->Extension()->DeviceOpenCount, 1);
    EXPECT_EQ(first->Close(), STATUS_SUCCESS);
    EXPECT_EQ(device->Extension()->DeviceOpenCount, 0);
    EXPECT_EQ(device->Open(u"", &second), STATUS_SUCCESS);
}

// Three kinds of count are kept apart here: one per pipe, a total over the pipes, and one for the
// device handle.
TEST(Open, EachPipeHandleIsExclusiveAndIndependentOfTheDeviceHandle)
{
    TestDevice model(ThreePipesAndOne());
    DriverStack stack;
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    PDEVICE_EXTENSION extension = device->Extension();
    std::unique_ptr<File> pipe0 = device->OpenOrFail(u"\\0\\0");
    std::unique_ptr<File> again;
    EXPECT_EQ(device->Open(u"\\0\\0", &again), STATUS_INVALID_PARAMETER);
    std::unique_ptr<File> pipe1 = device->OpenOrFail(u"\\1\\0");
    std::unique_ptr<File> control = device->OpenOrFail(u"");
    // Three pipe opens were tried, but the second one of "\0\0" was refused, so the total is 2.
    // The control handle does not enter into it.
    EXPECT_EQ(extension->PipeOpenCount, 2);
    EXPECT_EQ(extension->InterfaceTable[0].Pipes[0].OpenCount, 1);
    EXPECT_EQ(extension->InterfaceTable[1].Pipes[0].OpenCount, 1);
    EXPECT_EQ(extension->DeviceOpenCount, 1);

    EXPECT_EQ(control->Close(), STATUS_SUCCESS);
    // With pipe0 gone only pipe1 is left in the total, and the pipe's own count is back at 0,
    // which is what lets the last open succeed.
    EXPECT_EQ(pipe0->Close(), STATUS_SUCCESS);
    EXPECT_EQ(extension->PipeOpenCount, 1);
    EXPECT_EQ(extension->InterfaceTable[0].Pipes[0].OpenCount, 0);
    EXPECT_EQ(device->Open(u"\\0\\0", &again), STATUS_SUCCESS);
}

// The indexes matter only for accepted names. Refused cases leave them at 0, and the test returns
// before it reads them.
struct NameCase {
    const char* name;
    // A string with its own length, not a pointer, so that a case can carry a NUL inside the name.
    std::u16string fileName;
    bool accepted;
    ULONG interfaceIndex = 0;
    ULONG pipeIndex = 0;
};

class PipeNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(PipeNameTest, SelectsThePipeOrIsRefused)
{
    const NameCase& c = GetParam();
    TestDevice model(ThreePipesAndOne());
    DriverStack stack;
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    PDEVICE_EXTENSION extension = device->Extension();
    std::unique_ptr<File> file;
    NTSTATUS status = device->Open(c.fileName, &file);
    // A refused name gives no file to look at, so the test ends here once it has seen that nothing
    // was counted.
    if (!c.accepted) {
        EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(extension->PipeOpenCount, 0);
        return;
    }
    ASSERT_EQ(status, STATUS_SUCCESS);
    // The handle holds the address of the entry in the interface table, so comparing pointers
    // proves which pipe was chosen and not just that some pipe was.
    EXPECT_EQ(file->FileObject()->FsContext, &extension->InterfaceTable[c.interfaceIndex].Pipes[c.pipeIndex]);
    EXPECT_EQ(extension->InterfaceTable[c.interfaceIndex].Pipes[c.pipeIndex].OpenCount, 1);
    EXPECT_EQ(extension->PipeOpenCount, 1);
    EXPECT_EQ(file->Close(), STATUS_SUCCESS);
    EXPECT_EQ(extension->PipeOpenCount, 0);
}

// Runs of digits are the numbers and other characters separate them: "x0y0z" gives 0 and 0,
// "\000\002" gives 0 and 2. 4294967296 is 2 to the 32nd and would wrap to 0 in 32 bits, turning
// "\4294967296\1" into the valid "\0\1", so overflow has to be refused. 4294967295 still fits but
// is no pipe index. The NUL case passes its length of 5, since the constructor would otherwise
// stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Names, PipeNameTest,
    testing::Values(
        NameCase{"BackslashedNumbers", u"\\0\\0", true, 0, 0}, NameCase{"PipeWord", u"PIPE0-0", true, 0, 0},
        NameCase{"LettersBetween", u"x0y0z", true, 0, 0}, NameCase{"SecondInterface", u"\\PIPE1_00", true, 1, 0},
        NameCase{"LeadingZeros", u"\\000\\002", true, 0, 2}, NameCase{"ThirdNumberIgnored", u"\\0\\1\\5", true, 0, 1},
        NameCase{"LastPipe", u"\\0\\2", true, 0, 2}, NameCase{"PipeCountIsOutOfRange", u"\\0\\3", false},
        NameCase{"InterfaceOutOfRange", u"\\2\\0", false}, NameCase{"BackslashOnly", u"\\", false},
        NameCase{"OneNumber", u"\\1", false}, NameCase{"NoDigits", u"\\PIPE", false},
        NameCase{"ElevenDigits", u"\\0\\12345678901", false}, NameCase{"Beyond32Bits", u"\\4294967296\\0", false},
        NameCase{"Largest32BitNumber", u"\\0\\4294967295", false},
        NameCase{"WrapsToAValidPipe", u"\\4294967296\\1", false},
        NameCase{"NulEndsTheName", std::u16string(u"\\0\0\\1", 5), false},
        NameCase{"FullWidthDigitsAreSeparators", u"\\\uFF10\\\uFF11", false}),
    [](const testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

// Calls the parser directly, because the text after the stated length can then be a valid
// continuation that must not be read.
TEST(PipeNames, AreReadOnlyUpToTheirStatedLength)
{
    WCHAR buffer[] = u"\\0\\1";
    UNICODE_STRING name;
    name.Buffer = buffer;
    name.MaximumLength = sizeof(buffer);
    // 99 is no number in the name, so finding 0 and 1 afterwards shows that both outputs were
    // written.
    ULONG first = 99;
    ULONG second = 99;
    // Length counts bytes, not characters: four characters of two bytes make 8. The terminator is
    // part of MaximumLength only.
    name.Length = 4 * sizeof(WCHAR);
    EXPECT_TRUE(ParsePipeName(&name, &first, &second));
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 1u);
    // Three characters end after the second backslash. The 1 is still in the buffer, but it lies
    // past the length, so only one number is found.
    name.Length = 3 * sizeof(WCHAR);
    EXPECT_FALSE(ParsePipeName(&name, &first, &second));
    name.Length = 0;
    EXPECT_FALSE(ParsePipeName(&name, &first, &second));
}

struct GateCase {
    const char* name;
    bool start;
    // 0 can stand for none because it is the code of IRP_MN_START_DEVICE, which is neither a query
    // nor a cancel.
    UCHAR query;  // 0: none
    UCHAR cancel;  // 0: none
    NTSTATUS expected;
};

class OpenGateTest : public testing::TestWithParam<GateCase> {};

TEST_P(OpenGateTest, OpensPassOnlyWhileTheDeviceAcceptsIo)
{
    const GateCase& c = GetParam();
    TestDevice model;
    DriverStack stack;
    // Add leaves the device without a start, which is the state the NotStarted case needs.
    Device* device = c.start ? stack.Plug(model) : stack.Add(model);
    ASSERT_NE(device, nullptr);
    if (c.query != 0) {
        ASSERT_EQ(device->SendPnp(c.query), STATUS_SUCCESS);
    }
    if (c.cancel != 0) {
        ASSERT_EQ(device->SendPnp(c.cancel), STATUS_SUCCESS);
    }
    // Both kinds of handle go through the gate, so each case tries the device and a pipe. The file
    // is local to the loop body and is gone before the next name is tried.
    for (const char16_t* name : {u"", u"\\0\\1"}) {
        std::unique_ptr<File> file;
        EXPECT_EQ(device->Open(name, &file), c.expected) << "name \"" << ntk::Narrow(name) << "\"";
    }
    PDEVICE_EXTENSION extension = device->Extension();
    if (c.expected != STATUS_SUCCESS) {
        EXPECT_EQ(extension->DeviceOpenCount, 0);
        EXPECT_EQ(extension->PipeOpenCount, 0);
    }
    // Cases that stop at a query get the matching cancel here, so the device does not reach the
    // end of the test with a query pending. A query-stop pairs with cancel-stop, a query-remove
    // with cancel-remove.
    if (c.query != 0 && c.cancel == 0) {
        UCHAR cancel = c.query == IRP_MN_QUERY_STOP_DEVICE ? IRP_MN_CANCEL_STOP_DEVICE : IRP_MN_CANCEL_REMOVE_DEVICE;
        EXPECT_EQ(device->SendPnp(cancel), STATUS_SUCCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, OpenGateTest,
    testing::Values(
        GateCase{"NotStarted", false, 0, 0, STATUS_DELETE_PENDING}, GateCase{"Started", true, 0, 0, STATUS_SUCCESS},
        GateCase{"StopPending", true, IRP_MN_QUERY_STOP_DEVICE, 0, STATUS_DELETE_PENDING},
        GateCase{"RemovePending", true, IRP_MN_QUERY_REMOVE_DEVICE, 0, STATUS_DELETE_PENDING},
        GateCase{"StopCancelled", true, IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE, STATUS_SUCCESS},
        GateCase{"RemoveCancelled", true, IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE, STATUS_SUCCESS}),
    [](const testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

// Two threads open the same name at once, 100 times for the device and 100 times for a pipe. The
// check and the count must act as one step, or both could find the handle free.
TEST(Open, RacingOpensOfOneHandleGiveOneSuccess)
{
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    for (const char16_t* name : {u"", u"\\0\\1"}) {
        for (int round = 0; round < 100; ++round) {
            // Declared inside the loop so that the winner's file is destroyed at the end of the
            // round. If it stayed open, the next round would see two refusals.
            std::unique_ptr<File> files[2];
            NTSTATUS statuses[2] = {STATUS_PENDING, STATUS_PENDING};
            std::atomic<int> ready{0};
            auto open = [&](int i) {
                ++ready;
                // Neither thread goes on until both have counted themselves in, which makes the
                // two opens overlap instead of running one after the other.
                waits::SpinUntilOrExit("the other opener's start", [&] { return ready.load() >= 2; });
                // Each thread writes only its own slot, and the slots are read after both joins,
                // so they need no lock.
                statuses[i] = device->Open(name, &files[i]);
            };
            std::thread a(open, 0);
            std::thread b(open, 1);
            waits::JoinWithin(a, "the first of two racing opens");
            waits::JoinWithin(b, "the second of two racing opens");
            int successes = (statuses[0] == STATUS_SUCCESS) + (statuses[1] == STATUS_SUCCESS);
            // The loser's status is checked too. One success alone would also be seen if the other
            // open failed for an unrelated reason.
            int refusals = (statuses[0] == STATUS_INVALID_PARAMETER) + (statuses[1] == STATUS_INVALID_PARAMETER);
            ASSERT_EQ(successes, 1) << "round " << round << " of \"" << ntk::Narrow(name) << "\"";
            ASSERT_EQ(refusals, 1);
        }
    }
    EXPECT_EQ(device->Extension()->DeviceOpenCount, 0);
    EXPECT_EQ(device->Extension()->PipeOpenCount, 0);
}

TEST(Open, APipeHandleFromBeforeAStopIsStaleAfterTheNextStart)
{
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    std::unique_ptr<File> stale = device->OpenOrFail(u"\\0\\1");
    // The rebalance replaces the interface table while the handle is still open, and the pipe
    // total drops to 0 without a close.
    ASSERT_EQ(device->Node().Rebalance(), STATUS_SUCCESS);
    PDEVICE_EXTENSION extension = device->Extension();
    EXPECT_EQ(extension->PipeOpenCount, 0);

    // The pipe is free again, and the old handle names nothing.
    std::unique_ptr<File> fresh = device->OpenOrFail(u"\\0\\1");
    // The lookups run between AcquireConfiguration and ReleaseConfiguration, which must stay
    // paired. A failed acquire ends the test before there is anything to release.
    ASSERT_TRUE(AcquireConfiguration(device->Fdo()));
    EXPECT_EQ(FilePipe(device->Fdo(), stale->FileObject()), nullptr);
    EXPECT_EQ(FilePipe(device->Fdo(), fresh->FileObject()), &extension->InterfaceTable[0].Pipes[1]);
    ReleaseConfiguration(device->Fdo());

    // Its close touches neither the new pipe's count nor the total.
    EXPECT_EQ(stale->Close(), STATUS_SUCCESS);
    // The stale handle names the same pipe by its old name, so a close that went by index would
    // take this count from 1 to 0 while the fresh handle is open.
    EXPECT_EQ(extension->InterfaceTable[0].Pipes[1].OpenCount, 1);
    EXPECT_EQ(extension->PipeOpenCount, 1);
    EXPECT_EQ(fresh->Close(), STATUS_SUCCESS);
    EXPECT_EQ(extension->PipeOpenCount, 0);
}

TEST(Open, ReadsAndWritesOnAStalePipeHandleAreRefused)
{
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    std::unique_ptr<File> stale = device->OpenOrFail(u"\\0\\1");
    ASSERT_EQ(device->Node().Rebalance(), STATUS_SUCCESS);
    // Drops what the restart sent to the bus. Only then does an empty history below prove that the
    // write sent nothing.
    stack.Bus().ClearUrbHistory(device->Pdo());

    std::vector<std::uint8_t> data(16, 0xA5);
    std::unique_ptr<drivertest::PendingIo> write =
        drivertest::PendingIo::Write(*stale, data.data(), static_cast<ULONG>(data.size()));
    ASSERT_NE(write, nullptr);
    // Any failure status will do. What counts is that the write ends, and that neither the bus nor
    // the endpoint has seen it.
    EXPECT_FALSE(NT_SUCCESS(write->Wait()));
    EXPECT_TRUE(stack.Bus().UrbHistory(device->Pdo()).empty());
    EXPECT_TRUE(model.Written(0x02).empty());
}

}  // namespace
