// Starting the device: descriptor reads, the interfaces and pipes selected,
// the tables built, and the undoing at stop; every failure of the start path
// leaves nothing behind and a later start works.
#include "DriverStack.h"
#include "TestDevice.h"

#include <clock/Clock.h>
#include <watchdog/Watchdog.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using drivertest::Device;
using drivertest::DeviceShape;
using drivertest::DriverStack;
using drivertest::EndpointShape;
using drivertest::InterfaceShape;
using drivertest::TestDevice;

// Building blocks of the shapes below: endpoint address, transfer type and packet size. Bit 7 of
// the address is the direction, so 0x81 is endpoint 1 IN and 0x02 is endpoint 2 OUT; type 2 is
// bulk and 3 is interrupt. The addresses differ, so a pipe found in a table can be traced to its
// endpoint.
const EndpointShape BulkIn{0x81, 0x02, 64};
const EndpointShape BulkOut{0x02, 0x02, 64};
const EndpointShape InterruptIn{0x83, 0x03, 8};

// One row of the table: the descriptor a device presents and what the driver must have built from
// it after a start.
struct ShapeCase {
    const char* name;
    DeviceShape shape;
    std::vector<std::uint16_t> configurationReads;  // wLength of each read
    // The number of elements is itself an expectation: it must equal InterfaceCount, while each
    // element is the pipe count of the entry at the same index.
    std::vector<ULONG> pipeCounts;  // per configured interface
    // Endpoint addresses of interface 0 in pipe order. It needs at least as many elements as the
    // first pipe count, because the test indexes it by pipe.
    std::vector<UCHAR> firstInterfaceEndpoints;
    // With 0 the pipes must end up with the 256 bytes the driver asked for; with 64 they must hold
    // the 64 the bus granted.
    ULONG transferSizeLimit = 0;  // the bus's limit, 0 none
};

// With totalLength left at 0 the descriptor has its natural size: 9 bytes of configuration, 9 of
// interface and 7 for each endpoint, so one interface with two endpoints comes to 9 + 9 + 14 = 32.
// A larger value, such as 600, makes the device report a longer descriptor without adding
// interfaces.
DeviceShape Shape(std::uint8_t numInterfaces, std::vector<InterfaceShape> interfaces, std::uint16_t totalLength = 0)
{
    DeviceShape shape;
    shape.numInterfaces = numInterfaces;
    shape.interfaces = std::move(interfaces);
    shape.totalLength = totalLength;
    return shape;
}

class ConfigurationShapeTest : public testing::TestWithParam<ShapeCase> {};

