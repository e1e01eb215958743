/*
 * Sends requests straight to a PDO and gives tests the means to wait for, cancel and inspect them.
 * Both PendingRequest constructors go through Send, which builds the IRP, lets a callback fill the
 * stack location and calls the driver; completion then reaches the object through event_,
 * ioStatus_ and completed_. Wait, WaitFor, Done and the destructor go by the event, while Cancel
 * goes by the flag under lock_. The URB builders return plain values that the caller must keep
 * alive until the request completes, and ConfigureDevice combines these pieces to select a
 * configuration.
 */
#include "BusTestSupport.h"

#include <watchdog/KernelEvent.h>

namespace usbtest {

PendingRequest::PendingRequest(PDEVICE_OBJECT pdo, PURB urb, ULONG ioControlCode, std::function<void()> onCompleted)
    : onCompleted_(std::move(onCompleted))
{
    // Capturing by reference is sound here because Send calls the lambda before it returns, while
    // the constructor's parameters still exist.
    Send(pdo, [&](PIO_STACK_LOCATION next) {
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
        next->Parameters.Others.Argument1 = urb;
    });
}

PendingRequest::PendingRequest(PDEVICE_OBJECT pdo, const std::function<void(PIO_STACK_LOCATION)>& fill,
                               std::function<void()> onCompleted)
    : onCompleted_(std::move(onCompleted))
{
    Send(pdo, fill);
}

// The event is initialised before the IRP that refers to it is built, and the stack location is
// filled before the driver is called. If no IRP can be built, the test is marked failed and sent_
// stays false, which tells the destructor that there is nothing to wait for.
void PendingRequest::Send(PDEVICE_OBJECT pdo, const std::function<void(PIO_STACK_LOCATION)>& fill)
{
    KeInitializeEvent(&event_, NotificationEvent, FALSE);
    PIO_STACK_LOCATION probe = nullptr;
    // This can run inside IoCallDriver, before Send has returned, or later on another thread.
    // onCompleted_ runs with lock_ held and completed_ already true, so a Cancel from within it
    // returns FALSE, and one from another thread waits until it has finished.
    irp_ = ntk::BuildRequest(pdo, IRP_MJ_INTERNAL_DEVICE_CONTROL, &event_, &ioStatus_, [this](PIRP) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        completed_ = true;
        if (onCompleted_) onCompleted_();
    });
    if (!irp_) {
        ADD_FAILURE() << "no IRP";
        return;
    }
    probe = IoGetNextIrpStackLocation(irp_);
    irp_->IoStatus.Status = STATUS_NOT_SUPPORTED;
    fill(probe);
    // Set before the call, since from here on the packet may write to this object. After
    // IoCallDriver the IRP may already be freed, so only its return value is kept.
    sent_ = true;
    returned_ = IoCallDriver(pdo, irp_);
}

// Returns at once if nothing was sent or the request has finished. Otherwise it must not return
// before the event is set, because event_ and ioStatus_ are members that completion writes to.
PendingRequest::~PendingRequest()
{
    if (!sent_ || Done()) return;
    // A test that failed an ASSERT leaves with its request still at the bus,
    // often with nothing left to end it: cancel it. A test that passes gets
    // the whole limit first.
    if (!::testing::Test::HasFailure() && waits::KernelWaitFor(&event_, waits::GenerousLimit)) return;
    if (!::testing::Test::HasFailure())
        ADD_FAILURE() << "a request to the bus was still in progress when the test ended; cancelled";
    Cancel();
    // The packet still writes to this object.
    waits::KernelWaitOrExit(&event_, "a request to the bus, cancelled as the test ended,");
}

BOOLEAN PendingRequest::Cancel()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // After completion irp_ may point to freed memory, so the flag is checked first and under the
    // same lock that the completion callback takes.
    if (completed_) return FALSE;
    return IoCancelIrp(irp_);
}

NTSTATUS PendingRequest::Wait()
{
    // The packet writes to this object until it completes, so the test
    // cannot leave while it is in progress.
    waits::KernelWaitOrExit(&event_, "a request to the bus");
    return ioStatus_.Status;
}

