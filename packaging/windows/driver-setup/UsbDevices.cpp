/*
 * Asks the setup API for the present devices of the USB enumerator, keeps those with a hardware ID
 * that parses as a USB ID, and sorts them for the choice. The texts come through Property, which
 * gives an empty string for a missing value.
 */
#include "UsbDevices.h"

#include "DeviceOrder.h"

#include <windows.h>
#include <setupapi.h>

namespace {

// A string or multi-string property; empty when the device has none.
std::wstring Property(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property)
{
    // The call may fill all but the last two characters; these stay zero, so even a list of
    // strings is terminated.
    wchar_t buffer[1024] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, device, property, &type, reinterpret_cast<BYTE*>(buffer),
                                           sizeof(buffer) - 2 * sizeof(wchar_t), nullptr))
        return {};
    if (type == REG_MULTI_SZ) return std::wstring(buffer, sizeof(buffer) / sizeof(buffer[0]));
    return buffer;
}

bool DeviceUsbId(HDEVINFO set, SP_DEVINFO_DATA* device, UsbId* id)
{
    std::wstring ids = Property(set, device, SPDRP_HARDWAREID);
    for (size_t at = 0; at < ids.size() && ids[at] != L'\0';) {
        std::wstring one = ids.c_str() + at;
        if (ParseUsbHardwareId(one, id)) return true;
        // Steps over the string and its zero; an empty string ends the list.
        at += one.size() + 1;
    }
    return false;
}

}  // namespace

bool ListUsbDevices(std::vector<UsbDevice>* devices)
{
    // Cleared first, so that a failure leaves no devices from an earlier call.
    devices->clear();
    // ALLCLASSES also brings in devices without a setup class, such as one that has no driver yet.
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return false;
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof(device);
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        UsbDevice found;
        if (!DeviceUsbId(set, &device, &found.Id)) continue;
        found.Description = Property(set, &device, SPDRP_FRIENDLYNAME);
        if (found.Description.empty()) found.Description = Property(set, &device, SPDRP_DEVICEDESC);
        if (found.Description.empty()) found.Description = L"(no description)";
        // The service name stands for the driver; OrderForChoice puts the devices where it is
        // empty first.
        found.Driver = Property(set, &device, SPDRP_SERVICE);
        devices->push_back(found);
    }
    SetupDiDestroyDeviceInfoList(set);
    OrderForChoice(devices);
    return true;
}
