/*
 * Answers USB control requests on behalf of a modelled device and passes on its notices that data
 * is ready. ControlTransfer handles the standard requests itself, fetching descriptors from the
 * model's own methods and cutting them to the length asked for, and hands class and vendor
 * requests to VendorOrClassRequest. The chosen configuration is remembered between requests until
 * a port reset clears it. The listener is guarded by its own lock, so it can be replaced while
 * another thread is notifying.
 */
#include <usb/DeviceModel.h>

#include <algorithm>
#include <cstring>

namespace usb {

std::vector<std::uint8_t> DeviceModel::StringDescriptor(std::uint8_t, std::uint16_t) const
{
    return {};
}

void DeviceModel::ResetEndpoint(std::uint8_t) {}

void DeviceModel::ResetPort()
{
    configurationValue_ = 0;
}

void DeviceModel::SetDataReadyListener(std::function<void(std::uint8_t)> listener)
{
    std::lock_guard<std::mutex> guard(listenerLock_);
    dataReadyListener_ = std::move(listener);
}

void DeviceModel::NotifyDataReady(std::uint8_t endpointAddress)
{
    // The listener runs on a copy, outside the lock, so it may call back into
    // SetDataReadyListener. The price is that a listener just replaced can still be called once by
    // a notice already under way.
    std::function<void(std::uint8_t)> listener;
    {
        std::lock_guard<std::mutex> guard(listenerLock_);
        listener = dataReadyListener_;
    }
    if (listener) listener(endpointAddress);
}

// This default refuses every such request with a stall and reports no bytes moved.
TransferStatus DeviceModel::VendorOrClassRequest(const SetupPacket&, std::uint8_t*, std::uint32_t& transferred)
{
    transferred = 0;
    return TransferStatus::Stall;
}

namespace {

// An empty vector means the descriptor does not exist and stalls. Otherwise the host gets at most
// wLength bytes: an 18-byte descriptor asked for with wLength 8 succeeds with 8. The data buffer
// must have room for that many.
TransferStatus ReturnBytes(const std::vector<std::uint8_t>& bytes, const SetupPacket& setup, std::uint8_t* data,
                           std::uint32_t& transferred)
{
    if (bytes.empty()) return TransferStatus::Stall;
    transferred = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), setup.wLength));
    if (transferred != 0) std::memcpy(data, bytes.data(), transferred);
    return TransferStatus::Success;
}

}  // namespace

TransferStatus DeviceModel::ControlTransfer(const SetupPacket& setup, std::uint8_t* data, std::uint32_t& transferred)
{
    // Set first, so that each path that moves no data, stalls included, reports zero.
    transferred = 0;
    if ((setup.bmRequestType & REQUEST_TYPE_MASK) != REQUEST_TYPE_STANDARD)
        return VendorOrClassRequest(setup, data, transferred);

    const bool in = (setup.bmRequestType & REQUEST_DIRECTION_IN) != 0;
    switch (setup.bRequest) {
    case REQUEST_GET_DESCRIPTOR: {
        if (!in) return TransferStatus::Stall;
        // The high byte of wValue is the descriptor type and the low byte its index: 0x0302 asks
        // for type 3, index 2.
        const auto type = static_cast<std::uint8_t>(setup.wValue >> 8);
        const auto index = static_cast<std::uint8_t>(setup.wValue & 0xFF);
        switch (type) {
        case DESCRIPTOR_DEVICE:
            return ReturnBytes(DeviceDescriptor(), setup, data, transferred);
        case DESCRIPTOR_CONFIGURATION:
            return ReturnBytes(ConfigurationDescriptor(index), setup, data, transferred);
        case DESCRIPTOR_STRING:
            return ReturnBytes(StringDescriptor(index, setup.wIndex), setup, data, transferred);
        default:
            return TransferStatus::Stall;
        }
    }
    case REQUEST_GET_STATUS: {
        if (!in || setup.wLength < 2) return TransferStatus::Stall;
        data[0] = 0;
        data[1] = 0;
        transferred = 2;
        return TransferStatus::Success;
    }
    case REQUEST_GET_CONFIGURATION:
        if (!in || setup.wLength < 1) return TransferStatus::Stall;
        data[0] = configurationValue_;
        transferred = 1;
        return TransferStatus::Success;
    case REQUEST_SET_CONFIGURATION:
        // Only the low byte counts, and it is what REQUEST_GET_CONFIGURATION later returns.
        configurationValue_ = static_cast<std::uint8_t>(setup.wValue & 0xFF);
        return TransferStatus::Success;
    case REQUEST_CLEAR_FEATURE:
        // Only feature 0 aimed at an endpoint has an effect, with the address taken from the low
        // byte of wIndex, such as 0x81 from 0x0081. Other features are accepted and change
        // nothing.
        if ((setup.bmRequestType & REQUEST_RECIPIENT_MASK) == REQUEST_RECIPIENT_ENDPOINT && setup.wValue == 0)
            ResetEndpoint(static_cast<std::uint8_t>(setup.wIndex & 0xFF));
        return TransferStatus::Success;
    case REQUEST_SET_FEATURE:
    case REQUEST_SET_INTERFACE:
        return TransferStatus::Success;
    default:
        return TransferStatus::Stall;
    }
}

}  // namespace usb
