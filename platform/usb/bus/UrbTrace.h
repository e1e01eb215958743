// The bus's line of the kernel's trace for a completed URB (NTK_TRACE=urb):
// its function, what it asked of the device, and how it ended.
#pragma once

#include <ntkernel/usbdi.h>
#include <ntkernel/wdm.h>

#include <string>

namespace usbbus::detail {

// E.g. "URB_FUNCTION_VENDOR_DEVICE IN request=0x53 value=0x0000 index=0x0000
// usbd=0x00000000 status=0x00000000 length=8/8".
std::string DescribeUrbOutcome(const URB& urb, NTSTATUS status, USBD_STATUS usbdStatus, ULONG returned);

}  // namespace usbbus::detail
