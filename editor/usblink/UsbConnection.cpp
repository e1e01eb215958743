#include "UsbConnection.h"

#include <cstring>

UsbConnection CameraConnection;

namespace {

constexpr std::uint8_t DESCRIPTOR_TYPE_ENDPOINT = 5;
constexpr std::uint8_t TRANSFER_TYPE_MASK = 0x03;
constexpr std::uint8_t TRANSFER_TYPE_BULK = 0x02;
constexpr std::uint8_t ENDPOINT_DIRECTION_IN = 0x80;
constexpr std::uint8_t ENDPOINT_NUMBER_MASK = 0x1F;
// Length, type, address and attributes: what the walk reads of a descriptor.
constexpr std::uint32_t DESCRIPTOR_HEADER_READ = 4;

}  // namespace

std::int32_t FindBulkEndpoints(const std::uint8_t* descriptors, std::uint8_t& inNumber, std::uint8_t& outNumber)
{
    inNumber = ENDPOINT_NOT_FOUND;
    outNumber = ENDPOINT_NOT_FOUND;
    std::uint32_t total = 0;
    for (;;) {
        // Only a descriptor whose fields the walk reads all lie inside the
        // buffer is looked at; one that begins in the last bytes ends it.
        if (DESCRIPTOR_BUFFER_SIZE - total < DESCRIPTOR_HEADER_READ) return 0;
        const std::uint8_t* descriptor = descriptors + total;
        const std::uint8_t length = descriptor[0];
        const std::uint8_t type = descriptor[1];
        if (length == 0 || type == 0) return 0;
        if (type == DESCRIPTOR_TYPE_ENDPOINT && (descriptor[3] & TRANSFER_TYPE_MASK) == TRANSFER_TYPE_BULK) {
            const std::uint8_t address = descriptor[2];
            if (address & ENDPOINT_DIRECTION_IN) {
                if (inNumber == ENDPOINT_NOT_FOUND) inNumber = address & ENDPOINT_NUMBER_MASK;
            } else if (outNumber == ENDPOINT_NOT_FOUND) {
                outNumber = address & ENDPOINT_NUMBER_MASK;
            }
        }
        total += length;
        if (inNumber == 0 || outNumber == 0) return 0;
        if (inNumber != ENDPOINT_NOT_FOUND && outNumber != ENDPOINT_NOT_FOUND) return 1;
        if (total >= DESCRIPTOR_BUFFER_SIZE) return 0;
    }
}

std::int32_t OpenCamera(std::uint8_t interfaceIndex, std::uint8_t* descriptors, std::uint8_t& inPipeIndex,
                        std::uint8_t& outPipeIndex)
{
    UsbConnection& connection = CameraConnection;
    connection.DeviceHandle = UsbOpenDevice();
    if (connection.DeviceHandle == INVALID_HANDLE_VALUE) return OPEN_CAMERA_NO_DEVICE;

    // A failed open must not keep the device: the library admits one
    // device handle at a time.
    auto fail = [&connection = CameraConnection](std::int32_t result) {
        UsbCloseDevice(connection.DeviceHandle);
        connection.DeviceHandle = INVALID_HANDLE_VALUE;
        return result;
    };

    if (UsbCheckDevice(connection.DeviceHandle) != 0) return fail(OPEN_CAMERA_NOT_READY);

    // A cleared buffer ends the walk at the first zero byte after the
    // descriptors the library wrote.
    std::memset(descriptors, 0, DESCRIPTOR_BUFFER_SIZE);
    if (UsbGetConfigurationDescriptor(connection.DeviceHandle, descriptors, DESCRIPTOR_BUFFER_SIZE) == 0)
        return fail(OPEN_CAMERA_NO_BULK_PAIR);

    std::uint8_t inNumber = ENDPOINT_NOT_FOUND;
    std::uint8_t outNumber = ENDPOINT_NOT_FOUND;
    if (FindBulkEndpoints(descriptors, inNumber, outNumber) == 0) return fail(OPEN_CAMERA_NO_BULK_PAIR);

    // Pipe n of the interface is endpoint n + 1.
    connection.InPipeIndex = static_cast<std::uint8_t>(inNumber - 1);
    connection.OutPipeIndex = static_cast<std::uint8_t>(outNumber - 1);
    inPipeIndex = connection.InPipeIndex;
    outPipeIndex = connection.OutPipeIndex;

    // A pipe that cannot be opened is not reported here: its transfers
    // move nothing, which the command's reply check catches.
    connection.OutPipeHandle = UsbOpenPipe(connection.DeviceHandle, interfaceIndex, connection.OutPipeIndex);
    connection.InPipeHandle = UsbOpenPipe(connection.DeviceHandle, interfaceIndex, connection.InPipeIndex);

    UsbFinishOpen(connection.DeviceHandle);
    return OPEN_CAMERA_OK;
}

std::int32_t CloseCamera()
{
    UsbConnection& connection = CameraConnection;
    CloseHandle(connection.OutPipeHandle);
    CloseHandle(connection.InPipeHandle);
    UsbCloseDevice(connection.DeviceHandle);
    connection.OutPipeHandle = INVALID_HANDLE_VALUE;
    connection.InPipeHandle = INVALID_HANDLE_VALUE;
    connection.DeviceHandle = INVALID_HANDLE_VALUE;
    return 0;
}
