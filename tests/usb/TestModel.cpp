/*
 * Plays a USB device whose behaviour the tests script and whose traffic they inspect afterwards.
 * Requests that are not standard ones are logged and answered here, while standard ones are logged
 * and handed to DeviceModel. Data transfers draw on per-endpoint queues and flags, and answer Nak
 * when there is nothing to give or room is denied; QueueIn and BlockOut then notify the bus so
 * that it can try again. One mutex guards the scripted state and the logs, and it is released
 * before hooks, notices and the base class's control handling run, since those may come back into
 * the model.
 */
#include "TestModel.h"

#include <algorithm>
#include <cstring>

namespace usbtest {

std::vector<std::uint8_t> BuildConfiguration(const std::vector<InterfaceShape>& interfaces,
                                             std::uint8_t configurationValue)
{
    // The total length (bytes 2 and 3) and the interface count (byte 4) start as 0 and are filled
    // in at the end, when they are known.
    std::vector<std::uint8_t> bytes{9, 2, 0, 0, 0, configurationValue, 0, 0x80, 50};
    std::vector<std::uint8_t> numbers;
    for (const InterfaceShape& shape : interfaces) {
        // Alternate settings repeat their interface's number, so each number is counted once,
        // however many shapes carry it.
        if (std::find(numbers.begin(), numbers.end(), shape.number) == numbers.end()) numbers.push_back(shape.number);
        bytes.insert(bytes.end(), {9, 4, shape.number, shape.alternate,
                                   static_cast<std::uint8_t>(shape.endpoints.size()), shape.interfaceClass, 0, 0, 0});
        for (const EndpointShape& endpoint : shape.endpoints) {
            bytes.insert(bytes.end(), {7, 5, endpoint.address, endpoint.attributes,
                                       static_cast<std::uint8_t>(endpoint.maxPacket & 0xFF),
                                       static_cast<std::uint8_t>(endpoint.maxPacket >> 8), endpoint.interval});
        }
    }
    // Low byte first. The standard shape gives 9 + 9 + 3 * 7 = 39 bytes, stored as 39 and 0.
    bytes[2] = static_cast<std::uint8_t>(bytes.size() & 0xFF);
    bytes[3] = static_cast<std::uint8_t>(bytes.size() >> 8);
    bytes[4] = static_cast<std::uint8_t>(numbers.size());
    return bytes;
}

std::vector<InterfaceShape> StandardInterfaces()
{
    // One interface with bulk OUT 0x01, bulk IN 0x82 and interrupt IN 0x83; attribute 2 means bulk
    // and 3 means interrupt. Only the interrupt endpoint names an interval.
    return {{0, 0, {{0x01, 2, 64}, {0x82, 2, 64}, {0x83, 3, 8, 10}}}};
}

TestModel::TestModel(std::vector<InterfaceShape> interfaces) : interfaces_(std::move(interfaces)) {}

std::vector<std::uint8_t> TestModel::DeviceDescriptor() const
{
    return {18, 1, 0x00, 0x02, 0xFF, 0, 0, 64, 0x09, 0x12, 0x34, 0x12, 0x00, 0x01, 1, 2, 0, 1};
}

std::vector<std::uint8_t> TestModel::ConfigurationDescriptor(std::uint8_t index) const
{
    if (index != 0) return {};
    return BuildConfiguration(interfaces_);
}

std::vector<std::uint8_t> TestModel::StringDescriptor(std::uint8_t index, std::uint16_t languageId) const
{
    // String 0 is the list of languages, here just 0x0409; other strings are given for that
    // language alone.
    if (index == 0) return {4, 3, 0x09, 0x04};
    if (index == 1 && languageId == 0x0409) return {6, 3, 'B', 0, 'S', 0};
    return {};
}

usb::TransferStatus TestModel::ControlTransfer(const usb::SetupPacket& setup, std::uint8_t* data,
                                               std::uint32_t& transferred)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Tested before logging, so calls to a vanished device do not appear in ControlCalls().
        if (vanished_) return usb::TransferStatus::NoDevice;
        ControlCall call{setup, {}};
        // Only an OUT request brings data to copy; for an IN request the buffer is still to be
        // filled.
        if (!(setup.bmRequestType & usb::REQUEST_DIRECTION_IN)) call.data.assign(data, data + setup.wLength);
        controlCalls_.push_back(call);
        if ((setup.bmRequestType & usb::REQUEST_TYPE_MASK) != usb::REQUEST_TYPE_STANDARD) {
            transferred = 0;
            if (setup.bmRequestType & usb::REQUEST_DIRECTION_IN) {
                // Cut to what the host asked for: 10 stored bytes with a wLength of 4 send 4.
                transferred = static_cast<std::uint32_t>(std::min<std::size_t>(controlInData_.size(), setup.wLength));
                if (transferred != 0) std::memcpy(data, controlInData_.data(), transferred);
            }
            return usb::TransferStatus::Success;
        }
    }
    // Reached with the lock released, because the mutex is not recursive and overrides such as
    // ResetEndpoint take it too.
    return DeviceModel::ControlTransfer(setup, data, transferred);
}

