// Entry of orvex.dll. The library is linked without the C runtime, so this
// is the image's entry point itself.
#include <windows.h>

#include "OpenDevices.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        DisableThreadLibraryCalls(instance);
        orvexdll::InitialiseOpenDevices();
        break;
    case DLL_PROCESS_DETACH:
        // At process exit (reserved non-null) other threads are gone and the
        // heap goes with the process; only an explicit unload cleans up.
        if (reserved == nullptr) orvexdll::ReleaseOpenDevices();
        break;
    default:
        break;
    }
    return TRUE;
}
