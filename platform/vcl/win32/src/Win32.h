// What the Win32 back end shares inside itself: text conversions, colours,
// fonts and the window classes of its controls.
#pragma once

// The platform's own constants (DEFAULT_CHARSET, DT_LEFT, ...) are declared
// before the API's macros of the same names exist.
#include "vcl/Vcl.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// The platform's TCanvas::DrawText is not the API's macro.
#undef DrawText

#include <cstdint>
#include <string>

#include "NativeControls.h"

namespace vcl {

// UTF-8 inside the platform, UTF-16 at the API. Invalid sequences become
// U+FFFD rather than ending the text.
std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text);
std::string Narrow(const wchar_t* text, int length);

// 0x00BBGGRR as it is; a system colour 0x800000nn from the system's table.
COLORREF ColorRef(TColor color);

// One font handle per distinct font, kept for the life of the program.
HFONT FontHandle(const TFont& font);

// The hidden window under which controls wait for their parent.
HWND ParkingWindow();

// The window class the platform's own controls share (its procedure hands
// each message to the control) and the name of a form class's.
extern const wchar_t* const ContainerClass;
extern const wchar_t* const GridClass;
void RegisterFormClass(const std::wstring& name);

// One window message as a control's own handling sees it.
struct TMessage {
    unsigned Msg;
    std::uintptr_t WParam;
    std::intptr_t LParam;
    std::intptr_t Result;
};

// The Win32 side of a control's part: its window and its own handling of
// the messages sent to it.
class Win32Window {
public:
    virtual ~Win32Window() = default;
    // The control's window; null once the window is gone.
    virtual HWND Handle() const = 0;
    // Where the windows of child controls go.
    virtual HWND ClientHandle() const { return Handle(); }
    // The control's own handling of a message; false leaves it to the
    // window's class.
    virtual bool HandleMessage(TMessage& message)
    {
        (void)message;
        return false;
    }
    // A notification code (BN_CLICKED, EN_CHANGE, ...) this control sent to
    // its parent.
    virtual void Notified(unsigned code) { (void)code; }
    // The window's class procedure.
    virtual LRESULT DefaultHandler(TMessage& message) = 0;
    // Called when the window is being destroyed.
    virtual void WindowDestroyed() = 0;
};

// The part of every control of this back end.
Win32Window& Win32Of(const NativeControl& native);

// The part that owns window, or null.
Win32Window* ControlOf(HWND window);

// The window procedure of every control: the control's own handling first,
// then the class's.
LRESULT CALLBACK ControlProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The text of a window.
std::string WindowText(HWND window);

}  // namespace vcl
