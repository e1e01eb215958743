/*
 * Turns the function code of a URB into a class, a minimum length and, for control transfers, a
 * setup packet. One constant table drives all three: a function found there is a control request,
 * and its row gives both the request type bits and the URB structure to read. Callers compare
 * Hdr.Length with the required length before asking for the setup packet, because building it
 * reads fields past the header without a check. Nothing here takes a lock or keeps state between
 * calls.
 */
#include "ControlSetup.h"

namespace usbbus::detail {
namespace {

// One row per control function. `type` and `recipient` are ORed into bmRequestType, while `kind`
// selects the member of the URB union that holds the request's fields, so a wrong kind would read
// them at the wrong offsets.
struct ControlFunction {
    USHORT function;
    UCHAR type;  // usb::REQUEST_TYPE_*
    UCHAR recipient;  // usb::REQUEST_RECIPIENT_*
    enum { Descriptor, Status, VendorOrClass } kind;
};

// A function listed here is classified as Control, sized by its kind and described from its row,
// with no other change in this file. TransferLengthField in the dispatch code names the descriptor
// and status functions itself and treats other control functions as vendor or class, so a new row
// of those two kinds must be added there too.
constexpr ControlFunction CONTROL_FUNCTIONS[] = {
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, usb::REQUEST_TYPE_STANDARD, usb::REQUEST_RECIPIENT_DEVICE,
     ControlFunction::Descriptor},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, usb::REQUEST_TYPE_STANDARD, usb::REQUEST_RECIPIENT_INTERFACE,
     ControlFunction::Descriptor},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT, usb::REQUEST_TYPE_STANDARD, usb::REQUEST_RECIPIENT_ENDPOINT,
     ControlFunction::Descriptor},
    {URB_FUNCTION_GET_STATUS_FROM_DEVICE, usb::REQUEST_TYPE_STANDARD, usb::REQUEST_RECIPIENT_DEVICE,
     ControlFunction::Status},
    {URB_FUNCTION_GET_STATUS_FROM_INTERFACE, usb::REQUEST_TYPE_STANDARD, usb::REQUEST_RECIPIENT_INTERFACE,
     ControlFunction::Status},
    {URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, usb::REQUEST_TYPE_STANDARD, usb::REQUEST_RECIPIENT_ENDPOINT,
     ControlFunction::Status},
    {URB_FUNCTION_GET_STATUS_FROM_OTHER, usb::REQUEST_TYPE_STANDARD, usb::REQUEST_RECIPIENT_OTHER,
     ControlFunction::Status},
    {URB_FUNCTION_VENDOR_DEVICE, usb::REQUEST_TYPE_VENDOR, usb::REQUEST_RECIPIENT_DEVICE,
     ControlFunction::VendorOrClass},
    {URB_FUNCTION_VENDOR_INTERFACE, usb::REQUEST_TYPE_VENDOR, usb::REQUEST_RECIPIENT_INTERFACE,
     ControlFunction::VendorOrClass},
    {URB_FUNCTION_VENDOR_ENDPOINT, usb::REQUEST_TYPE_VENDOR, usb::REQUEST_RECIPIENT_ENDPOINT,
     ControlFunction::VendorOrClass},
    {URB_FUNCTION_VENDOR_OTHER, usb::REQUEST_TYPE_VENDOR, usb::REQUEST_RECIPIENT_OTHER, ControlFunction::VendorOrClass},
    {URB_FUNCTION_CLASS_DEVICE, usb::REQUEST_TYPE_CLASS, usb::REQUEST_RECIPIENT_DEVICE, ControlFunction::VendorOrClass},
    {URB_FUNCTION_CLASS_INTERFACE, usb::REQUEST_TYPE_CLASS, usb::REQUEST_RECIPIENT_INTERFACE,
     ControlFunction::VendorOrClass},
    {URB_FUNCTION_CLASS_ENDPOINT, usb::REQUEST_TYPE_CLASS, usb::REQUEST_RECIPIENT_ENDPOINT,
     ControlFunction::VendorOrClass},
    {URB_FUNCTION_CLASS_OTHER, usb::REQUEST_TYPE_CLASS, usb::REQUEST_RECIPIENT_OTHER, ControlFunction::VendorOrClass},
};

// Scans the table in order. The pointer refers to static storage and stays valid; null means that
// the function is not a control request.
const ControlFunction* FindControl(USHORT function)
{
    for (const ControlFunction& entry : CONTROL_FUNCTIONS) {
        if (entry.function == function) return &entry;
    }
    return nullptr;
}

}  // namespace

