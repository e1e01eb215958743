// The device's life at the PDO: failures on demand, unplugging, Plug and
// Play and power requests, port resets.
#include "BusTestSupport.h"

#include <ntpnp/pnp.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace usbtest {
namespace {

constexpr UCHAR BULK_OUT = 0x01;
constexpr UCHAR BULK_IN = 0x82;
constexpr ULONG READ = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;

// Polls a condition the bus reaches on its own thread.
template <typename Condition>
bool Eventually(Condition condition)
{
    // Up to 2000 tries with a 1 ms sleep after each failed one, so a condition that stays false
    // costs at least two seconds, while one that already holds returns without sleeping.
    for (int attempt = 0; attempt < 2000; ++attempt) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One more look after the last sleep, so a condition that came true during it still counts.
    return condition();
}

class DeviceLifeTest : public BusTest {
protected:
    // Serves as a probe for whether the device answers right now: no buffer and no data stage, so
    // the status alone is the result. The URB is local and gone on return; a test that needs the
    // URB's own status must build one itself.
    NTSTATUS Vendor()
    {
        URB urb = VendorRequest(URB_FUNCTION_VENDOR_DEVICE, 0, 0, 0x24, 0, 0, nullptr, 0);
        return SubmitAndWait(pdo, urb);
    }
    // The fill function sets the parameters of the stack location the PDO will read; the empty
    // default suits minor codes that carry none.
    NTSTATUS Pnp(UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& fill = {})
    {
        return SendAndWait(pdo, IRP_MJ_PNP, minor, fill);
    }
};

TEST_F(DeviceLifeTest, UrbFaultsFailTheCallsTheyCount)
{
    usbbus::Fault fault;
    // One call is let through, the next two fail and the fault is then used up: of four calls, the
    // first and fourth succeed and the second and third time out.
    fault.Skip = 1;
    fault.Count = 2;
    fault.Status = STATUS_IO_TIMEOUT;
    fault.UsbdStatus = USBD_STATUS_DEV_NOT_RESPONDING;
    bus.FailUrb(pdo, URB_FUNCTION_VENDOR_DEVICE, fault);
    // The model may already have logged control calls by now, so the test measures growth and not
    // an absolute count.
    const std::size_t callsBefore = model.ControlCalls().size();
    std::vector<NTSTATUS> results;
    for (int call = 0; call < 4; ++call) results.push_back(Vendor());
    EXPECT_EQ(results, (std::vector<NTSTATUS>{STATUS_SUCCESS, STATUS_IO_TIMEOUT, STATUS_IO_TIMEOUT, STATUS_SUCCESS}));
    // Failed requests never reach the device.
    EXPECT_EQ(model.ControlCalls().size(), callsBefore + 2);
    // The bus's history lists all four requests, including the two that the model never saw. Entry
    // 1 is the second call, the first to be failed; the size assertion keeps that index in range.
    const auto history = bus.UrbHistory(pdo);
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[1].UsbdStatus, USBD_STATUS_DEV_NOT_RESPONDING);
}

TEST_F(DeviceLifeTest, SynchronousFaultsCompleteInsideIoCallDriver)
{
    auto pipes = Configure();
    usbbus::Fault fault;
    fault.Count = 0;  // every one
    fault.Synchronous = true;
    fault.Status = STATUS_INSUFFICIENT_RESOURCES;
    fault.UsbdStatus = USBD_STATUS_INSUFFICIENT_RESOURCES;
    bus.FailUrb(pdo, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, fault);
    // Two rounds show that the fault is not used up by the first hit.
    for (int call = 0; call < 2; ++call) {
        UCHAR byte = 0;
        URB urb = TransferRequest(pipes[BULK_OUT], &byte, 1, 0);
        // The request is declared after the byte and the URB it points to, so it is destroyed
        // before them.
        PendingRequest request(pdo, &urb);
        // Returned() is checked and not Wait(): the failure has to be the result of the send
        // itself, with no STATUS_PENDING before it.
        EXPECT_EQ(request.Returned(), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INSUFFICIENT_RESOURCES);
    }
    // A fault with a count of 0 does not run out, so it has to be cleared before the same pipe
    // handle can be shown to work.
    bus.ClearFaults(pdo);
    UCHAR byte = 0;
    URB urb = TransferRequest(pipes[BULK_OUT], &byte, 1, 0);
    EXPECT_EQ(SubmitAndWait(pdo, urb), STATUS_SUCCESS);
}

