// Which back end this process uses: a real camera through libusb when
// ORVEX_CAMERA names one, else the orvex driver through its device
// interface, with the embedded simulated camera behind it. Chosen at the
// first call and kept.
#include "DriverBackEnd.h"
#include "LibusbBackEnd.h"

#include <BackEndOperations.h>

#include <mutex>

namespace orvex::backend {

const Operations& BackEnd()
{
    static std::once_flag chosen;
    static const Operations* selected = nullptr;
    std::call_once(chosen, [] {
        selected = libusb::BackEndForNamedCamera();
        if (!selected) selected = &driver::BackEnd();
    });
    return *selected;
}

}  // namespace orvex::backend
