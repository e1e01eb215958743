// Preloaded into corvane-cli by its tests: gives the simulated camera that
// runs inside the program a fault, chosen by CORVANE_TEST_CAMERA_FAULT, at
// the moment it has to strike. It sees the link's control requests on their
// way into liborvex; when a READ ($9) is started after a WRITE ($8), it
// changes the camera before passing the request on unchanged, so that the
// READ that follows the WRITE meets a camera that
//   read-back-differs: holds 12345 in item 7, whatever the WRITE sent;
//   read-back-fails:   answers the READ with word 0 clear.
// Everything else runs through liborvex, the driver, the bus and the camera
// as it always does.
#include <orvex/UsbLibrary.h>
#include <orvex/embedded.h>
#include <simcamera/SimCamera.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr std::uint8_t START_REQUEST = 0x24;
constexpr std::uint16_t WRITE_COMMAND = 8;
constexpr std::uint16_t READ_COMMAND = 9;

using ControlRequest = std::int32_t (*)(HANDLE, std::int32_t, std::int32_t, std::uint8_t, std::uint16_t, std::uint16_t,
                                        std::uint32_t, void*);

bool writeStarted = false;

void StrikeBeforeReadBack()
{
    const char* fault = std::getenv("CORVANE_TEST_CAMERA_FAULT");
    simcamera::SimCamera* camera = orvex::embedded::Camera();
    if (!fault || !camera) return;
    if (std::strcmp(fault, "read-back-differs") == 0)
        camera->SetValue(7, 12345);
    else if (std::strcmp(fault, "read-back-fails") == 0)
        camera->SetReadReplyWord0(0);
}

}  // namespace

USBLIB_API std::int32_t USBLIB_CALL UsbControlRequest(HANDLE device, std::int32_t direction, std::int32_t selector,
                                                      std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                                      std::uint32_t length, void* data)
{
    static const auto next = reinterpret_cast<ControlRequest>(dlsym(RTLD_NEXT, "UsbControlRequest"));
    if (!next) std::abort();
    if (request == START_REQUEST && value == WRITE_COMMAND) writeStarted = true;
    if (request == START_REQUEST && value == READ_COMMAND && writeStarted) StrikeBeforeReadBack();
    return next(device, direction, selector, request, value, index, length, data);
}
