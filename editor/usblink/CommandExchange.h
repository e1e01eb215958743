// One command exchange with the camera: the request words out over bulk-out,
// the start request, status polls every 100 ms while the camera is busy, and
// the reply words in over bulk-in, each bulk transfer announced by a vendor
// control request carrying its byte count. Needs an open UsbConnection.
#pragma once

#include <cstdint>

#include "UsbConnection.h"

constexpr std::int32_t COMMAND_FRAME_WORDS = 1024;

// One command's request and, in the same place, its reply. Words are moved
// exactly as they lie in memory; putting them into the camera's big-endian
// order is the caller's task.
struct CommandFrame {
    std::uint32_t Words[COMMAND_FRAME_WORDS];
};

// The camera's status as the status request returns it (not byte-swapped).
struct CommandStatus {
    std::uint8_t ResultCode;
    std::uint8_t SubCode;
    std::uint8_t Reserved[2];
    std::uint32_t ReplyLength;  // as it arrived: little-endian
};
static_assert(sizeof(CommandStatus) == 8, "the status is 8 bytes on the wire");

// The camera's request codes.
constexpr std::uint8_t CAMERA_REQUEST_ANNOUNCE_OUT = 0x4F;  // 'O'
constexpr std::uint8_t CAMERA_REQUEST_START = 0x24;  // '$'
constexpr std::uint8_t CAMERA_REQUEST_STATUS = 0x53;  // 'S'
constexpr std::uint8_t CAMERA_REQUEST_ANNOUNCE_IN = 0x49;  // 'I'

// Time between status polls.
constexpr std::uint32_t STATUS_POLL_INTERVAL_MS = 100;

// PollStatus results besides the ResultCode 0..255.
constexpr std::int32_t POLL_BUSY = -1;
// The status request itself failed: nothing came back from the camera
// (it was unplugged, or the library lost it). Ends the exchange.
constexpr std::int32_t POLL_NO_STATUS = -2;

// The status the last poll delivered; all zero at start, kept for the whole
// run. A poll that delivers nothing leaves it as it was.
extern CommandStatus LastCommandStatus;

// Runs one command. Sends `requestWordCount` words of `request`, starts
// `commandCode`, polls until the camera is no longer busy and reads the reply
// into `reply`. Hands out the reply word count the camera announced
// (ReplyLength + 1, or 0 for none) and its SubCode; returns its ResultCode.
// When the status request fails the exchange ends at once without reading:
// the reply word count is 0, word 0 of the reply is set to 0, and the result
// is POLL_NO_STATUS. `receivedWordCount`, when given, receives the number of
// whole reply words that actually arrived.
std::int32_t ExchangeCommand(std::uint16_t commandCode, std::int32_t requestWordCount, CommandFrame& request,
                             std::int32_t& replyWordCount, CommandFrame& reply, std::uint8_t& subCode,
                             std::int32_t* receivedWordCount = nullptr);

// Announces and writes `wordCount` words from word 0 of the frame (no more
// than the frame holds). A count of 0 or less sends one zero word and sets
// word 0 of the frame to 0. Returns the number of whole words written.
std::int32_t SendWords(CommandFrame& frame, std::int32_t wordCount);

// The start request with the command code; returns the library's result.
std::int32_t StartCommand(std::uint16_t commandCode);

// One status poll into LastCommandStatus. POLL_BUSY while the camera is busy
// (reply word count and SubCode 0); POLL_NO_STATUS when the request failed
// (reply word count and SubCode 0, LastCommandStatus unchanged); else the
// ResultCode, with reply word count ReplyLength + 1 (0 when ReplyLength is 0
// or 0xFFFFFFFF) and the SubCode.
std::int32_t PollStatus(std::int32_t& replyWordCount, std::uint8_t& subCode);

// Announces and reads `wordCount` words into the frame from word 0 on, never
// more than the frame holds (a count beyond it, or one that does not fit a
// signed 32-bit number, reads a whole frame). A count of 0 sets word 0 of the
// frame to 0 and moves nothing. Returns the number of whole words read.
std::int32_t ReceiveWords(CommandFrame& frame, std::int32_t wordCount);

// The announce request (0x4F or 0x49) for a byte count: high 16 bits in
// wValue, low 16 bits in wIndex. Returns the library's result.
std::int32_t AnnounceBytes(std::uint8_t request, std::uint32_t byteCount);
