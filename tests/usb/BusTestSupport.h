// Driving the bus driver's PDO directly with IRPs, as a function driver
// would: URBs and port resets sent on IRPs of the test's own, and a fixture
// with one TestModel plugged on a bus.
#pragma once

#include "TestModel.h"

#include <gtest/gtest.h>
#include <ntkernel/harness.h>
#include <usbbus/bus.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace usbtest {

// One request sent to the PDO at construction, on an IRP that the kernel
// finishes and frees as the I/O manager does. It can be cancelled until it
// has completed; the destructor waits for its completion.
class PendingRequest {
public:
    PendingRequest(PDEVICE_OBJECT pdo, PURB urb, ULONG ioControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB,
                   std::function<void()> onCompleted = {});
    // Any request: `fill` sets up the PDO's stack location. IoStatus starts
    // as STATUS_NOT_SUPPORTED, as Plug and Play requests do.
    PendingRequest(PDEVICE_OBJECT pdo, const std::function<void(PIO_STACK_LOCATION)>& fill,
                   std::function<void()> onCompleted = {});
    ~PendingRequest();
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;

    // What IoCallDriver returned.
    NTSTATUS Returned() const { return returned_; }
    // Waits for the completion; its status.
    NTSTATUS Wait();
    // FALSE when not completed within `milliseconds`.
    bool WaitFor(unsigned milliseconds);
    bool Done();
    // IoCancelIrp while the request has not completed; FALSE after.
    BOOLEAN Cancel();

private:
    void Send(PDEVICE_OBJECT pdo, const std::function<void(PIO_STACK_LOCATION)>& fill);

    PIRP irp_ = nullptr;
    KEVENT event_{};
    IO_STATUS_BLOCK ioStatus_{};
    NTSTATUS returned_ = STATUS_PENDING;
    bool sent_ = false;
    // Held across IoCancelIrp, so that the IRP cannot complete and be freed
    // meanwhile on another thread; recursive because a cancellation may
    // complete it on this very thread.
    std::recursive_mutex lock_;
    bool completed_ = false;
    std::function<void()> onCompleted_;
};

// Sends and waits: the final status.
NTSTATUS SubmitAndWait(PDEVICE_OBJECT pdo, URB& urb);
// A Plug and Play or power request with this minor function, sent and
// waited for.
NTSTATUS SendAndWait(PDEVICE_OBJECT pdo, UCHAR majorFunction, UCHAR minorFunction,
                     const std::function<void(PIO_STACK_LOCATION)>& fill = {});

// A URB with room for any request built in it.
struct UrbBuffer {
    URB urb{};
    UCHAR spare[512]{};
};

URB DescriptorRequest(UCHAR type, UCHAR index, USHORT languageId, PVOID buffer, ULONG length);
URB TransferRequest(USBD_PIPE_HANDLE pipe, PVOID buffer, ULONG length, ULONG flags);
URB PipeRequest(USHORT function, USBD_PIPE_HANDLE pipe);
URB VendorRequest(USHORT function, ULONG flags, UCHAR reservedBits, UCHAR request, USHORT value, USHORT index,
                  PVOID buffer, ULONG length);

// Selects the configuration `descriptor` (the device's own bytes) with every
// interface's first setting, each pipe asking for `maximumTransferSize`;
// the pipe handles by endpoint address.
std::map<UCHAR, USBD_PIPE_HANDLE> ConfigureDevice(PDEVICE_OBJECT pdo, std::vector<std::uint8_t>& descriptor,
                                                  ULONG maximumTransferSize);

// A test with one device on a bus.
class BusTest : public ::testing::Test {
protected:
    explicit BusTest(std::vector<InterfaceShape> interfaces = StandardInterfaces()) : model(std::move(interfaces)) {}

    std::map<UCHAR, USBD_PIPE_HANDLE> Configure(ULONG maximumTransferSize = 256)
    {
        return ConfigureDevice(pdo, configuration, maximumTransferSize);
    }

    TestModel model;  // outlives the bus
    usbbus::UsbBus bus;
    PDEVICE_OBJECT pdo = bus.Plug(model);
    std::vector<std::uint8_t> configuration = model.ConfigurationDescriptor(0);
};

}  // namespace usbtest
