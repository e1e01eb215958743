// The USB devices connected now, as the technician chooses among them.
#pragma once

#include "UsbId.h"

#include <string>
#include <vector>

struct UsbDevice {
    UsbId Id;
    std::wstring Description;
    // The service of the driver that serves the device; empty when none does.
    std::wstring Driver;
};

// Every connected USB device that has a hardware ID of its own
// (USB\VID_vvvv&PID_pppp), the ones without a driver first, then by ID.
// False, with GetLastError, when Windows could not list them.
bool ListUsbDevices(std::vector<UsbDevice>* devices);
