/*
 * Plays the camera's side of a USB exchange: control requests start a command, poll its status and
 * announce data, while bulk transfers carry the request in and the reply out. A command does not
 * run when it is started but inside a later status poll or inbound announcement, so the whole
 * request must have arrived by then. The protocol state and the faults that tests inject share
 * lock_, which VendorRequest and the methods ending in Locked expect to be held already.
 * Notifications go out only after lock_ is released.
 */
#include <simcamera/SimCamera.h>

#include <algorithm>
#include <cstring>

namespace simcamera {
namespace {

using usb::TransferStatus;

// The camera's request buffer; a host that sends more has lost step and
// the excess is dropped.
constexpr std::size_t MAX_REQUEST_BYTES = 64 * 1024;

// The count is split over the two setup fields, high half in wValue: wValue 1 and wIndex 2 make
// 65538.
std::uint32_t ByteCount(const usb::SetupPacket& setup)
{
    return (static_cast<std::uint32_t>(setup.wValue) << 16) | setup.wIndex;
}

// One to three bytes left over at the end are dropped: 10 bytes give two words.
std::vector<std::uint32_t> BigEndianWords(const std::vector<std::uint8_t>& bytes)
{
    std::vector<std::uint32_t> words;
    words.reserve(bytes.size() / 4);
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4)
        words.push_back((static_cast<std::uint32_t>(bytes[at]) << 24) |
                        (static_cast<std::uint32_t>(bytes[at + 1]) << 16) |
                        (static_cast<std::uint32_t>(bytes[at + 2]) << 8) | bytes[at + 3]);
    return words;
}

}  // namespace

SimCamera::SimCamera() : SimCamera(FactoryValues()) {}

SimCamera::SimCamera(const Values& values) : values_(values) {}

TransferStatus SimCamera::ControlTransfer(const usb::SetupPacket& setup, std::uint8_t* data, std::uint32_t& transferred)
{
    transferred = 0;
    if (!IsPresent()) return TransferStatus::NoDevice;
    if ((setup.bmRequestType & usb::REQUEST_TYPE_MASK) == usb::REQUEST_TYPE_STANDARD) {
        {
            // lock_ is held for this check alone. Building the serial number string takes it again
            // through Value, which would deadlock if it were still held.
            std::lock_guard<std::mutex> guard(lock_);
            if (SilentLocked()) return TransferStatus::Nak;
        }
        std::lock_guard<std::mutex> guard(standardLock_);
        return DeviceModel::ControlTransfer(setup, data, transferred);
    }
    bool dataReady = false;
    TransferStatus status;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (SilentLocked()) return TransferStatus::Nak;
        status = VendorRequest(setup, data, transferred, dataReady);
    }
    // Sent without lock_, so that whatever it wakes can take the lock and fetch the reply.
    if (dataReady) NotifyDataReady(ENDPOINT_BULK_IN);
    return status;
}

