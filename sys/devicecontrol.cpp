/*
 * The device control interface: the eight IOCTL_ORVEX_* codes that user
 * mode sends on a device or pipe handle. The pipe and port resets are sent
 * as failed transfers send them (sendwait.cpp).
 *
 * A control request's data stage is at most ORVEX_MAXIMUM_CONTROL_DATA bytes
 * (STATUS_INVALID_BUFFER_SIZE beyond): the host controller would refuse more.
 *
 * Every code runs synchronously on the caller's thread: one URB per request,
 * allocated here, sent with SubmitUrbAndWait and freed before the IRP
 * is completed. Cancelling the caller's request (a time limit in user mode,
 * a handle closed) cancels its URB, so a device that never answers cannot
 * hold the caller for ever. The input and output share the IRP's system buffer
 * (METHOD_BUFFERED), so a handler reads everything it needs out of its input
 * before the bus driver writes the output over it.
 */
#include "orvex.h"

static const ULONG ControlHeaderLength = sizeof(CONTROL_REQUEST_HEADER); /* 16 */

/*
 * The system buffer of a METHOD_BUFFERED request holds, beyond the input,
 * whatever the pool held before: the part the device did not write is
 * cleared, so that no byte of it can reach the caller, whatever count is
 * reported.
 */
static VOID ClearUnwrittenOutput(PVOID OutputBuffer, ULONG OutputLength, ULONG Returned)
{
    if (Returned < OutputLength) {
        RtlZeroMemory((PUCHAR)OutputBuffer + Returned, OutputLength - Returned);
    }
}

static BOOLEAN IsVendorOrClassFunction(USHORT UrbFunction)
{
    switch (UrbFunction) {
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
        return TRUE;
    default:
        return FALSE;
    }
}

/*
 * Fills a vendor or class request from a CONTROL_REQUEST_HEADER. The header
 * is copied into the URB before the request goes down, since an IN data
 * stage lands on top of it in the system buffer.
 */
static VOID BuildVendorOrClassRequest(PURB Urb, const CONTROL_REQUEST_HEADER* Header, BOOLEAN DeviceToHost, PVOID Data,
                                      ULONG DataLength)
{
    /* Only the short-transfer bit is honoured; the direction is the code's. */
    ULONG flags = (Header->TransferFlags & USBD_SHORT_TRANSFER_OK) ? USBD_SHORT_TRANSFER_OK : 0;
    if (DeviceToHost) {
        flags |= USBD_TRANSFER_DIRECTION_IN;
    }
    UsbBuildVendorRequest(Urb, Header->UrbFunction, (USHORT)sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), flags,
                          Header->RequestType, Header->Request, Header->Value, Header->Index, Data, NULL, DataLength,
                          NULL);
}

/* The checks both directions make on their input before anything is sent. */
static NTSTATUS ReadControlHeader(PVOID InputBuffer, ULONG InputLength, CONTROL_REQUEST_HEADER* Header)
{
    if (InputLength < ControlHeaderLength) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(Header, InputBuffer, sizeof(*Header));
    if (!IsVendorOrClassFunction(Header->UrbFunction)) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

/* The configuration descriptor read at start, copied whole or not at all. */
static NTSTATUS CopyConfigurationDescriptor(PDEVICE_OBJECT DeviceObject, PVOID OutputBuffer, ULONG OutputLength,
                                            PULONG_PTR ByteCount)
{
    *ByteCount = 0;
    /* A stop frees the descriptor; holding the configuration keeps it. */
    if (!AcquireConfiguration(DeviceObject)) {
        return STATUS_DELETE_PENDING;
    }
    NTSTATUS status;
    PUSB_CONFIGURATION_DESCRIPTOR descriptor = DeviceExtensionOf(DeviceObject)->ConfigurationDescriptor;
    if (descriptor == NULL) {
        status = STATUS_DEVICE_DATA_ERROR;
    } else if (OutputLength < descriptor->wTotalLength) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        RtlCopyMemory(OutputBuffer, descriptor, descriptor->wTotalLength);
        *ByteCount = descriptor->wTotalLength;
        status = STATUS_SUCCESS;
    }
    ReleaseConfiguration(DeviceObject);
    return status;
}

/*
 * A pipe reset names the pipe by the handle it arrives on; a device handle
 * has none, and neither has a pipe handle that outlived the configuration it
 * was opened under. The configuration stays held until the bus driver has
 * carried the reset out, so that a stop cannot unconfigure the device and
 * free the pipe in between: the bus never gets a pipe handle that is gone.
 * The reset's own outcome is not reported: the pipe is as good as the bus
 * driver can make it either way.
 */
