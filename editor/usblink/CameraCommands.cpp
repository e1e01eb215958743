/*
 * Builds requests and checks replies in host order, with one in-place byte swap between that form
 * and the wire. A caller builds, swaps, exchanges and swaps back before it checks or takes the
 * reply.
 */
#include "CameraCommands.h"

int SwapCommandFrameWords(std::uint32_t* frame)
{
    // Swapping twice restores a word: 0x000001E1 becomes 0xE1010000, then 0x000001E1 again.
    for (int i = 0; i < COMMAND_FRAME_WORDS - 1; ++i) {
        const std::uint32_t w = frame[i];
        frame[i] = (w >> 24) | ((w >> 8) & 0x0000FF00u) | ((w << 8) & 0x00FF0000u) | (w << 24);
    }
    return 1;
}

void BuildReadRequest(CommandFrame& frame)
{
    frame.Words[0] = READ_REQUEST_WORDS - 1;
    frame.Words[1] = CAMERA_VALUE_COUNT;
    frame.Words[2] = 0;
}

void BuildWriteRequest(CommandFrame& frame, const std::int32_t* values)
{
    for (std::int32_t i = 0; i < CAMERA_VALUE_COUNT; ++i) frame.Words[3 + i] = static_cast<std::uint32_t>(values[i]);
    frame.Words[0] = WRITE_REQUEST_WORDS - 1;
    frame.Words[1] = frame.Words[0] - 2;
    frame.Words[2] = 0;
}

bool ReadReplyComplete(const CommandFrame& frame, std::int32_t announcedWords, std::int32_t receivedWords)
{
    // With 482 words announced and 400 received this is false, so leftover request words are not
    // taken as values.
    return announcedWords >= READ_REPLY_WORDS && receivedWords == announcedWords && frame.Words[0] != 0;
}

void TakeReadValues(const CommandFrame& frame, std::int32_t* values)
{
    for (std::int32_t i = 0; i < CAMERA_VALUE_COUNT; ++i) values[i] = static_cast<std::int32_t>(frame.Words[1 + i]);
}

bool WriteAccepted(const CommandFrame& frame)
{
    return frame.Words[1] == 0;
}
