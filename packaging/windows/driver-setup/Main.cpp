// orvex-driver-setup: installs the orvex driver for the camera that the
// technician picks among the connected USB devices, or removes the driver
// packages again. A window program; the options work without a window.
//
//   orvex-driver-setup                    the window: the devices, Install, the result
//   orvex-driver-setup /camera=VVVV:PPPP  installs for that vendor and product ID, without asking
//   orvex-driver-setup /list              lists the devices only
//   orvex-driver-setup /remove            removes the orvex packages from the driver store
//
// Text goes to the standard output handle (a file or pipe, such as the
// installer's log) or else to the console of the program that started it.
// The INF is the installed copy beside the program, driver\orvex.inf.
// Exit codes: see Steps.h.
#include "Output.h"
#include "SetupWindow.h"
#include "Steps.h"

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

namespace {

int Say(const Outcome& outcome)
{
    Print(outcome.Sentence + L"\n");
    return outcome.Code;
}

int Run(HINSTANCE instance, const std::vector<std::wstring>& arguments)
{
    const wchar_t usage[] = L"usage: orvex-driver-setup [/camera=VVVV:PPPP | /list | /remove]\n";
    if (arguments.empty()) return RunSetupWindow(instance);
    if (arguments.size() > 1) {
        Print(usage);
        return kUsage;
    }
    const std::wstring& argument = arguments[0];
    if (argument == L"/list") {
        std::vector<UsbDevice> devices;
        Outcome listed = ListConnected(&devices);
        if (listed.Code != kDone) return Say(listed);
        Print(DeviceListText(devices));
        return kDone;
    }
    if (argument == L"/remove") return Say(RemovePackages());
    const std::wstring camera = L"/camera=";
    if (argument.compare(0, camera.size(), camera) == 0) {
        UsbId id;
        if (!ParseUsbIdArgument(argument.substr(camera.size()), &id)) {
            Print(
                L"The camera's USB ID is four hexadecimal digits, a colon and four more, such as /camera=1209:0007.\n");
            return kUsage;
        }
        Print(L"Installing the orvex driver for the camera " + UsbIdText(id) + L"...\n");
        return Say(InstallFor(id));
    }
    Print(usage);
    return kUsage;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int)
{
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::wstring> arguments;
    for (int i = 1; argv != nullptr && i < count; ++i) arguments.push_back(argv[i]);
    LocalFree(argv);
    return Run(instance, arguments);
}
