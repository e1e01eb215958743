// The back end of the seven operations: the table of the work each one does
// once CheckedOperations.cpp has checked its arguments. Every library that
// exports the operations (liborvex, orvex.dll, the substitute library of the
// tests) compiles CheckedOperations.cpp and defines BackEnd() once; the
// exported names exist nowhere else, so no library can skip the checks.
// liborvex has two back ends, the orvex driver and libusb, and BackEnd()
// picks one at its first call for the life of the process; orvex.dll and the
// substitute have one each.
//
// Each entry below states, in this order:
// - Called with: what the checks guarantee, so that it need not look again.
// - Blocks: whether it may wait for the camera. Every such wait ends within
//   the library's transfer time limit (five seconds); a call that runs out
//   of it is cancelled and fails with ERROR_SEM_TIMEOUT.
// - Locks: what it holds while it runs. No back end holds a lock of its own
//   across a wait for the camera, except that liborvex's libusb back end
//   holds the open device's reader lock through a transfer, so that a close
//   waits for it to end.
// - Returns: its result rule.
// - Errors: the Win32 errors it sets with SetLastError (and, for the int32
//   results, returns), named where a caller can tell them apart; one list
//   for every back end, which each maps its own failures onto (the driver's
//   refusals in protocol/DriverProtocol.cpp, libusb's in libusb/Errors.cpp).
//   "Another error" is any other failure of the driver or of libusb, never 0.
//
// Plain C-style C++ with fixed-size types: orvex.dll is linked without the
// C++ runtime, and this is also its interface.
#pragma once

#include <orvex/UsbLibrary.h>

#include <cstdint>

// Internal to the library that defines it: a program that links a second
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

// One back end: its work for each of the seven operations, every entry set.
struct Operations {
    // UsbOpenDevice. Opens the camera: one device handle at a time.
    // Called with: nothing to check.
    // Blocks: yes (finds and opens the camera; over libusb it selects the
    // configuration and claims the interfaces; liborvex's driver back end
    // first brings up the embedded system when it is not running).
    // Locks: over libusb, the back end's open lock for the whole open.
    // Returns: the device handle, never null; INVALID_HANDLE_VALUE on failure.
    // Errors: ERROR_FILE_NOT_FOUND or ERROR_DEVICE_NOT_CONNECTED when no
    // camera is there; ERROR_BUSY when another handle, of this process or of
    // another program, holds it; ERROR_ACCESS_DENIED when it may not be opened
    // now: this user lacks the right, or the driver's device cannot take I/O
    // (starting, stopping or being removed), which the driver does not tell
    // apart; ERROR_INVALID_PARAMETER when ORVEX_CAMERA names no camera;
    // ERROR_TOO_MANY_OPEN_FILES when orvex.dll's table is full; another error.
    HANDLE (*OpenDevice)();

    // UsbCloseDevice. Closes a device handle and what the library kept for
    // it; pipe handles opened on it stop moving data.
    // Called with: device neither null nor INVALID_HANDLE_VALUE.
    // Blocks: only until a transfer in flight on the device has ended.
    // Locks: the back end's table of device handles, briefly.
    // Returns: 0, or the Win32 error.
    // Errors: ERROR_INVALID_HANDLE when device is not an open device handle
    // of this library (over the driver, a handle that is no handle at all).
    std::int32_t (*CloseDevice)(HANDLE device);

    // UsbOpenPipe. A handle for ReadFile, WriteFile and CloseHandle on pipe
    // pipeIndex (the interface's endpoints in descriptor order) of interface
    // interfaceIndex; its transfers have the library's time limit.
    // Called with: device neither null nor INVALID_HANDLE_VALUE.
    // Blocks: no.
    // Locks: the back end's table of device handles, briefly.
    // Returns: the pipe handle; INVALID_HANDLE_VALUE on failure.
    // Errors: ERROR_INVALID_HANDLE when device is not an open device handle;
    // ERROR_FILE_NOT_FOUND when the pipe cannot be had: there is no such
    // pipe, or (over the driver, which admits one handle per pipe) it
    // already has a handle; ERROR_DEVICE_NOT_CONNECTED when the camera has
    // gone; ERROR_TOO_MANY_OPEN_FILES when orvex.dll cannot watch one more
    // pipe; another error.
    HANDLE (*OpenPipe)(HANDLE device, std::uint8_t interfaceIndex, std::uint8_t pipeIndex);