usb::TransferStatus TestModel::DataTransfer(std::uint8_t endpointAddress, std::uint8_t* data, std::uint32_t length,
                                            std::uint32_t& transferred)
{
    const usb::TransferStatus status = MoveData(endpointAddress, data, length, transferred);
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Copied under the lock and called outside it, so the hook may use the model's other
        // methods. It runs only if the transfer succeeded.
        hook = duringTransfer_;
    }
    if (hook && status == usb::TransferStatus::Success) hook();
    return status;
}

void TestModel::SetDuringTransfer(std::function<void()> hook)
{
    std::lock_guard<std::mutex> guard(lock_);
    duringTransfer_ = std::move(hook);
}

usb::TransferStatus TestModel::MoveData(std::uint8_t endpointAddress, std::uint8_t* data, std::uint32_t length,
                                        std::uint32_t& transferred)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Counts every attempt, including those that end in NoDevice, Stall or Nak.
    ++dataTransferCalls_;
    transferred = 0;
    if (vanished_) return usb::TransferStatus::NoDevice;
    // A stall is reported before the queues are touched, so queued chunks survive until
    // ResetEndpoint clears it.
    if (stalled_[endpointAddress]) return usb::TransferStatus::Stall;
    if (endpointAddress & usb::REQUEST_DIRECTION_IN) {
        auto& chunks = inData_[endpointAddress];
        if (chunks.empty()) return usb::TransferStatus::Nak;
        // Each IN transfer uses up one whole chunk. If the chunk is longer than the buffer, the
        // rest is dropped and not kept for the next read.
        const std::vector<std::uint8_t> chunk = std::move(chunks.front());
        chunks.pop_front();
        transferred = static_cast<std::uint32_t>(std::min<std::size_t>(chunk.size(), length));
        if (transferred != 0) std::memcpy(data, chunk.data(), transferred);
        return usb::TransferStatus::Success;
    }
    if (outBlocked_[endpointAddress]) return usb::TransferStatus::Nak;
    // One entry per transfer, so tests can see how the data was divided as well as what it was.
    outData_[endpointAddress].emplace_back(data, data + length);
    transferred = length;
    return usb::TransferStatus::Success;
}

void TestModel::ResetEndpoint(std::uint8_t endpointAddress)
{
    std::lock_guard<std::mutex> guard(lock_);
    stalled_[endpointAddress] = false;
    resetEndpoints_.push_back(endpointAddress);
}

void TestModel::ResetPort()
{
    DeviceModel::ResetPort();
    std::lock_guard<std::mutex> guard(lock_);
    ++portResets_;
}

void TestModel::QueueIn(std::uint8_t endpointAddress, std::vector<std::uint8_t> chunk)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        inData_[endpointAddress].push_back(std::move(chunk));
    }
    // Sent after the chunk is queued, so a transfer tried in response finds it, and outside the
    // lock which that transfer will take.
    NotifyDataReady(endpointAddress);
}

void TestModel::BlockOut(std::uint8_t endpointAddress, bool blocked)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        outBlocked_[endpointAddress] = blocked;
    }
    // Only unblocking gives a waiting transfer a reason to be tried again.
    if (!blocked) NotifyDataReady(endpointAddress);
}

void TestModel::Stall(std::uint8_t endpointAddress)
{
    std::lock_guard<std::mutex> guard(lock_);
    stalled_[endpointAddress] = true;
}

void TestModel::Vanish()
{
    std::lock_guard<std::mutex> guard(lock_);
    vanished_ = true;
}

void TestModel::SetControlInData(std::vector<std::uint8_t> data)
{
    std::lock_guard<std::mutex> guard(lock_);
    controlInData_ = std::move(data);
}

std::vector<ControlCall> TestModel::ControlCalls() const
{
    std::lock_guard<std::mutex> guard(lock_);
    // Returns a copy made under the lock, so the caller can read it while the bus goes on logging.
    return controlCalls_;
}

std::vector<std::vector<std::uint8_t>> TestModel::OutTransfers(std::uint8_t endpointAddress) const
{
    std::lock_guard<std::mutex> guard(lock_);
    auto found = outData_.find(endpointAddress);
    // Uses find because operator[] would insert an entry and cannot be called in a const method;
    // an endpoint without traffic gives an empty list.
    return found == outData_.end() ? std::vector<std::vector<std::uint8_t>>{} : found->second;
}

std::vector<std::uint8_t> TestModel::ResetEndpoints() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return resetEndpoints_;
}

unsigned TestModel::PortResets() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return portResets_;
}

unsigned TestModel::DataTransferCalls() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return dataTransferCalls_;
}

}  // namespace usbtest
