// A simulated digital still camera on the wire: its USB descriptors, the four
// vendor requests of its command protocol, its bulk pipes, and the READ ($9)
// and WRITE ($8) commands over its 481 adjustment values. Tests use it
// directly, through the substitute library, under the simulated bus driver
// and behind the emulated libusb device; faults can be switched on at any
// time from a test thread while a bus thread drives the camera.
//
// The protocol as the camera speaks it:
//   0x4F  host to device, wValue:wIndex = byte count: the host is about to
//         write that many request bytes to bulk-out endpoint 0x01.
//   0x24  host to device, wValue = command code: runs the command on the
//         request bytes received since the last 0x4F.
//   0x53  device to host, 8 bytes: the status. Bytes 0..3 all 0xFF while the
//         command is busy; otherwise byte 0 the result code, byte 1 the sub
//         code, bytes 2..3 zero, bytes 4..7 the reply's word count after its
//         first word, little-endian.
//   0x49  host to device, wValue:wIndex = byte count: the camera puts that
//         many bytes of the reply (no more than it has) on bulk-in endpoint
//         0x82, which answers Nak while it holds nothing.
// Requests are accepted as vendor or class requests to any recipient.
// Words in requests and replies are big-endian.
//
// Commands:
//   READ  ($9): request 2, 481, 0. Reply 482 words: word 0 = 481 (non-zero:
//               success), then the 481 values. ReplyLength 481.
//   WRITE ($8): request 483, 481, 0, then the 481 values. Reply 2 words:
//               word 0 = 1 (one word follows), word 1 = 0 when the values
//               were stored, else a refusal code (the values stay as they
//               were). ReplyLength 1.
//   Other codes finish with result code 1 and an empty reply.
#pragma once

#include <usb/DeviceModel.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace simcamera {

// Our own identity on the bus (pid.codes test range).
constexpr std::uint16_t VENDOR_ID = 0x1209;
constexpr std::uint16_t PRODUCT_ID = 0x0007;

constexpr std::uint8_t ENDPOINT_BULK_OUT = 0x01;
constexpr std::uint8_t ENDPOINT_BULK_IN = 0x82;
constexpr std::uint8_t ENDPOINT_INTERRUPT_IN = 0x83;
constexpr std::uint16_t BULK_MAX_PACKET = 64;

constexpr std::uint8_t REQUEST_ANNOUNCE_OUT = 0x4F;  // 'O'
constexpr std::uint8_t REQUEST_START = 0x24;  // '$'
constexpr std::uint8_t REQUEST_STATUS = 0x53;  // 'S'
constexpr std::uint8_t REQUEST_ANNOUNCE_IN = 0x49;  // 'I'

constexpr std::uint16_t COMMAND_WRITE = 8;
constexpr std::uint16_t COMMAND_READ = 9;

constexpr std::size_t VALUE_COUNT = 481;
using Values = std::array<std::int32_t, VALUE_COUNT>;

// Items of the record the factory tool knows by meaning.
constexpr std::size_t FIRST_RESULT_FLAG = 417;
constexpr std::size_t LAST_RESULT_FLAG = 432;
constexpr std::size_t SERIAL_NUMBER_ITEM = 439;

// Write refusal code when the WRITE request itself is malformed.
constexpr std::uint32_t WRITE_REFUSED_MALFORMED = 1;
// Result code of a command code the camera does not know.
constexpr std::uint8_t RESULT_UNKNOWN_COMMAND = 1;

// A plausible camera's adjustment values: small calibration figures, every
// result flag set and a non-zero serial number in item 439.
Values FactoryValues();

class SimCamera : public usb::DeviceModel {
public:
    SimCamera();
    explicit SimCamera(const Values& values);

    // usb::DeviceModel
    std::vector<std::uint8_t> DeviceDescriptor() const override;
    std::vector<std::uint8_t> ConfigurationDescriptor(std::uint8_t index) const override;
    std::vector<std::uint8_t> StringDescriptor(std::uint8_t index, std::uint16_t languageId) const override;
    usb::TransferStatus ControlTransfer(const usb::SetupPacket& setup, std::uint8_t* data,
                                        std::uint32_t& transferred) override;
    usb::TransferStatus DataTransfer(std::uint8_t endpointAddress, std::uint8_t* data, std::uint32_t length,
                                     std::uint32_t& transferred) override;
    void ResetEndpoint(std::uint8_t endpointAddress) override;
    void ResetPort() override;

    // The adjustment values as the camera holds them.
    Values GetValues() const;
    void SetValues(const Values& values);
    std::int32_t Value(std::size_t item) const;
    void SetValue(std::size_t item, std::int32_t value);

    // --- Faults on demand. Each setting holds until changed. ---

