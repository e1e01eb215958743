// The seven library operations over libusb for the camera that ORVEX_CAMERA
// names. Each device open starts its own libusb context, finds the first
// device with the camera's IDs that can be opened, puts it in its first
// configuration if nobody has configured it yet, and claims every interface
// of the configuration (detaching a kernel driver that holds one), so that
// while the editor holds the camera no other program can use it; closing the
// device handle releases all of that again.
#include "LibusbBackEnd.h"

#include "CameraId.h"
#include "Diagnostics.h"
#include "Errors.h"
#include "OpenCamera.h"

#include <orvex/CameraChoice.h>
#include <orvex/UsbLibrary.h>
#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace orvex::libusb {
namespace {

// bmRequestType bits (libusb's enumerations of them do not mix in C++20).
constexpr unsigned REQUEST_IN = LIBUSB_ENDPOINT_IN;
constexpr unsigned REQUEST_OUT = LIBUSB_ENDPOINT_OUT;
constexpr unsigned REQUEST_STANDARD = LIBUSB_REQUEST_TYPE_STANDARD;
constexpr unsigned REQUEST_VENDOR = LIBUSB_REQUEST_TYPE_VENDOR;
constexpr unsigned RECIPIENT_DEVICE = LIBUSB_RECIPIENT_DEVICE;
constexpr std::uint8_t STANDARD_GET_STATUS = LIBUSB_REQUEST_GET_STATUS;

std::string DescribeDevice(libusb_device* device)
{
    char text[64];
    const unsigned bus = libusb_get_bus_number(device);
    const unsigned address = libusb_get_device_address(device);
    std::snprintf(text, sizeof text, "bus %03u device %03u (/dev/bus/usb/%03u/%03u)", bus, address, bus, address);
    return text;
}

// "bus 001 device 005", as lsusb names a device.
std::string BusAndDevice(libusb_device* device)
{
    char text[32];
    std::snprintf(text, sizeof text, "bus %03u device %03u", libusb_get_bus_number(device),
                  libusb_get_device_address(device));
    return text;
}

// A libusb context of its own, with libusb's log on standard error when the
// library's diagnostics ask for it. Null (and the reason told) when libusb
// cannot start.
std::shared_ptr<libusb_context> StartLibusb()
{
    libusb_context* rawContext = nullptr;
    const int initResult = libusb_init(&rawContext);
    if (initResult < 0) {
        Report("libusb cannot start: " + std::string(libusb_strerror(initResult)));
        SetLastError(Win32ErrorOf(initResult));
        return nullptr;
    }
    if (DiagnosticsLevel() >= ORVEX_DIAGNOSTICS_VERBOSE)
        libusb_set_option(rawContext, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_INFO);
    return std::shared_ptr<libusb_context>(rawContext, libusb_exit);
}

// Why a device could not be opened, for the message when none could.
struct OpenFailure {
    int error = 0;
    std::string device;
};

// The camera that ORVEX_CAMERA names, read when the back end is chosen, and
// the one open device handle on it. Kept for the life of the process.
struct NamedCamera {
    std::string setting;
    std::optional<CameraId> id;
    std::mutex openLock;
    std::weak_ptr<OpenCamera> current;
};

NamedCamera& TheCamera()
{
    static NamedCamera* camera = new NamedCamera;
    return *camera;
}

std::int32_t Fail(DWORD error)
{
    SetLastError(error);
    return static_cast<std::int32_t>(error);
}

std::string Named()
{
    return "the camera " + FormatCameraId(*TheCamera().id);
}

// The active configuration, or the first one when the device has not
// been configured yet (as the driver selects the first configuration),
// with its interfaces and their endpoints.
int SelectConfiguration(libusb_device* device, libusb_device_handle* handle, std::uint8_t& configurationIndex,
                        std::vector<Interface>& interfaces)
{
    int active = 0;
    int error = libusb_get_configuration(handle, &active);
    if (error < 0) return error;
    libusb_device_descriptor deviceDescriptor{};
    error = libusb_get_device_descriptor(device, &deviceDescriptor);
    if (error < 0) return error;
    libusb_config_descriptor* config = nullptr;
    for (std::uint8_t index = 0; index < deviceDescriptor.bNumConfigurations; ++index) {
        error = libusb_get_config_descriptor(device, index, &config);
        if (error < 0) return error;
        if (active == 0 || config->bConfigurationValue == active) {
            configurationIndex = index;
            break;
        }
        libusb_free_config_descriptor(config);
        config = nullptr;
    }
    if (!config) return LIBUSB_ERROR_NOT_FOUND;
    if (active == 0) error = libusb_set_configuration(handle, config->bConfigurationValue);
    for (std::uint8_t i = 0; error == 0 && i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        if (interface.num_altsetting < 1) continue;
        const libusb_interface_descriptor& setting = interface.altsetting[0];
        Interface entry;
        entry.number = setting.bInterfaceNumber;
        for (std::uint8_t e = 0; e < setting.bNumEndpoints; ++e)
            entry.endpoints.push_back({setting.endpoint[e].bEndpointAddress, setting.endpoint[e].bmAttributes});
        interfaces.push_back(std::move(entry));
    }
    libusb_free_config_descriptor(config);
    return error;
}

// Opens one device with the camera's IDs, configures it if it is not
// and claims its interfaces. Null with the libusb_error in `error`.
std::shared_ptr<OpenCamera> OpenMatching(const std::shared_ptr<libusb_context>& context, libusb_device* device,
                                         int& error)
{
    libusb_device_handle* handle = nullptr;
    error = libusb_open(device, &handle);
    if (error < 0) return nullptr;
    // A kernel driver that holds an interface (none should, for this
    // camera) gives it up while we hold the camera and gets it back on
    // release.
    libusb_set_auto_detach_kernel_driver(handle, 1);

    std::uint8_t configurationIndex = 0;
    std::vector<Interface> interfaces;
    error = SelectConfiguration(device, handle, configurationIndex, interfaces);
    std::size_t claimed = 0;
    for (; error == 0 && claimed < interfaces.size(); ++claimed) {
        error = libusb_claim_interface(handle, interfaces[claimed].number);
        if (error < 0) break;
    }
    if (error < 0) {
        while (claimed > 0) libusb_release_interface(handle, interfaces[--claimed].number);
        libusb_close(handle);
        return nullptr;
    }
    return std::make_shared<OpenCamera>(context, handle, configurationIndex, std::move(interfaces));
}

// Finds and opens the camera in a context of its own. Null, with the
// reason on standard error, when it cannot.
std::shared_ptr<OpenCamera> Open()
{
    std::shared_ptr<libusb_context> context = StartLibusb();
    if (!context) return nullptr;
    libusb_context* rawContext = context.get();

    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(rawContext, &list);
    if (count < 0) {
        Report("libusb cannot list the USB devices: " + std::string(libusb_strerror(static_cast<int>(count))));
        SetLastError(Win32ErrorOf(static_cast<int>(count)));
        return nullptr;
    }
    std::shared_ptr<OpenCamera> camera;
    std::optional<OpenFailure> failure;
    for (ssize_t i = 0; i < count && !camera; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) < 0 || descriptor.idVendor != TheCamera().id->vendorId ||
            descriptor.idProduct != TheCamera().id->productId)
            continue;
        int error = 0;
        camera = OpenMatching(context, list[i], error);
        if (camera) ReportChoiceOnce("camera " + FormatCameraId(*TheCamera().id) + " on " + BusAndDevice(list[i]));
        // The first failure is the one worth telling: a permission
        // problem on the first camera explains the rest.
        if (!camera && !failure) failure = OpenFailure{error, DescribeDevice(list[i])};
    }
    libusb_free_device_list(list, 1);
    if (camera) return camera;

    if (!failure) {
        Report(Named() + " is not connected (" + CAMERA_VARIABLE + "=" + TheCamera().setting +
               "; lsusb lists the vendor and product IDs of connected USB devices)");
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return nullptr;
    }
    if (failure->error == LIBUSB_ERROR_ACCESS)
        Report(Named() + " on " + failure->device +
               " cannot be opened: permission denied. Give your user access to it with the udev rule "
               "(packaging/udev/install-udev-rule.sh " +
               FormatCameraId(*TheCamera().id) + "), then unplug the camera and plug it in again.");
    else if (failure->error == LIBUSB_ERROR_BUSY)
        Report(Named() + " on " + failure->device + " is in use by another program.");
    else
        Report(Named() + " on " + failure->device + " cannot be opened: " + libusb_strerror(failure->error));
    SetLastError(Win32ErrorOf(failure->error));
    return nullptr;
}

