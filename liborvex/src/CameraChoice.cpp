// The library's answers beside the seven operations: which camera this
// process uses, its diagnostics, and the cameras it can see.
#include "Backend.h"
#include "Diagnostics.h"

#include <orvex/CameraChoice.h>

USBLIB_API int USBLIB_CALL OrvexCameraIsSimulated(void)
{
    return orvex::SelectedBackend().IsSimulated() ? 1 : 0;
}

USBLIB_API void USBLIB_CALL OrvexSetDiagnostics(int level)
{
    orvex::SetDiagnosticsLevel(level);
}

std::vector<std::string> OrvexListCameras()
{
    return orvex::SelectedBackend().ListCameras();
}
