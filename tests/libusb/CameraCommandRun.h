// The editor's READ ($9) and WRITE ($8) as its buttons run them, through the
// USB link's CameraSession, without the window. What the window would show
// comes back as the message text (empty when the command succeeded).
#pragma once

#include <CameraSession.h>

#include <array>
#include <cstdint>
#include <string>

namespace libusbtest {

using CameraValues = std::array<std::int32_t, CAMERA_VALUE_COUNT>;

struct CommandRun {
    std::int32_t openResult = -1;
    std::int32_t exchangeResult = 0;
    std::int32_t replyWords = 0;
    std::int32_t receivedWords = 0;
    CameraValues values{};
    std::string message;  // the editor's message box, or empty
};

inline void TakeExchange(const CameraSession& camera, CommandRun& run)
{
    run.exchangeResult = camera.LastExchange().result;
    run.replyWords = camera.LastExchange().replyWords;
    run.receivedWords = camera.LastExchange().receivedWords;
}

inline CommandRun RunRead()
{
    CommandRun run;
    CameraSession camera;
    run.openResult = camera.Open();
    if (run.openResult != OPEN_CAMERA_OK) {
        run.message = "Error: Can't open USB !";
        return run;
    }
    if (!camera.ReadValues(run.values.data())) run.message = "Error: ADJ read";
    TakeExchange(camera, run);
    return run;
}

inline CommandRun RunWrite(const CameraValues& values)
{
    CommandRun run;
    CameraSession camera;
    run.openResult = camera.Open();
    if (run.openResult != OPEN_CAMERA_OK) {
        run.message = "Error: Can't open USB !";
        return run;
    }
    if (!camera.WriteValues(values.data())) run.message = "Error: ADJ write";
    TakeExchange(camera, run);
    return run;
}

}  // namespace libusbtest
