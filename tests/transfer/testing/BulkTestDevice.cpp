/*
 * Plays a USB device whose behaviour a test scripts and inspects. Its descriptors describe two
 * vendor interfaces; control, bulk and interrupt transfers are answered from state that tests set
 * through the queue, gate, stall and hold methods, and are logged for later queries. That script
 * and the logs sit behind lock_, while configuration reads and the hold handshake have mutexes of
 * their own, so a transfer parked in a hold doesn't block queries. For a hold, the order is
 * HoldNextTransfer, WaitUntilHeld, ReleaseHeld.
 */
#include <transfertest/BulkTestDevice.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace transfertest {

namespace {

// Appends one 7-byte endpoint descriptor. The packet size goes out low byte first, so 64 becomes
// 0x40, 0x00.
void Endpoint(std::vector<std::uint8_t>& out, std::uint8_t address, std::uint8_t attributes, std::uint16_t maxPacket,
              std::uint8_t interval)
{
    const std::uint8_t bytes[] = {7,
                                  usb::DESCRIPTOR_ENDPOINT,
                                  address,
                                  attributes,
                                  static_cast<std::uint8_t>(maxPacket & 0xFF),
                                  static_cast<std::uint8_t>(maxPacket >> 8),
                                  interval};
    out.insert(out.end(), std::begin(bytes), std::end(bytes));
}

// The endpoints count must equal the number of Endpoint calls that follow, since a host uses it to
// parse the descriptor.
void Interface(std::vector<std::uint8_t>& out, std::uint8_t number, std::uint8_t endpoints)
{
    const std::uint8_t bytes[] = {9, usb::DESCRIPTOR_INTERFACE, number, 0, endpoints, 0xFF, 0, 0, 0};
    out.insert(out.end(), std::begin(bytes), std::end(bytes));
}

constexpr std::uint8_t BULK = 2;
constexpr std::uint8_t INTERRUPT = 3;

// Matches the standard requests expected while a device starts. The type bits are compared too, so
// a vendor request that reuses one of these request numbers doesn't count as a start request.
bool IsStartRequest(const usb::SetupPacket& setup)
{
    return (setup.bmRequestType & usb::REQUEST_TYPE_MASK) == usb::REQUEST_TYPE_STANDARD &&
           (setup.bRequest == usb::REQUEST_GET_DESCRIPTOR || setup.bRequest == usb::REQUEST_SET_CONFIGURATION);
}

}  // namespace

BulkTestDevice::BulkTestDevice() = default;

// The first byte states the descriptor's length, so it must stay equal to the number of bytes
// listed.
std::vector<std::uint8_t> BulkTestDevice::DeviceDescriptor() const
{
    return {18, usb::DESCRIPTOR_DEVICE, 0x00, 0x02, 0xFF, 0, 0, 64, 0x09, 0x12, 0x08, 0x00, 0x00, 0x01, 0, 1, 0, 1};
}

std::vector<std::uint8_t> BulkTestDevice::ConfigurationDescriptor(std::uint8_t index) const
{
    // Reads of other indexes return before the counter and so don't show up in ConfigurationReads.
    if (index != 0) return {};
    int growth = 0;
    {
        std::lock_guard<std::mutex> guard(configurationLock_);
        ++configurationReads_;
        // The descriptor grows by one step per read and then keeps its last size. With
        // growingReads_ 2 and growthStep_ 10, the reads add 10, 20, 20 and so on; with
        // growingReads_ 0 nothing is added.
        if (configurationReads_ <= growingReads_)
            growth = configurationReads_ * growthStep_;
        else if (growingReads_ > 0)
            growth = growingReads_ * growthStep_;
    }
    std::vector<std::uint8_t> out = {9, usb::DESCRIPTOR_CONFIGURATION, 0, 0, 2, 1, 0, 0x80, 50};
    Interface(out, 0, 3);
    Endpoint(out, BULK_OUT, BULK, 64, 0);
    Endpoint(out, BULK_IN, BULK, 64, 0);
    Endpoint(out, INTERRUPT_IN, INTERRUPT, 8, 10);
    Interface(out, 1, 2);
    Endpoint(out, SECOND_BULK_OUT, BULK, 64, 0);
    Endpoint(out, SECOND_BULK_IN, BULK, 64, 0);
    // Padding comes before the total length is written, because bytes 2 and 3 must cover it. The
    // unpadded descriptor is 9 + 9 + 21 + 9 + 14 = 62 bytes; a growth of 300 makes 362, stored as
    // 0x6A, 0x01. The total has to fit in 16 bits.
    out.resize(out.size() + static_cast<std::size_t>(growth), 0);
    out[2] = static_cast<std::uint8_t>(out.size() & 0xFF);
    out[3] = static_cast<std::uint8_t>(out.size() >> 8);
    return out;
}