bool PendingRequest::WaitFor(unsigned milliseconds)
{
    return waits::KernelWaitFor(&event_, std::chrono::milliseconds(milliseconds));
}

bool PendingRequest::Done()
{
    return KeReadStateEvent(&event_) != 0;
}

NTSTATUS SubmitAndWait(PDEVICE_OBJECT pdo, URB& urb)
{
    // The request refers to the caller's URB without copying it; waiting here keeps that URB in
    // use only for the length of this call.
    PendingRequest request(pdo, &urb);
    return request.Wait();
}

NTSTATUS SendAndWait(PDEVICE_OBJECT pdo, UCHAR majorFunction, UCHAR minorFunction,
                     const std::function<void(PIO_STACK_LOCATION)>& fill)
{
    PendingRequest request(pdo, [&](PIO_STACK_LOCATION next) {
        next->MajorFunction = majorFunction;
        next->MinorFunction = minorFunction;
        if (fill) fill(next);
    });
    return request.Wait();
}

URB DescriptorRequest(UCHAR type, UCHAR index, USHORT languageId, PVOID buffer, ULONG length)
{
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, index, languageId, buffer,
                                 nullptr, length, nullptr);
    return urb;
}

URB TransferRequest(USBD_PIPE_HANDLE pipe, PVOID buffer, ULONG length, ULONG flags)
{
    URB urb{};
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer, nullptr,
                                           length, flags, nullptr);
    return urb;
}

URB PipeRequest(USHORT function, USBD_PIPE_HANDLE pipe)
{
    URB urb{};
    urb.UrbHeader.Function = function;
    urb.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    urb.UrbPipeRequest.PipeHandle = pipe;
    return urb;
}

URB VendorRequest(USHORT function, ULONG flags, UCHAR reservedBits, UCHAR request, USHORT value, USHORT index,
                  PVOID buffer, ULONG length)
{
    URB urb{};
    UsbBuildVendorRequest(&urb, function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), flags, reservedBits,
                          request, value, index, buffer, nullptr, length, nullptr);
    return urb;
}

std::map<UCHAR, USBD_PIPE_HANDLE> ConfigureDevice(PDEVICE_OBJECT pdo, std::vector<std::uint8_t>& configuration,
                                                  ULONG maximumTransferSize)
{
    auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    for (UCHAR number = 0; number < descriptor->bNumInterfaces; ++number) {
        PUSB_INTERFACE_DESCRIPTOR found =
            USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, number, -1, -1, -1, -1);
        if (found) list.push_back({found, nullptr});
    }
    // The entry with a null descriptor ends the list for USBD_CreateConfigurationRequestEx. The
    // loops below stop at entry + 1 < size so that they never follow its null Interface.
    list.push_back({nullptr, nullptr});
    PURB urb = USBD_CreateConfigurationRequestEx(descriptor, list.data());
    EXPECT_NE(urb, nullptr);
    std::map<UCHAR, USBD_PIPE_HANDLE> pipes;
    if (!urb) return pipes;
    // The create call has pointed each entry's Interface at its block inside the URB, so sizes
    // written here are part of the request, and must be set before it is submitted.
    for (std::size_t entry = 0; entry + 1 < list.size(); ++entry) {
        for (ULONG pipe = 0; pipe < list[entry].Interface->NumberOfPipes; ++pipe)
            list[entry].Interface->Pipes[pipe].MaximumTransferSize = maximumTransferSize;
    }
    EXPECT_EQ(SubmitAndWait(pdo, *urb), STATUS_SUCCESS);
    for (std::size_t entry = 0; entry + 1 < list.size(); ++entry) {
        for (ULONG pipe = 0; pipe < list[entry].Interface->NumberOfPipes; ++pipe) {
            const USBD_PIPE_INFORMATION& information = list[entry].Interface->Pipes[pipe];
            pipes[information.EndpointAddress] = information.PipeHandle;
        }
    }
    // The Interface pointers lead into this allocation, so the handles are copied out to the map
    // before it is freed.
    ExFreePool(urb);
    return pipes;
}

}  // namespace usbtest