TransferStatus SimCamera::VendorRequest(const usb::SetupPacket& setup, std::uint8_t* data, std::uint32_t& transferred,
                                        bool& dataReady)
{
    // Asked again because the lock was free since IsPresent, and the camera may have gone
    // meanwhile.
    if (!present_) return TransferStatus::NoDevice;
    const bool in = (setup.bmRequestType & usb::REQUEST_DIRECTION_IN) != 0;
    switch (setup.bRequest) {
    case REQUEST_ANNOUNCE_OUT:
        if (in) return TransferStatus::Stall;
        announcedOutBytes_ = ByteCount(setup);
        requestBytes_.clear();
        return TransferStatus::Success;

    case REQUEST_START:
        if (in) return TransferStatus::Stall;
        pendingCommand_ = setup.wValue;
        // Only arms the command. With busyPolls_ at 2, two status polls answer busy and the third
        // runs it. requestBytes_ is kept, as the request's data may already be there.
        busyRemaining_ = busyPolls_;
        resultCode_ = 0;
        subCode_ = 0;
        replyWords_.clear();
        bulkIn_.clear();
        return TransferStatus::Success;

    case REQUEST_STATUS: {
        if (!in) return TransferStatus::Stall;
        // Comes before the count, so an unanswered poll adds nothing to statusPolls_ and does not
        // bring vanishAfterPolls_ nearer to its end.
        if (statusUnanswered_) return TransferStatus::Nak;
        ++statusPolls_;
        std::uint8_t status[8];
        if (pendingCommand_ && busyRemaining_ > 0) {
            --busyRemaining_;
            // Busy is four bytes of 0xFF, followed by a reply length of 0.
            std::memset(status, 0xFF, 4);
            std::memset(status + 4, 0, 4);
        } else {
            // Runs before the status is filled in, so this same poll already reports the command's
            // result.
            if (pendingCommand_) RunCommandLocked();
            FillStatusLocked(status);
        }
        // The smallest limit wins. With statusBytes_ at 0 the answer succeeds but is empty, and
        // data is not touched.
        transferred = std::min<std::uint32_t>({setup.wLength, statusBytes_.value_or(sizeof status), sizeof status});
        if (transferred != 0) std::memcpy(data, status, transferred);
        // Counted down after the answer is made: with 1 set, this poll is still answered and the
        // next one finds no device.
        if (vanishAfterPolls_ && --*vanishAfterPolls_ == 0) {
            vanishAfterPolls_.reset();
            present_ = false;
        }
        return TransferStatus::Success;
    }

    case REQUEST_ANNOUNCE_IN: {
        if (in) return TransferStatus::Stall;
        // Lets a host skip the status polls when the command is not busy. While it is busy,
        // replyWords_ is still empty from the start request, so nothing is queued.
        if (pendingCommand_ && busyRemaining_ == 0) RunCommandLocked();
        bulkIn_.clear();
        replyBytesSent_ = 0;
        std::size_t words = replyWords_.size();
        if (deliveredWordLimit_) words = std::min<std::size_t>(words, *deliveredWordLimit_);
        // Three reply words with a limit of 2 and 100 bytes announced give 8 bytes. replyWords_
        // itself stays whole, so another announcement sends the reply again from its first word.
        const std::size_t bytes = std::min<std::size_t>(words * 4, ByteCount(setup));
        // Most significant byte first: byte 5 is word 1 shifted right by 16.
        for (std::size_t at = 0; at < bytes; ++at)
            bulkIn_.push_back(static_cast<std::uint8_t>(replyWords_[at / 4] >> (24 - 8 * (at % 4))));
        dataReady = !bulkIn_.empty();
        return TransferStatus::Success;
    }

    default:
        return TransferStatus::Stall;
    }
}

// Needs lock_ held and pendingCommand_ set. Clearing pendingCommand_ at once makes each start run
// its command only once.
void SimCamera::RunCommandLocked()
{
    const std::uint16_t command = *pendingCommand_;
    pendingCommand_.reset();
    const std::vector<std::uint32_t> request = BigEndianWords(requestBytes_);
    lastRequestWords_ = request;
    lastCommand_ = command;
    ++commandCount_;
    resultCode_ = 0;
    subCode_ = 0;
    replyWords_.clear();

    switch (command) {
    case COMMAND_READ:
        replyWords_.push_back(readReplyWord0_);
        for (std::int32_t value : values_) replyWords_.push_back(static_cast<std::uint32_t>(value));
        break;
    case COMMAND_WRITE: {
        std::uint32_t refusal = writeRefusal_;
        // Word 0 counts the words after it, word 1 the values, and the values begin at word 3. The
        // size is tested first because the other tests index into request. Extra words at the end
        // are ignored.
        const bool wellFormed =
            request.size() >= 3 + VALUE_COUNT && request[0] == 2 + VALUE_COUNT && request[1] == VALUE_COUNT;
        if (!wellFormed) refusal = WRITE_REFUSED_MALFORMED;
        // All values change or none does; a refused write leaves them as they were.
        if (refusal == 0)
            for (std::size_t i = 0; i < VALUE_COUNT; ++i) values_[i] = static_cast<std::int32_t>(request[3 + i]);
        replyWords_.push_back(1);
        // A refusal shows only here in the reply: resultCode_ stays 0, so the status alone looks
        // like success.
        replyWords_.push_back(refusal);
        break;
    }
    default:
        resultCode_ = RESULT_UNKNOWN_COMMAND;
        break;
    }
}

void SimCamera::FillStatusLocked(std::uint8_t* status) const
{
    // Replaces finished answers only; a busy poll never gets here.
    if (statusOverride_) {
        std::memcpy(status, statusOverride_->data(), 8);
        return;
    }
    // Word 0 of a reply is not counted, so the two words of a write reply report 1. The test for
    // empty keeps 0 - 1 from wrapping round.
    std::uint32_t replyLength = replyWords_.empty() ? 0 : static_cast<std::uint32_t>(replyWords_.size() - 1);
    if (replyLengthOverride_) replyLength = *replyLengthOverride_;
    status[0] = resultCode_;
    status[1] = subCode_;
    status[2] = 0;
    status[3] = 0;
    // Least significant byte first, unlike the reply words: 300 goes out as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) status[4 + i] = static_cast<std::uint8_t>(replyLength >> (8 * i));
}

