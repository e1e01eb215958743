// The editor's READ ($9) and WRITE ($8) as its buttons run them, without the
// window: open the camera, one exchange, close. What the window would show
// comes back as the message text (empty when the command succeeded).
#pragma once

#include <CameraCommands.h>
#include <UsbConnection.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace libusbtest {

using CameraValues = std::array<std::int32_t, CAMERA_VALUE_COUNT>;

struct CommandRun {
    std::int32_t openResult = -1;
    std::int32_t exchangeResult = 0;
    std::int32_t replyWords = 0;
    std::int32_t receivedWords = 0;
    CameraValues values{};
    std::string message; // the editor's message box, or empty
};

inline CommandRun RunRead()
{
    CommandRun run;
    auto descriptors = std::make_unique<std::uint8_t[]>(DESCRIPTOR_BUFFER_SIZE);
    std::uint8_t inPipe = 0, outPipe = 0;
    run.openResult = OpenCamera(0, descriptors.get(), inPipe, outPipe);
    if (run.openResult != OPEN_CAMERA_OK) {
        run.message = "Error: Can't open USB !";
        return run;
    }
    auto frame = std::make_unique<CommandFrame>();
    BuildReadRequest(*frame);
    SwapCommandFrameWords(frame->Words);
    std::uint8_t subCode = 0;
    run.exchangeResult = ExchangeCommand(COMMAND_CODE_READ, READ_REQUEST_WORDS, *frame, run.replyWords, *frame,
                                         subCode, &run.receivedWords);
    SwapCommandFrameWords(frame->Words);
    if (ReadReplyComplete(*frame, run.replyWords, run.receivedWords))
        TakeReadValues(*frame, run.values.data());
    else
        run.message = "Error: ADJ read";
    CloseCamera();
    return run;
}

inline CommandRun RunWrite(const CameraValues& values)
{
    CommandRun run;
    auto descriptors = std::make_unique<std::uint8_t[]>(DESCRIPTOR_BUFFER_SIZE);
    std::uint8_t inPipe = 0, outPipe = 0;
    run.openResult = OpenCamera(0, descriptors.get(), inPipe, outPipe);
    if (run.openResult != OPEN_CAMERA_OK) {
        run.message = "Error: Can't open USB !";
        return run;
    }
    auto frame = std::make_unique<CommandFrame>();
    BuildWriteRequest(*frame, values.data());
    SwapCommandFrameWords(frame->Words);
    std::uint8_t subCode = 0;
    run.exchangeResult = ExchangeCommand(COMMAND_CODE_WRITE, WRITE_REQUEST_WORDS, *frame, run.replyWords, *frame,
                                         subCode, &run.receivedWords);
    SwapCommandFrameWords(frame->Words);
    if (!WriteAccepted(*frame))
        run.message = "Error: ADJ write";
    CloseCamera();
    return run;
}

} // namespace libusbtest
