// Power: the idle policy around opens and closes, system sleep and wake,
// device power requests from above, wait-wake, and a system request whose
// device request cannot be issued.
#include "DriverStack.h"
#include "TestDevice.h"

#include <gtest/gtest.h>
#include <watchdog/Spin.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using drivertest::Device;
using drivertest::DriverStack;
using drivertest::File;
using drivertest::TestDevice;

// A wait-wake request's outcome arrives on a thread of the power manager.
NTSTATUS AwaitResult(const std::atomic<NTSTATUS>& result)
{
    // If the time runs out, this records a failure and the function returns STATUS_PENDING, so the
    // caller's own comparison fails as well.
    EXPECT_TRUE(waits::SpinUntil("the wait-wake request's outcome", [&] { return result.load() != STATUS_PENDING; }));
    return result.load();
}

// The driver's own record of the state, loaded atomically because power requests are finished on
// other threads. The bus keeps its own state, and many tests compare both.
DEVICE_POWER_STATE Recorded(Device& device)
{
    return __atomic_load_n(&device.Extension()->DevicePowerState, __ATOMIC_ACQUIRE);
}

// Changes only the device states for the three sleeping states and leaves the other capabilities
// at their defaults. The idle state comes out of them: D2, D2, D3 gives D2 below, while D3 three
// times gives none.
DEVICE_CAPABILITIES SleepingStates(DEVICE_POWER_STATE s1, DEVICE_POWER_STATE s2, DEVICE_POWER_STATE s3)
{
    DEVICE_CAPABILITIES capabilities = usbbus::DefaultCapabilities();
    capabilities.DeviceState[PowerSystemSleeping1] = s1;
    capabilities.DeviceState[PowerSystemSleeping2] = s2;
    capabilities.DeviceState[PowerSystemSleeping3] = s3;
    return capabilities;
}

// An open waits for full power, but a close only asks for the low state. That is why the checks
// after an open come at once and those after a close wait for the power manager.
TEST(IdlePolicy, LastCloseIdlesTheDeviceAndEveryOpenReturnsAtFullPower)
{
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Plug(model, SleepingStates(PowerDeviceD2, PowerDeviceD2, PowerDeviceD3));
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->Extension()->IdlePowerState, PowerDeviceD2);

    // Repeated because a power request left marked as pending by one round would show only in the
    // next.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        std::unique_ptr<File> control = device->OpenOrFail(u"");
        // The open came back only once the device was in D0.
        EXPECT_EQ(Recorded(*device), PowerDeviceD0);
        EXPECT_EQ(stack.Bus().DevicePowerState(device->Pdo()), PowerDeviceD0);
        std::unique_ptr<File> pipe = device->OpenOrFail(u"\\0\\1");
        EXPECT_EQ(Recorded(*device), PowerDeviceD0);

        // A close with a handle still open changes nothing.
        EXPECT_EQ(control->Close(), STATUS_SUCCESS);
        // Waits although nothing should happen. Without the wait, a power-down asked for by
        // mistake might not have arrived yet when the state is read.
        ntpnp::WaitForPowerIdle();
        EXPECT_EQ(Recorded(*device), PowerDeviceD0);

        // The last close asks for D2 (and does not wait for it).
        EXPECT_EQ(pipe->Close(), STATUS_SUCCESS);
        ntpnp::WaitForPowerIdle();
        EXPECT_EQ(Recorded(*device), PowerDeviceD2);
        EXPECT_EQ(stack.Bus().DevicePowerState(device->Pdo()), PowerDeviceD2);
        // The flag marks a power request of the driver's own, so it has to be clear once that
        // request is over.
        EXPECT_FALSE(device->Extension()->SelfPowerIrpPending);
        EXPECT_TRUE(device->WaitUntilIdle());
    }
}

