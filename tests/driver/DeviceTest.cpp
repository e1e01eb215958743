// Driver entry, the device object after AddDevice, the pending-I/O count and
// its events, system control requests, and the gate of every I/O path.
#include "DriverStack.h"
#include "TestDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace {

using drivertest::Device;
using drivertest::DriverStack;
using drivertest::TestDevice;

// Built from the driver's own initializer, so the tests look up the same interface class that the
// driver registers.
const GUID InterfaceClass = ORVEX_INTERFACE_GUID_INITIALIZER;

// Reads the state without waiting, so a check neither blocks nor consumes the signal.
bool EventSignalled(KEVENT& event)
{
    return KeReadStateEvent(&event) != 0;
}

TEST(DriverEntry, LeavesCleanupToTheKernel)
{
    TestDevice model;
    DriverStack stack;
    ASSERT_NE(stack.Orvex(), nullptr);

    // A cleanup request reaches the platform's default handling, which fails it.
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    std::unique_ptr<drivertest::File> file = device->OpenOrFail(u"");
    KEVENT event;
    IO_STATUS_BLOCK ioStatus{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The request completes into the event and status block on this stack frame, so the test must
    // wait for it before leaving; CallAndWait does that.
    PIRP irp = ntk::BuildRequest(file->Target(), IRP_MJ_CLEANUP, &event, &ioStatus);
    ASSERT_NE(irp, nullptr);
    // The file object goes into the next stack location because that is the one the called driver
    // will see as its current one.
    IoGetNextIrpStackLocation(irp)->FileObject = file->FileObject();
    EXPECT_FALSE(NT_SUCCESS(drivertest::CallAndWait(file->Target(), irp, &event, &ioStatus)));
}

TEST(DriverEntry, FailsToLoadWithoutPoolForItsMutexAndLeavesNothing)
{
    // Collects the kernel's rule reports over both loads and the unload; they are turned into test
    // failures at the end.
    ntk::ViolationCapture capture;
    ntk::ResetFaultInjection();
    // Numbering starts at 1, so this hits the first pool allocation made while the driver loads.
    ntk::FailNthAllocation(ntk::AllocationKind::Pool, 1);
    PDRIVER_OBJECT driver = nullptr;
    EXPECT_EQ(ntk::LoadDriver(&DriverEntry, &driver, {u"orvex", true}), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(driver, nullptr);
    ntk::ResetFaultInjection();

    // The next load works and its unload frees the mutex.
    ASSERT_EQ(ntk::LoadDriver(&DriverEntry, &driver, {u"orvex", true}), STATUS_SUCCESS);
    ntk::UnloadDriver(driver);
    // The global pointer must be cleared as well as the mutex freed, or it would point to released
    // pool after the unload.
    EXPECT_EQ(PowerPolicyMutex, nullptr);
    for (const ntk::Violation& violation : capture.Violations()) {
        ADD_FAILURE() << violation.rule << ": " << violation.message;
    }
}

// What Windows reads of a new device and the tests' kernel does not: the
// I/O manager refuses opens while DO_DEVICE_INITIALIZING is set, and sends
// reads and writes with MDLs only with DO_DIRECT_IO. And the link the driver
// keeps is the instance of its interface that programs open.
TEST(AddDevice, ClearsInitializingAsksForDirectIoAndKeepsThePublishedLink)
{
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Add(model);
    ASSERT_NE(device, nullptr);
    PDEVICE_OBJECT fdo = device->Fdo();
    EXPECT_EQ(fdo->Flags & DO_DEVICE_INITIALIZING, 0u);
    // Masking both flags and comparing with both requires the two together; testing the mask for
    // non-zero would pass with just one of them set.
    EXPECT_EQ(fdo->Flags & (DO_DIRECT_IO | DO_POWER_PAGABLE), static_cast<ULONG>(DO_DIRECT_IO | DO_POWER_PAGABLE));

    std::vector<std::u16string> enabled = ntk::EnabledInterfaces(InterfaceClass);
    ASSERT_EQ(enabled.size(), 1u);
    UNICODE_STRING stored;
    RtlInitUnicodeString(&stored, device->Extension()->SymbolicLinkName);
    // Length is in bytes, so it is divided by the size of a WCHAR: 80 bytes are 40 characters.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(stored.Buffer), stored.Length / sizeof(WCHAR)),
              enabled[0]);
}

TEST(AddDevice, RemovalDisablesTheInterfaceAndDeletesTheDevice)
{
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    // Saved before the removal, because the checks afterwards need to name a device object that
    // should no longer exist.
    PDEVICE_OBJECT fdo = device->Fdo();
    ASSERT_EQ(device->Node().Remove(), STATUS_SUCCESS);
    EXPECT_FALSE(ntk::DeviceExists(fdo));
    EXPECT_TRUE(ntk::EnabledInterfaces(InterfaceClass).empty());
    EXPECT_TRUE(stack.DevicePool().empty());
}

// Device states reported for S1, S2 and S3, and the idle state to be derived from them.
struct IdleCase {
    const char* name;
    DEVICE_POWER_STATE s1, s2, s3;
    DEVICE_POWER_STATE expected;
};

class IdlePowerStateTest : public testing::TestWithParam<IdleCase> {};

// The search goes from S3 back to S1 and takes the first state that is not D3. For D1, D3, D2 that
// is the D2 of S3; for D2, D3, D3 both S3 and S2 are passed over and S1 gives D2. D0 counts as
// shallower too, so D1, D1, D0 gives D0. If all three are D3, nothing is left and the state is
// unspecified.
TEST_P(IdlePowerStateTest, ComesFromTheDeepestSleepingStateShallowerThanD3)
{
    const IdleCase& c = GetParam();
    DEVICE_CAPABILITIES capabilities = usbbus::DefaultCapabilities();
    capabilities.DeviceState[PowerSystemSleeping1] = c.s1;
    capabilities.DeviceState[PowerSystemSleeping2] = c.s2;
    capabilities.DeviceState[PowerSystemSleeping3] = c.s3;
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Add(model, capabilities);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->Extension()->IdlePowerState, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Capabilities, IdlePowerStateTest,
    testing::Values(IdleCase{"D2_D3_D3", PowerDeviceD2, PowerDeviceD3, PowerDeviceD3, PowerDeviceD2},
                    IdleCase{"D1_D3_D2", PowerDeviceD1, PowerDeviceD3, PowerDeviceD2, PowerDeviceD2},
                    IdleCase{"AllD3", PowerDeviceD3, PowerDeviceD3, PowerDeviceD3, PowerDeviceUnspecified},
                    IdleCase{"D1_D1_D0", PowerDeviceD1, PowerDeviceD1, PowerDeviceD0, PowerDeviceD0}),
    [](const testing::TestParamInfo<IdleCase>& info) { return std::string(info.param.name); });

TEST(AddDevice, AFailedCapabilitiesQueryLeavesNoIdlePowerState)
{
    TestDevice model;
    DriverStack stack;
    Device* device = nullptr;
    // The fault is set in the callback because AddDevice makes the query itself; after AddStatus
    // returns it would come too late. The device is still accepted, just without an idle state.
    ASSERT_EQ(stack.AddStatus(model, &device, usbbus::DefaultCapabilities(),
                              [&](PDEVICE_OBJECT pdo) {
                                  stack.Bus().FailPnp(pdo, IRP_MN_QUERY_CAPABILITIES, usbbus::Fault{0, 0});
                              }),
              STATUS_SUCCESS);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->Extension()->IdlePowerState, PowerDeviceUnspecified);
    // These are the values a caller puts into the structure before sending the query, so a failed
    // query must leave them as they were.
    EXPECT_EQ(device->Extension()->DeviceCapabilities.Version, 1);
    EXPECT_EQ(device->Extension()->DeviceCapabilities.Address, 0xFFFFFFFFu);
}

