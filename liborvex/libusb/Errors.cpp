/*
 * Turns the negative codes libusb calls return into Win32 values for SetLastError. Codes without a
 * case of their own, LIBUSB_ERROR_IO among them, become WIN32_ERROR_IO_DEVICE; so would 0, so
 * callers check for failure before they ask.
 */
#include "Errors.h"

#include <libusb.h>

namespace orvex::libusb {

DWORD Win32ErrorOf(int libusbError)
{
    switch (libusbError) {
    case LIBUSB_ERROR_INVALID_PARAM:
        return ERROR_INVALID_PARAMETER;
    case LIBUSB_ERROR_ACCESS:
        return ERROR_ACCESS_DENIED;
    case LIBUSB_ERROR_NO_DEVICE:
        return ERROR_DEVICE_NOT_CONNECTED;
    case LIBUSB_ERROR_NOT_FOUND:
        return ERROR_FILE_NOT_FOUND;
    case LIBUSB_ERROR_BUSY:
        return ERROR_BUSY;
    case LIBUSB_ERROR_TIMEOUT:
        return ERROR_SEM_TIMEOUT;
    case LIBUSB_ERROR_PIPE:
        return ERROR_GEN_FAILURE;
    case LIBUSB_ERROR_NO_MEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return ERROR_INVALID_FUNCTION;
    default:
        return WIN32_ERROR_IO_DEVICE;
    }
}

}  // namespace orvex::libusb
