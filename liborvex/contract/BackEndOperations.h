// The back end of the seven operations: the work each one does once
// CheckedOperations.cpp has checked its arguments. Every library that exports
// the operations (liborvex, orvex.dll, the substitute library of the tests)
// compiles CheckedOperations.cpp and defines these seven functions once; the
// exported names exist nowhere else, so no library can skip the checks.
//
// Each function says what it may assume (the checks it is called after),
// whether it blocks, what it returns and which errors it sets with
// SetLastError. "Blocks" means it may wait for the camera; every such wait
// ends within the library's transfer time limit (five seconds).
//
// Plain C-style C++ with fixed-size types: orvex.dll is linked without the
// C++ runtime, and this is also its interface.
#pragma once

#include <orvex/UsbLibrary.h>

#include <cstdint>

// Internal to the library that defines them: a program that links a second
// library of the operations must not bind this one's calls to its back end.
#if defined(_WIN32)
#define ORVEX_BACK_END
#else
#define ORVEX_BACK_END __attribute__((visibility("hidden")))
#endif

namespace orvex::backend {

// The largest data stage of a control request: wLength is 16 bits.
inline constexpr std::uint32_t MAXIMUM_CONTROL_DATA = 0xFFFF;
// The smallest configuration answer: its own 9-byte descriptor.
inline constexpr std::uint32_t CONFIGURATION_DESCRIPTOR_SIZE = 9;

// UsbOpenDevice. Opens the camera; one device handle at a time.
// Blocks: yes (finds and opens the camera; liborvex's driver back end may
// first bring up the embedded system).
// Returns: the device handle, never null; INVALID_HANDLE_VALUE on failure.
// Errors: ERROR_FILE_NOT_FOUND or ERROR_DEVICE_NOT_CONNECTED when no camera
// is there; ERROR_BUSY or the driver's ERROR_INVALID_PARAMETER when another
// handle holds it; ERROR_ACCESS_DENIED when this user may not open it;
// ERROR_INVALID_PARAMETER when the camera setting names no camera;
// ERROR_TOO_MANY_OPEN_FILES when the library's table is full.
ORVEX_BACK_END HANDLE OpenDevice();

// UsbCloseDevice. Closes a device handle and what the library kept for it;
// pipe handles opened on it stop moving data.
// Called with: device neither null nor INVALID_HANDLE_VALUE.
// Blocks: no.
// Returns: 0, or the Win32 error (also set as the last error).
// Errors: ERROR_INVALID_HANDLE when device is not an open device handle of
// this library.
ORVEX_BACK_END std::int32_t CloseDevice(HANDLE device);

// UsbOpenPipe. A handle for ReadFile, WriteFile and CloseHandle on pipe
// pipeIndex (the interface's endpoints in descriptor order) of interface
// interfaceIndex.
// Called with: device neither null nor INVALID_HANDLE_VALUE.
// Blocks: no.
// Returns: the pipe handle; INVALID_HANDLE_VALUE on failure.
// Errors: ERROR_INVALID_HANDLE when device is not an open device handle;
// ERROR_FILE_NOT_FOUND (or the driver's refusal) when there is no such pipe
// or it already has a handle.
ORVEX_BACK_END HANDLE OpenPipe(HANDLE device, std::uint8_t interfaceIndex, std::uint8_t pipeIndex);

// UsbControlRequest. A vendor request on the default pipe: setup packet
// (direction | vendor | recipient selector, request, value, index, length),
// then the data stage to or from data.
// Called with: device neither null nor INVALID_HANDLE_VALUE; direction
// USB_DIRECTION_HOST_TO_DEVICE or USB_DIRECTION_DEVICE_TO_HOST; selector 0
// (device), 1 (interface), 2 (endpoint) or 3 (other); length at most
// MAXIMUM_CONTROL_DATA; data not null when length is not 0.
// Blocks: yes, for the whole request.
// Returns: 0 when the device took or gave exactly length bytes; otherwise
// the Win32 error (also set as the last error). A failed or short request
// from the device leaves data as it was.
// Errors: ERROR_INVALID_HANDLE when device is not an open device handle;
// ERROR_IO_DEVICE for a short data stage; ERROR_SEM_TIMEOUT when the device
// did not answer in time; ERROR_GEN_FAILURE for a stall;
// ERROR_DEVICE_NOT_CONNECTED when the camera has gone.
ORVEX_BACK_END std::int32_t ControlRequest(HANDLE device, std::int32_t direction, std::int32_t selector,
                                           std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                           std::uint32_t length, void* data);

// UsbCheckDevice. Whether the opened device can take I/O now.
// Called with: device neither null nor INVALID_HANDLE_VALUE.
// Blocks: yes (asks the driver or the device).
// Returns: 0 when it can, 1 when the device answered that it cannot, or
// the Win32 error (also set as the last error) when it could not be asked.
// Errors: ERROR_INVALID_HANDLE when device is not an open device handle;
// ERROR_DEVICE_NOT_CONNECTED when the camera has gone; ERROR_SEM_TIMEOUT.
ORVEX_BACK_END std::int32_t CheckDevice(HANDLE device);

// UsbFinishOpen. The last step of an open: nothing is left to do, but the
// handle must be one of the library's.
// Called with: device neither null nor INVALID_HANDLE_VALUE.
// Blocks: no.
// Returns: 0, or the Win32 error (also set as the last error).
// Errors: ERROR_INVALID_HANDLE when device is not an open device handle.
ORVEX_BACK_END std::int32_t FinishOpen(HANDLE device);

// UsbGetConfigurationDescriptor. Writes the device's configuration
// descriptor with its interface and endpoint descriptors into buffer.
// Called with: device neither null nor INVALID_HANDLE_VALUE; buffer not
// null; size at least CONFIGURATION_DESCRIPTOR_SIZE; buffer cleared to zero.
// Blocks: yes (asks the driver or the device).
// Returns: true with *written, the bytes written (at most size; the caller
// refuses fewer than CONFIGURATION_DESCRIPTOR_SIZE); false on failure, with
// the last error set (the caller clears the buffer again).
// Errors: ERROR_INVALID_HANDLE when device is not an open device handle;
// ERROR_INSUFFICIENT_BUFFER (or the driver's refusal) when the whole chain
// does not fit; ERROR_SEM_TIMEOUT; ERROR_DEVICE_NOT_CONNECTED.
ORVEX_BACK_END bool GetConfigurationDescriptor(HANDLE device, void* buffer, std::uint32_t size,
                                               std::uint32_t* written);

} // namespace orvex::backend
