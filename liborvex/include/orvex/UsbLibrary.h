// The seven operations of the user-mode USB library that the editor imports.
//
// The editor binds them when it is loaded. On Linux that is the shared
// library liborvex (or, in tests, a substitute library that exports the same
// names); the Windows build binds orvex.dll by the ordinal noted at each
// operation, so those numbers are part of the library's interface and must
// not change.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#define USBLIB_CALL __stdcall
#else
#include <win32/win32.h>
#define USBLIB_CALL
#endif

#if defined(_WIN32) && defined(ORVEX_BUILDING_LIBRARY)
#define USBLIB_API extern "C" __declspec(dllexport)
#elif defined(_WIN32)
#define USBLIB_API extern "C" __declspec(dllimport)
#else
#define USBLIB_API extern "C" __attribute__((visibility("default")))
#endif

// Directions of UsbControlRequest.
constexpr std::int32_t USB_DIRECTION_HOST_TO_DEVICE = 0;
constexpr std::int32_t USB_DIRECTION_DEVICE_TO_HOST = 1;

// Every library of these operations checks their arguments alike, before
// anything reaches a device (liborvex/contract/CheckedOperations.cpp): a null
// or INVALID_HANDLE_VALUE device fails with ERROR_INVALID_HANDLE, any other
// refused argument with ERROR_INVALID_PARAMETER unless noted. A failure sets
// the error as the last error; the int32 results other than the
// descriptor's return it too.

// Ordinal 2. A handle on the camera, or INVALID_HANDLE_VALUE when none can be
// opened (no camera, or another program holds it).
USBLIB_API HANDLE USBLIB_CALL UsbOpenDevice(void);

// Ordinal 3. Closes the device handle. The result is not used by the editor.
USBLIB_API std::int32_t USBLIB_CALL UsbCloseDevice(HANDLE device);

// Ordinal 4. A file handle on pipe pipeIndex of interface interfaceIndex:
// WriteFile on a bulk-out pipe sends to the endpoint, ReadFile on a bulk-in
// pipe returns the endpoint's bytes, CloseHandle closes it.
// INVALID_HANDLE_VALUE when the pipe cannot be opened.
USBLIB_API HANDLE USBLIB_CALL UsbOpenPipe(HANDLE device, std::uint8_t interfaceIndex, std::uint8_t pipeIndex);

// Ordinal 6. A vendor control request to the device on its default pipe.
// direction: USB_DIRECTION_HOST_TO_DEVICE or USB_DIRECTION_DEVICE_TO_HOST;
// selector: 0 in every call the editor makes; length: bytes of the data
// stage, at most 0xFFFF (0 when data is null). Returns 0 on success, the
// Win32 error on failure; the editor does not look at it. A failed or short
// data stage leaves data as it was.
USBLIB_API std::int32_t USBLIB_CALL UsbControlRequest(HANDLE device, std::int32_t direction, std::int32_t selector,
                                                      std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                                      std::uint32_t length, void* data);

// Ordinal 7. 0 when the opened device can be used, 1 when it answered that
// it cannot, the Win32 error when it could not be asked.
USBLIB_API std::int32_t USBLIB_CALL UsbCheckDevice(HANDLE device);

// Ordinal 9. Called once as the last step of every successful open; the
// result is not used.
USBLIB_API std::int32_t USBLIB_CALL UsbFinishOpen(HANDLE device);

// Ordinal 11. Copies the configuration descriptor with its interface and
// endpoint descriptors into buffer (size bytes, 256 from the editor), the
// whole chain or nothing, the rest of the buffer cleared. The bytes written
// (at least 9) when the buffer holds them, 0 when they cannot be read into
// it; the buffer is then all zero. A size under 9 fails with
// ERROR_INSUFFICIENT_BUFFER; a null buffer or a size of 0 with
// ERROR_INVALID_PARAMETER, nothing written.
USBLIB_API std::int32_t USBLIB_CALL UsbGetConfigurationDescriptor(HANDLE device, void* buffer, std::uint32_t size);
