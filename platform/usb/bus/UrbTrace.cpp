/*
 * Turns a finished URB into one line of text: the function's name, a detail that depends on the
 * kind of request, and the two status codes. The name comes from a lookup with a hexadecimal
 * fallback; the detail is read from the URB's body only if its header claims enough length for
 * that function. The pieces are formatted in fixed local buffers and joined at the end. The URB is
 * only read, and no state is kept between calls.
 */
#include "UrbTrace.h"

#include "ControlSetup.h"

#include <cstdio>

namespace usbbus::detail {
namespace {

// Returns a string literal, which needs no freeing, or nullptr for a code not listed, such as
// URB_FUNCTION_SELECT_INTERFACE. The caller must test for nullptr before printing.
const char* FunctionName(USHORT function)
{
    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return "URB_FUNCTION_SELECT_CONFIGURATION";
    case URB_FUNCTION_ABORT_PIPE:
        return "URB_FUNCTION_ABORT_PIPE";
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return "URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER";
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        return "URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE";
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
        return "URB_FUNCTION_GET_STATUS_FROM_DEVICE";
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
        return "URB_FUNCTION_GET_STATUS_FROM_INTERFACE";
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
        return "URB_FUNCTION_GET_STATUS_FROM_ENDPOINT";
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
        return "URB_FUNCTION_GET_STATUS_FROM_OTHER";
    case URB_FUNCTION_VENDOR_DEVICE:
        return "URB_FUNCTION_VENDOR_DEVICE";
    case URB_FUNCTION_VENDOR_INTERFACE:
        return "URB_FUNCTION_VENDOR_INTERFACE";
    case URB_FUNCTION_VENDOR_ENDPOINT:
        return "URB_FUNCTION_VENDOR_ENDPOINT";
    case URB_FUNCTION_VENDOR_OTHER:
        return "URB_FUNCTION_VENDOR_OTHER";
    case URB_FUNCTION_CLASS_DEVICE:
        return "URB_FUNCTION_CLASS_DEVICE";
    case URB_FUNCTION_CLASS_INTERFACE:
        return "URB_FUNCTION_CLASS_INTERFACE";
    case URB_FUNCTION_CLASS_ENDPOINT:
        return "URB_FUNCTION_CLASS_ENDPOINT";
    case URB_FUNCTION_CLASS_OTHER:
        return "URB_FUNCTION_CLASS_OTHER";
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        return "URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL";
    case URB_FUNCTION_SYNC_RESET_PIPE:
        return "URB_FUNCTION_SYNC_RESET_PIPE";
    case URB_FUNCTION_SYNC_CLEAR_STALL:
        return "URB_FUNCTION_SYNC_CLEAR_STALL";
    default:
        return nullptr;
    }
}

}  // namespace

std::string DescribeUrbOutcome(const URB& urb, NTSTATUS status, USBD_STATUS usbdStatus, ULONG returned)
{
    const USHORT function = urb.UrbHeader.Function;
    // Declared at function scope because known may point into it until the last snprintf. Code
    // 0x0001, for example, gives "URB function=0x0001".
    char name[48];
    const char* known = FunctionName(function);
    if (!known) {
        std::snprintf(name, sizeof name, "URB function=0x%04X", function);
        known = name;
    }
    char detail[96] = "";
    // A URB shorter than its function's structure keeps an empty detail, so body fields its Length
    // does not cover are not read.
    if (urb.UrbHeader.Length >= RequiredUrbLength(function)) {
        switch (ClassifyUrb(function)) {
        case UrbClass::Control: {
            const ControlRequest control = DescribeControl(urb);
            // The length pair is the returned count, then the request's own length: 8 returned for
            // a request of 18 prints as 8/18.
            std::snprintf(detail, sizeof detail, " %s request=0x%02X value=0x%04X index=0x%04X length=%u/%u",
                          control.in ? "IN" : "OUT", control.setup.bRequest, control.setup.wValue, control.setup.wIndex,
                          static_cast<unsigned>(returned), static_cast<unsigned>(control.length));
            break;
        }
        case UrbClass::Transfer:
            // Direction comes from the transfer flags, and the length shown is the returned count,
            // not the buffer length in the URB.
            std::snprintf(detail, sizeof detail, " %s pipe=%p length=%u",
                          (urb.UrbBulkOrInterruptTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? "IN" : "OUT",
                          urb.UrbBulkOrInterruptTransfer.PipeHandle, static_cast<unsigned>(returned));
            break;
        case UrbClass::AbortPipe:
        case UrbClass::ResetPipe:
            std::snprintf(detail, sizeof detail, " pipe=%p", urb.UrbPipeRequest.PipeHandle);
            break;
        case UrbClass::SelectConfiguration:
        case UrbClass::Unsupported:
            break;
        }
    }
    // The longest parts fit: 47 characters of name, 95 of detail and 34 for the two statuses make
    // 176, plus the terminator.
    char line[256];
    std::snprintf(line, sizeof line, "%s%s usbd=0x%08X status=0x%08X", known, detail, static_cast<unsigned>(usbdStatus),
                  static_cast<unsigned>(status));
    return line;
}

}  // namespace usbbus::detail