    // UsbControlRequest. A vendor request on the default pipe: the setup
    // packet (direction | vendor | recipient, request, value, index, length),
    // then the data stage to or from data.
    // Called with: device neither null nor INVALID_HANDLE_VALUE; direction
    // USB_DIRECTION_HOST_TO_DEVICE or USB_DIRECTION_DEVICE_TO_HOST; selector
    // 0 (recipient device), 1 (interface), 2 (endpoint) or 3 (other); length
    // at most MAXIMUM_CONTROL_DATA; data not null when length is not 0.
    // Blocks: yes, for the whole request.
    // Locks: over libusb, the open device's reader lock for the transfer.
    // Returns: 0 when the device took or gave exactly length bytes;
    // otherwise the Win32 error. A request that fails or comes back short
    // leaves data as it was.
    // Errors: ERROR_INVALID_HANDLE when device is not an open device handle;
    // ERROR_IO_DEVICE for a data stage that ended short; ERROR_SEM_TIMEOUT
    // when the device did not answer in time; ERROR_GEN_FAILURE for a stall
    // (over the driver also for a short stage that the bus failed instead of
    // ending it, which the driver reports as it reports a stall);
    // ERROR_DEVICE_NOT_CONNECTED when the camera has gone or its removal has
    // begun; ERROR_NOT_ENOUGH_MEMORY; another error.
    std::int32_t (*ControlRequest)(HANDLE device, std::int32_t direction, std::int32_t selector, std::uint8_t request,
                                   std::uint16_t value, std::uint16_t index, std::uint32_t length, void* data);

    // UsbCheckDevice. Whether the opened device can take I/O now: over the
    // driver, the driver's answer; over libusb and the substitute, whether
    // the device answers GET_STATUS.
    // Called with: device neither null nor INVALID_HANDLE_VALUE.
    // Blocks: yes (asks the driver or the device).
    // Locks: over libusb, the open device's reader lock for the request.
    // Returns: 0 when it can; 1 when it answered something else than yes;
    // or the Win32 error when it could not be asked or refused.
    // Errors: ERROR_INVALID_HANDLE when device is not an open device handle;
    // ERROR_DEVICE_NOT_CONNECTED when the camera has gone or its removal has
    // begun; ERROR_SEM_TIMEOUT; another error.
    std::int32_t (*CheckDevice)(HANDLE device);

    // UsbFinishOpen. The last step of an open: nothing is left to do, but
    // the handle must be one of the library's.
    // Called with: device neither null nor INVALID_HANDLE_VALUE.
    // Blocks: no.
    // Locks: the back end's table of device handles, briefly.
    // Returns: 0, or the Win32 error.
    // Errors: ERROR_INVALID_HANDLE when device is not an open device handle.
    std::int32_t (*FinishOpen)(HANDLE device);

    // UsbGetConfigurationDescriptor. Writes the device's configuration
    // descriptor with its interface and endpoint descriptors into buffer:
    // the whole chain or nothing.
    // Called with: device neither null nor INVALID_HANDLE_VALUE; buffer not
    // null; size at least CONFIGURATION_DESCRIPTOR_SIZE; buffer cleared to
    // zero.
    // Blocks: yes (asks the driver, or reads the descriptor from the device).
    // Locks: over libusb, the open device's reader lock.
    // Returns: true with *written set to the bytes written (at most size;
    // the caller refuses fewer than CONFIGURATION_DESCRIPTOR_SIZE as a
    // damaged answer, with ERROR_CRC); false on failure with the last error
    // set, and the caller clears the buffer again.
    // Errors: ERROR_INVALID_HANDLE when device is not an open device handle;
    // ERROR_INSUFFICIENT_BUFFER when the whole chain does not fit; ERROR_CRC
    // when the driver holds no descriptor; ERROR_SEM_TIMEOUT;
    // ERROR_DEVICE_NOT_CONNECTED when the camera has gone or its removal has
    // begun; another error.
    bool (*GetConfigurationDescriptor)(HANDLE device, void* buffer, std::uint32_t size, std::uint32_t* written);
};

// This library's back end, every entry set; the same table for the life of
// the process. Defined once in each library of the operations.
ORVEX_BACK_END const Operations& BackEnd();

}  // namespace orvex::backend