UrbClass ClassifyUrb(USHORT function)
{
    // Tested first so that bulk and interrupt transfers skip the table scan.
    if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)  // the most frequent by far
        return UrbClass::Transfer;
    if (FindControl(function)) return UrbClass::Control;
    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return UrbClass::SelectConfiguration;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return UrbClass::Transfer;
    case URB_FUNCTION_ABORT_PIPE:
        return UrbClass::AbortPipe;
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
        return UrbClass::ResetPipe;
    default:
        return UrbClass::Unsupported;
    }
}

// A minimum, not an exact size: a longer URB passes. It must be checked before any field beyond
// the header is read.
USHORT RequiredUrbLength(USHORT function)
{
    if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) return sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    const ControlFunction* control = FindControl(function);
    if (control) {
        switch (control->kind) {
        case ControlFunction::Descriptor:
            return sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
        case ControlFunction::Status:
            return sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST);
        case ControlFunction::VendorOrClass:
            return sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
        }
    }
    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        // The unconfigure request has no interface blocks at all.
        return offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    // Abort and reset requests end here, but so do unknown functions, so a length that passes does
    // not prove the function is supported; ClassifyUrb decides that.
    default:
        return sizeof(struct _URB_PIPE_REQUEST);
    }
}

ControlRequest DescribeControl(const URB& urb)
{
    ControlRequest request;
    const ControlFunction* control = FindControl(urb.UrbHeader.Function);
    // For a function outside the table the defaults go back: no buffer, zero length and `in`
    // false.
    if (!control) return request;
    // Holds for descriptor and status requests, which only read from the device; the vendor and
    // class case replaces it from the transfer flags.
    request.in = true;
    switch (control->kind) {
    case ControlFunction::Descriptor: {
        const auto& descriptor = urb.UrbControlDescriptorRequest;
        request.setup.bRequest = usb::REQUEST_GET_DESCRIPTOR;
        // Descriptor type in the high byte, index in the low one: type 2 with index 0 gives
        // 0x0200.
        request.setup.wValue = static_cast<std::uint16_t>((descriptor.DescriptorType << 8) | descriptor.Index);
        request.setup.wIndex = descriptor.LanguageId;
        request.length = descriptor.TransferBufferLength;
        request.buffer = descriptor.TransferBuffer;
        request.mdl = descriptor.TransferBufferMDL;
        break;
    }
    case ControlFunction::Status: {
        const auto& status = urb.UrbControlGetStatusRequest;
        request.setup.bRequest = usb::REQUEST_GET_STATUS;
        request.setup.wIndex = status.Index;
        request.length = status.TransferBufferLength;
        request.buffer = status.TransferBuffer;
        request.mdl = status.TransferBufferMDL;
        break;
    }
    case ControlFunction::VendorOrClass: {
        const auto& vendor = urb.UrbControlVendorClassRequest;
        request.transferFlags = vendor.TransferFlags;
        request.in = (vendor.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
        request.shortOk = (vendor.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
        request.setup.bRequest = vendor.Request;
        request.setup.wValue = vendor.Value;
        request.setup.wIndex = vendor.Index;
        request.length = vendor.TransferBufferLength;
        request.buffer = vendor.TransferBuffer;
        request.mdl = vendor.TransferBufferMDL;
        break;
    }
    }
    // Direction and type come from the function and the transfer direction;
    // RequestTypeReservedBits adds to the recipient field only (values 4 to
    // 31 name recipients beyond the standard ones), so that a caller's bits
    // cannot turn an OUT request into an IN one.
    UCHAR requestType = static_cast<UCHAR>(control->type | control->recipient);
    // A class request to an interface starts as 0x20 | 0x01 = 0x21 and becomes 0xA1 when it reads.
    // The caller's bits are ORed in, so they can raise the recipient number but never clear the
    // one from the table.
    if (control->kind == ControlFunction::VendorOrClass)
        requestType |= urb.UrbControlVendorClassRequest.RequestTypeReservedBits & usb::REQUEST_RECIPIENT_MASK;
    if (request.in) requestType |= usb::REQUEST_DIRECTION_IN;
    request.setup.bmRequestType = requestType;
    // wLength has 16 bits, and a plain cast would turn 0x10000 into 0. `request.length` keeps the
    // submitted value, which lets CheckUrb refuse the oversized request while the history can
    // still record it.
    request.setup.wLength = static_cast<std::uint16_t>(request.length > 0xFFFF ? 0xFFFF : request.length);
    return request;
}

UCHAR* TransferData(PVOID buffer, PMDL mdl)
{
    // The MDL wins even when a plain pointer is given too. Mapping it can fail when system
    // resources are short and then yields null, so the result needs a check before use.
    if (mdl) return static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    return static_cast<UCHAR*>(buffer);
}

}  // namespace usbbus::detail
