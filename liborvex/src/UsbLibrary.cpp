// The seven exported operations, each handed to the selected backend.
#include "Backend.h"

#include <orvex/UsbLibrary.h>

// Goes straight to SelectedBackend(), as orvex::backend::OpenDevice does, so under one selection
// both entry points reach the same backend.
USBLIB_API HANDLE USBLIB_CALL UsbOpenDevice(void)
{
    return orvex::SelectedBackend().OpenDevice();
}

USBLIB_API std::int32_t USBLIB_CALL UsbCloseDevice(HANDLE device)
{
    return orvex::SelectedBackend().CloseDevice(device);
}

USBLIB_API HANDLE USBLIB_CALL UsbOpenPipe(HANDLE device, std::uint8_t interfaceIndex, std::uint8_t pipeIndex)
{
    return orvex::SelectedBackend().OpenPipe(device, interfaceIndex, pipeIndex);
}

// Neither copies data nor compares it with length; both go on as given, so the buffer must stay
// valid until the call returns.
USBLIB_API std::int32_t USBLIB_CALL UsbControlRequest(HANDLE device, std::int32_t direction, std::int32_t selector,
                                                      std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                                      std::uint32_t length, void* data)
{
    return orvex::SelectedBackend().ControlRequest(device, direction, selector, request, value, index, length,
                                                   data);
}

USBLIB_API std::int32_t USBLIB_CALL UsbCheckDevice(HANDLE device)
{
    return orvex::SelectedBackend().CheckDevice(device);
}

USBLIB_API std::int32_t USBLIB_CALL UsbFinishOpen(HANDLE device)
{
    return orvex::SelectedBackend().FinishOpen(device);
}

// Unlike the back-end function of the same purpose, this has no written parameter: the caller gets
// the int32 result and no separate byte count.
USBLIB_API std::int32_t USBLIB_CALL UsbGetConfigurationDescriptor(HANDLE device, void* buffer, std::uint32_t size)
{
    return orvex::SelectedBackend().GetConfigurationDescriptor(device, buffer, size);
}
