// liborvex's back end over the orvex driver's device interface, with the
// embedded simulated camera behind it: the one it uses when ORVEX_CAMERA is
// not set.
#pragma once

#include <BackEndOperations.h>

#include <string>
#include <vector>

namespace orvex::driver {

// The seven operations' work over the driver (BackEndOperations.h).
const backend::Operations& BackEnd();

// The camera this back end reaches: "1209:0007 simulated camera".
std::vector<std::string> ListCameras();

}  // namespace orvex::driver
