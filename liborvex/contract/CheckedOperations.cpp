// The seven exported operations. Each checks its arguments here, once for
// every library that exports them, and hands only what passed to its back
// end (BackEnd() of BackEndOperations.h), which then does just the work.
// What a refusal returns follows the operation's own result rule:
// INVALID_HANDLE_VALUE for the handle-returning opens, the Win32 error for
// the int32 results, 0 for the descriptor; the error is also set as the last
// error.
//
// No C++ runtime here (orvex.dll is linked without it): no exceptions, no
// standard containers, no library calls beyond SetLastError.
#define ORVEX_BUILDING_LIBRARY
#include "BackEndOperations.h"

namespace {

using namespace orvex::backend;

#if defined(_WIN32)
constexpr DWORD DAMAGED_ANSWER = ERROR_CRC;
#else
constexpr DWORD DAMAGED_ANSWER = 23;  // ERROR_CRC, which win32/win32.h does not name
#endif

// A value that never names an open device. INVALID_HANDLE_VALUE is also the
// current process's pseudo-handle, which a close would "close" with success.
bool CannotBeDevice(HANDLE device)
{
    return device == nullptr || device == INVALID_HANDLE_VALUE;
}

std::int32_t Refuse(DWORD error)
{
    SetLastError(error);
    return static_cast<std::int32_t>(error);
}

// Byte by byte through a volatile pointer: the compiler may not turn it into
// a call of memset, which orvex.dll does not link.
void Clear(void* buffer, std::uint32_t size)
{
    auto* bytes = static_cast<volatile unsigned char*>(buffer);
    for (std::uint32_t i = 0; i < size; ++i) bytes[i] = 0;
}

bool IsDirection(std::int32_t direction)
{
    return direction == USB_DIRECTION_HOST_TO_DEVICE || direction == USB_DIRECTION_DEVICE_TO_HOST;
}

// 0 device, 1 interface, 2 endpoint, 3 other: the recipient of the request.
bool IsSelector(std::int32_t selector)
{
    return selector >= 0 && selector <= 3;
}

}  // namespace

USBLIB_API HANDLE USBLIB_CALL UsbOpenDevice(void)
{
    return BackEnd().OpenDevice();
}

USBLIB_API std::int32_t USBLIB_CALL UsbCloseDevice(HANDLE device)
{
    if (CannotBeDevice(device)) return Refuse(ERROR_INVALID_HANDLE);
    return BackEnd().CloseDevice(device);
}

USBLIB_API HANDLE USBLIB_CALL UsbOpenPipe(HANDLE device, std::uint8_t interfaceIndex, std::uint8_t pipeIndex)
{
    if (CannotBeDevice(device)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    return BackEnd().OpenPipe(device, interfaceIndex, pipeIndex);
}

USBLIB_API std::int32_t USBLIB_CALL UsbControlRequest(HANDLE device, std::int32_t direction, std::int32_t selector,
                                                      std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                                      std::uint32_t length, void* data)
{
    if (CannotBeDevice(device)) return Refuse(ERROR_INVALID_HANDLE);
    if (!IsDirection(direction) || !IsSelector(selector) || length > MAXIMUM_CONTROL_DATA ||
        (length != 0 && data == nullptr))
        return Refuse(ERROR_INVALID_PARAMETER);
    return BackEnd().ControlRequest(device, direction, selector, request, value, index, length, data);
}

USBLIB_API std::int32_t USBLIB_CALL UsbCheckDevice(HANDLE device)
{
    if (CannotBeDevice(device)) return Refuse(ERROR_INVALID_HANDLE);
    return BackEnd().CheckDevice(device);
}

USBLIB_API std::int32_t USBLIB_CALL UsbFinishOpen(HANDLE device)
{
    if (CannotBeDevice(device)) return Refuse(ERROR_INVALID_HANDLE);
    return BackEnd().FinishOpen(device);
}

USBLIB_API std::int32_t USBLIB_CALL UsbGetConfigurationDescriptor(HANDLE device, void* buffer, std::uint32_t size)
{
    if (buffer == nullptr || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Cleared first, so that a walk over the descriptors ends at the first
    // zero byte after them, and so that a failure leaves nothing behind.
    Clear(buffer, size);
    if (size < CONFIGURATION_DESCRIPTOR_SIZE) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (CannotBeDevice(device)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::uint32_t written = 0;
    if (!BackEnd().GetConfigurationDescriptor(device, buffer, size, &written)) {
        const DWORD error = GetLastError();
        Clear(buffer, size);
        SetLastError(error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE);
        return 0;
    }
    // At least a whole configuration descriptor: anything less is a
    // damaged answer, not one to walk.
    if (written < CONFIGURATION_DESCRIPTOR_SIZE || written > size) {
        Clear(buffer, size);
        SetLastError(DAMAGED_ANSWER);
        return 0;
    }
    return static_cast<std::int32_t>(written);
}
