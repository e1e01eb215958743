// Which backend this process uses: a real camera through libusb when
// ORVEX_CAMERA names one (when the libusb backend is built in), else the
// orvex driver through its device interface, with the embedded simulated
// camera behind it.
#include "Backend.h"

#if defined(ORVEX_WITH_LIBUSB)
#include "LibusbBackend.h"
#endif

#include <mutex>

namespace orvex {

Backend& SelectedBackend()
{
    static std::once_flag chosen;
    // Kept for the life of the process.
    static Backend* backend = nullptr;
    std::call_once(chosen, [] {
#if defined(ORVEX_WITH_LIBUSB)
        backend = libusb::CreateBackendForNamedCamera().release();
#endif
        if (!backend)
            backend = CreateDriverBackend().release();
    });
    return *backend;
}

} // namespace orvex
