// The library's answers beside the seven operations: which camera this
// process uses, its diagnostics, and the cameras it can see.
#include "Diagnostics.h"
#include "DriverBackEnd.h"
#include "LibusbBackEnd.h"

#include <orvex/CameraChoice.h>

namespace {

bool DriverIsSelected()
{
    return &orvex::backend::BackEnd() == &orvex::driver::BackEnd();
}

}  // namespace

USBLIB_API int USBLIB_CALL OrvexCameraIsSimulated(void)
{
    return DriverIsSelected() ? 1 : 0;
}

USBLIB_API void USBLIB_CALL OrvexSetDiagnostics(int level)
{
    orvex::SetDiagnosticsLevel(level);
}

std::vector<std::string> OrvexListCameras()
{
    return DriverIsSelected() ? orvex::driver::ListCameras() : orvex::libusb::ListCameras();
}