TEST(IdlePolicy, ACloseAndAnOpenInQuickSuccessionLeaveTheDeviceAtFullPower)
{
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->Extension()->IdlePowerState, PowerDeviceD2);
    // No waiting between the power-down of the close and the next open.
    for (int round = 0; round < 20; ++round) {
        // The D2 request of the previous close may still be on its way when this open arrives. The
        // open must not take the old D0 for granted and return just before the device drops.
        std::unique_ptr<File> file = device->OpenOrFail(u"");
        EXPECT_EQ(Recorded(*device), PowerDeviceD0) << "round " << round;
        EXPECT_EQ(file->Close(), STATUS_SUCCESS);
    }
    std::unique_ptr<File> last = device->OpenOrFail(u"");
    // Lets a late power-down arrive, if there is one, before the state is read for the last time.
    ntpnp::WaitForPowerIdle();
    EXPECT_EQ(Recorded(*device), PowerDeviceD0);
    EXPECT_EQ(stack.Bus().DevicePowerState(device->Pdo()), PowerDeviceD0);
}

struct NoIdleCase {
    const char* name;
    DEVICE_CAPABILITIES capabilities;
    // The idle state the driver should derive from the capabilities. Neither value used here is a
    // low-power state to go to.
    DEVICE_POWER_STATE idle;
};

class NoIdleStateTest : public testing::TestWithParam<NoIdleCase> {};

TEST_P(NoIdleStateTest, TheDriverNeverAsksForAPowerStateOfItsOwn)
{
    const NoIdleCase& c = GetParam();
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Plug(model, c.capabilities);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->Extension()->IdlePowerState, c.idle);
    for (int round = 0; round < 2; ++round) {
        std::unique_ptr<File> file = device->OpenOrFail(u"\\0\\0");
        EXPECT_EQ(file->Close(), STATUS_SUCCESS);
    }
    // The test proves that something did not happen, so a request still on its way must be given
    // time to arrive first.
    ntpnp::WaitForPowerIdle();
    // No device set-power request has passed through the driver.
    EXPECT_EQ(Recorded(*device), PowerDeviceUnspecified);
    EXPECT_EQ(stack.Bus().DevicePowerState(device->Pdo()), PowerDeviceD0);
}

INSTANTIATE_TEST_SUITE_P(
    Capabilities, NoIdleStateTest,
    testing::Values(NoIdleCase{"IdleUnspecified", SleepingStates(PowerDeviceD3, PowerDeviceD3, PowerDeviceD3),
                               PowerDeviceUnspecified},
                    NoIdleCase{"IdleD0", SleepingStates(PowerDeviceD3, PowerDeviceD3, PowerDeviceD0), PowerDeviceD0}),
    [](const testing::TestParamInfo<NoIdleCase>& info) { return std::string(info.param.name); });