TEST_F(DeviceLifeTest, AFailedSelectConfigurationLeavesTheDeviceUnconfigured)
{
    // No fault is passed, so the default one applies: the checks below see STATUS_UNSUCCESSFUL
    // with USBD_STATUS_STALL_PID, and it hits a single request, as the Configure() at the end
    // succeeds.
    bus.FailUrb(pdo, URB_FUNCTION_SELECT_CONFIGURATION);
    auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
    // The list must end with an entry whose descriptor is null, which is what the empty second
    // element is for. The search asks for interface 0 and takes -1 as "any" for the alternate
    // setting, class, subclass and protocol.
    USBD_INTERFACE_LIST_ENTRY list[2] = {
        {USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, 0, -1, -1, -1, -1), nullptr}, {}};
    // This allocates the URB from pool and the caller owns it, so it is freed below, after the
    // last check that reads it.
    PURB urb = USBD_CreateConfigurationRequestEx(descriptor, list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(SubmitAndWait(pdo, *urb), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);
    // Configuration value 0 is USB's own value for a device that is not configured.
    EXPECT_EQ(bus.ConfigurationValue(pdo), 0);
    ExFreePool(urb);
    EXPECT_FALSE(Configure().empty());  // the next one goes through
}

TEST_F(DeviceLifeTest, APortResetRestoresTheConfigurationAndKeepsThePipes)
{
    // The device must be configured before the reset, or there would be nothing to restore.
    auto pipes = Configure();
    EXPECT_EQ(SendAndWait(pdo, IRP_MJ_INTERNAL_DEVICE_CONTROL, 0,
                          [](PIO_STACK_LOCATION next) {
                              next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_RESET_PORT;
                          }),
              STATUS_SUCCESS);
    EXPECT_EQ(model.PortResets(), 1u);
    EXPECT_EQ(bus.PortResetCount(pdo), 1u);
    // The newest control call the model logged is SET_CONFIGURATION with value 1, so the bus
    // configured the device again by itself; the test sends no such request after the reset.
    const ControlCall last = model.ControlCalls().back();
    EXPECT_EQ(last.setup.bRequest, usb::REQUEST_SET_CONFIGURATION);
    EXPECT_EQ(last.setup.wValue, 1);
    UCHAR byte = 0;
    // The handle dates from before the reset and is used without selecting the configuration
    // again.
    URB urb = TransferRequest(pipes[BULK_OUT], &byte, 1, 0);
    EXPECT_EQ(SubmitAndWait(pdo, urb), STATUS_SUCCESS);

    usbbus::Fault fault;
    fault.Status = STATUS_UNSUCCESSFUL;
    bus.FailResetPort(pdo, fault);
    EXPECT_EQ(SendAndWait(pdo, IRP_MJ_INTERNAL_DEVICE_CONTROL, 0,
                          [](PIO_STACK_LOCATION next) {
                              next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_RESET_PORT;
                          }),
              STATUS_UNSUCCESSFUL);
    // Still 1 from the first reset: the failed one was answered by the bus and did not get as far
    // as the model.
    EXPECT_EQ(model.PortResets(), 1u);
}

