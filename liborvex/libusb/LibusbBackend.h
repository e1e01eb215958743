// liborvex's way to a real camera: the seven library operations over
// libusb-1.0, for the camera that ORVEX_CAMERA names by vendor and product ID.
#pragma once

#include "Backend.h"

#include <memory>
#include <string>

namespace orvex::libusb {

// The backend for the camera that `setting` (the value of ORVEX_CAMERA)
// names. A setting that is not a vendor and product ID is reported on
// standard error at every open, and no camera is opened.
std::unique_ptr<Backend> CreateLibusbBackend(std::string setting);

// The libusb backend when ORVEX_CAMERA is set (an empty or malformed value
// then opens nothing and says why on standard error); null when it is
// unset, and the embedded simulated camera serves.
std::unique_ptr<Backend> CreateBackendForNamedCamera();

} // namespace orvex::libusb
