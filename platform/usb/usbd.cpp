// The two USBD library routines a function driver uses to configure its
// device: finding interface descriptors in a configuration descriptor and
// building the select-configuration request for a list of them.
#include <ntkernel/usbdi.h>

#include <ntkernel/harness.h>

#include <cstddef>
#include <cstring>

namespace {

// Pool tag of the select-configuration requests built here ("USBD"). They
// belong to the calling driver, which frees them with ExFreePool.
constexpr ULONG USBD_REQUEST_TAG = 0x44425355;

// Size of one interface information block with `pipes` pipe entries.
constexpr std::size_t InterfaceInformationSize(ULONG pipes)
{
    return offsetof(USBD_INTERFACE_INFORMATION, Pipes) + pipes * sizeof(USBD_PIPE_INFORMATION);
}

bool Matches(const USB_INTERFACE_DESCRIPTOR& descriptor, LONG number, LONG alternate, LONG cls, LONG subClass,
             LONG protocol)
{
    return (number == -1 || descriptor.bInterfaceNumber == number) &&
           (alternate == -1 || descriptor.bAlternateSetting == alternate) &&
           (cls == -1 || descriptor.bInterfaceClass == cls) &&
           (subClass == -1 || descriptor.bInterfaceSubClass == subClass) &&
           (protocol == -1 || descriptor.bInterfaceProtocol == protocol);
}

}  // namespace

extern "C" PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
    LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol)
{
    if (ConfigurationDescriptor == nullptr || StartPosition == nullptr) return nullptr;
    auto* const begin = reinterpret_cast<UCHAR*>(ConfigurationDescriptor);
    auto* const end = begin + ConfigurationDescriptor->wTotalLength;
    auto* position = static_cast<UCHAR*>(StartPosition);
    if (position < begin || position >= end) return nullptr;

    // Walk the descriptors one bLength at a time. A descriptor that claims
    // fewer than two bytes or runs past wTotalLength ends the walk: the rest
    // of the buffer cannot be trusted.
    while (end - position >= 2) {
        const UCHAR length = position[0];
        if (length < 2 || length > end - position) break;
        if (position[1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto* const candidate = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(position);
            if (Matches(*candidate, InterfaceNumber, AlternateSetting, InterfaceClass, InterfaceSubClass,
                        InterfaceProtocol))
                return candidate;
        }
        position += length;
    }
    return nullptr;
}

extern "C" PURB NTAPI USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                        PUSBD_INTERFACE_LIST_ENTRY InterfaceList)
{
    if (ConfigurationDescriptor == nullptr || InterfaceList == nullptr) return nullptr;

    // The request is the fixed part of _URB_SELECT_CONFIGURATION followed by
    // one interface information block per list entry, each sized for the
    // interface's endpoints; the bus driver walks the blocks by their Length
    // up to Hdr.Length.
    std::size_t size = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor != nullptr; ++entry)
        size += InterfaceInformationSize(entry->InterfaceDescriptor->bNumEndpoints);
    if (size > 0xFFFF) return nullptr;  // Hdr.Length cannot describe it
    // Allocate at least the whole structure so that every named field of
    // the URB lies inside the allocation, even with no pipes at all.
    const std::size_t allocation = size < sizeof(URB) ? sizeof(URB) : size;

    PURB urb;
    {
        ntk::LibraryPoolScope library;
        urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, allocation, USBD_REQUEST_TAG));
    }
    if (urb == nullptr) return nullptr;
    std::memset(urb, 0, allocation);
    urb->UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.Hdr.Length = static_cast<USHORT>(size);
    urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;

    auto* block = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
        const USB_INTERFACE_DESCRIPTOR& descriptor = *entry->InterfaceDescriptor;
        auto* const information = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(block);
        const std::size_t blockSize = InterfaceInformationSize(descriptor.bNumEndpoints);
        information->Length = static_cast<USHORT>(blockSize);
        information->InterfaceNumber = descriptor.bInterfaceNumber;
        information->AlternateSetting = descriptor.bAlternateSetting;
        information->NumberOfPipes = descriptor.bNumEndpoints;
        for (ULONG pipe = 0; pipe < descriptor.bNumEndpoints; ++pipe) {
            information->Pipes[pipe].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            information->Pipes[pipe].PipeFlags = 0;
        }
        entry->Interface = information;
        block += blockSize;
    }
    return urb;
}
