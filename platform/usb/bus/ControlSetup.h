// How URBs for the default control pipe become setup packets on the wire.
#pragma once

#include <ntkernel/usbdi.h>
#include <usb/DeviceModel.h>

namespace usbbus::detail {

enum class UrbClass {
    Unsupported,
    SelectConfiguration,
    Control,  // a transfer on the default pipe (descriptor, status, vendor, class)
    Transfer,  // bulk or interrupt
    AbortPipe,
    ResetPipe,
};

UrbClass ClassifyUrb(USHORT function);

// The size a URB of this function must at least have (Hdr.Length).
USHORT RequiredUrbLength(USHORT function);

// The setup packet of a control URB (UrbClass::Control). `shortOk` tells
// whether a data stage shorter than asked is success: always for descriptor
// and status requests, by USBD_SHORT_TRANSFER_OK for vendor and class ones.
struct ControlRequest {
    usb::SetupPacket setup;
    bool in = false;
    bool shortOk = true;
    ULONG transferFlags = 0;  // vendor and class requests
    ULONG length = 0;  // TransferBufferLength as submitted
    PVOID buffer = nullptr;  // TransferBuffer
    PMDL mdl = nullptr;  // TransferBufferMDL
};
ControlRequest DescribeControl(const URB& urb);

// The data buffer a transfer names: the MDL's when there is one, else the
// plain pointer.
UCHAR* TransferData(PVOID buffer, PMDL mdl);

}  // namespace usbbus::detail
