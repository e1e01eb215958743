// The camera commands READ ($9) and WRITE ($8) of the main window.
#include "Unit1.h"

int TForm1::SwapFrameWords(std::uint32_t* frame)
{
    for (int i = 0; i < 1023; ++i) {
        const std::uint32_t w = frame[i];
        frame[i] = (w >> 24) | ((w >> 8) & 0x0000FF00u) | ((w << 8) & 0x00FF0000u) | (w << 24);
    }
    return 1;
}

// Placeholders until the USB link is in: the buttons do nothing yet.
void TForm1::Button4Click(vcl::TObject* Sender)
{
    (void)Sender;
}

void TForm1::Button5Click(vcl::TObject* Sender)
{
    (void)Sender;
}
