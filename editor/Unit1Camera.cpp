// The camera commands READ ($9) and WRITE ($8) of the main window. Each click
// opens the camera, runs one command exchange and closes the camera again;
// the frames and the reply checks live in the USB link, this file only ties
// them to the window.
#include "Unit1.h"

#include <memory>

#include "usblink/CameraCommands.h"
#include "usblink/UsbConnection.h"

// Both commands move the record whole: TakeReadValues fills and
// BuildWriteRequest reads the record's values through a bare pointer.
static_assert(CAMERA_VALUE_COUNT == ItemCount, "a camera command moves every item of the record");

namespace {

// Closes the camera when the command ends, however it ends: after its
// message box has been dismissed, or when ParseValues refuses a value.
class OpenCameraScope {
public:
    OpenCameraScope() = default;
    ~OpenCameraScope() { CloseCamera(); }
    OpenCameraScope(const OpenCameraScope&) = delete;
    OpenCameraScope& operator=(const OpenCameraScope&) = delete;
};

// The buffers one command owns for its length.
struct CommandBuffers {
    std::unique_ptr<CommandFrame> Frame = std::make_unique<CommandFrame>();
    std::unique_ptr<std::uint8_t[]> Descriptors = std::make_unique<std::uint8_t[]>(DESCRIPTOR_BUFFER_SIZE);
};

// The first step of both commands: opens the camera into the command's
// descriptor buffer. When it cannot be opened, shows the open error and
// returns false; nothing is left open then.
bool OpenCameraForCommand(CommandBuffers& buffers)
{
    std::uint8_t inPipeIndex = 0;
    std::uint8_t outPipeIndex = 0;
    if (OpenCamera(0, buffers.Descriptors.get(), inPipeIndex, outPipeIndex) == OPEN_CAMERA_OK) return true;
    vcl::ShowMessage("Error: Can't open USB !");
    return false;
}

} // namespace

int TForm1::SwapFrameWords(std::uint32_t* frame)
{
    return SwapCommandFrameWords(frame);
}

void TForm1::Button4Click(vcl::TObject* Sender)
{
    (void)Sender;
    CommandBuffers buffers;
    CommandFrame& frame = *buffers.Frame;
    if (!OpenCameraForCommand(buffers)) return;
    OpenCameraScope camera;

    BuildReadRequest(frame);
    SwapFrameWords(frame.Words);
    std::int32_t replyWords = 0;
    std::int32_t receivedWords = 0;
    std::uint8_t subCode = 0;
    ExchangeCommand(COMMAND_CODE_READ, READ_REQUEST_WORDS, frame, replyWords, frame, subCode, &receivedWords);
    SwapFrameWords(frame.Words);

    // Only a reply that arrived whole replaces the record; a missing or cut
    // reply would otherwise leave the request's words in the values.
    if (ReadReplyComplete(frame, replyWords, receivedWords)) {
        TakeReadValues(frame, AdjValues.data());
        ShowValues();
    } else {
        vcl::ShowMessage("Error: ADJ read");
    }
}

void TForm1::Button5Click(vcl::TObject* Sender)
{
    (void)Sender;
    CommandBuffers buffers;
    CommandFrame& frame = *buffers.Frame;
    if (!OpenCameraForCommand(buffers)) return;
    OpenCameraScope camera;

    // A value the grid cannot convert ends the command here, before
    // anything is sent; the platform shows the conversion error.
    ParseValues();

    BuildWriteRequest(frame, AdjValues.data());
    SwapFrameWords(frame.Words);
    std::int32_t replyWords = 0;
    std::uint8_t subCode = 0;
    ExchangeCommand(COMMAND_CODE_WRITE, WRITE_REQUEST_WORDS, frame, replyWords, frame, subCode);
    SwapFrameWords(frame.Words);

    if (!WriteAccepted(frame))
        vcl::ShowMessage("Error: ADJ write");
}