    // Every later command answers busy to this many status polls before it
    // finishes (0: finished at the first poll).
    void SetBusyPolls(std::uint32_t polls);
    // Replaces the ReplyLength the status announces (the reply data stays as
    // the command made it); nullopt returns to the true length.
    void SetReplyLengthOverride(std::optional<std::uint32_t> replyLength);
    // Puts at most this many reply words on bulk-in, whatever was announced:
    // 0 gives a reply that never arrives (bulk-in keeps answering Nak);
    // nullopt delivers all of it.
    void SetDeliveredWordLimit(std::optional<std::uint32_t> words);
    // Replaces the 8 bytes of every finished status; nullopt returns to the
    // real status.
    void SetStatusOverride(std::optional<std::array<std::uint8_t, 8>> status);
    // Word 0 of the READ reply (481 normally; 0 reports failure).
    void SetReadReplyWord0(std::uint32_t word0);
    // A non-zero code refuses every WRITE with that code in reply word 1.
    void SetWriteRefusal(std::uint32_t code);
    // The camera vanishes after answering this many further status polls:
    // from then on every request and transfer answers NoDevice. nullopt
    // cancels a pending vanish.
    void VanishAfterPolls(std::optional<std::uint32_t> polls);
    // Status requests are answered Nak while set: the host asks and asks and
    // never hears the status.
    void SetStatusUnanswered(bool unanswered);
    // Bulk-out answers Nak while set: the camera never takes a request's data.
    void SetRequestDataRefused(bool refused);
    // The camera hangs partway through a reply: once this many of the
    // reply's words have gone out on bulk-in it answers nothing any more
    // (every request and transfer Nak'ed, as from a stalled firmware), and
    // a bulk-in transfer that would carry words past that point gets none of
    // them. nullopt makes it answer again.
    void StopAnsweringAfterReplyWords(std::optional<std::uint32_t> words);
    // The camera answers nothing from now on (its firmware has stalled),
    // plugged in again or not, until StopAnsweringAfterReplyWords(nullopt).
    void StopAnswering();
    // The next bulk transfer on this endpoint is answered STALL, and the
    // endpoint stays halted (every transfer STALL) until the host clears the
    // halt with CLEAR_FEATURE(ENDPOINT_HALT) or resets the port, as a real
    // endpoint does.
    void HaltEndpointAtNextTransfer(std::uint8_t endpointAddress);
    bool IsEndpointHalted(std::uint8_t endpointAddress) const;
    // Status requests return at most this many of their 8 bytes (a short
    // data stage); nullopt returns all of them.
    void SetStatusBytes(std::optional<std::uint32_t> bytes);

    // Unplugs the camera at once (NoDevice from now on) or plugs it back in
    // (fresh protocol state, values kept).
    void SetPresent(bool present);
    bool IsPresent() const;

    // --- What the camera saw. ---
    std::uint32_t CommandCount() const;
    std::optional<std::uint16_t> LastCommand() const;
    std::uint32_t StatusPollCount() const;
    // The request words (host order) the last command ran on.
    std::vector<std::uint32_t> LastRequestWords() const;

private:
    usb::TransferStatus VendorRequest(const usb::SetupPacket& setup, std::uint8_t* data, std::uint32_t& transferred,
                                      bool& dataReady);
    void RunCommandLocked();
    void FillStatusLocked(std::uint8_t* status) const;
    void ClearProtocolLocked();
    bool SilentLocked() const;
    // Lets transfers the bus holds after a Nak try again.
    void NotifyAllEndpoints();

    mutable std::mutex lock_;
    // Serialises the standard requests that the base class answers.
    std::mutex standardLock_;

    Values values_;
    bool present_ = true;

    // Protocol state.
    std::vector<std::uint8_t> requestBytes_;
    std::uint32_t announcedOutBytes_ = 0;
    std::optional<std::uint16_t> pendingCommand_;
    std::uint32_t busyRemaining_ = 0;
    std::uint8_t resultCode_ = 0;
    std::uint8_t subCode_ = 0;
    std::vector<std::uint32_t> replyWords_;
    std::deque<std::uint8_t> bulkIn_;

    // Fault settings.
    std::uint32_t busyPolls_ = 0;
    std::optional<std::uint32_t> replyLengthOverride_;
    std::optional<std::uint32_t> deliveredWordLimit_;
    std::optional<std::array<std::uint8_t, 8>> statusOverride_;
    std::uint32_t readReplyWord0_ = VALUE_COUNT;
    std::uint32_t writeRefusal_ = 0;
    std::optional<std::uint32_t> vanishAfterPolls_;
    bool statusUnanswered_ = false;
    std::optional<std::uint32_t> statusBytes_;
    // Endpoints that stall their next transfer, and those halted.
    std::vector<std::uint8_t> haltAtNextTransfer_;
    std::vector<std::uint8_t> halted_;
    bool requestDataRefused_ = false;
    std::optional<std::uint32_t> stopAfterReplyWords_;
    // Reply bytes that went out on bulk-in since the last announcement.
    std::uint32_t replyBytesSent_ = 0;
    // The stop point was reached: nothing is answered until the fault is cleared.
    bool hung_ = false;

    // Observations.
    std::uint32_t commandCount_ = 0;
    std::optional<std::uint16_t> lastCommand_;
    std::uint32_t statusPolls_ = 0;
    std::vector<std::uint32_t> lastRequestWords_;
};

}  // namespace simcamera
