// Device interfaces: instances of an interface class registered for a
// physical device object, enabled and disabled by their symbolic link
// names, listed by class, and resolved back to a device stack for opens.
#include "internal.h"

#include <cstdio>

namespace ntk::detail {
namespace {

// Keeps a table of interface instances and turns their link names into device stacks. Registration
// builds a link from the instance path, class GUID and reference string, stores it disabled and
// hands back a pool copy; enabling it by that name makes it visible to listing and opening. An
// open matches its path against the enabled links and returns the top of the stack with a
// reference the caller must give back. The table's mutex is released before calls that take the
// device mutex, so the two are never nested here.
struct InterfaceRecord {
    GUID interfaceClass;
    PDEVICE_OBJECT physicalDeviceObject;
    std::u16string referenceString;
    std::u16string link;  // \??\<instance path with # for \>#{guid}[\reference]
    bool enabled = false;
};

std::mutex g_interfaceMutex;
std::vector<InterfaceRecord> g_interfaces;

const std::u16string_view KernelPrefix = u"\\??\\";

bool SameGuid(const GUID& a, const GUID& b)
{
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

char16_t Lower(char16_t c)
{
    // Folds ASCII letters only, by the fixed distance of 32 ('A' 65 to 'a' 97); other characters
    // must match exactly.
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

std::u16string GuidText(const GUID& guid)
{
    // The text takes 38 characters and a terminator, so it fits.
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    std::u16string wide;
    for (const char* c = text; *c; ++c) wide += static_cast<char16_t>(*c);
    return wide;
}

std::u16string MakeLink(const std::u16string& instancePath, const GUID& guid, const std::u16string& reference)
{
    std::u16string link(KernelPrefix);
    for (char16_t c : instancePath) link += (c == u'\\') ? u'#' : c;
    link += u'#';
    link += GuidText(guid);
    if (!reference.empty()) {
        link += u'\\';
        link += reference;
    }
    return link;
}

std::u16string_view View(PCUNICODE_STRING string)
{
    // A null string, a null buffer and a zero length all read as empty, so a missing reference
    // string equals an empty one.
    if (!string || !string->Buffer) return {};
    return std::u16string_view(string->Buffer, string->Length / sizeof(WCHAR));
}

// The path without its kernel or user-mode prefix.
std::u16string_view WithoutPrefix(std::u16string_view path)
{
    for (std::u16string_view prefix :
         {std::u16string_view(u"\\??\\"), std::u16string_view(u"\\\\?\\"), std::u16string_view(u"\\\\.\\")})
        if (path.size() >= prefix.size() && path.substr(0, prefix.size()) == prefix) return path.substr(prefix.size());
    return path;
}

}  // namespace

void DisableInterfacesOf(PDEVICE_OBJECT physicalDeviceObject)
{
    // The Plug and Play manager disables what the driver left enabled, and
    // the registration goes with the device object: a later device object at
    // the same address is a different device.
    std::lock_guard lock(g_interfaceMutex);
    std::erase_if(g_interfaces,
                  [&](const InterfaceRecord& record) { return record.physicalDeviceObject == physicalDeviceObject; });
}

}  // namespace ntk::detail

namespace ntk {

using namespace detail;

std::vector<std::u16string> EnabledInterfaces(const GUID& interfaceClass)
{
    std::vector<std::u16string> links;
    // Links are copied out in order of registration, so the result stays usable when the table
    // changes afterwards.
    std::lock_guard lock(g_interfaceMutex);
    for (const InterfaceRecord& record : g_interfaces)
        if (record.enabled && SameGuid(record.interfaceClass, interfaceClass)) links.push_back(record.link);
    return links;
}

PDEVICE_OBJECT OpenSymbolicLink(std::u16string_view path, std::u16string* remainder)
{
    std::u16string_view body = WithoutPrefix(path);
    PDEVICE_OBJECT physicalDeviceObject = nullptr;
    std::size_t matched = 0;
    {
        std::lock_guard lock(g_interfaceMutex);
        for (const InterfaceRecord& record : g_interfaces) {
            if (!record.enabled) continue;
            std::u16string_view link = std::u16string_view(record.link).substr(KernelPrefix.size());
            // Keeps the longest match. With both {guid} and {guid}\ref enabled, a path ending in
            // {guid}\ref\file matches both, and the longer link wins whatever the table order.
            if (link.size() <= matched || body.size() < link.size()) continue;
            if (!EqualNoCase(body.substr(0, link.size()), link)) continue;
            // The link must end at a separator or at the end of the path, so {guid}\ref does not
            // claim {guid}\reference.
            if (body.size() > link.size() && body[link.size()] != u'\\') continue;
            physicalDeviceObject = record.physicalDeviceObject;
            matched = link.size();
        }
    }
    // The table lock is released by now, so the device may have been deleted since the match.
    if (!physicalDeviceObject || !DeviceExists(physicalDeviceObject)) return nullptr;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(physicalDeviceObject);
    // Keeps its leading backslash, such as \file, and is empty when the path is just the link. On
    // failure the caller's string is left alone.
    if (top && remainder) *remainder = std::u16string(body.substr(matched));
    return top;
}

}  // namespace ntk

using namespace ntk;
using namespace ntk::detail;

extern "C" {

NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                         PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName)
{
    VerifyPassive("IoRegisterDeviceInterface");
    if (!DeviceExists(PhysicalDeviceObject)) {
        ReportViolation(rule::DeviceUnknown,
                        "IoRegisterDeviceInterface for " + Hex(PhysicalDeviceObject) + ", which is no device object");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Interfaces belong to physical device objects only.
    if (BottomOfStack(PhysicalDeviceObject) != PhysicalDeviceObject) return STATUS_INVALID_DEVICE_REQUEST;

    std::u16string reference(View(ReferenceString));
    std::u16string link;
    {
        std::lock_guard lock(g_interfaceMutex);
        for (const InterfaceRecord& record : g_interfaces) {
            // Registering the same device, class and reference again returns the existing link and
            // leaves its enabled state as it is.
            if (record.physicalDeviceObject == PhysicalDeviceObject &&
                SameGuid(record.interfaceClass, *InterfaceClassGuid) &&
                EqualNoCase(record.referenceString, reference)) {
                link = record.link;
                break;
            }
        }
    }
    if (link.empty()) {
        // InstancePathOf takes the device mutex, so the link is built before the interface mutex
        // is locked.
        link = MakeLink(InstancePathOf(PhysicalDeviceObject), *InterfaceClassGuid, reference);
        std::lock_guard lock(g_interfaceMutex);
        g_interfaces.push_back(InterfaceRecord{*InterfaceClassGuid, PhysicalDeviceObject, reference, link, false});
    }

    std::size_t bytes = (link.size() + 1) * sizeof(WCHAR);
    // The lengths of a UNICODE_STRING are 16-bit byte counts. A link of 61 characters needs 124
    // bytes with its terminator: Length 122, MaximumLength 124.
    if (bytes > 0xFFFF) return STATUS_INVALID_PARAMETER;
    // Charged to the context driver, which has to free the buffer; passing true exempts the tag
    // from the "Wdm " rule.
    auto buffer =
        static_cast<PWSTR>(AllocatePool(PagedPool, bytes, 0x20206649 /* "If  " */, true, "IoRegisterDeviceInterface"));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(buffer, link.c_str(), bytes);
    SymbolicLinkName->Buffer = buffer;
    SymbolicLinkName->Length = static_cast<USHORT>(link.size() * sizeof(WCHAR));
    SymbolicLinkName->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable)
{
    VerifyPassive("IoSetDeviceInterfaceState");
    std::u16string_view name = View(SymbolicLinkName);
    std::lock_guard lock(g_interfaceMutex);
    for (InterfaceRecord& record : g_interfaces) {
        if (!EqualNoCase(record.link, name)) continue;
        if (Enable) {
            // Setting the state an instance already has is an error in both directions, with a
            // different status for each.
            if (record.enabled) return STATUS_OBJECT_NAME_EXISTS;
            record.enabled = true;
            return STATUS_SUCCESS;
        }
        if (!record.enabled) return STATUS_OBJECT_NAME_NOT_FOUND;
        record.enabled = false;
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

}  // extern "C"