TEST_F(DeviceLifeTest, UnpluggingFailsWhatIsQueuedAndEverythingAfter)
{
    auto pipes = Configure();
    UCHAR buffer[8] = {};
    URB waiting = TransferRequest(pipes[BULK_IN], buffer, sizeof(buffer), READ);
    PendingRequest read(pdo, &waiting);
    // The model has no IN data, so the read stays queued. Waiting for it to get there matters:
    // unplugging earlier could test the refusal of a new request in place of the failure of a
    // queued one.
    ASSERT_TRUE(bus.WaitForQueuedTransfers(pdo, BULK_IN, 1));

    // With false the PDO stays listed until a remove request arrives, as checked further down; the
    // plain Unplug(pdo) of the next test lets it go without one.
    bus.Unplug(pdo, false);
    EXPECT_FALSE(bus.IsPresent(pdo));
    EXPECT_EQ(read.Wait(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(waiting.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);

    // Both counters are compared again after the write and the vendor request, to prove that
    // neither one reached the model.
    const unsigned transfers = model.DataTransferCalls();
    const std::size_t controls = model.ControlCalls().size();
    URB later = TransferRequest(pipes[BULK_OUT], buffer, 1, 0);
    PendingRequest write(pdo, &later);
    EXPECT_EQ(write.Returned(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Vendor(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(model.DataTransferCalls(), transfers);
    EXPECT_EQ(model.ControlCalls().size(), controls);
    // A late data-ready notice from the model finds nobody listening.
    model.QueueIn(BULK_IN, {1});

    // Aborting a pipe only empties the host's queue: still fine.
    URB abort = PipeRequest(URB_FUNCTION_ABORT_PIPE, pipes[BULK_IN]);
    EXPECT_EQ(SubmitAndWait(pdo, abort), STATUS_SUCCESS);

    // The PDO stays until its removal, then goes.
    EXPECT_EQ(bus.Devices(), std::vector<PDEVICE_OBJECT>{pdo});
    // Surprise removal comes first and the remove request second, the order in which Plug and Play
    // sends them for a device that has disappeared.
    EXPECT_EQ(Pnp(IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
    EXPECT_EQ(Pnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    // Deletion may finish after the remove request has completed, hence the polling.
    EXPECT_TRUE(Eventually([&] { return bus.Devices().empty(); }));
}

TEST_F(DeviceLifeTest, AnUnpluggedDeviceWithoutAStackIsDeletedAtOnce)
{
    bus.Unplug(pdo);
    EXPECT_TRUE(Eventually([&] { return bus.Devices().empty(); }));
    EXPECT_FALSE(bus.IsPresent(pdo));
}

// Devices plugged and gone, by both ways of going: the bus forgets them,
// so a long run that re-plugs a camera all the time does not slow down.
TEST_F(DeviceLifeTest, DevicesThatAreGoneLeaveNoRecordBehind)
{
    // Two devices a round make 100 short-lived ones beside the fixture's own, so a single record
    // left behind shows up in the final count, which must be 1.
    for (int round = 0; round < 50; ++round) {
        TestModel unplugged;
        bus.Unplug(bus.Plug(unplugged));
        TestModel vanishing;
        PDEVICE_OBJECT gone = bus.Plug(vanishing);
        // The second way of going: the model only sets a flag here, and the bus learns of it when
        // the next transfer is answered with NoDevice. That is why a request has to follow.
        vanishing.Vanish();
        // Vendor() talks to the fixture's PDO, so the request for this device is built by hand.
        URB urb = VendorRequest(URB_FUNCTION_VENDOR_DEVICE, 0, 0, 0x24, 0, 0, nullptr, 0);
        ASSERT_EQ(SubmitAndWait(gone, urb), STATUS_DEVICE_NOT_CONNECTED);
        // Each model goes with its round: its device must be gone first.
        ASSERT_TRUE(Eventually([&] { return bus.Devices() == std::vector<PDEVICE_OBJECT>{pdo}; }))
            << "round " << round << ": a device plugged out was never deleted";
    }
    EXPECT_TRUE(Eventually([&] { return bus.DeviceRecords() == 1; })) << bus.DeviceRecords() << " records kept";
    EXPECT_EQ(Vendor(), STATUS_SUCCESS) << "the device that stayed still answers";
}

TEST_F(DeviceLifeTest, AModelThatVanishesIsTreatedAsUnplugged)
{
    std::mutex lock;
    std::vector<PDEVICE_OBJECT> gone;
    // The listener can run on the bus's thread while the test reads the vector, so both sides take
    // the mutex.
    bus.SetDeviceGoneListener([&](PDEVICE_OBJECT device) {
        std::lock_guard<std::mutex> guard(lock);
        gone.push_back(device);
    });
    // Vanish() sends no notice, so nothing happens until the vendor request below makes the bus
    // call the model and get NoDevice back.
    model.Vanish();
    EXPECT_EQ(Vendor(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> guard(lock);
        return gone == std::vector<PDEVICE_OBJECT>{pdo};
    }));
    EXPECT_FALSE(bus.IsPresent(pdo));
}

TEST_F(DeviceLifeTest, CapabilitiesComeFromTheSettableRecord)
{
    // Only three fields are changed. The D2 for PowerSystemSleeping2 and the SystemWake value
    // expected below come from the defaults, which shows that the record is returned whole.
    DEVICE_CAPABILITIES set = usbbus::DefaultCapabilities();
    set.DeviceState[PowerSystemSleeping1] = PowerDeviceD1;
    set.DeviceState[PowerSystemSleeping3] = PowerDeviceD3;
    set.DeviceWake = PowerDeviceD1;
    bus.SetCapabilities(pdo, set);

    DEVICE_CAPABILITIES got{};
    // The sender of this query has to fill in Size and Version and set Address and UINumber to all
    // ones, meaning "not known", before the PDO sees the structure.
    got.Size = sizeof(got);
    got.Version = 1;
    got.Address = got.UINumber = 0xFFFFFFFF;
    EXPECT_EQ(Pnp(IRP_MN_QUERY_CAPABILITIES,
                  [&](PIO_STACK_LOCATION next) { next->Parameters.DeviceCapabilities.Capabilities = &got; }),
              STATUS_SUCCESS);
    EXPECT_EQ(got.Size, sizeof(got));
    EXPECT_EQ(got.Version, 1);
    EXPECT_EQ(got.DeviceState[PowerSystemWorking], PowerDeviceD0);
    EXPECT_EQ(got.DeviceState[PowerSystemSleeping1], PowerDeviceD1);
    EXPECT_EQ(got.DeviceState[PowerSystemSleeping2], PowerDeviceD2);
    EXPECT_EQ(got.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
    EXPECT_EQ(got.DeviceWake, PowerDeviceD1);
    EXPECT_EQ(got.SystemWake, PowerSystemSleeping3);
    EXPECT_EQ(got.SurpriseRemovalOK, 1u);

    // A failed query writes nothing.
    bus.FailPnp(pdo, IRP_MN_QUERY_CAPABILITIES);
    // Zeroed, so PowerDeviceUnspecified, which is 0, is what remains where the PDO wrote nothing.
    DEVICE_CAPABILITIES untouched{};
    untouched.Size = sizeof(untouched);
    untouched.Version = 1;
    EXPECT_EQ(Pnp(IRP_MN_QUERY_CAPABILITIES,
                  [&](PIO_STACK_LOCATION next) { next->Parameters.DeviceCapabilities.Capabilities = &untouched; }),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(untouched.DeviceState[PowerSystemWorking], PowerDeviceUnspecified);
    EXPECT_EQ(untouched.DeviceWake, PowerDeviceUnspecified);
}

TEST_F(DeviceLifeTest, PnpRequestsMoveThePdoThroughItsStates)
{
    // The pipe handles taken here are used again below, after a stop and a second start.
    auto pipes = Configure();
    EXPECT_EQ(bus.State(pdo), usbbus::PdoState::Added);
    EXPECT_EQ(Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(bus.State(pdo), usbbus::PdoState::Started);
    EXPECT_EQ(Pnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Pnp(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(bus.State(pdo), usbbus::PdoState::Stopped);
    EXPECT_EQ(Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
    // A request the PDO does not handle keeps the status it came with.
    EXPECT_EQ(Pnp(IRP_MN_QUERY_ID), STATUS_NOT_SUPPORTED);

    // Removal of a device still on the wire: what is queued is cancelled,
    // the pipes close, the PDO stays for a later start.
    UCHAR buffer[4] = {};
    URB waiting = TransferRequest(pipes[BULK_IN], buffer, sizeof(buffer), READ);
    PendingRequest read(pdo, &waiting);
    ASSERT_TRUE(bus.WaitForQueuedTransfers(pdo, BULK_IN, 1));
    EXPECT_EQ(Pnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    // An orderly removal cancels the queued read; a surprise removal fails it with
    // STATUS_DEVICE_NOT_CONNECTED, as the next test shows.
    EXPECT_EQ(read.Wait(), STATUS_CANCELLED);
    EXPECT_EQ(bus.State(pdo), usbbus::PdoState::Removed);
    // While in the Removed state the PDO refuses requests although the bus still lists it; the
    // start below makes it answer again.
    EXPECT_EQ(Vendor(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(bus.Devices(), std::vector<PDEVICE_OBJECT>{pdo});
    EXPECT_EQ(Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Vendor(), STATUS_SUCCESS);
}

TEST_F(DeviceLifeTest, SurpriseRemovalFailsWhatIsQueued)
{
    auto pipes = Configure();
    UCHAR buffer[4] = {};
    URB waiting = TransferRequest(pipes[BULK_IN], buffer, sizeof(buffer), READ);
    PendingRequest read(pdo, &waiting);
    ASSERT_TRUE(bus.WaitForQueuedTransfers(pdo, BULK_IN, 1));
    // The model has not been unplugged here: the request alone moves the PDO to its new state and
    // fails the queue.
    EXPECT_EQ(Pnp(IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
    EXPECT_EQ(read.Wait(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(waiting.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(bus.State(pdo), usbbus::PdoState::SurpriseRemoved);
    // After the surprise removal the hub refuses everything, a pipe abort
    // included (ReactOS's hub driver fails every request to a removed port;
    // Microsoft's documentation says nothing of it).
    URB abort = PipeRequest(URB_FUNCTION_ABORT_PIPE, pipes[BULK_IN]);
    EXPECT_EQ(SubmitAndWait(pdo, abort), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(abort.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(Vendor(), STATUS_DEVICE_NOT_CONNECTED);
}

// A device powered down is suspended on its port: the hub refuses its URBs
// until it is back in D0 (Microsoft, "USB device power states": in D1 to D3
// the bus driver suspends the port). Aborting a pipe touches only the host's
// queues and is still taken.
TEST_F(DeviceLifeTest, UrbsToAPoweredDownDeviceAreRefused)
{
    auto pipes = Configure();
    auto setPower = [&](DEVICE_POWER_STATE state) {
        return SendAndWait(pdo, IRP_MJ_POWER, IRP_MN_SET_POWER, [&](PIO_STACK_LOCATION next) {
            // The type tells the PDO which member of the State union to read, so it must match the
            // DeviceState set on the next line.
            next->Parameters.Power.Type = DevicePowerState;
            next->Parameters.Power.State.DeviceState = state;
        });
    };
    // An assertion, because the refusals below mean nothing unless the device really went to D2.
    ASSERT_EQ(setPower(PowerDeviceD2), STATUS_SUCCESS);
    const std::size_t callsBefore = model.ControlCalls().size();
    URB vendor = VendorRequest(URB_FUNCTION_VENDOR_DEVICE, 0, 0, 0x24, 0, 0, nullptr, 0);
    EXPECT_EQ(SubmitAndWait(pdo, vendor), STATUS_DEVICE_POWERED_OFF);
    UCHAR buffer[4] = {};
    URB read = TransferRequest(pipes[BULK_IN], buffer, sizeof(buffer), READ);
    EXPECT_EQ(SubmitAndWait(pdo, read), STATUS_DEVICE_POWERED_OFF);
    EXPECT_EQ(model.ControlCalls().size(), callsBefore) << "the suspended device saw a request";
    URB abort = PipeRequest(URB_FUNCTION_ABORT_PIPE, pipes[BULK_IN]);
    EXPECT_EQ(SubmitAndWait(pdo, abort), STATUS_SUCCESS);

    ASSERT_EQ(setPower(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(Vendor(), STATUS_SUCCESS);
}

// A pipe reset waits for the device's answer, so it must be sent at
// PASSIVE_LEVEL (Microsoft, "_URB_PIPE_REQUEST" / URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
// "must be sent at IRQL = PASSIVE_LEVEL"): one sent above it is reported and
// refused.
TEST_F(DeviceLifeTest, APipeResetAbovePassiveLevelIsReportedAndRefused)
{
    auto pipes = Configure();
    URB reset = PipeRequest(URB_FUNCTION_RESET_PIPE, pipes[BULK_IN]);
    ntk::ViolationCapture capture;
    KIRQL oldIrql;
    // Only the send runs at DISPATCH_LEVEL. The level is lowered before Wait(), because a thread
    // must not block at that level.
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    PendingRequest request(pdo, &reset);
    KeLowerIrql(oldIrql);
    EXPECT_EQ(request.Wait(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(capture.Count("usb-reset-pipe-irql"), 1u);
    // The total is checked as well as the named count, so a second report of any other kind would
    // fail the test.
    EXPECT_EQ(capture.Violations().size(), 1u);
}

// A transfer already on the wire when its IRP is cancelled stops where it
// stood: it completes cancelled with the bytes it moved (Microsoft,
// "Cancelling a USB transfer": a transfer in progress may have moved data
// before the host controller stopped it).
TEST_F(DeviceLifeTest, ATransferCancelledOnTheWireKeepsTheBytesItMoved)
{
    auto pipes = Configure();
    std::vector<UCHAR> data{1, 2, 3, 4, 5};
    URB write = TransferRequest(pipes[BULK_OUT], data.data(), static_cast<ULONG>(data.size()), 0);
    std::unique_ptr<PendingRequest> request;
    std::mutex requestLock;
    // The model runs this hook after it has taken the bytes and before DataTransfer returns to the
    // bus, so the cancel arrives while the transfer is under way.
    model.SetDuringTransfer([&] {
        std::lock_guard<std::mutex> guard(requestLock);
        EXPECT_FALSE(request->Cancel()) << "the bus let a transfer on the wire be cancelled from its queue";
    });
    {
        // Creating the request sends it, and the bus thread may reach the hook before the pointer
        // is assigned. Holding the lock across the assignment makes the hook wait, where it would
        // otherwise use a null pointer. The mutex is not recursive, so the hook must not run on
        // this thread.
        std::lock_guard<std::mutex> guard(requestLock);
        request = std::make_unique<PendingRequest>(pdo, &write);
    }
    EXPECT_EQ(request->Wait(), STATUS_CANCELLED);
    EXPECT_EQ(write.UrbHeader.Status, USBD_STATUS_CANCELED);
    // The model takes an OUT transfer in one go, so all 5 bytes had moved when the cancel came.
    EXPECT_EQ(write.UrbBulkOrInterruptTransfer.TransferBufferLength, 5u);
    EXPECT_EQ(model.OutTransfers(BULK_OUT).size(), 1u);
    // The hook refers to local variables by reference, so it is taken out before they go out of
    // scope.
    model.SetDuringTransfer({});
}

TEST_F(DeviceLifeTest, SetPowerIsRecordedAndReported)
{
    // Each state differs from the one before it, so a value left over from the previous round
    // cannot pass.
    for (DEVICE_POWER_STATE state : {PowerDeviceD2, PowerDeviceD0, PowerDeviceD3}) {
        EXPECT_EQ(SendAndWait(pdo, IRP_MJ_POWER, IRP_MN_SET_POWER,
                              [&](PIO_STACK_LOCATION next) {
                                  next->Parameters.Power.Type = DevicePowerState;
                                  next->Parameters.Power.State.DeviceState = state;
                              }),
                  STATUS_SUCCESS);
        EXPECT_EQ(bus.DevicePowerState(pdo), state);
        // The state is kept in two places, the bus's own record and the one reported for the
        // device object, and both must follow the request.
        EXPECT_EQ(ntpnp::ReportedDevicePowerState(pdo), state);
    }
    EXPECT_EQ(SendAndWait(pdo, IRP_MJ_POWER, IRP_MN_QUERY_POWER,
                          [](PIO_STACK_LOCATION next) {
                              next->Parameters.Power.Type = SystemPowerState;
                              next->Parameters.Power.State.SystemState = PowerSystemSleeping3;
                          }),
              STATUS_SUCCESS);
}

TEST_F(DeviceLifeTest, WaitWakeIsHeldUntilTheDeviceWakesOrItIsCancelled)
{
    auto waitWake = [&](SYSTEM_POWER_STATE from) {
        // The state is captured by value, so the inner function does not depend on a parameter
        // that ends with this call.
        return std::make_unique<PendingRequest>(pdo, [from](PIO_STACK_LOCATION next) {
            next->MajorFunction = IRP_MJ_POWER;
            next->MinorFunction = IRP_MN_WAIT_WAKE;
            next->Parameters.WaitWake.PowerState = from;
        });
    };
    auto first = waitWake(PowerSystemSleeping3);
    EXPECT_EQ(first->Returned(), STATUS_PENDING);
    EXPECT_TRUE(bus.IsWaitWakeHeld(pdo));
    // One wait-wake at a time: a second is turned away while the first is held, and the next line
    // checks that the first is left alone.
    EXPECT_EQ(waitWake(PowerSystemSleeping1)->Wait(), STATUS_DEVICE_BUSY);
    EXPECT_FALSE(first->Done());
    EXPECT_TRUE(bus.TriggerWake(pdo));
    EXPECT_EQ(first->Wait(), STATUS_SUCCESS);
    // The wake above used up the held request, so there is nothing left to complete.
    EXPECT_FALSE(bus.TriggerWake(pdo));

    auto cancelled = waitWake(PowerSystemSleeping1);
    // Cancel() returns true here because the request is merely held, unlike the transfer on the
    // wire in the earlier test.
    EXPECT_TRUE(cancelled->Cancel());
    EXPECT_EQ(cancelled->Wait(), STATUS_CANCELLED);
    EXPECT_FALSE(bus.IsWaitWakeHeld(pdo));

    // Deeper than the device can wake from, or a device that cannot wake.
    EXPECT_EQ(waitWake(PowerSystemHibernate)->Wait(), STATUS_INVALID_DEVICE_STATE);
    DEVICE_CAPABILITIES noWake = usbbus::DefaultCapabilities();
    noWake.DeviceWake = PowerDeviceUnspecified;
    noWake.SystemWake = PowerSystemUnspecified;
    bus.SetCapabilities(pdo, noWake);
    // The same state was accepted above with the default capabilities, so the refusal comes from
    // the missing wake support.
    EXPECT_EQ(waitWake(PowerSystemSleeping1)->Wait(), STATUS_NOT_SUPPORTED);
}

}  // namespace
}  // namespace usbtest