TEST(AddDevice, ALinkNameTooLongForTheExtensionRefusesTheDevice)
{
    TestDevice model;
    DriverStack stack;
    Device* device = nullptr;
    // The path alone is 22 + 240 = 262 characters, and the link name adds to it. The driver must
    // refuse the device rather than store a shortened link, which could not be opened.
    EXPECT_EQ(stack.AddStatus(model, &device, usbbus::DefaultCapabilities(),
                              [](PDEVICE_OBJECT pdo) {
                                  ntk::SetDeviceInstancePath(pdo,
                                                             u"USB\\VID_1209&PID_0001\\" + std::u16string(240, u'7'));
                              }),
              STATUS_NAME_TOO_LONG);
    EXPECT_EQ(device, nullptr);
    // The name is known only once the interface is registered, so this failure comes late and has
    // something to undo.
    EXPECT_TRUE(ntk::EnabledInterfaces(InterfaceClass).empty());
    EXPECT_TRUE(stack.DevicePool().empty());
}

TEST(AddDevice, EveryAllocationFailedInTurnLeavesNothingBehind)
{
    TestDevice model;
    std::deque<TestDevice> others;  // plugged models stay alive until the bus goes
    DriverStack stack;
    // Count what a successful AddDevice allocates.
    ntk::ResetFaultInjection();
    Device* counted = stack.Add(model);
    ASSERT_NE(counted, nullptr);
    // Read before the removal, so the counts cover adding the device and nothing else.
    const unsigned pools = ntk::AllocationCount(ntk::AllocationKind::Pool);
    const unsigned irps = ntk::AllocationCount(ntk::AllocationKind::Irp);
    ASSERT_EQ(counted->Node().Remove(), STATUS_SUCCESS);
    // With a count of 0 the loop for that kind would not run and the test would pass without
    // trying anything.
    ASSERT_GE(pools, 1u);
    ASSERT_GE(irps, 1u);

    for (ntk::AllocationKind kind : {ntk::AllocationKind::Pool, ntk::AllocationKind::Irp}) {
        const unsigned count = kind == ntk::AllocationKind::Pool ? pools : irps;
        for (unsigned n = 1; n <= count; ++n) {
            SCOPED_TRACE(testing::Message()
                         << (kind == ntk::AllocationKind::Pool ? "pool" : "IRP") << " allocation " << n);
            // A deque does not move its existing elements when it grows at the end, so models
            // already handed to the bus keep their addresses.
            TestDevice& another = others.emplace_back();
            ntk::ResetFaultInjection();
            ntk::FailNthAllocation(kind, n);
            Device* device = nullptr;
            NTSTATUS status = stack.AddStatus(another, &device);
            // Disarmed before the outcome is examined, so that the removal in the success branch
            // runs without a fault.
            ntk::ResetFaultInjection();
            if (NT_SUCCESS(status)) {
                // Only the capabilities query may fail without failing the
                // device: the idle policy then has nothing to work with.
                ASSERT_NE(device, nullptr);
                EXPECT_EQ(device->Extension()->IdlePowerState, PowerDeviceUnspecified);
                EXPECT_EQ(device->Node().Remove(), STATUS_SUCCESS);
            } else {
                EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
                EXPECT_TRUE(ntk::EnabledInterfaces(InterfaceClass).empty());
            }
            // Holds for both outcomes: after a refused device, and after an accepted one has been
            // removed.
            EXPECT_TRUE(stack.DevicePool().empty());
        }
    }
}

