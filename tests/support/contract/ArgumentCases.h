// The argument cases every library of the seven operations must answer alike:
// calls that the operations refuse before they reach a device, and the
// boundaries just inside those checks. Each library's tests run the same
// table against an open device (liborvex over the driver and over libusb,
// the substitute library, orvex.dll under Wine), so that one that answers
// differently shows at once.
//
// Plain C++ without GoogleTest or standard containers: the Windows check
// programs run it too.
#pragma once

#include <orvex/UsbLibrary.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace argumentcases {

// The seven operations of the library under test, bound by address or by
// ordinal.
struct Operations {
    decltype(&UsbCloseDevice) CloseDevice;
    decltype(&UsbOpenPipe) OpenPipe;
    decltype(&UsbControlRequest) ControlRequest;
    decltype(&UsbCheckDevice) CheckDevice;
    decltype(&UsbFinishOpen) FinishOpen;
    decltype(&UsbGetConfigurationDescriptor) GetConfigurationDescriptor;
};

inline Operations LinkedOperations()
{
    return {&UsbCloseDevice, &UsbOpenPipe,   &UsbControlRequest,
            &UsbCheckDevice, &UsbFinishOpen, &UsbGetConfigurationDescriptor};
}

enum class Call { CloseDevice, OpenPipe, ControlRequest, CheckDevice, FinishOpen, GetConfigurationDescriptor };
enum class Handle { OpenDevice, Invalid, Null };

// Any failure with some error: where the libraries may tell the reason
// apart by their own means (the driver and libusb name a too-small buffer
// differently).
constexpr DWORD ANY_ERROR = 0xFFFFFFFF;

struct Case {
    const char* name;
    Call call;
    Handle handle;
    // UsbControlRequest: direction, selector, length, and whether data
    // points at a buffer (of 0x10000 bytes, so that a missing length check
    // is a wrong answer, not an overrun). UsbGetConfigurationDescriptor:
    // length is the size, data whether the buffer is there.
    std::int32_t direction;
    std::int32_t selector;
    std::uint32_t length;
    bool data;
    // The last error the call leaves; the result follows from it by the
    // operation's rule (INVALID_HANDLE_VALUE, the error itself, or 0).
    DWORD error;
};

constexpr std::int32_t TO_DEVICE = USB_DIRECTION_HOST_TO_DEVICE;
constexpr std::int32_t TO_HOST = USB_DIRECTION_DEVICE_TO_HOST;

// Status requests (0x53) and announcements (0x24) of the camera's protocol,
// refused for their arguments before they reach it.
inline constexpr Case CASES[] = {
    {"CloseInvalidHandle", Call::CloseDevice, Handle::Invalid, 0, 0, 0, false, ERROR_INVALID_HANDLE},
    {"CloseNullHandle", Call::CloseDevice, Handle::Null, 0, 0, 0, false, ERROR_INVALID_HANDLE},
    {"OpenPipeOnInvalidHandle", Call::OpenPipe, Handle::Invalid, 0, 0, 0, false, ERROR_INVALID_HANDLE},
    {"OpenPipeOnNullHandle", Call::OpenPipe, Handle::Null, 0, 0, 0, false, ERROR_INVALID_HANDLE},
    {"CheckInvalidHandle", Call::CheckDevice, Handle::Invalid, 0, 0, 0, false, ERROR_INVALID_HANDLE},
    {"CheckNullHandle", Call::CheckDevice, Handle::Null, 0, 0, 0, false, ERROR_INVALID_HANDLE},
    {"FinishOpenOnInvalidHandle", Call::FinishOpen, Handle::Invalid, 0, 0, 0, false, ERROR_INVALID_HANDLE},
    {"FinishOpenOnNullHandle", Call::FinishOpen, Handle::Null, 0, 0, 0, false, ERROR_INVALID_HANDLE},

    {"ControlOnInvalidHandle", Call::ControlRequest, Handle::Invalid, TO_HOST, 0, 8, true, ERROR_INVALID_HANDLE},
    {"ControlOnNullHandle", Call::ControlRequest, Handle::Null, TO_DEVICE, 0, 0, false, ERROR_INVALID_HANDLE},
    {"ControlDirectionTwo", Call::ControlRequest, Handle::OpenDevice, 2, 0, 0, false, ERROR_INVALID_PARAMETER},
    {"ControlDirectionMinusOne", Call::ControlRequest, Handle::OpenDevice, -1, 0, 8, true, ERROR_INVALID_PARAMETER},
    {"ControlSelectorFour", Call::ControlRequest, Handle::OpenDevice, TO_HOST, 4, 8, true, ERROR_INVALID_PARAMETER},
    {"ControlSelectorMinusOne", Call::ControlRequest, Handle::OpenDevice, TO_DEVICE, -1, 0, false,
     ERROR_INVALID_PARAMETER},
    {"ControlInDataStageWithoutBuffer", Call::ControlRequest, Handle::OpenDevice, TO_HOST, 0, 8, false,
     ERROR_INVALID_PARAMETER},
    {"ControlOutDataStageWithoutBuffer", Call::ControlRequest, Handle::OpenDevice, TO_DEVICE, 0, 4, false,
     ERROR_INVALID_PARAMETER},
    {"ControlInLongerThanWLength", Call::ControlRequest, Handle::OpenDevice, TO_HOST, 0, 0x10000, true,
     ERROR_INVALID_PARAMETER},
    {"ControlOutLongerThanWLength", Call::ControlRequest, Handle::OpenDevice, TO_DEVICE, 0, 0x10000, true,
     ERROR_INVALID_PARAMETER},
    {"ControlLengthAtTheTop", Call::ControlRequest, Handle::OpenDevice, TO_DEVICE, 0, 0xFFFFFFFF, true,
     ERROR_INVALID_PARAMETER},

    {"DescriptorWithoutBuffer", Call::GetConfigurationDescriptor, Handle::OpenDevice, 0, 0, 256, false,
     ERROR_INVALID_PARAMETER},
    {"DescriptorIntoNoBytes", Call::GetConfigurationDescriptor, Handle::OpenDevice, 0, 0, 0, true,
     ERROR_INVALID_PARAMETER},
    {"DescriptorIntoLessThanOneDescriptor", Call::GetConfigurationDescriptor, Handle::OpenDevice, 0, 0, 8, true,
     ERROR_INSUFFICIENT_BUFFER},
    {"DescriptorOnInvalidHandle", Call::GetConfigurationDescriptor, Handle::Invalid, 0, 0, 256, true,
     ERROR_INVALID_HANDLE},
    {"DescriptorOnNullHandle", Call::GetConfigurationDescriptor, Handle::Null, 0, 0, 256, true, ERROR_INVALID_HANDLE},
    // Inside the checks, but too small for the camera's chain: no cut chain.
    {"DescriptorIntoOneDescriptorOnly", Call::GetConfigurationDescriptor, Handle::OpenDevice, 0, 0, 9, true, ANY_ERROR},
};

