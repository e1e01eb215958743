#include "CameraSession.h"

CameraSession::CameraSession()
    : frame_(std::make_unique<CommandFrame>()), descriptors_(std::make_unique<std::uint8_t[]>(DESCRIPTOR_BUFFER_SIZE))
{
}

CameraSession::~CameraSession()
{
    if (open_) CloseCamera();
}

std::int32_t CameraSession::Open()
{
    if (open_) return OPEN_CAMERA_OK;
    std::uint8_t inPipeIndex = 0;
    std::uint8_t outPipeIndex = 0;
    const std::int32_t result = OpenCamera(0, descriptors_.get(), inPipeIndex, outPipeIndex);
    open_ = result == OPEN_CAMERA_OK;
    return result;
}

bool CameraSession::ReadValues(std::int32_t* values)
{
    if (!open_) return false;
    CommandFrame& frame = *frame_;
    BuildReadRequest(frame);
    SwapCommandFrameWords(frame.Words);
    std::int32_t replyWords = 0;
    std::int32_t receivedWords = 0;
    std::uint8_t subCode = 0;
    ExchangeCommand(COMMAND_CODE_READ, READ_REQUEST_WORDS, frame, replyWords, frame, subCode, &receivedWords);
    SwapCommandFrameWords(frame.Words);

    // Only a reply that arrived whole replaces the values; a missing or cut
    // reply would otherwise leave the request's words in them.
    if (!ReadReplyComplete(frame, replyWords, receivedWords)) return false;
    TakeReadValues(frame, values);
    return true;
}

bool CameraSession::WriteValues(const std::int32_t* values)
{
    if (!open_) return false;
    CommandFrame& frame = *frame_;
    BuildWriteRequest(frame, values);
    SwapCommandFrameWords(frame.Words);
    std::int32_t replyWords = 0;
    std::uint8_t subCode = 0;
    ExchangeCommand(COMMAND_CODE_WRITE, WRITE_REQUEST_WORDS, frame, replyWords, frame, subCode);
    SwapCommandFrameWords(frame.Words);
    return WriteAccepted(frame);
}