TEST(PendingIo, TheEventsFollowTheCount)
{
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    PDEVICE_OBJECT fdo = device->Fdo();
    PDEVICE_EXTENSION extension = device->Extension();
    // An idle started device holds one reference of its own, so idle means a count of 1 and not 0.
    ASSERT_EQ(extension->PendingIoCount, 1);

    // One change of the count, followed by the count and the IdleEvent state expected after it.
    struct Step {
        bool increment;
        LONG count;
        bool idle;
    };
    // From the baseline of 1: up to 2 resets IdleEvent, down to 1 signals
    // it, other steps leave it as it is.
    const Step steps[] = {{true, 2, false}, {true, 3, false}, {false, 2, false},
                          {false, 1, true}, {true, 2, false}, {false, 1, true}};
    for (const Step& step : steps) {
        if (step.increment) {
            IncrementPendingIo(fdo);
        } else {
            DecrementPendingIo(fdo);
        }
        EXPECT_EQ(extension->PendingIoCount, step.count);
        EXPECT_EQ(EventSignalled(extension->IdleEvent), step.idle);
        // The steps never take the count below 1, so the event that reports zero must stay
        // unsignalled.
        EXPECT_FALSE(EventSignalled(extension->NoPendingIoEvent));
    }

    // 1 to 0 signals NoPendingIoEvent; 0 to 1 touches no event.
    DecrementPendingIo(fdo);
    EXPECT_TRUE(EventSignalled(extension->NoPendingIoEvent));
    EXPECT_TRUE(EventSignalled(extension->IdleEvent));
    IncrementPendingIo(fdo);
    EXPECT_EQ(extension->PendingIoCount, 1);
    EXPECT_TRUE(EventSignalled(extension->NoPendingIoEvent));
    // Raising the count does not reset this event, so the test does it by hand. Left signalled, it
    // would tell a later waiter that no I/O is pending although the count is 1.
    KeClearEvent(&extension->NoPendingIoEvent);
}