// Whether the case is refused before any back end is asked: nothing of it
// may reach the device (the rest is answered by the device's own limits).
constexpr bool RefusedByTheChecks(const Case& c)
{
    return c.error != ANY_ERROR;
}

// Runs one case on `device` (an open device handle of `operations`' library)
// and says in `why` what differed; true when the library answered as the
// case says. A refused call leaves a data buffer as it was; a failed
// descriptor call leaves the buffer it was given (when it was given one of
// at least one byte) all zero.
inline bool RunCase(const Operations& operations, HANDLE device, const Case& c, char* why, std::size_t whyLength)
{
    static unsigned char data[0x10000];
    const unsigned char fill = 0x5A;
    std::memset(data, fill, sizeof data);
    HANDLE handle = c.handle == Handle::OpenDevice ? device
                    : c.handle == Handle::Invalid  ? INVALID_HANDLE_VALUE
                                                   : nullptr;
    void* buffer = c.data ? data : nullptr;

    SetLastError(ERROR_SUCCESS);
    bool failed = false;
    std::int32_t result = 0;
    switch (c.call) {
    case Call::CloseDevice:
        result = operations.CloseDevice(handle);
        failed = result != 0;
        break;
    case Call::OpenPipe:
        failed = operations.OpenPipe(handle, 0, 0) == INVALID_HANDLE_VALUE;
        break;
    case Call::ControlRequest:
        result = operations.ControlRequest(handle, c.direction, c.selector, c.direction == TO_HOST ? 0x53 : 0x24, 0, 0,
                                           c.length, buffer);
        failed = result != 0;
        break;
    case Call::CheckDevice:
        result = operations.CheckDevice(handle);
        failed = result != 0;
        break;
    case Call::FinishOpen:
        result = operations.FinishOpen(handle);
        failed = result != 0;
        break;
    case Call::GetConfigurationDescriptor:
        result = operations.GetConfigurationDescriptor(handle, buffer, c.length);
        failed = result == 0;
        break;
    }
    const DWORD error = GetLastError();

    if (!failed) {
        std::snprintf(why, whyLength, "%s: accepted (result %ld)", c.name, static_cast<long>(result));
        return false;
    }
    const bool resultIsError = c.call != Call::OpenPipe && c.call != Call::GetConfigurationDescriptor;
    if (c.error == ANY_ERROR ? error == ERROR_SUCCESS : error != c.error) {
        std::snprintf(why, whyLength, "%s: last error %lu", c.name, static_cast<unsigned long>(error));
        return false;
    }
    if (resultIsError && static_cast<DWORD>(result) != error) {
        std::snprintf(why, whyLength, "%s: result %ld, last error %lu", c.name, static_cast<long>(result),
                      static_cast<unsigned long>(error));
        return false;
    }
    // A descriptor buffer that was handed over is cleared; any other buffer
    // is left as it was.
    const bool cleared = c.call == Call::GetConfigurationDescriptor && c.data && c.length != 0;
    const std::uint32_t given = c.call == Call::GetConfigurationDescriptor ? c.length : sizeof data;
    for (std::uint32_t i = 0; i < sizeof data; ++i) {
        const unsigned char expected = cleared && i < given ? 0 : fill;
        if (data[i] != expected) {
            std::snprintf(why, whyLength, "%s: buffer byte %lu is 0x%02x", c.name, static_cast<unsigned long>(i),
                          data[i]);
            return false;
        }
    }
    why[0] = '\0';
    return true;
}

}  // namespace argumentcases
