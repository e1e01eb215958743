/*
 * Moves one command through the pipes and control requests of the global CameraConnection.
 * ExchangeCommand sends the request, starts the command, polls until the status is no longer busy,
 * then reads the number of words that status announced. Transfers are counted in whole 4-byte
 * words, and LastCommandStatus carries the latest delivered status from one command to the next.
 */
#include "CommandExchange.h"

#include <cstring>

CommandStatus LastCommandStatus{};

namespace {

constexpr std::uint32_t BUSY_MARK = 0xFFFFFFFFu;
constexpr std::int32_t SELECTOR_VENDOR = 0;

std::uint32_t StatusMark(const CommandStatus& status)
{
    // Covers the first four status bytes: ResultCode, SubCode and both Reserved bytes. All four
    // must be 0xFF to mean busy, so a ResultCode of 255 alone is still a result. The mark reads
    // the same in either byte order.
    std::uint32_t mark;
    std::memcpy(&mark, &status, sizeof mark);
    return mark;
}

std::uint32_t LittleEndian32(std::uint32_t wire)
{
    std::uint8_t bytes[4];
    std::memcpy(bytes, &wire, sizeof bytes);
    return bytes[0] | (static_cast<std::uint32_t>(bytes[1]) << 8) | (static_cast<std::uint32_t>(bytes[2]) << 16) |
           (static_cast<std::uint32_t>(bytes[3]) << 24);
}

}  // namespace

std::int32_t AnnounceBytes(std::uint8_t request, std::uint32_t byteCount)
{
    // A full WRITE request is 484 words or 1936 bytes (0x790), which gives wValue 0 and wIndex
    // 0x0790.
    return UsbControlRequest(CameraConnection.DeviceHandle, USB_DIRECTION_HOST_TO_DEVICE, SELECTOR_VENDOR, request,
                             static_cast<std::uint16_t>(byteCount >> 16),
                             static_cast<std::uint16_t>(byteCount & 0xFFFF), 0, nullptr);
}

std::int32_t SendWords(CommandFrame& frame, std::int32_t wordCount)
{
    std::uint32_t words;
    if (wordCount <= 0) {
        frame.Words[0] = 0;
        words = 1;
    } else {
        words = wordCount < COMMAND_FRAME_WORDS ? static_cast<std::uint32_t>(wordCount) : COMMAND_FRAME_WORDS;
    }
    const std::uint32_t bytes = words * 4;
    AnnounceBytes(CAMERA_REQUEST_ANNOUNCE_OUT, bytes);
    DWORD written = 0;
    WriteFile(CameraConnection.OutPipeHandle, frame.Words, bytes, &written, nullptr);
    return static_cast<std::int32_t>(written / 4);
}

std::int32_t StartCommand(std::uint16_t commandCode)
{
    return UsbControlRequest(CameraConnection.DeviceHandle, USB_DIRECTION_HOST_TO_DEVICE, SELECTOR_VENDOR,
                             CAMERA_REQUEST_START, commandCode, 0, 0, nullptr);
}

std::int32_t PollStatus(std::int32_t& replyWordCount, std::uint8_t& subCode)
{
    replyWordCount = 0;
    subCode = 0;
    CommandStatus status = LastCommandStatus;
    const std::int32_t failed = UsbControlRequest(CameraConnection.DeviceHandle, USB_DIRECTION_DEVICE_TO_HOST,
                                                  SELECTOR_VENDOR, CAMERA_REQUEST_STATUS, 0, 0, sizeof status, &status);
    // A camera that has gone cannot answer; waiting on its last "busy"
    // would never end.
    if (failed != 0) return POLL_NO_STATUS;
    LastCommandStatus = status;

    if (StatusMark(status) == BUSY_MARK) return POLL_BUSY;
    // 32-bit arithmetic: ReplyLength 0xFFFFFFFF gives 0 as well.
    replyWordCount = static_cast<std::int32_t>(LittleEndian32(status.ReplyLength) + 1u);
    // Length 0 means no reply, so the 1 computed above is undone; length 481 keeps its 482, a
    // whole READ reply.
    if (LittleEndian32(status.ReplyLength) == 0) replyWordCount = 0;
    subCode = status.SubCode;
    return status.ResultCode;
}

std::int32_t ReceiveWords(CommandFrame& frame, std::int32_t wordCount)
{
    if (wordCount == 0) {
        frame.Words[0] = 0;
        return 0;
    }
    // The camera decides the reply's length; the frame decides how much of
    // it there is room for.
    const std::uint32_t asked = static_cast<std::uint32_t>(wordCount);
    // An announced 2000 words is cut to 1024, so the returned count then differs from the
    // announced one.
    const std::uint32_t words = asked < COMMAND_FRAME_WORDS ? asked : COMMAND_FRAME_WORDS;
    const std::uint32_t bytes = words * 4;
    AnnounceBytes(CAMERA_REQUEST_ANNOUNCE_IN, bytes);
    DWORD read = 0;
    ReadFile(CameraConnection.InPipeHandle, frame.Words, bytes, &read, nullptr);
    // A trailing partial word is dropped: 10 bytes count as 2 words.
    return static_cast<std::int32_t>(read / 4);
}

std::int32_t ExchangeCommand(std::uint16_t commandCode, std::int32_t requestWordCount, CommandFrame& request,
                             std::int32_t& replyWordCount, CommandFrame& reply, std::uint8_t& subCode,
                             std::int32_t* receivedWordCount)
{
    // The request is sent before any reply is read, so a caller may pass the same frame for both.
    SendWords(request, requestWordCount);
    StartCommand(commandCode);
    std::int32_t result;
    do {
        result = PollStatus(replyWordCount, subCode);
        // The pause also follows the last poll, so the reply is read about one interval after the
        // final status.
        Sleep(STATUS_POLL_INTERVAL_MS);
    } while (result == POLL_BUSY);
    const std::int32_t received = ReceiveWords(reply, replyWordCount);
    if (receivedWordCount) *receivedWordCount = received;
    return result;
}
