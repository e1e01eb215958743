/*
 * Turns the results of the device list and the driver package into an Outcome with a code and a
 * sentence. Installing and removing both check for administrator rights before they change
 * anything, and InstallFor first looks for the camera among the connected devices. Missing rights
 * that only show up during the install get the same code and sentence as the early check.
 */
#include "Steps.h"

#include "DriverPackage.h"

#include <windows.h>

#include <cwchar>

namespace {

// Asks about the token in effect: an administrator's program started without elevation holds the
// group for denying only and gets false. A failed query counts as false too.
bool IsAdministrator()
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &administrators))
        return false;
    BOOL member = FALSE;
    if (!CheckTokenMembership(nullptr, administrators, &member)) member = FALSE;
    FreeSid(administrators);
    return member != FALSE;
}

const wchar_t kAdministratorNeeded[] =
    L"Installing or removing the camera driver needs administrator rights. Run this again as administrator.";

// Built from the program's own path and not the current folder: C:\Tools\setup.exe gives
// C:\Tools\driver\orvex.inf. The + 1 keeps the backslash.
std::wstring InstalledInf()
{
    wchar_t program[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
    std::wstring path(program, length);
    return path.substr(0, path.find_last_of(L'\\') + 1) + L"driver\\orvex.inf";
}

Outcome NotConnected(UsbId camera)
{
    return {kNoCamera, L"No camera with the USB ID " + UsbIdText(camera) +
                           L" is connected. Connect the camera, switch it on and try again."};
}

}  // namespace

Outcome ListConnected(std::vector<UsbDevice>* devices)
{
    if (!ListUsbDevices(devices)) return {kRefused, L"Windows could not list the USB devices."};
    if (devices->empty())
        return {kNoCamera, L"No USB device is connected. Connect the camera, switch it on and try again."};
    // The default Outcome is kDone with an empty sentence, as the list itself is the answer.
    return {};
}

Outcome InstallFor(UsbId camera)
{
    std::vector<UsbDevice> devices;
    ListUsbDevices(&devices);
    bool connected = false;
    // Vendor and product ID alone decide, so two cameras of the same model are not told apart.
    for (const UsbDevice& device : devices)
        connected = connected || (device.Id.Vendor == camera.Vendor && device.Id.Product == camera.Product);
    if (!connected) return NotConnected(camera);
    // Comes after the search, so a missing camera is reported even without administrator rights.
    if (!IsAdministrator()) return {kNeedsAdministrator, kAdministratorNeeded};

    std::wstring detail;
    switch (InstallCameraDriver(InstalledInf(), camera, &detail)) {
    case DriverResult::Installed:
        return {kDone,
                L"The driver is installed for the camera " + UsbIdText(camera) + L" (driver package " + detail + L")."};
    case DriverResult::InstalledRestartNeeded:
        return {kDone, L"The driver is installed for the camera " + UsbIdText(camera) +
                           L". Restart Windows before using the camera."};
    // The camera can be unplugged between the search above and the install.
    case DriverResult::NoSuchDevice:
        return NotConnected(camera);
    case DriverResult::NeedsAdministrator:
        return {kNeedsAdministrator, kAdministratorNeeded};
    case DriverResult::Refused:
        return {kRefused, L"Windows refused the driver for the camera " + UsbIdText(camera) + L": " + detail};
    // Leaves the switch for the return at the end, where the detail names the file and what was
    // wrong with it.
    case DriverResult::InfUnusable:
        break;
    }
    return {kNoInf, L"The driver's setup file is missing or damaged; install corvane again. (" + detail + L")"};
}

Outcome RemovePackages()
{
    if (!IsAdministrator()) return {kNeedsAdministrator, kAdministratorNeeded};
    std::wstring detail;
    // Zero is a success too: removing again with nothing left reports 0 packages and kDone.
    int removed = RemoveDriverPackages(&detail);
    if (removed < 0) return {kRefused, L"Windows did not remove the camera driver package: " + detail};
    wchar_t count[16];
    std::swprintf(count, 16, L"%d", removed);
    return {kDone, std::wstring(L"Camera driver packages removed from the driver store: ") + count + L"."};
}

std::wstring DeviceListText(const std::vector<UsbDevice>& devices)
{
    std::wstring text = L"Connected USB devices (the ones without a driver first):\n";
    for (size_t i = 0; i < devices.size(); ++i) {
        wchar_t number[16];
        // The number is right-aligned in three places, so rows 1 to 999 line up: the first device
        // gets two blanks, 1 and two more blanks.
        std::swprintf(number, 16, L"%3u  ", static_cast<unsigned>(i + 1));
        text += number + UsbIdText(devices[i].Id) + L"  " + devices[i].Description + L"  " +
                (devices[i].Driver.empty() ? L"(no driver)" : L"(driver: " + devices[i].Driver + L")") + L"\n";
    }
    return text;
}