TEST_P(ConfigurationShapeTest, BuildsTheTablesTheDescriptorCallsFor)
{
    const ShapeCase& c = GetParam();
    TestDevice model(c.shape);
    DriverStack stack;
    Device* device = nullptr;
    // The bus limit has to be in place before Start, because the transfer size of a pipe is
    // settled when the start selects the configuration.
    ASSERT_EQ(stack.AddStatus(model, &device, usbbus::DefaultCapabilities(),
                              [&](PDEVICE_OBJECT pdo) {
                                  if (c.transferSizeLimit != 0) {
                                      stack.Bus().SetMaximumTransferSizeLimit(pdo, c.transferSizeLimit);
                                  }
                              }),
              STATUS_SUCCESS);
    ASSERT_EQ(device->Start(), STATUS_SUCCESS);
    PDEVICE_EXTENSION extension = device->Extension();

    // The whole list is compared, so a missing, repeated or differently sized read fails. A total
    // of 32 or 521 fits the first request of 521 bytes and gives one read; 600 does not fit and
    // gives a second read of exactly 600.
    EXPECT_EQ(model.ConfigurationReads(), c.configurationReads);
    ASSERT_NE(extension->ConfigurationDescriptor, nullptr);
    EXPECT_EQ(extension->ConfigurationDescriptor->wTotalLength,
              drivertest::BuildConfigurationDescriptor(c.shape).size());
    ASSERT_NE(extension->DeviceDescriptor, nullptr);
    EXPECT_EQ(extension->DeviceDescriptor->idVendor, c.shape.vendorId);
    EXPECT_NE(extension->ConfigurationHandle, nullptr);
    EXPECT_TRUE(extension->DeviceStarted);

    // This and the pipe count below are fatal checks because the loops use the table's counts to
    // index the expected vectors; going on after a mismatch could read past their ends.
    ASSERT_EQ(extension->InterfaceCount, c.pipeCounts.size());
    for (ULONG i = 0; i < extension->InterfaceCount; ++i) {
        const INTERFACE_ENTRY& entry = extension->InterfaceTable[i];
        ASSERT_EQ(entry.PipeCount, c.pipeCounts[i]) << "interface " << i;
        for (ULONG p = 0; p < entry.PipeCount; ++p) {
            const PIPE_CONTEXT& pipe = entry.Pipes[p];
            EXPECT_EQ(pipe.OpenCount, 0);
            EXPECT_NE(pipe.PipeInformation.PipeHandle, nullptr);
            // The size stored is what the bus returned, not what was requested: with a limit of 64
            // the request still says 256 but the pipe must say 64.
            EXPECT_EQ(pipe.PipeInformation.MaximumTransferSize, c.transferSizeLimit ? c.transferSizeLimit : 256u);
            EXPECT_EQ(pipe.TransferIrp, nullptr);
            EXPECT_EQ(pipe.TransferPieces, nullptr);
            EXPECT_EQ(pipe.OutstandingPieces, 0u);
            if (i == 0) {
                ASSERT_LT(p, c.firstInterfaceEndpoints.size());
                EXPECT_EQ(pipe.PipeInformation.EndpointAddress, c.firstInterfaceEndpoints[p]);
            }
        }
    }

    // The select-configuration request asked 256 bytes for every pipe.
    bool sawSelect = false;
    // The history holds the requests as they were sent, which is why 256 is expected here even in
    // the row where the bus lowers the size. Configure tells a real selection from the request
    // that unconfigures the device, which has the same function code.
    for (const usbbus::UrbRecord& urb : stack.Bus().UrbHistory(device->Pdo())) {
        if (urb.Function == URB_FUNCTION_SELECT_CONFIGURATION && urb.Configure) {
            sawSelect = true;
            for (ULONG size : urb.MaximumTransferSizes) {
                EXPECT_EQ(size, 256u);
            }
        }
    }
    // Without this the loop would pass silently if no selection had been recorded at all.
    EXPECT_TRUE(sawSelect);
}