int BulkTestDevice::ConfigurationReads() const
{
    std::lock_guard<std::mutex> guard(configurationLock_);
    return configurationReads_;
}

// Restarts the read count as well, so the growth begins with the next read whatever was read
// before.
void BulkTestDevice::GrowConfiguration(int growingReads, std::uint16_t step)
{
    std::lock_guard<std::mutex> guard(configurationLock_);
    configurationReads_ = 0;
    growingReads_ = growingReads;
    growthStep_ = step;
}

// Arms a hold for one transfer. Clearing released_ matters because ReleaseHeld leaves it set, and
// a stale value would let the next held transfer straight through.
void BulkTestDevice::HoldNextTransfer(std::uint8_t endpoint)
{
    std::lock_guard<std::mutex> guard(holdLock_);
    holdEndpoint_ = endpoint;
    holding_ = false;
    released_ = false;
}

// Returns false if no transfer reached the hold in time. Releasing before this has returned true
// can let the transfer pass without holding_ ever being seen.
bool BulkTestDevice::WaitUntilHeld(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(holdLock_);
    return holdChanged_.wait_for(guard, timeout, [this] { return holding_; });
}

void BulkTestDevice::ReleaseHeld()
{
    std::lock_guard<std::mutex> guard(holdLock_);
    released_ = true;
    holdChanged_.notify_all();
}

// Index 0 is the language list; any other index gives the same three-character string, 2 + 3 * 2 =
// 8 bytes, whatever language is asked for.
std::vector<std::uint8_t> BulkTestDevice::StringDescriptor(std::uint8_t index, std::uint16_t) const
{
    if (index == 0) return {4, usb::DESCRIPTOR_STRING, 0x09, 0x04};
    return {8, usb::DESCRIPTOR_STRING, 'T', 0, 'e', 0, 's', 0};
}

// Logs each request with its data, including those that stall or get Nak, so a retried request
// appears once per attempt.
usb::TransferStatus BulkTestDevice::ControlTransfer(const usb::SetupPacket& setup, std::uint8_t* data,
                                                    std::uint32_t& transferred)
{
    const bool in = (setup.bmRequestType & usb::REQUEST_DIRECTION_IN) != 0;
    ControlRecord record{setup, {}};
    // OUT data is known before the request runs, while IN data can be copied only after success,
    // once transferred is set.
    if (!in && setup.wLength != 0) record.data.assign(data, data + setup.wLength);
    bool stall = false;
    {
        // The stall flag is taken and cleared in one step, so it hits exactly one request. The
        // lock ends here because VendorOrClassRequest takes the same non-recursive mutex.
        std::lock_guard<std::mutex> guard(lock_);
        stall = stallNextControl_;
        stallNextControl_ = false;
    }
    usb::TransferStatus status = usb::TransferStatus::Stall;
    transferred = 0;
    if (!stall) status = DeviceModel::ControlTransfer(setup, data, transferred);
    if (in && status == usb::TransferStatus::Success) record.data.assign(data, data + transferred);
    std::lock_guard<std::mutex> guard(lock_);
    control_.push_back(std::move(record));
    return status;
}

