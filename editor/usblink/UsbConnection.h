// The open connection to the camera: its device handle from the USB library
// and the two bulk pipes a command's words travel over. The editor opens it
// at the start of each camera command and closes it at the end.
#pragma once

#include <cstdint>

#include <orvex/UsbLibrary.h>

// Size of the descriptor buffer OpenCamera fills and walks.
constexpr std::uint32_t DESCRIPTOR_BUFFER_SIZE = 256;

// The endpoint number FindBulkEndpoints reports for "not found".
constexpr std::uint8_t ENDPOINT_NOT_FOUND = 0xFF;

// OpenCamera results.
constexpr std::int32_t OPEN_CAMERA_OK = 0;
constexpr std::int32_t OPEN_CAMERA_NO_DEVICE = 1;
constexpr std::int32_t OPEN_CAMERA_NOT_READY = 2;
constexpr std::int32_t OPEN_CAMERA_NO_BULK_PAIR = 3;

struct UsbConnection {
    HANDLE DeviceHandle = INVALID_HANDLE_VALUE;
    HANDLE InPipeHandle = INVALID_HANDLE_VALUE;
    HANDLE OutPipeHandle = INVALID_HANDLE_VALUE;
    std::uint8_t InPipeIndex = 0;
    std::uint8_t OutPipeIndex = 0;
};

// The program's one connection; meaningful from a successful OpenCamera to
// the following CloseCamera.
extern UsbConnection CameraConnection;

// Opens the camera: the device, its readiness test, its configuration
// descriptor (into `descriptors`, DESCRIPTOR_BUFFER_SIZE bytes, which the
// caller owns), the first bulk-out and bulk-in endpoints, and a pipe handle
// on each (bulk-out first). Returns OPEN_CAMERA_OK, or one of the failure
// results, in which case nothing is left open.
std::int32_t OpenCamera(std::uint8_t interfaceIndex, std::uint8_t* descriptors, std::uint8_t& inPipeIndex,
                        std::uint8_t& outPipeIndex);

// Closes both pipes (bulk-out first) and the device. Always 0.
std::int32_t CloseCamera();

// Walks the descriptor chain in `descriptors` (DESCRIPTOR_BUFFER_SIZE bytes)
// for the first bulk-in and the first bulk-out endpoint and hands out their
// endpoint numbers (address AND 0x1F). 1 when both were found, else 0.
// The walk ends at a zero length or type byte, at the end of the buffer, at a
// bulk endpoint numbered 0, or as soon as both are found. A descriptor whose
// header does not lie wholly inside the buffer ends the walk with 0.
std::int32_t FindBulkEndpoints(const std::uint8_t* descriptors, std::uint8_t& inNumber, std::uint8_t& outNumber);
