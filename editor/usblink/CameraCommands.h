// The frames of the camera's READ ($9) and WRITE ($8) commands and the
// checks of their replies, apart from any window.
#pragma once

#include <cstdint>

#include "CommandExchange.h"

constexpr std::uint16_t COMMAND_CODE_WRITE = 8;
constexpr std::uint16_t COMMAND_CODE_READ = 9;

// Number of adjustment values a command moves.
constexpr std::int32_t CAMERA_VALUE_COUNT = 481;
// Request lengths in words, word 0 included.
constexpr std::int32_t READ_REQUEST_WORDS = 3;
constexpr std::int32_t WRITE_REQUEST_WORDS = 3 + CAMERA_VALUE_COUNT;
// A complete READ reply: word 0 and the values.
constexpr std::int32_t READ_REPLY_WORDS = 1 + CAMERA_VALUE_COUNT;

// Reverses the byte order of words 0 to 1022 in place; word 1023 stays.
// Applied before an exchange it gives the camera's big-endian words, and
// after it the reply's words in host order. Always 1.
int SwapCommandFrameWords(std::uint32_t* frame);

// Words 0, 1, 2 = 2, 481, 0.
void BuildReadRequest(CommandFrame& frame);

// Words 3 to 483 = the values; word 0 = 483, word 1 = 483 - 2, word 2 = 0.
void BuildWriteRequest(CommandFrame& frame, const std::int32_t* values);

// Whether a READ reply (in host order) can be taken: the bulk read delivered
// the whole reply the camera announced, at least word 0 and the 481 values,
// and word 0 is not 0.
bool ReadReplyComplete(const CommandFrame& frame, std::int32_t announcedWords, std::int32_t receivedWords);

// Copies words 1 to 481 of a READ reply into values[0] to values[480].
void TakeReadValues(const CommandFrame& frame, std::int32_t* values);

// Whether the camera accepted a WRITE: word 1 of the reply (host order) is 0.
bool WriteAccepted(const CommandFrame& frame);