HANDLE OpenDevice()
{
    if (!TheCamera().id && TheCamera().setting.empty()) {
        Report(std::string(CAMERA_VARIABLE) +
               " is set but empty, so it names no camera: unset it to use the "
               "simulated camera, or give the camera's USB vendor and product ID in hexadecimal as lsusb shows "
               "them, e.g. " +
               CAMERA_VARIABLE + "=1209:0007");
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (!TheCamera().id) {
        Report(std::string(CAMERA_VARIABLE) + "=\"" + TheCamera().setting +
               "\" does not name a camera: give its USB vendor and product ID in hexadecimal as lsusb "
               "shows them, e.g. " +
               CAMERA_VARIABLE + "=1209:0007");
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> guard(TheCamera().openLock);
    // One device handle at a time, as over the driver.
    if (auto open = TheCamera().current.lock(); open && !open->IsClosed()) {
        SetLastError(ERROR_BUSY);
        return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<OpenCamera> camera = Open();
    if (!camera) return INVALID_HANDLE_VALUE;
    TheCamera().current = camera;
    return win32::RegisterHandle(std::make_shared<DeviceHandle>(std::move(camera)));
}

std::int32_t CloseDevice(HANDLE device)
{
    if (!CameraOfDeviceHandle(device)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return static_cast<std::int32_t>(ERROR_INVALID_HANDLE);
    }
    return CloseHandle(device) ? 0 : static_cast<std::int32_t>(GetLastError());
}

HANDLE OpenPipe(HANDLE device, std::uint8_t interfaceIndex, std::uint8_t pipeIndex)
{
    std::shared_ptr<OpenCamera> camera = CameraOfDeviceHandle(device);
    if (!camera || camera->IsClosed()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    const Endpoint* endpoint = camera->FindPipe(interfaceIndex, pipeIndex);
    if (!endpoint) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return win32::RegisterHandle(std::make_shared<PipeHandle>(camera, *endpoint));
}

std::int32_t ControlRequest(HANDLE device, std::int32_t direction, std::int32_t selector, std::uint8_t request,
                            std::uint16_t value, std::uint16_t index, std::uint32_t length, void* data)
{
    std::shared_ptr<OpenCamera> camera = CameraOfDeviceHandle(device);
    if (!camera) return Fail(ERROR_INVALID_HANDLE);
    // The selector picks the recipient of the vendor request, as over
    // the driver: 0 the device, 1 an interface, 2 an endpoint, 3 other.
    const bool in = direction == USB_DIRECTION_DEVICE_TO_HOST;
    const auto requestType =
        static_cast<std::uint8_t>((in ? REQUEST_IN : REQUEST_OUT) | REQUEST_VENDOR | static_cast<unsigned>(selector));
    const auto wLength = static_cast<std::uint16_t>(length);
    if (!in) {
        const int result =
            camera->Control(requestType, request, value, index, static_cast<std::uint8_t*>(data), wLength);
        if (result < 0) return Fail(Win32ErrorOf(result));
        return result == static_cast<int>(length) ? 0 : Fail(WIN32_ERROR_IO_DEVICE);
    }
    // Received into a buffer of our own: a short or failed data stage
    // leaves the caller's buffer as it was, instead of a mix of old and
    // new bytes.
    std::vector<std::uint8_t> received(length);
    const int result = camera->Control(requestType, request, value, index, received.data(), wLength);
    if (result < 0) return Fail(Win32ErrorOf(result));
    if (result != static_cast<int>(length)) return Fail(WIN32_ERROR_IO_DEVICE);
    if (length) std::memcpy(data, received.data(), length);
    return 0;
}

std::int32_t CheckDevice(HANDLE device)
{
    std::shared_ptr<OpenCamera> camera = CameraOfDeviceHandle(device);
    if (!camera) return Fail(ERROR_INVALID_HANDLE);
    // Usable means it answers: GET_STATUS is a request every USB device
    // must answer in every state.
    std::uint8_t status[2] = {};
    const int result = camera->Control(REQUEST_IN | REQUEST_STANDARD | RECIPIENT_DEVICE, STANDARD_GET_STATUS, 0, 0,
                                       status, sizeof status);
    if (result < 0) return Fail(Win32ErrorOf(result));
    return result == sizeof status ? 0 : Fail(WIN32_ERROR_IO_DEVICE);
}

std::int32_t FinishOpen(HANDLE device)
{
    return CameraOfDeviceHandle(device) ? 0 : Fail(ERROR_INVALID_HANDLE);
}

bool GetConfigurationDescriptor(HANDLE device, void* buffer, std::uint32_t size, std::uint32_t* written)
{
    std::shared_ptr<OpenCamera> camera = CameraOfDeviceHandle(device);
    if (!camera) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    int error = 0;
    const std::vector<std::uint8_t> descriptor = camera->ReadConfigurationDescriptor(error);
    if (descriptor.empty()) {
        SetLastError(Win32ErrorOf(error));
        return false;
    }
    // Only the whole chain: a cut one would lose endpoints without a word.
    if (descriptor.size() > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    std::memcpy(buffer, descriptor.data(), descriptor.size());
    *written = static_cast<std::uint32_t>(descriptor.size());
    return true;
}

constexpr backend::Operations OPERATIONS = {
    OpenDevice, CloseDevice, OpenPipe, ControlRequest, CheckDevice, FinishOpen, GetConfigurationDescriptor,
};

}  // namespace

const backend::Operations* BackEndForNamedCamera()
{
    // Only an unset variable means the simulated camera: an empty one is a
    // mistake, reported at every open, and never quietly simulated.
    const char* setting = std::getenv(CAMERA_VARIABLE);
    if (!setting) return nullptr;
    TheCamera().setting = setting;
    TheCamera().id = ParseCameraId(setting);
    return &OPERATIONS;
}

std::vector<std::string> ListCameras()
{
    std::vector<std::string> cameras;
    if (!TheCamera().id) {
        Report(std::string(CAMERA_VARIABLE) + "=\"" + TheCamera().setting + "\" does not name a camera");
        return cameras;
    }
    std::shared_ptr<libusb_context> context = StartLibusb();
    if (!context) return cameras;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context.get(), &list);
    if (count < 0) {
        Report("libusb cannot list the USB devices: " + std::string(libusb_strerror(static_cast<int>(count))));
        return cameras;
    }
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) == 0 &&
            descriptor.idVendor == TheCamera().id->vendorId && descriptor.idProduct == TheCamera().id->productId)
            cameras.push_back(FormatCameraId(*TheCamera().id) + " " + BusAndDevice(list[i]));
    }
    libusb_free_device_list(list, 1);
    return cameras;
}

}  // namespace orvex::libusb