usb::TransferStatus BulkTestDevice::VendorOrClassRequest(const usb::SetupPacket& setup, std::uint8_t* data,
                                                         std::uint32_t& transferred)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Leaves before controlInLength_ is consumed, so a length set by the test still applies to
        // the request that is finally answered.
        if (controlUnanswered_) return usb::TransferStatus::Nak;
    }
    if ((setup.bmRequestType & usb::REQUEST_DIRECTION_IN) == 0) {
        transferred = setup.wLength;
        return usb::TransferStatus::Success;
    }
    std::uint32_t length = setup.wLength;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A negative value means no limit. With a limit of 5 and wLength 8 the answer is 5 bytes,
        // 0xA0 to 0xA4; a limit of 0 gives an empty success. The limit is dropped after one IN
        // request.
        if (controlInLength_ >= 0)
            length = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(controlInLength_));
        controlInLength_ = -1;
    }
    for (std::uint32_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(0xA0 + i);
    transferred = length;
    return usb::TransferStatus::Success;
}

usb::TransferStatus BulkTestDevice::DataTransfer(std::uint8_t endpointAddress, std::uint8_t* data, std::uint32_t length,
                                                 std::uint32_t& transferred)
{
    // The unlocked load keeps ordinary transfers off holdLock_; the test is repeated under the
    // lock because another thread may have changed the hold meanwhile. Zero means no hold is
    // armed. This runs before lock_ is taken, so tests can still queue data or read logs while the
    // transfer is parked.
    if (holdEndpoint_.load(std::memory_order_acquire) == endpointAddress && endpointAddress != 0) {
        std::unique_lock<std::mutex> hold(holdLock_);
        if (holdEndpoint_ == endpointAddress) {
            // Disarming first makes the hold apply to a single transfer; later ones on this
            // endpoint pass through.
            holdEndpoint_ = 0;
            holding_ = true;
            holdChanged_.notify_all();
            // A test that never releases would hang the bus: a minute is
            // far beyond any test's need.
            if (!holdChanged_.wait_for(hold, std::chrono::minutes(1), [this] { return released_; })) std::abort();
            holding_ = false;
        }
    }
    std::lock_guard<std::mutex> guard(lock_);
    transferred = 0;
    // A stall wins over a closed gate and is logged with 0 bytes, whereas Nak answers below leave
    // no record.
    if (stalled_[endpointAddress]) {
        data_.push_back({endpointAddress, length, 0});
        return usb::TransferStatus::Stall;
    }
    if (gateClosed_[endpointAddress]) return usb::TransferStatus::Nak;
    if ((endpointAddress & 0x80) == 0) {
        // With keepOutData_ off, neither the bytes nor a record is stored, so memory stays flat in
        // long runs; outBytes_ still counts them.
        if (keepOutData_) outData_[endpointAddress].insert(outData_[endpointAddress].end(), data, data + length);
        outBytes_[endpointAddress] += length;
        transferred = length;
        if (keepOutData_) data_.push_back({endpointAddress, length, length});
        return usb::TransferStatus::Success;
    }
    auto& queue = inQueue_[endpointAddress];
    // An empty queue means Nak, but a queued empty vector is a successful transfer of zero bytes.
    if (queue.empty()) return usb::TransferStatus::Nak;
    std::vector<std::uint8_t> answer = std::move(queue.front());
    queue.pop_front();
    // One queue entry answers one transfer. A 100-byte entry read with length 64 delivers 64
    // bytes, and the other 36 are dropped with the entry.
    transferred = static_cast<std::uint32_t>(std::min<std::size_t>(answer.size(), length));
    if (transferred != 0) std::memcpy(data, answer.data(), transferred);
    data_.push_back({endpointAddress, length, transferred});
    return usb::TransferStatus::Success;
}

