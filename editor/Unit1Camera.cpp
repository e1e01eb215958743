// The camera commands READ ($9) and WRITE ($8) of the main window. Each click
// opens the camera, runs one command exchange and closes the camera again;
// the frames, the exchange and the reply checks live in the USB link's
// CameraSession, this file only ties them to the window.
#include "Unit1.h"

#include "usblink/CameraSession.h"

// Both commands move the record whole: the session fills and reads the
// record's values through a bare pointer.
static_assert(CAMERA_VALUE_COUNT == ItemCount, "a camera command moves every item of the record");

namespace {

// The hourglass while a command talks to the camera. The previous cursor
// comes back when Restore is called or the scope ends, however it ends
// (a message, a refused grid value, an exception from the platform).
class BusyCursor {
public:
    BusyCursor() : previous_(vcl::Screen->Cursor()) { vcl::Screen->SetCursor(vcl::crHourGlass); }
    ~BusyCursor() { Restore(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
    void Restore() { vcl::Screen->SetCursor(previous_); }

private:
    vcl::TCursor previous_;
};

}  // namespace

int TForm1::SwapFrameWords(std::uint32_t* frame)
{
    return SwapCommandFrameWords(frame);
}

void TForm1::Button4Click(vcl::TObject* Sender)
{
    (void)Sender;
    BusyCursor busy;
    // Declared after the cursor, so that the camera closes first: after the
    // message box has been dismissed.
    CameraSession camera;
    if (camera.Open() != OPEN_CAMERA_OK) {
        busy.Restore();
        vcl::ShowMessage("Error: Can't open USB !");
        return;
    }
    const bool read = camera.ReadValues(AdjValues.data());
    busy.Restore();
    if (read)
        ShowValues();
    else
        vcl::ShowMessage("Error: ADJ read");
}

void TForm1::Button5Click(vcl::TObject* Sender)
{
    (void)Sender;
    BusyCursor busy;
    CameraSession camera;
    if (camera.Open() != OPEN_CAMERA_OK) {
        busy.Restore();
        vcl::ShowMessage("Error: Can't open USB !");
        return;
    }

    // A value the grid cannot convert ends the command here, before
    // anything is sent; the platform shows the conversion error.
    ParseValues();

    const bool accepted = camera.WriteValues(AdjValues.data());
    busy.Restore();
    if (!accepted) vcl::ShowMessage("Error: ADJ write");
}
