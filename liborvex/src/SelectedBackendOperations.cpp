// liborvex's back end of the seven operations (contract/BackEndOperations.h):
// each handed, its arguments checked, to the backend this process selected.
#include "Backend.h"

#include <BackEndOperations.h>

namespace orvex::backend {

// The backend is looked up afresh on each call and none is kept here, so a handle returned now
// later goes to whatever SelectedBackend() yields at that time.
HANDLE OpenDevice()
{
    return SelectedBackend().OpenDevice();
}

std::int32_t CloseDevice(HANDLE device)
{
    return SelectedBackend().CloseDevice(device);
}

HANDLE OpenPipe(HANDLE device, std::uint8_t interfaceIndex, std::uint8_t pipeIndex)
{
    return SelectedBackend().OpenPipe(device, interfaceIndex, pipeIndex);
}

std::int32_t ControlRequest(HANDLE device, std::int32_t direction, std::int32_t selector, std::uint8_t request,
                            std::uint16_t value, std::uint16_t index, std::uint32_t length, void* data)
{
    return SelectedBackend().ControlRequest(device, direction, selector, request, value, index, length, data);
}

// The number comes back unchanged, not reduced to pass or fail, so the caller can still tell one
// result from another.
std::int32_t CheckDevice(HANDLE device)
{
    return SelectedBackend().CheckDevice(device);
}

std::int32_t FinishOpen(HANDLE device)
{
    return SelectedBackend().FinishOpen(device);
}

// The bool reports success; the byte count travels separately through written, which is handed on
// untouched.
bool GetConfigurationDescriptor(HANDLE device, void* buffer, std::uint32_t size, std::uint32_t* written)
{
    return SelectedBackend().GetConfigurationDescriptor(device, buffer, size, written);
}

} // namespace orvex::backend
