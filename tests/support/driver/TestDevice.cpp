/*
 * Answers the simulated bus's control and data transfers from a DeviceShape, building the
 * descriptors afresh for each request. Control transfers are first matched against the settings a
 * test has made and noted in the records, and whatever is not settled here goes on to the base
 * model. Data transfers collect OUT bytes per endpoint and serve IN bytes from the queues that
 * QueueIn fills. One mutex guards the records, queues and settings, so a test may change or read
 * them while transfers run; the shape stays as constructed and is read without it.
 */
#include "TestDevice.h"

#include <algorithm>
#include <cstring>

namespace drivertest {

namespace {

// Low byte first, the order USB descriptors use: 0x1209 is appended as 09 12.
void Append16(std::vector<std::uint8_t>& bytes, std::uint16_t value)
{
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

}  // namespace

// The default shape gives 9 bytes of configuration, 9 of interface and 7 for each of two
// endpoints, 32 in all.
std::vector<std::uint8_t> BuildConfigurationDescriptor(const DeviceShape& shape)
{
    // The two zeros after the type hold the place of wTotalLength, which is known only once
    // everything has been appended.
    std::vector<std::uint8_t> bytes{9, usb::DESCRIPTOR_CONFIGURATION, 0, 0, shape.numInterfaces, 1, 0, 0x80, 50};
    for (const InterfaceShape& interface : shape.interfaces) {
        bytes.insert(bytes.end(), {9, usb::DESCRIPTOR_INTERFACE, interface.number, interface.alternateSetting,
                                   static_cast<std::uint8_t>(interface.endpoints.size()), 0xFF, 0, 0, 0});
        for (const EndpointShape& endpoint : interface.endpoints) {
            bytes.insert(bytes.end(), {7, usb::DESCRIPTOR_ENDPOINT, endpoint.address, endpoint.attributes});
            Append16(bytes, endpoint.maxPacketSize);
            bytes.push_back(endpoint.attributes == 0x03 ? 10 : 0);
        }
    }
    // Class-specific descriptors (type 0x24) fill up to the stated length.
    while (bytes.size() < shape.totalLength) {
        std::size_t missing = shape.totalLength - bytes.size();
        // A descriptor states its length in one byte, so long padding is split: the default 32
        // bytes padded to 300 get one descriptor of 255 and one of 13.
        std::size_t length = std::min<std::size_t>(missing, 255);
        if (length < 2) {
            // A descriptor cannot be shorter than its length and type bytes, so a single missing
            // byte makes the result one longer than totalLength.
            length = 2;
        }
        bytes.push_back(static_cast<std::uint8_t>(length));
        bytes.push_back(0x24);
        bytes.insert(bytes.end(), length - 2, 0);
    }
    // Taken from the real size rather than from totalLength, so the header agrees with the bytes
    // that follow.
    bytes[2] = static_cast<std::uint8_t>(bytes.size() & 0xFF);
    bytes[3] = static_cast<std::uint8_t>(bytes.size() >> 8);
    return bytes;
}

TestDevice::TestDevice(DeviceShape shape) : spec_(std::move(shape)) {}

std::vector<std::uint8_t> TestDevice::DeviceDescriptor() const
{
    std::vector<std::uint8_t> bytes{18, usb::DESCRIPTOR_DEVICE, 0x00, 0x02, 0xFF, 0, 0, 64};
    Append16(bytes, spec_.vendorId);
    Append16(bytes, spec_.productId);
    bytes.insert(bytes.end(), {0x00, 0x01, 0, 0, 0, 1});
    return bytes;
}

std::vector<std::uint8_t> TestDevice::ConfigurationDescriptor(std::uint8_t index) const
{
    if (index != 0) {
        return {};
    }
    return BuildConfigurationDescriptor(spec_);
}

usb::TransferStatus TestDevice::ControlTransfer(const usb::SetupPacket& setup, std::uint8_t* data,
                                                std::uint32_t& transferred)
{
    const bool standard = (setup.bmRequestType & usb::REQUEST_TYPE_MASK) == usb::REQUEST_TYPE_STANDARD;
    if (standard) {
        std::lock_guard<std::mutex> guard(lock_);
        // Checked before anything is recorded, so a request left unanswered does not appear in the
        // records. Only GET_DESCRIPTOR compares the descriptor type, the high byte of wValue.
        if (neverAnswered_ && neverAnswered_->first == setup.bRequest &&
            (setup.bRequest != usb::REQUEST_GET_DESCRIPTOR || neverAnswered_->second == (setup.wValue >> 8)))
            return usb::TransferStatus::Nak;
    }
    if (standard && setup.bRequest == usb::REQUEST_GET_DESCRIPTOR &&
        (setup.wValue >> 8) == usb::DESCRIPTOR_CONFIGURATION) {
        std::optional<std::uint32_t> limit;
        {
            std::lock_guard<std::mutex> guard(lock_);
            configurationReads_.push_back(setup.wLength);
            limit = configurationAnswerLimit_;
        }
        if (limit) {
            std::vector<std::uint8_t> bytes = ConfigurationDescriptor(0);
            // The smallest of the three wins: with a limit of 4, a request for 9 of 32 bytes
            // succeeds with 4.
            transferred = std::min<std::uint32_t>({*limit, setup.wLength, static_cast<std::uint32_t>(bytes.size())});
            std::memcpy(data, bytes.data(), transferred);
            return usb::TransferStatus::Success;
        }
    }
    if (standard && setup.bRequest == usb::REQUEST_SET_CONFIGURATION) {
        std::lock_guard<std::mutex> guard(lock_);
        setConfigurations_.push_back(setup.wValue);
    }
    return usb::DeviceModel::ControlTransfer(setup, data, transferred);
}

usb::TransferStatus TestDevice::DataTransfer(std::uint8_t endpointAddress, std::uint8_t* data, std::uint32_t length,
                                             std::uint32_t& transferred)
{
    std::lock_guard<std::mutex> guard(lock_);
    transferred = 0;
    if ((endpointAddress & 0x80) == 0) {
        std::vector<std::uint8_t>& sink = written_[endpointAddress];
        sink.insert(sink.end(), data, data + length);
        transferred = length;
        return usb::TransferStatus::Success;
    }
    std::deque<std::vector<std::uint8_t>>& queue = inQueues_[endpointAddress];
    if (queue.empty()) {
        return usb::TransferStatus::Nak;
    }
    std::vector<std::uint8_t> bytes = std::move(queue.front());
    queue.pop_front();
    // One queued entry answers one transfer. With 100 bytes queued and 64 asked for, 64 are
    // delivered and the rest goes with the entry.
    transferred = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(bytes.size()));
    std::memcpy(data, bytes.data(), transferred);
    return usb::TransferStatus::Success;
}

std::vector<std::uint16_t> TestDevice::ConfigurationReads() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return configurationReads_;
}

std::vector<std::uint16_t> TestDevice::SetConfigurations() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return setConfigurations_;
}

void TestDevice::LimitConfigurationAnswer(std::uint32_t bytes)
{
    std::lock_guard<std::mutex> guard(lock_);
    configurationAnswerLimit_ = bytes;
}

void TestDevice::QueueIn(std::uint8_t endpointAddress, std::vector<std::uint8_t> bytes)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        inQueues_[endpointAddress].push_back(std::move(bytes));
    }
    // Called after the data is queued, so a woken reader finds it, and with the lock released,
    // since DataTransfer takes the same non-recursive mutex.
    NotifyDataReady(endpointAddress);
}

std::vector<std::uint8_t> TestDevice::Written(std::uint8_t endpointAddress) const
{
    std::lock_guard<std::mutex> guard(lock_);
    auto found = written_.find(endpointAddress);
    return found == written_.end() ? std::vector<std::uint8_t>{} : found->second;
}

void TestDevice::NeverAnswer(std::uint8_t request, std::uint8_t descriptorType)
{
    std::lock_guard<std::mutex> guard(lock_);
    // There is one such setting; a later call replaces the earlier.
    neverAnswered_ = std::make_pair(request, descriptorType);
}

}  // namespace drivertest