TEST(SystemPower, SleepPutsTheDeviceInD3AndWakeBringsItBack)
{
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    // An open handle keeps the idle policy from powering the device down, so any change of state
    // below comes from the system requests.
    std::unique_ptr<File> file = device->OpenOrFail(u"");
    ASSERT_EQ(Recorded(*device), PowerDeviceD0);

    EXPECT_EQ(device->Node().SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    ntpnp::WaitForPowerIdle();
    EXPECT_EQ(Recorded(*device), PowerDeviceD3);
    EXPECT_EQ(stack.Bus().DevicePowerState(device->Pdo()), PowerDeviceD3);
    // The system request is held until the device request it led to is finished. One still held
    // here would keep the system from going to sleep.
    EXPECT_EQ(device->Extension()->HeldSystemPowerIrp, nullptr);
    EXPECT_TRUE(device->WaitUntilIdle());

    // The wake-up is sent down first and the device follows, so the state is read only after the
    // power manager is idle.
    EXPECT_EQ(device->Node().SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    ntpnp::WaitForPowerIdle();
    EXPECT_EQ(Recorded(*device), PowerDeviceD0);
    EXPECT_EQ(stack.Bus().DevicePowerState(device->Pdo()), PowerDeviceD0);

    // Already in D0: the working state passes straight down.
    EXPECT_EQ(device->Node().SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(Recorded(*device), PowerDeviceD0);
    EXPECT_TRUE(device->WaitUntilIdle());
}

TEST(SystemPower, AHeldSystemRequestGoesDownEvenWhenItsDeviceRequestCannotBeIssued)
{
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    std::unique_ptr<File> file = device->OpenOrFail(u"");
    ASSERT_EQ(Recorded(*device), PowerDeviceD0);

    // The first IRP the driver asks for is the device request for D3.
    ntk::ResetFaultInjection();
    // Counting starts at the reset above, and the reset after the request keeps the fault from
    // hitting anything later.
    ntk::FailNthAllocation(ntk::AllocationKind::Irp, 1);
    EXPECT_EQ(device->Node().SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    ntk::ResetFaultInjection();
    ntpnp::WaitForPowerIdle();
    // The completion of the device request normally lets the held one go. As that request was
    // never made, the driver has to release it by another path.
    EXPECT_EQ(device->Extension()->HeldSystemPowerIrp, nullptr);
    EXPECT_TRUE(device->WaitUntilIdle());
    // No device request went down, so the record still says D0 although the system request
    // succeeded.
    EXPECT_EQ(Recorded(*device), PowerDeviceD0);

    // The next sleep goes through as usual.
    EXPECT_EQ(device->Node().SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    ntpnp::WaitForPowerIdle();
    EXPECT_EQ(Recorded(*device), PowerDeviceD3);
    EXPECT_EQ(device->Node().SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
}

TEST(IdlePolicy, AnOpenWhosePowerUpCannotBeRequestedFailsAndGivesItsCountBack)
{
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    PDEVICE_EXTENSION extension = device->Extension();
    // One open and close takes the device down to D2. The opens below then need an IRP of their
    // own to get back to D0, and that is the one made to fail.
    device->OpenOrFail(u"")->Close();
    ntpnp::WaitForPowerIdle();
    ASSERT_EQ(Recorded(*device), PowerDeviceD2);

    // The two names use different counters, so both paths must give back what they took.
    for (const char16_t* name : {u"", u"\\0\\1"}) {
        SCOPED_TRACE(testing::Message() << "name \"" << ntk::Narrow(name) << "\"");
        ntk::ResetFaultInjection();
        ntk::FailNthAllocation(ntk::AllocationKind::Irp, 1);
        std::unique_ptr<File> file;
        EXPECT_EQ(device->Open(name, &file), STATUS_INSUFFICIENT_RESOURCES);
        ntk::ResetFaultInjection();
        EXPECT_EQ(file, nullptr);
        // Counts are taken before the power-up is asked for, and a failure must undo them. One
        // left at 1 would make the exclusive open refuse every later caller.
        EXPECT_EQ(extension->DeviceOpenCount, 0);
        EXPECT_EQ(extension->PipeOpenCount, 0);
        EXPECT_EQ(extension->InterfaceTable[0].Pipes[1].OpenCount, 0);
        EXPECT_FALSE(extension->SelfPowerIrpPending);
        EXPECT_TRUE(device->WaitUntilIdle());
        EXPECT_EQ(Recorded(*device), PowerDeviceD2);

        // Nothing is left behind that would refuse the next open.
        std::unique_ptr<File> next = device->OpenOrFail(name);
        EXPECT_EQ(Recorded(*device), PowerDeviceD0);
        EXPECT_EQ(next->Close(), STATUS_SUCCESS);
        // The next name needs the device in D2 again. Otherwise its open might find D0 and never
        // ask for the IRP that is to fail.
        ntpnp::WaitForPowerIdle();
    }
}

TEST(DevicePower, LowStatesAreRecordedBeforeGoingDownAndD0AfterCompleting)
{
    TestDevice model;
    DriverStack stack;
    // With D3 for each sleeping state there is no idle state, so the driver sends no power request
    // of its own that could use up the faults set below.
    Device* device = stack.Plug(model, SleepingStates(PowerDeviceD3, PowerDeviceD3, PowerDeviceD3));
    ASSERT_NE(device, nullptr);

    // The bus fails both requests: D1 is recorded all the same, since it was
    // recorded on the way down; D0 is reported as success and recorded.
    stack.Bus().FailPower(device->Pdo(), IRP_MN_SET_POWER, usbbus::Fault{0, 1, STATUS_UNSUCCESSFUL});
    // The status is left unchecked, as only the record matters here: going down, the driver writes
    // it before the bus has answered.
    device->Node().SetDevicePower(PowerDeviceD1);
    EXPECT_EQ(Recorded(*device), PowerDeviceD1);

    stack.Bus().FailPower(device->Pdo(), IRP_MN_SET_POWER, usbbus::Fault{0, 1, STATUS_UNSUCCESSFUL});
    // Going up, the record is written on completion, and the caller gets success even though the
    // bus reported a failure.
    EXPECT_EQ(device->Node().SetDevicePower(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(Recorded(*device), PowerDeviceD0);
    EXPECT_TRUE(device->WaitUntilIdle());

    // The same two directions without a fault give the same records.
    EXPECT_EQ(device->Node().SetDevicePower(PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(Recorded(*device), PowerDeviceD3);
    EXPECT_EQ(device->Node().SetDevicePower(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(Recorded(*device), PowerDeviceD0);
}

TEST(WaitWake, InD0TheRequestIsRefusedAndTheIdleStateBecomesDeviceWake)
{
    TestDevice model;
    DriverStack stack;
    DEVICE_CAPABILITIES capabilities = SleepingStates(PowerDeviceD2, PowerDeviceD2, PowerDeviceD2);
    // Differs from the D2 of the sleeping states, so an idle state of D1 can only have come from
    // the wake capability.
    capabilities.DeviceWake = PowerDeviceD1;
    Device* device = stack.Plug(model, capabilities);
    ASSERT_NE(device, nullptr);
    std::unique_ptr<File> file = device->OpenOrFail(u"");
    ASSERT_EQ(Recorded(*device), PowerDeviceD0);

    std::atomic<NTSTATUS> result{STATUS_PENDING};
    // The callback writes to a local from another thread, so the test has to wait for the outcome
    // before that local goes away.
    ASSERT_TRUE(device->Node().ArmWake(PowerSystemSleeping3, [&](NTSTATUS status) { result = status; }));
    EXPECT_EQ(AwaitResult(result), STATUS_INVALID_DEVICE_STATE);
    // The idle state changes even though the request is refused, and the close at the end of the
    // test puts it to use.
    EXPECT_EQ(device->Extension()->IdlePowerState, PowerDeviceD1);
    EXPECT_FALSE(device->Extension()->WaitWakeActive);
    // A refused request must not have reached the bus, where it would stay held with nobody
    // waiting for it.
    EXPECT_FALSE(stack.Bus().IsWaitWakeHeld(device->Pdo()));

    // The last close now idles the device in D1.
    EXPECT_EQ(file->Close(), STATUS_SUCCESS);
    ntpnp::WaitForPowerIdle();
    EXPECT_EQ(Recorded(*device), PowerDeviceD1);
}

TEST(WaitWake, AnIdleDeviceIsArmedUntilItWakes)
{
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->Extension()->DeviceCapabilities.DeviceWake, PowerDeviceD2);
    // A device in D0 refuses to be armed, as the previous test shows, so it is first idled down to
    // D2.
    device->OpenOrFail(u"")->Close();
    ntpnp::WaitForPowerIdle();
    ASSERT_EQ(Recorded(*device), PowerDeviceD2);

    std::atomic<NTSTATUS> result{STATUS_PENDING};
    ASSERT_TRUE(device->Node().ArmWake(PowerSystemSleeping3, [&](NTSTATUS status) { result = status; }));
    // Sleep may begin only when the request has arrived at the bus. If it came sooner, the driver
    // might choose the sleeping state before it knew it was armed.
    ASSERT_TRUE(waits::SpinUntil("the wait-wake request held at the bus",
                                 [&] { return stack.Bus().IsWaitWakeHeld(device->Pdo()); }));
    EXPECT_TRUE(__atomic_load_n(&device->Extension()->WaitWakeActive, __ATOMIC_ACQUIRE));

    // Asleep while armed: the capabilities give the device state.
    EXPECT_EQ(device->Node().SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    ntpnp::WaitForPowerIdle();
    // With the same default capabilities a device that is not armed goes to D3. Armed, it stays in
    // D2, from which it can still wake the system.
    EXPECT_EQ(Recorded(*device), PowerDeviceD2);

    // Completes the request held at the bus. The outcome travels back up through the driver, which
    // clears WaitWakeActive, and ends in the callback.
    EXPECT_TRUE(stack.Bus().TriggerWake(device->Pdo()));
    EXPECT_EQ(device->Node().SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    ntpnp::WaitForPowerIdle();
    // The outcome is awaited before the flag is read, because both are set on another thread.
    EXPECT_EQ(AwaitResult(result), STATUS_SUCCESS);
    EXPECT_FALSE(__atomic_load_n(&device->Extension()->WaitWakeActive, __ATOMIC_ACQUIRE));
    EXPECT_EQ(Recorded(*device), PowerDeviceD0);
}

}  // namespace
