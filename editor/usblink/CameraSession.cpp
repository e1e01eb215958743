/*
 * Runs camera commands over one open connection, reusing a single heap frame for request and
 * reply. Each command builds its request, swaps it, exchanges, swaps back and checks the reply.
 * The handles sit in the global CameraConnection, so Open must succeed first; until then both
 * commands return false and leave LastExchange as it was.
 */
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
    // A repeated Open keeps the current handles; opening again would overwrite them in the global
    // connection.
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
    last_ = Exchange{};
    last_.result = ExchangeCommand(COMMAND_CODE_READ, READ_REQUEST_WORDS, frame, last_.replyWords, frame, last_.subCode,
                                   &last_.receivedWords);
    SwapCommandFrameWords(frame.Words);

    // Only a reply that arrived whole replaces the values; a missing or cut
    // reply would otherwise leave the request's words in them.
    if (!ReadReplyComplete(frame, last_.replyWords, last_.receivedWords)) return false;
    TakeReadValues(frame, values);
    return true;
}

bool CameraSession::WriteValues(const std::int32_t* values)
{
    if (!open_) return false;
    CommandFrame& frame = *frame_;
    BuildWriteRequest(frame, values);
    SwapCommandFrameWords(frame.Words);
    last_ = Exchange{};
    last_.result = ExchangeCommand(COMMAND_CODE_WRITE, WRITE_REQUEST_WORDS, frame, last_.replyWords, frame,
                                   last_.subCode, &last_.receivedWords);
    SwapCommandFrameWords(frame.Words);
    // The request put 481 in word 1, so an exchange that brought no reply still reads as refused.
    return WriteAccepted(frame);
}