// The driver's assertions are verifier reports: an unbalanced release of the
// configuration or of a pending-I/O reference, made through the driver's own
// routines, is reported with the expression that caught it.
TEST(Assertions, AnUnbalancedReleaseIsReportedByTheDriversAssertion)
{
    // Each case breaks a balance through the driver's routines and then repairs it, because the
    // same device is used for the next case and for the teardown.
    struct Case {
        const char* name;
        void (*unbalance)(PDEVICE_OBJECT);
        void (*rebalance)(PDEVICE_OBJECT);
        const char* expression;
    };
    const Case cases[] = {
        {"configuration", [](PDEVICE_OBJECT fdo) { ReleaseConfiguration(fdo); },
         [](PDEVICE_OBJECT fdo) { ASSERT_TRUE(AcquireConfiguration(fdo)); }, "ConfigurationUsers > 0"},
        {"pending I/O",
         [](PDEVICE_OBJECT fdo) {
             // From 1 this goes to 0, which is allowed, and the next call goes to -1, which trips
             // the assertion. That is why two calls give one report.
             DecrementPendingIo(fdo);  // the baseline
             DecrementPendingIo(fdo);  // one too many
         },
         [](PDEVICE_OBJECT fdo) {
             IncrementPendingIo(fdo);
             IncrementPendingIo(fdo);
             // Passing through zero signalled the event, and the two increments bring back the
             // count but not the event.
             KeClearEvent(&DeviceExtensionOf(fdo)->NoPendingIoEvent);
         },
         "count >= 0"},
    };
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ntk::Violation> reports;
        {
            // The capture covers the unbalancing alone. The reports are copied out because the
            // capture ends with the block.
            ntk::ViolationCapture capture;
            c.unbalance(device->Fdo());
            reports = capture.Violations();
        }
        // Comes before the fatal check, so that a failed assertion does not leave the device with
        // wrong counts when the stack is torn down.
        c.rebalance(device->Fdo());
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].rule, "driver-assertion");
        // The text searched for is the asserted expression as the driver spells it, so renaming a
        // variable there means changing the case here.
        EXPECT_NE(reports[0].message.find(c.expression), std::string::npos) << reports[0].message;
    }
}

TEST(SystemControl, IsPassedDownAndGetsTheLowerDriversStatus)
{
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    PDEVICE_EXTENSION extension = device->Extension();

    KEVENT event;
    IO_STATUS_BLOCK ioStatus{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = ntk::BuildRequest(device->Fdo(), IRP_MJ_SYSTEM_CONTROL, &event, &ioStatus);
    ASSERT_NE(irp, nullptr);
    // Starting values that differ from the expected result: the request must come back with
    // success and 0, which shows that the driver replaced both before passing it on.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 77;
    PIO_STACK_LOCATION stack0 = IoGetNextIrpStackLocation(irp);
    stack0->MinorFunction = 0x00;  // IRP_MN_QUERY_ALL_DATA
    NTSTATUS status = drivertest::CallAndWait(device->Fdo(), irp, &event, &ioStatus);
    // The bus driver leaves a request it does not handle as it found it: so
    // the status is the one the driver set before passing it down.
    EXPECT_EQ(status, ioStatus.Status);
    EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(ioStatus.Information, 0u);
    // The reference taken for the request has been given back, leaving the baseline.
    EXPECT_EQ(extension->PendingIoCount, 1);
}

}  // namespace
