// A USB device's vendor and product ID, as the technician types it
// ("VVVV:PPPP") and as Windows names the device (USB\VID_vvvv&PID_pppp).
#pragma once

#include <string>

struct UsbId {
    unsigned Vendor = 0;
    unsigned Product = 0;
};

// "VVVV:PPPP": four hexadecimal digits on each side, either case.
bool ParseUsbIdArgument(const std::wstring& text, UsbId* id);

// A device's hardware ID of the form USB\VID_vvvv&PID_pppp, optionally
// followed by &REV_rrrr. Interfaces of composite devices (&MI_nn) and hubs
// do not match: the driver is installed for the whole device.
bool ParseUsbHardwareId(const std::wstring& text, UsbId* id);

// USB\VID_VVVV&PID_PPPP, the hardware ID the driver's INF names.
std::wstring UsbHardwareId(UsbId id);

// VVVV:PPPP
std::wstring UsbIdText(UsbId id);
