// How the library speaks to the orvex driver, on every system it runs on:
// which control code and header each operation sends, how its answer is
// read, and how the driver's refusals become the errors the operations
// promise (contract/BackEndOperations.h). liborvex (over the user-mode
// kernel) and orvex.dll (on Windows) both compile this one unit; what stays
// theirs is finding the device, keeping its handles, and the time limit that
// cancels a call the camera never answers, which they hand in as a Port.
//
// Plain C++ without the C++ runtime or a system call of its own: orvex.dll
// links neither.
#pragma once

#include <orvex/UsbLibrary.h>
#include <orvexioctl.h>

#include <cstdint>

namespace orvex::protocol {

// What the protocol needs of the system it runs on.
struct Port {
    // DeviceIoControl on device, ended by the library's time limit. 0, or
    // the Win32 error (ERROR_SEM_TIMEOUT when the limit ran out and the call
    // was cancelled); *returned is the byte count of the output, 0 on
    // failure.
    using IoControlCall = DWORD(HANDLE device, DWORD code, void* input, DWORD inputLength, void* output,
                                DWORD outputLength, DWORD* returned);
    IoControlCall* IoControl;
    // size bytes of memory, or null when there are none; and their release.
    void* (*Allocate)(std::uint32_t size);
    void (*Release)(void* memory);
};

// The driver's header is 16 bytes, the data stage of a CONTROL_OUT follows it.
inline constexpr std::uint32_t CONTROL_HEADER_SIZE = 16;
static_assert(sizeof(CONTROL_REQUEST_HEADER) == CONTROL_HEADER_SIZE, "the driver reads a 16-byte header");

// The URB function of a vendor request to the recipient that selector names:
// 0 the device, 1 an interface, 2 an endpoint, 3 another recipient (wIndex
// says which). selector is 0 to 3.
unsigned short VendorFunction(std::int32_t selector);

// The header of a vendor request. TransferFlags stays 0: without
// ORVEX_SHORT_TRANSFER_OK the bus fails a short data stage, so a caller's
// buffer never receives part of one.
CONTROL_REQUEST_HEADER ControlHeader(std::int32_t selector, std::uint8_t request, std::uint16_t value,
                                     std::uint16_t index);

// UsbControlRequest over the driver, its arguments checked: 0, or the Win32
// error. Device to host, the data stage must come whole (a short one is
// ERROR_IO_DEVICE) and only a whole one is copied into data; host to
// device, the header and the data stage go as one input buffer.
DWORD ControlRequest(const Port& port, HANDLE device, std::int32_t direction, std::int32_t selector,
                     std::uint8_t request, std::uint16_t value, std::uint16_t index, std::uint32_t length, void* data);

// UsbCheckDevice over the driver: 0 when the driver answers CAN_ACCEPT_IO
// with the value 1, 1 when it answers anything else, or the Win32 error when
// it refuses (ERROR_DEVICE_NOT_CONNECTED once it cannot take I/O).
std::int32_t CheckDevice(const Port& port, HANDLE device);

// UsbGetConfigurationDescriptor over the driver: 0 with *written set, or
// the Win32 error. The driver copies the whole chain or nothing.
DWORD GetConfigurationDescriptor(const Port& port, HANDLE device, void* buffer, std::uint32_t size,
                                 std::uint32_t* written);

// The error of a failed create of the device (empty name) or of a pipe, as
// the contract names it. The driver refuses a second device handle, and a
// pipe that does not exist or already has a handle, with
// ERROR_INVALID_PARAMETER, and every open while the device cannot take I/O
// with ERROR_ACCESS_DENIED.
DWORD DeviceOpenError(DWORD driverError);
DWORD PipeOpenError(DWORD driverError);

// The name of pipe pipeIndex of interface interfaceIndex below the device's
// link: "\<interface>\<pipe>" in decimal, which the driver takes apart at
// open. Written into suffix without a terminator; returns its length.
inline constexpr std::uint32_t PIPE_SUFFIX_CAPACITY = 2 * (1 + 10);
std::uint32_t PipeSuffix(char (&suffix)[PIPE_SUFFIX_CAPACITY], std::uint32_t interfaceIndex, std::uint32_t pipeIndex);

}  // namespace orvex::protocol
