// One camera command from open to close, apart from any window: the camera
// is opened, READ ($9) or WRITE ($8) runs as one exchange, and the camera is
// closed when the session ends. The editor's buttons and the command-line
// program both run their commands through it.
#pragma once

#include <cstdint>
#include <memory>

#include "CameraCommands.h"
#include "UsbConnection.h"

class CameraSession {
public:
    CameraSession();
    // Closes the camera if Open succeeded.
    ~CameraSession();
    CameraSession(const CameraSession&) = delete;
    CameraSession& operator=(const CameraSession&) = delete;

    // OpenCamera on interface 0: OPEN_CAMERA_OK, or the failure result (and
    // nothing is open).
    std::int32_t Open();
    bool IsOpen() const { return open_; }

    // READ ($9): true when a whole reply with a non-zero word 0 arrived; only
    // then are values[0] to values[CAMERA_VALUE_COUNT - 1] replaced.
    bool ReadValues(std::int32_t* values);

    // WRITE ($8) of values[0] to values[CAMERA_VALUE_COUNT - 1]: true when
    // the camera accepted them.
    bool WriteValues(const std::int32_t* values);

    // What the last command's exchange gave, for telling why it failed.
    struct Exchange {
        std::int32_t result = 0;  // the ResultCode, or POLL_NO_STATUS
        std::int32_t replyWords = 0;  // announced by the camera (ReplyLength + 1, or 0)
        std::int32_t receivedWords = 0;  // whole reply words that arrived
        std::uint8_t subCode = 0;
    };
    const Exchange& LastExchange() const { return last_; }

private:
    Exchange last_;
    // The buffers one command owns for its length.
    std::unique_ptr<CommandFrame> frame_;
    std::unique_ptr<std::uint8_t[]> descriptors_;
    bool open_ = false;
};