// The rows sit on the edges of the parsing. Totals of 521 and 600 lie on either side of the second
// read. The interface count follows what is found, not what is declared: two declared with one
// present gives one entry, and interface 2 is left out when 1 is missing. Where interface 0 has
// two alternate settings, the single pipe 0x83 of setting 0 is expected, not the three of setting
// 1. An interface without endpoints still gets an entry, with zero pipes.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, ConfigurationShapeTest,
    testing::Values(
        ShapeCase{"Total32ReadOnce", Shape(1, {{0, 0, {BulkIn, BulkOut}}}), {521}, {2}, {0x81, 0x02}},
        ShapeCase{"Total600ReadTwice", Shape(1, {{0, 0, {BulkIn, BulkOut}}}, 600), {521, 600}, {2}, {0x81, 0x02}},
        ShapeCase{"Total521ReadOnce", Shape(1, {{0, 0, {BulkIn}}}, 521), {521}, {1}, {0x81}},
        ShapeCase{"TwoDeclaredOnlyZeroPresent", Shape(2, {{0, 0, {BulkIn}}}), {521}, {1}, {0x81}},
        ShapeCase{"ZeroAndTwoWithoutOne", Shape(3, {{0, 0, {BulkIn}}, {2, 0, {BulkOut}}}), {521}, {1}, {0x81}},
        ShapeCase{
            "TwoInterfaces", Shape(2, {{0, 0, {BulkIn, BulkOut}}, {1, 0, {InterruptIn}}}), {521}, {2, 1}, {0x81, 0x02}},
        ShapeCase{"FirstAlternateSettingTaken",
                  Shape(1, {{0, 0, {InterruptIn}}, {0, 1, {BulkIn, BulkOut, InterruptIn}}}),
                  {521},
                  {1},
                  {0x83}},
        ShapeCase{"NoEndpoints", Shape(1, {{0, 0, {}}}), {521}, {0}, {}},
        ShapeCase{"BusKeepsASmallerTransferSize", Shape(1, {{0, 0, {BulkIn, BulkOut}}}), {521}, {2}, {0x81, 0x02}, 64}),
    [](const testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

TEST(Configuration, ADescriptorReadReturningNothingIsNotRepeated)
{
    // The total of 600 would call for a second read if the header arrived. With an empty answer
    // there is no length to go by, so a single read of 521 is expected.
    TestDevice model(Shape(1, {{0, 0, {BulkIn}}}, 600));
    model.LimitConfigurationAnswer(0);
    DriverStack stack;
    Device* device = stack.Add(model);
    ASSERT_NE(device, nullptr);
    // Nothing came back, so no interface 0 was found: the start fails.
    EXPECT_EQ(device->Start(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(model.ConfigurationReads(), std::vector<std::uint16_t>{521});
    EXPECT_FALSE(device->Extension()->DeviceStarted);
    EXPECT_EQ(device->Extension()->ConfigurationDescriptor, nullptr);
    EXPECT_EQ(device->Extension()->DeviceDescriptor, nullptr);
    // Null pointers in the extension do not show that the memory was freed; the empty pool does,
    // and it covers temporary buffers too.
    EXPECT_TRUE(stack.DevicePool().empty());
}

// A device whose firmware never answers one of the start's requests: the
// start gives up after the driver's time limit, fails, and leaves nothing.
// The limit passes in simulated time.
struct UnansweredCase {
    const char* name;
    std::uint8_t request;
    // Tells the two GET_DESCRIPTOR rows apart. SET_CONFIGURATION carries no descriptor type, so
    // its row uses 0.
    std::uint8_t descriptorType;
};

class UnansweredStartRequest : public testing::TestWithParam<UnansweredCase> {};

TEST_P(UnansweredStartRequest, FailsTheStartInsteadOfHoldingIt)
{
    // Declared first, so simulated time is in force before the device stack is built and is the
    // last of these objects to be destroyed.
    clk::SimulatedTime simulated;
    TestDevice model(Shape(1, {{0, 0, {BulkIn, BulkOut}}}));
    model.NeverAnswer(GetParam().request, GetParam().descriptorType);
    DriverStack stack;
    Device* device = stack.Add(model);
    ASSERT_NE(device, nullptr);
    NTSTATUS status;
    {
        // The deadline is the driver's own limit plus ten seconds, so a start that gives up on
        // time finishes well before it. The inner block ends the watch once Start returns, leaving
        // the checks outside it.
        Watchdog watchdog(std::string("a start whose ") + GetParam().name + " is never answered",
                          std::chrono::milliseconds(ORVEX_DEVICE_REQUEST_TIMEOUT_MS) + std::chrono::seconds(10));
        status = device->Start();
    }
    EXPECT_EQ(status, STATUS_IO_TIMEOUT);
    EXPECT_FALSE(device->Extension()->DeviceStarted);
    EXPECT_EQ(device->Extension()->ConfigurationDescriptor, nullptr);
    EXPECT_EQ(device->Extension()->DeviceDescriptor, nullptr);
    // The SetConfiguration row matters most for these checks: by then both descriptors have been
    // read and stored, so the timeout has to undo finished work as well as the request that hung.
    EXPECT_EQ(device->Extension()->InterfaceTable, nullptr);
    EXPECT_TRUE(stack.DevicePool().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Configuration, UnansweredStartRequest,
    testing::Values(UnansweredCase{"DeviceDescriptor", usb::REQUEST_GET_DESCRIPTOR, usb::DESCRIPTOR_DEVICE},
                    UnansweredCase{"ConfigurationDescriptor", usb::REQUEST_GET_DESCRIPTOR,
                                   usb::DESCRIPTOR_CONFIGURATION},
                    UnansweredCase{"SetConfiguration", usb::REQUEST_SET_CONFIGURATION, 0}),
    [](const testing::TestParamInfo<UnansweredCase>& info) { return std::string(info.param.name); });

TEST(Configuration, AShortAnswerNeverLetsTheTablesReadPastTheBuffer)
{
    // The device claims 600 bytes but sends only the first 100 of the 521
    // asked: the stored descriptor keeps to what its buffer holds.
    TestDevice model(Shape(1, {{0, 0, {BulkIn, BulkOut}}}, 600));
    // The header lies within the first 100 bytes, so the driver still learns of the 600 and asks
    // again. Interface 0 is found as well, which is why this start succeeds where an empty answer
    // makes it fail.
    model.LimitConfigurationAnswer(100);
    DriverStack stack;
    Device* device = stack.Add(model);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->Start(), STATUS_SUCCESS);
    EXPECT_EQ(model.ConfigurationReads(), (std::vector<std::uint16_t>{521, 600}));
    // An upper bound rather than an exact value: what matters is that a walk guided by
    // wTotalLength cannot leave the 600-byte buffer.
    EXPECT_LE(device->Extension()->ConfigurationDescriptor->wTotalLength, 600);
}

TEST(Configuration, FreeConfigurationEmptiesEverythingAndASecondCallDoesNothing)
{
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->Node().Stop(), STATUS_SUCCESS);
    PDEVICE_EXTENSION extension = device->Extension();
    // The first pass looks at what Stop left behind. The second calls FreeConfiguration on the
    // already emptied extension and expects the same state, so it must cope with null pointers and
    // a zero count.
    for (int call = 0; call < 2; ++call) {
        if (call == 1) {
            FreeConfiguration(device->Fdo());
        }
        EXPECT_EQ(extension->DeviceDescriptor, nullptr);
        EXPECT_EQ(extension->ConfigurationDescriptor, nullptr);
        EXPECT_EQ(extension->InterfaceTable, nullptr);
        EXPECT_EQ(extension->InterfaceCount, 0u);
    }
    // The handle is kept; it is only ever stored.
    EXPECT_NE(extension->ConfigurationHandle, nullptr);
    EXPECT_TRUE(stack.DevicePool().empty());
    // And a later start reads and selects everything again.
    ASSERT_EQ(device->Start(), STATUS_SUCCESS);
    EXPECT_EQ(extension->InterfaceCount, 1u);
}

TEST(Configuration, AbortOpenPipesAbortsOnlyPipesWithAHandle)
{
    // Three pipes with one opened leave two without a handle, on either side of it, so an abort
    // sent to a neighbour would show up.
    TestDevice model(Shape(1, {{0, 0, {BulkIn, BulkOut, InterruptIn}}}));
    DriverStack stack;
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    PDEVICE_EXTENSION extension = device->Extension();
    // The name selects interface 0, pipe 1, which is the table entry checked after the abort.
    std::unique_ptr<drivertest::File> pipe1 = device->OpenOrFail(u"\\0\\1");
    ASSERT_EQ(extension->PipeOpenCount, 1);

    // Drops the requests made by the start, so what is recorded from here on comes from
    // AbortOpenPipes.
    stack.Bus().ClearUrbHistory(device->Pdo());
    EXPECT_EQ(AbortOpenPipes(device->Fdo()), STATUS_SUCCESS);
    std::vector<USBD_PIPE_HANDLE> aborted;
    for (const usbbus::UrbRecord& urb : stack.Bus().UrbHistory(device->Pdo())) {
        if (urb.Function == URB_FUNCTION_ABORT_PIPE) {
            aborted.push_back(urb.PipeHandle);
        }
    }
    ASSERT_EQ(aborted.size(), 1u);
    // Compared with the handle in the table, not just counted: one abort sent to the wrong pipe
    // would also give a list of one.
    EXPECT_EQ(aborted[0], extension->InterfaceTable[0].Pipes[1].PipeInformation.PipeHandle);
    EXPECT_EQ(extension->InterfaceTable[0].Pipes[1].OpenCount, 0);
    EXPECT_EQ(extension->PipeOpenCount, 0);

    // Its handle's close finds the count already given back.
    EXPECT_EQ(pipe1->Close(), STATUS_SUCCESS);
    // Both counts must stay at 0. A close that subtracted again would take them to -1 and spoil
    // the accounting for later opens.
    EXPECT_EQ(extension->PipeOpenCount, 0);
    EXPECT_EQ(extension->InterfaceTable[0].Pipes[1].OpenCount, 0);
}

TEST(Configuration, AFailedAbortKeepsTheCountsUntilTheTablesGo)
{
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    PDEVICE_EXTENSION extension = device->Extension();
    std::unique_ptr<drivertest::File> pipe = device->OpenOrFail(u"\\0\\0");

    stack.Bus().FailUrb(device->Pdo(), URB_FUNCTION_ABORT_PIPE);
    // The bus failure comes back to the caller, and the open count of 1 stays, in contrast to the
    // successful abort, which takes it to 0.
    EXPECT_EQ(AbortOpenPipes(device->Fdo()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(extension->InterfaceTable[0].Pipes[0].OpenCount, 1);
    EXPECT_EQ(extension->PipeOpenCount, 1);

    // The stop frees the tables: the handle's count goes with them, so the
    // idle policy is not held up by a handle whose pipe no longer exists.
    stack.Bus().FailUrb(device->Pdo(), URB_FUNCTION_ABORT_PIPE);
    ASSERT_EQ(device->Node().Stop(), STATUS_SUCCESS);
    EXPECT_EQ(extension->PipeOpenCount, 0);
    // The handle outlives the pipe table, so this close has to work without the freed pipe entry
    // and must not count down a second time.
    EXPECT_EQ(pipe->Close(), STATUS_SUCCESS);
    EXPECT_EQ(extension->PipeOpenCount, 0);
}

TEST(Configuration, CancellingIdlePipesCancelsNothingAndDoesNotWait)
{
    TestDevice model(Shape(2, {{0, 0, {BulkIn, BulkOut}}, {1, 0, {InterruptIn}}}));
    DriverStack stack;
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    stack.Bus().ClearUrbHistory(device->Pdo());
    // FALSE means that nothing was cancelled. With no transfer in flight there is no completion to
    // wait for, and the history stays empty because no abort is sent either.
    EXPECT_FALSE(CancelAllPipeTransfers(device->Fdo()));
    EXPECT_TRUE(stack.Bus().UrbHistory(device->Pdo()).empty());
}

TEST(Configuration, StopAbortsUnconfiguresAndFrees)
{
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    // A non-zero value first, so that the 0 after the stop shows a change and not a device that
    // was never configured.
    EXPECT_NE(stack.Bus().ConfigurationValue(device->Pdo()), 0);
    // The open handle is what puts an abort into the expected list; pipes without a handle are not
    // aborted.
    std::unique_ptr<drivertest::File> pipe = device->OpenOrFail(u"\\0\\1");
    stack.Bus().ClearUrbHistory(device->Pdo());

    ASSERT_EQ(device->Node().Stop(), STATUS_SUCCESS);
    std::vector<USHORT> functions;
    for (const usbbus::UrbRecord& urb : stack.Bus().UrbHistory(device->Pdo())) {
        functions.push_back(urb.Function);
        if (urb.Function == URB_FUNCTION_SELECT_CONFIGURATION) {
            EXPECT_FALSE(urb.Configure);
        }
    }
    // The order is part of the check. Pipe handles belong to the selected configuration, so the
    // abort must go out before the device is unconfigured and the handles lose their meaning.
    EXPECT_EQ(functions, (std::vector<USHORT>{URB_FUNCTION_ABORT_PIPE, URB_FUNCTION_SELECT_CONFIGURATION}));
    EXPECT_EQ(stack.Bus().ConfigurationValue(device->Pdo()), 0);
    PDEVICE_EXTENSION extension = device->Extension();
    EXPECT_FALSE(extension->DeviceStarted);
    EXPECT_FALSE(extension->StopPending);
    EXPECT_EQ(extension->InterfaceTable, nullptr);
    EXPECT_EQ(extension->PipeOpenCount, 0);
    EXPECT_EQ(pipe->Close(), STATUS_SUCCESS);
    EXPECT_EQ(extension->PipeOpenCount, 0);
}

// ---- The start path under failure ----

TEST(StartFailures, EveryAllocationOfTheStartPathFailedInTurn)
{
    // Shaped to make the start path long: a total of 600 forces the second configuration read with
    // its own buffer, and two interfaces need two pipe arrays.
    TestDevice model(Shape(2, {{0, 0, {BulkIn, BulkOut}}, {1, 0, {InterruptIn}}}, 600));
    DriverStack stack;
    Device* device = stack.Add(model);
    ASSERT_NE(device, nullptr);
    PDEVICE_EXTENSION extension = device->Extension();
    const std::size_t blocksBefore = stack.DevicePool().size();

    // Sets the counters to zero so that they cover this start alone. They are read before Stop,
    // whose own allocations would otherwise be counted as part of the start.
    ntk::ResetFaultInjection();
    ASSERT_EQ(device->Start(), STATUS_SUCCESS);
    const unsigned pools = ntk::AllocationCount(ntk::AllocationKind::Pool);
    const unsigned irps = ntk::AllocationCount(ntk::AllocationKind::Irp);
    ASSERT_EQ(device->Node().Stop(), STATUS_SUCCESS);
    // Device descriptor URB and buffer, configuration URB and two buffers,
    // interface list, select URB, interface table and two pipe arrays.
    EXPECT_GE(pools, 10u);
    // One IRP each for the device descriptor, the two configuration reads and the select: four.
    // Both figures are lower bounds; the loops below run to the measured counts, so further
    // allocations are covered without changing the test.
    EXPECT_GE(irps, 4u);

    for (ntk::AllocationKind kind : {ntk::AllocationKind::Pool, ntk::AllocationKind::Irp}) {
        const unsigned count = kind == ntk::AllocationKind::Pool ? pools : irps;
        for (unsigned n = 1; n <= count; ++n) {
            SCOPED_TRACE(testing::Message() << (kind == ntk::AllocationKind::Pool ? "pool" : "IRP") << " allocation "
                                            << n << " of " << count);
            // Restarts the numbering, so n counts from the first allocation of this start and not
            // from those of the previous round.
            ntk::ResetFaultInjection();
            ntk::FailNthAllocation(kind, n);
            EXPECT_EQ(device->Start(), STATUS_INSUFFICIENT_RESOURCES);
            // Disarms the injection before the checks and the second start, which must run without
            // a fault.
            ntk::ResetFaultInjection();
            EXPECT_FALSE(extension->DeviceStarted);
            EXPECT_EQ(extension->InterfaceTable, nullptr);
            EXPECT_EQ(extension->ConfigurationDescriptor, nullptr);
            EXPECT_EQ(extension->DeviceDescriptor, nullptr);
            // Compared with the level before any start, so a block leaked in one round is reported
            // under that round's trace.
            EXPECT_EQ(stack.DevicePool().size(), blocksBefore);
            EXPECT_FALSE(CanAcceptIo(device->Fdo()));

            // A full start after each failure shows that nothing half-built stands in the way; the
            // stop then brings the device back to the unstarted state the next round needs.
            ASSERT_EQ(device->Start(), STATUS_SUCCESS);
            EXPECT_EQ(extension->InterfaceCount, 2u);
            ASSERT_EQ(device->Node().Stop(), STATUS_SUCCESS);
        }
    }
}

struct UrbFaultCase {
    const char* name;
    USHORT function;
    // How many requests with this function code pass before one fails. Both descriptor reads use
    // the same code, so 0 hits the device descriptor and 1 lets it through and hits the
    // configuration descriptor.
    std::uint32_t skip;
};

class StartUrbFailureTest : public testing::TestWithParam<UrbFaultCase> {};

TEST_P(StartUrbFailureTest, FailsTheStartWithTheBusStatusAndKeepsNothing)
{
    const UrbFaultCase& c = GetParam();
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Add(model);
    ASSERT_NE(device, nullptr);
    const std::size_t blocksBefore = stack.DevicePool().size();
    // The status is one the start path does not return in the other failure tests, so getting it
    // back shows that the bus's own status was handed on.
    stack.Bus().FailUrb(device->Pdo(), c.function, usbbus::Fault{c.skip, 1, STATUS_DEVICE_DATA_ERROR});
    EXPECT_EQ(device->Start(), STATUS_DEVICE_DATA_ERROR);
    EXPECT_FALSE(device->Extension()->DeviceStarted);
    EXPECT_EQ(stack.DevicePool().size(), blocksBefore);
    // The fault was for one request only: the next start goes through.
    EXPECT_EQ(device->Start(), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Requests, StartUrbFailureTest,
                         testing::Values(UrbFaultCase{"DeviceDescriptor", URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 0},
                                         UrbFaultCase{"ConfigurationDescriptor",
                                                      URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 1},
                                         UrbFaultCase{"SelectConfiguration", URB_FUNCTION_SELECT_CONFIGURATION, 0}),
                         [](const testing::TestParamInfo<UrbFaultCase>& info) { return std::string(info.param.name); });

}  // namespace