TransferStatus SimCamera::DataTransfer(std::uint8_t endpointAddress, std::uint8_t* data, std::uint32_t length,
                                       std::uint32_t& transferred)
{
    transferred = 0;
    std::lock_guard<std::mutex> guard(lock_);
    if (!present_) return TransferStatus::NoDevice;
    // An armed halt takes effect before the check below, so this very transfer stalls. It uses up
    // one armed entry, but the endpoint stays halted until ResetEndpoint or ResetPort.
    const auto armed = std::find(haltAtNextTransfer_.begin(), haltAtNextTransfer_.end(), endpointAddress);
    if (armed != haltAtNextTransfer_.end()) {
        haltAtNextTransfer_.erase(armed);
        halted_.push_back(endpointAddress);
    }
    if (std::find(halted_.begin(), halted_.end(), endpointAddress) != halted_.end()) return TransferStatus::Stall;
    switch (endpointAddress) {
    case ENDPOINT_BULK_OUT: {
        if (requestDataRefused_ || SilentLocked()) return TransferStatus::Nak;
        // Cannot go below zero, since no insert exceeds the room left.
        const std::size_t room = MAX_REQUEST_BYTES - requestBytes_.size();
        requestBytes_.insert(requestBytes_.end(), data, data + std::min<std::size_t>(length, room));
        // Reports the full length even when the excess was dropped, so the host sees an ordinary
        // success.
        transferred = length;
        return TransferStatus::Success;
    }
    case ENDPOINT_BULK_IN: {
        if (bulkIn_.empty() || SilentLocked()) return TransferStatus::Nak;
        transferred = static_cast<std::uint32_t>(std::min<std::size_t>(length, bulkIn_.size()));
        // The product is taken in 64 bits so that a large word count cannot overflow. With 2 words
        // set, a first transfer of 12 bytes hangs with nothing delivered, while one of exactly 8
        // is delivered and the camera hangs after it.
        if (stopAfterReplyWords_ &&
            std::uint64_t(replyBytesSent_) + transferred > std::uint64_t(*stopAfterReplyWords_) * 4) {
            // The transfer would run past the point where the camera hangs:
            // it hangs now, and this transfer gets nothing.
            hung_ = true;
            transferred = 0;
            return TransferStatus::Nak;
        }
        replyBytesSent_ += transferred;
        if (stopAfterReplyWords_ && replyBytesSent_ == std::uint64_t(*stopAfterReplyWords_) * 4) hung_ = true;
        std::copy_n(bulkIn_.begin(), transferred, data);
        // What did not fit stays queued: of 100 bytes, a transfer of 64 leaves 36 for the next.
        bulkIn_.erase(bulkIn_.begin(), bulkIn_.begin() + transferred);
        return TransferStatus::Success;
    }
    case ENDPOINT_INTERRUPT_IN:
        // The camera has no events to report.
        return TransferStatus::Nak;
    default:
        return TransferStatus::Stall;
    }
}

void SimCamera::ResetEndpoint(std::uint8_t endpointAddress)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Removes every entry for the endpoint, as it may be listed more than once. A halt armed for a
    // later transfer remains.
    std::erase(halted_, endpointAddress);
}

void SimCamera::HaltEndpointAtNextTransfer(std::uint8_t endpointAddress)
{
    std::lock_guard<std::mutex> guard(lock_);
    haltAtNextTransfer_.push_back(endpointAddress);
}

bool SimCamera::IsEndpointHalted(std::uint8_t endpointAddress) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return std::find(halted_.begin(), halted_.end(), endpointAddress) != halted_.end();
}

void SimCamera::SetStatusBytes(std::optional<std::uint32_t> bytes)
{
    std::lock_guard<std::mutex> guard(lock_);
    statusBytes_ = bytes;
}

// ClearProtocolLocked leaves hung_ alone, so neither a port reset nor a return of the device ends
// the silence; StopAnsweringAfterReplyWords does.
bool SimCamera::SilentLocked() const
{
    return hung_;
}

