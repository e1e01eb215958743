// The enabled instances of a device interface class, as SetupAPI lists them.
#include <win32nt/devices.h>

#include <ntkernel/harness.h>

namespace win32nt {

std::vector<std::u16string> EnabledInterfaceInstances(const InterfaceClass& interfaceClass)
{
    GUID guid{};
    guid.Data1 = interfaceClass.data1;
    guid.Data2 = interfaceClass.data2;
    guid.Data3 = interfaceClass.data3;
    for (int i = 0; i < 8; ++i) guid.Data4[i] = interfaceClass.data4[i];
    std::vector<std::u16string> paths;
    for (std::u16string link : ntk::EnabledInterfaces(guid)) {
        // \??\ is the kernel's spelling of the user-mode \\?\ prefix.
        if (link.rfind(u"\\??\\", 0) == 0) link.replace(0, 4, u"\\\\?\\");
        paths.push_back(std::move(link));
    }
    return paths;
}

}  // namespace win32nt
