// liborvex's way to a real camera: the seven operations' work over
// libusb-1.0, for the camera that ORVEX_CAMERA names by vendor and product ID.
#pragma once

#include <BackEndOperations.h>

#include <string>
#include <vector>

namespace orvex::libusb {

// The libusb back end when ORVEX_CAMERA is set, for the camera it names (an
// empty or malformed value then opens nothing and says why on standard
// error at every open); null when it is unset, and the embedded simulated
// camera serves. Reads the variable at each call.
const backend::Operations* BackEndForNamedCamera();

// The connected cameras with the IDs of the last BackEndForNamedCamera:
// "04b0:043f bus 001 device 005" each; empty, said on standard error, when
// the setting names no camera or libusb cannot list the bus.
std::vector<std::string> ListCameras();

}  // namespace orvex::libusb