// Clears the stall only; a closed gate and queued answers stay as they are.
void BulkTestDevice::ResetEndpoint(std::uint8_t endpointAddress)
{
    std::lock_guard<std::mutex> guard(lock_);
    stalled_[endpointAddress] = false;
    ++resets_[endpointAddress];
}

void BulkTestDevice::QueueIn(std::uint8_t endpoint, std::vector<std::uint8_t> bytes)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        inQueue_[endpoint].push_back(std::move(bytes));
    }
    // Notifies after the push and outside lock_, so a transfer retried because of it finds the
    // entry and can take the lock.
    NotifyDataReady(endpoint);
}

void BulkTestDevice::SetGate(std::uint8_t endpoint, bool open)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        gateClosed_[endpoint] = !open;
    }
    // Closing needs no notice, since it only makes later transfers get Nak.
    if (open) NotifyDataReady(endpoint);
}

void BulkTestDevice::Stall(std::uint8_t endpoint)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        stalled_[endpoint] = true;
    }
    // The notice lets a transfer that is waiting for data be tried again and meet the stall.
    NotifyDataReady(endpoint);
}

void BulkTestDevice::SetControlInLength(int length)
{
    std::lock_guard<std::mutex> guard(lock_);
    controlInLength_ = length;
}

void BulkTestDevice::StallNextControl()
{
    std::lock_guard<std::mutex> guard(lock_);
    stallNextControl_ = true;
}

void BulkTestDevice::SetControlUnanswered(bool unanswered)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        controlUnanswered_ = unanswered;
    }
    if (!unanswered) NotifyDataReady(0);
}

void BulkTestDevice::SetKeepOutData(bool keep)
{
    std::lock_guard<std::mutex> guard(lock_);
    keepOutData_ = keep;
}

std::size_t BulkTestDevice::QueuedIn(std::uint8_t endpoint) const
{
    std::lock_guard<std::mutex> guard(lock_);
    auto found = inQueue_.find(endpoint);
    return found == inQueue_.end() ? 0 : found->second.size();
}

std::vector<ControlRecord> BulkTestDevice::ControlRequests() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return control_;
}

std::vector<ControlRecord> BulkTestDevice::NonStartControlRequests() const
{
    std::vector<ControlRecord> result;
    // Works on the copy that ControlRequests returns. Taking lock_ here as well would deadlock, as
    // that call locks it.
    for (const auto& record : ControlRequests())
        if (!IsStartRequest(record.setup)) result.push_back(record);
    return result;
}

std::vector<DataRecord> BulkTestDevice::DataTransfers(std::uint8_t endpoint) const
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<DataRecord> result;
    for (const auto& record : data_)
        if (record.endpoint == endpoint) result.push_back(record);
    return result;
}

std::vector<std::uint8_t> BulkTestDevice::OutData(std::uint8_t endpoint) const
{
    std::lock_guard<std::mutex> guard(lock_);
    // Uses find because operator[] would insert an entry, which a const method can't do.
    auto found = outData_.find(endpoint);
    return found == outData_.end() ? std::vector<std::uint8_t>{} : found->second;
}

std::uint64_t BulkTestDevice::OutBytes(std::uint8_t endpoint) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return outBytes_[endpoint];
}

int BulkTestDevice::EndpointResets(std::uint8_t endpoint) const
{
    std::lock_guard<std::mutex> guard(lock_);
    auto found = resets_.find(endpoint);
    return found == resets_.end() ? 0 : found->second;
}

// Empties the logs and counters only. Stalls, gates, queued answers, holds and the configuration
// read count carry on.
void BulkTestDevice::ClearRecords()
{
    std::lock_guard<std::mutex> guard(lock_);
    control_.clear();
    data_.clear();
    outData_.clear();
    outBytes_.fill(0);
    resets_.clear();
}

}  // namespace transfertest