static NTSTATUS ResetPipeOfHandle(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    if (!AcquireConfiguration(DeviceObject)) {
        return STATUS_DELETE_PENDING;
    }
    PPIPE_CONTEXT pipe = FilePipe(DeviceObject, IoGetCurrentIrpStackLocation(Irp)->FileObject);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (pipe != NULL) {
        if (NT_SUCCESS(ResetPipe(DeviceObject, &pipe->PipeInformation))) {
            InterlockedExchange(&pipe->Halted, 0);
        }
        status = STATUS_SUCCESS;
    }
    ReleaseConfiguration(DeviceObject);
    return status;
}

static NTSTATUS ControlRequestIn(PDEVICE_OBJECT DeviceObject, PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer,
                                 ULONG OutputLength, PULONG_PTR ByteCount, PIRP Irp)
{
    *ByteCount = 0;
    CONTROL_REQUEST_HEADER header;
    NTSTATUS status = ReadControlHeader(InputBuffer, InputLength, &header);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (OutputLength > ORVEX_MAXIMUM_CONTROL_DATA) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    PURB urb = (PURB)AllocateZeroedPool(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    BuildVendorOrClassRequest(urb, &header, TRUE, OutputBuffer, OutputLength);
    status = SubmitUrbAndWait(DeviceObject, urb, Irp, 0);
    ULONG returned = urb->UrbControlVendorClassRequest.TransferBufferLength;
    ExFreePool(urb);
    if (returned > OutputLength) {
        returned = OutputLength;
    }
    ClearUnwrittenOutput(OutputBuffer, OutputLength, returned);
    /* The bytes that came: an EHCI controller completes a short data stage
     * successfully whatever the request asked, so only the count tells the
     * caller that the answer was short. */
    if (status == STATUS_SUCCESS) {
        *ByteCount = returned;
    }
    return status;
}

static NTSTATUS ControlRequestOut(PDEVICE_OBJECT DeviceObject, PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer,
                                  ULONG OutputLength, PULONG_PTR ByteCount, PIRP Irp)
{
    (void)OutputBuffer;
    *ByteCount = 0;
    CONTROL_REQUEST_HEADER header;
    NTSTATUS status = ReadControlHeader(InputBuffer, InputLength, &header);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG dataLength = InputLength - ControlHeaderLength;
    if (dataLength > ORVEX_MAXIMUM_CONTROL_DATA) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    PURB urb = (PURB)AllocateZeroedPool(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    BuildVendorOrClassRequest(urb, &header, FALSE, (PUCHAR)InputBuffer + ControlHeaderLength, dataLength);
    status = SubmitUrbAndWait(DeviceObject, urb, Irp, 0);
    ExFreePool(urb);
    /*
     * Once the request has gone out the count is the data length, whatever
     * its outcome. The I/O manager copies that many bytes back into an
     * output buffer when the caller gave one, so a caller whose output
     * buffer is shorter than the data gets no more than its output length:
     * the copy can never run past the end of the caller's buffer.
     */
    ULONG_PTR count = dataLength;
    if (OutputLength != 0 && OutputLength < count) {
        count = OutputLength;
    }
    *ByteCount = count;
    return status;
}

static NTSTATUS GetDescriptor(PDEVICE_OBJECT DeviceObject, PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer,
                              ULONG OutputLength, PULONG_PTR ByteCount, PIRP Irp)
{
    *ByteCount = 0;
    if (InputLength != sizeof(DESCRIPTOR_REQUEST)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (OutputLength > ORVEX_MAXIMUM_CONTROL_DATA) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    DESCRIPTOR_REQUEST input;
    RtlCopyMemory(&input, InputBuffer, sizeof(input));

    PURB urb = (PURB)AllocateZeroedPool(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    /* A language means something only to a string descriptor. */
    const USHORT languageId = (input.DescriptorType == USB_STRING_DESCRIPTOR_TYPE) ? input.LanguageId : 0;
    UsbBuildGetDescriptorRequest(urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), input.DescriptorType,
                                 input.DescriptorIndex, languageId, OutputBuffer, NULL, OutputLength, NULL);
    struct _URB_CONTROL_DESCRIPTOR_REQUEST* request = &urb->UrbControlDescriptorRequest;

    NTSTATUS status = SubmitUrbAndWait(DeviceObject, urb, Irp, 0);
    ULONG returned = request->TransferBufferLength;
    ExFreePool(urb);
    ClearUnwrittenOutput(OutputBuffer, OutputLength, returned);
    /* What the bus driver says it returned, which can never be more than the
     * buffer it was given; the I/O manager copies this many bytes back. */
    *ByteCount = (returned < OutputLength) ? returned : OutputLength;
    return status;
}

static NTSTATUS QueryCanAcceptIo(PDEVICE_OBJECT DeviceObject, PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer,
                                 ULONG OutputLength, PULONG_PTR ByteCount)
{
    (void)InputBuffer;
    (void)InputLength;
    *ByteCount = 0;
    if (OutputLength != sizeof(ULONG)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG canAccept = CanAcceptIo(DeviceObject) ? 1 : 0;
    RtlCopyMemory(OutputBuffer, &canAccept, sizeof(canAccept));
    *ByteCount = sizeof(ULONG);
    return STATUS_SUCCESS;
}

static NTSTATUS GetStatus(PDEVICE_OBJECT DeviceObject, PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer,
                          ULONG OutputLength, PULONG_PTR ByteCount, PIRP Irp)
{
    *ByteCount = 0;
    if (InputLength != sizeof(GET_STATUS_INPUT) || OutputLength != sizeof(USHORT)) {
        return STATUS_INVALID_PARAMETER;
    }
    GET_STATUS_INPUT input;
    RtlCopyMemory(&input, InputBuffer, sizeof(input));

    USHORT function;
    switch (input.Recipient) {
    case 0:
        function = URB_FUNCTION_GET_STATUS_FROM_DEVICE;
        break;
    case 1:
        function = URB_FUNCTION_GET_STATUS_FROM_INTERFACE;
        break;
    case 2:
        function = URB_FUNCTION_GET_STATUS_FROM_ENDPOINT;
        break;
    default:
        function = URB_FUNCTION_GET_STATUS_FROM_OTHER;
        break;
    }

    PURB urb = (PURB)AllocateZeroedPool(sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST));
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UsbBuildGetStatusRequest(urb, function, input.Index, OutputBuffer, NULL, NULL);
    struct _URB_CONTROL_GET_STATUS_REQUEST* request = &urb->UrbControlGetStatusRequest;

    NTSTATUS status = SubmitUrbAndWait(DeviceObject, urb, Irp, 0);
    ULONG returned = request->TransferBufferLength;
    ExFreePool(urb);
    ClearUnwrittenOutput(OutputBuffer, OutputLength, returned);
    *ByteCount = (returned < OutputLength) ? returned : OutputLength;
    return status;
}

NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    IncrementPendingIo(DeviceObject);

    if (!CanAcceptIo(DeviceObject)) {
        Irp->IoStatus.Information = 0;
        Irp->IoStatus.Status = STATUS_DELETE_PENDING;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        DecrementPendingIo(DeviceObject);
        return STATUS_DELETE_PENDING;
    }

    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
    PULONG_PTR byteCount = &Irp->IoStatus.Information;

    NTSTATUS status;
    switch (code) {
    case IOCTL_ORVEX_GET_CONFIGURATION_DESCRIPTOR:
        status = CopyConfigurationDescriptor(DeviceObject, buffer, outputLength, byteCount);
        break;
    case IOCTL_ORVEX_RESET_PORT:
        status = ResetPort(DeviceObject);
        break;
    case IOCTL_ORVEX_RESET_PIPE:
        status = ResetPipeOfHandle(DeviceObject, Irp);
        break;
    case IOCTL_ORVEX_CONTROL_IN:
        status = ControlRequestIn(DeviceObject, buffer, inputLength, buffer, outputLength, byteCount, Irp);
        break;
    case IOCTL_ORVEX_CONTROL_OUT:
        status = ControlRequestOut(DeviceObject, buffer, inputLength, buffer, outputLength, byteCount, Irp);
        break;
    case IOCTL_ORVEX_GET_DESCRIPTOR:
        status = GetDescriptor(DeviceObject, buffer, inputLength, buffer, outputLength, byteCount, Irp);
        break;
    case IOCTL_ORVEX_CAN_ACCEPT_IO:
        status = QueryCanAcceptIo(DeviceObject, buffer, inputLength, buffer, outputLength, byteCount);
        break;
    case IOCTL_ORVEX_GET_STATUS:
        status = GetStatus(DeviceObject, buffer, inputLength, buffer, outputLength, byteCount, Irp);
        break;
    default:
        status = STATUS_INVALID_PARAMETER;
        break;
    }

    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    DecrementPendingIo(DeviceObject);
    return status;
}