// Call without lock_ held. Endpoint 0 is included because control requests can be left unanswered
// too.
void SimCamera::NotifyAllEndpoints()
{
    for (std::uint8_t endpoint : {std::uint8_t{0}, ENDPOINT_BULK_OUT, ENDPOINT_BULK_IN, ENDPOINT_INTERRUPT_IN})
        NotifyDataReady(endpoint);
}

void SimCamera::ResetPort()
{
    {
        std::lock_guard<std::mutex> guard(standardLock_);
        DeviceModel::ResetPort();
    }
    std::lock_guard<std::mutex> guard(lock_);
    ClearProtocolLocked();
    // A port reset returns every endpoint to its default state.
    halted_.clear();
}

// Forgets the exchange under way but keeps the values, the counters and the injected faults. Needs
// lock_ held.
void SimCamera::ClearProtocolLocked()
{
    requestBytes_.clear();
    announcedOutBytes_ = 0;
    pendingCommand_.reset();
    busyRemaining_ = 0;
    resultCode_ = 0;
    subCode_ = 0;
    replyWords_.clear();
    bulkIn_.clear();
}

Values SimCamera::GetValues() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return values_;
}

void SimCamera::SetValues(const Values& values)
{
    std::lock_guard<std::mutex> guard(lock_);
    values_ = values;
}

std::int32_t SimCamera::Value(std::size_t item) const
{
    std::lock_guard<std::mutex> guard(lock_);
    // An item out of range throws std::out_of_range.
    return values_.at(item);
}

void SimCamera::SetValue(std::size_t item, std::int32_t value)
{
    std::lock_guard<std::mutex> guard(lock_);
    values_.at(item) = value;
}

void SimCamera::SetBusyPolls(std::uint32_t polls)
{
    std::lock_guard<std::mutex> guard(lock_);
    busyPolls_ = polls;
}

void SimCamera::SetReplyLengthOverride(std::optional<std::uint32_t> replyLength)
{
    std::lock_guard<std::mutex> guard(lock_);
    replyLengthOverride_ = replyLength;
}

void SimCamera::SetDeliveredWordLimit(std::optional<std::uint32_t> words)
{
    std::lock_guard<std::mutex> guard(lock_);
    deliveredWordLimit_ = words;
}

void SimCamera::SetStatusOverride(std::optional<std::array<std::uint8_t, 8>> status)
{
    std::lock_guard<std::mutex> guard(lock_);
    statusOverride_ = status;
}

void SimCamera::SetReadReplyWord0(std::uint32_t word0)
{
    std::lock_guard<std::mutex> guard(lock_);
    readReplyWord0_ = word0;
}

void SimCamera::SetWriteRefusal(std::uint32_t code)
{
    std::lock_guard<std::mutex> guard(lock_);
    writeRefusal_ = code;
}

void SimCamera::VanishAfterPolls(std::optional<std::uint32_t> polls)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Zero must act at once: stored, it would wrap round at the next poll's decrement instead of
    // reaching 0.
    if (polls && *polls == 0) {
        present_ = false;
        vanishAfterPolls_.reset();
        return;
    }
    vanishAfterPolls_ = polls;
}

void SimCamera::SetStatusUnanswered(bool unanswered)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        statusUnanswered_ = unanswered;
    }
    NotifyAllEndpoints();
}

void SimCamera::SetRequestDataRefused(bool refused)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        requestDataRefused_ = refused;
    }
    NotifyAllEndpoints();
}

void SimCamera::StopAnsweringAfterReplyWords(std::optional<std::uint32_t> words)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopAfterReplyWords_ = words;
        // Any call wakes a hung camera, even one without a count. Bytes sent since the last
        // inbound announcement still count towards the new limit.
        hung_ = false;
    }
    NotifyAllEndpoints();
}

void SimCamera::StopAnswering()
{
    std::lock_guard<std::mutex> guard(lock_);
    hung_ = true;
}

void SimCamera::SetPresent(bool present)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Only a return from absence clears the exchange; setting a present camera present again
    // leaves a running command alone.
    if (present && !present_) ClearProtocolLocked();
    present_ = present;
    vanishAfterPolls_.reset();
}

bool SimCamera::IsPresent() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return present_;
}

std::uint32_t SimCamera::CommandCount() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return commandCount_;
}

std::optional<std::uint16_t> SimCamera::LastCommand() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return lastCommand_;
}

std::uint32_t SimCamera::StatusPollCount() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return statusPolls_;
}

std::vector<std::uint32_t> SimCamera::LastRequestWords() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return lastRequestWords_;
}

}  // namespace simcamera
