// The window probe on the Win32 back end: the messages the system sends for
// the user's keys, clicks, wheel and scroll bar, and what the windows show
// (their pixels, check marks, texts, places and fonts).
#include "WindowProbe.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#undef DrawText

#include <vcl/Win32Testing.h>

namespace probe {

namespace {

using vcl::testing::HandleOf;

// The first call only measures and the second fills. The length is passed explicitly, so no
// terminator is counted, and empty text gives an empty string.
std::wstring Utf16(const std::string& text)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

std::string Utf8(const wchar_t* text, int length)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, narrow.data(), size, nullptr, nullptr);
    return narrow;
}

std::string TextOf(HWND window)
{
    // The buffer holds 511 characters and the terminator; a longer text comes back cut.
    wchar_t text[512] = {};
    const int length = GetWindowTextW(window, text, 512);
    return Utf8(text, length);
}

// The order matters: an open grid editor wins even without the focus, then a focused window inside
// the control, then the control's own window.
HWND KeyTarget(const vcl::TControl& control)
{
    if (auto* grid = dynamic_cast<const vcl::TStringGrid*>(&control)) {
        if (HWND editor = vcl::testing::EditorHandleOf(*grid)) return editor;
    }
    HWND own = HandleOf(control);
    HWND focus = GetFocus();
    if (focus && IsChild(own, focus)) return focus;
    return own;
}

WPARAM VirtualKey(Key key)
{
    switch (key) {
    case Key::Up:
        return VK_UP;
    case Key::Down:
        return VK_DOWN;
    case Key::Left:
        return VK_LEFT;
    case Key::Right:
        return VK_RIGHT;
    case Key::PageUp:
        return VK_PRIOR;
    case Key::PageDown:
        return VK_NEXT;
    case Key::Home:
        return VK_HOME;
    case Key::End:
        return VK_END;
    case Key::Tab:
        return VK_TAB;
    case Key::Enter:
        return VK_RETURN;
    case Key::Escape:
        return VK_ESCAPE;
    case Key::F2:
        return VK_F2;
    }
    return 0;
}

// Holds the Shift key down, as the keyboard state says, while it lives.
class ShiftHeld {
public:
    explicit ShiftHeld(bool held) : held_(held)
    {
        // Messages sent directly do not change the keyboard state, so code that asks GetKeyState
        // for Shift would see it up. The state is saved first and put back by the destructor.
        if (!held_) return;
        GetKeyboardState(saved_);
        BYTE state[256];
        GetKeyboardState(state);
        // The high bit of a key's byte means that it is down.
        state[VK_SHIFT] = 0x80;
        SetKeyboardState(state);
    }
    ~ShiftHeld()
    {
        if (held_) SetKeyboardState(saved_);
    }
    ShiftHeld(const ShiftHeld&) = delete;
    ShiftHeld& operator=(const ShiftHeld&) = delete;

private:
    bool held_;
    BYTE saved_[256] = {};
};

void ScrollTo(HWND window, UINT message, int position)
{
    // A drag reports the box's place while it moves and where it is let go.
    SendMessageW(window, message, MAKEWPARAM(SB_THUMBTRACK, position), 0);
    // The position travels in the high word of wParam, so only its low 16 bits arrive.
    SendMessageW(window, message, MAKEWPARAM(SB_THUMBPOSITION, position), 0);
    SendMessageW(window, message, MAKEWPARAM(SB_ENDSCROLL, 0), 0);
}

}  // namespace

void Settle()
{
    // One pass could miss messages that arrive shortly after the queue runs empty, such as timers.
    // Five rounds with a sleep after each give them about 25 ms to come in.
    for (int round = 0; round < 5; ++round) {
        MSG message{};
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        Sleep(5);
    }
}

void Repaint(const vcl::TControl& control)
{
    InvalidateRect(HandleOf(control), nullptr, FALSE);
    // UpdateWindow sends WM_PAINT straight to the window; without it the invalid area would wait
    // for the message loop.
    UpdateWindow(HandleOf(control));
}

bool ShowAndWait(vcl::TForm& form)
{
    form.Show();
    Settle();
    return IsWindowVisible(HandleOf(form)) != FALSE;
}

void Press(const vcl::TControl& control, Key key, bool shift)
{
    ShiftHeld held(shift);
    // The target is chosen once, so that the release goes to the window that got the press even if
    // the focus moves between them.
    HWND target = KeyTarget(control);
    SendMessageW(target, WM_KEYDOWN, VirtualKey(key), 1);
    // The key press may have destroyed the target, for instance an editor that closes. The top two
    // bits of lParam say that the key was down before and is now being released.
    if (IsWindow(target)) SendMessageW(target, WM_KEYUP, VirtualKey(key), 0xC0000001);
}

void Type(const vcl::TControl& control, const std::string& text)
{
    // The target is looked up again for each character: if the first one opens the grid's editor,
    // the rest go into it. A character outside the basic plane is sent as two surrogate halves.
    for (const wchar_t c : Utf16(text)) SendMessageW(KeyTarget(control), WM_CHAR, c, 1);
}

void Click(const vcl::TControl& control, int x, int y, bool shift)
{
    ShiftHeld held(shift);
    // Shift is told in both ways a handler may ask for it: the keyboard state above and the
    // message's own flags.
    const WPARAM keys = shift ? MK_SHIFT : 0;
    SendMessageW(HandleOf(control), WM_LBUTTONDOWN, MK_LBUTTON | keys, MAKELPARAM(x, y));
    SendMessageW(HandleOf(control), WM_LBUTTONUP, keys, MAKELPARAM(x, y));
}

void DoubleClick(const vcl::TControl& control, int x, int y)
{
    // Windows reports a double click as down, up, double click, up, so a whole single click comes
    // first.
    Click(control, x, y);
    SendMessageW(HandleOf(control), WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(x, y));
    SendMessageW(HandleOf(control), WM_LBUTTONUP, 0, MAKELPARAM(x, y));
}

void ClickItem(const vcl::TRadioGroup& group, int index)
{
    SendMessageW(vcl::testing::RadioButtonOf(group, index), BM_CLICK, 0, 0);
}

void ClickButton(const vcl::TButton& button)
{
    SendMessageW(HandleOf(button), BM_CLICK, 0, 0);
}

// The wheel message takes screen coordinates, unlike the button messages, hence the conversion of
// the centre. Two notches give a delta of 240; one notch back, -120, is cut to 0xFF88 in the high
// word and reads as -120 again when taken as signed 16 bits.
void Wheel(const vcl::TControl& control, int notches)
{
    RECT client{};
    GetClientRect(HandleOf(control), &client);
    POINT centre{client.right / 2, client.bottom / 2};
    ClientToScreen(HandleOf(control), &centre);
    SendMessageW(HandleOf(control), WM_MOUSEWHEEL, MAKEWPARAM(0, notches * WHEEL_DELTA),
                 MAKELPARAM(centre.x, centre.y));
}

void DragVerticalThumb(const vcl::TStringGrid& grid, int position)
{
    ScrollTo(HandleOf(grid), WM_VSCROLL, position);
}

void DragHorizontalThumb(const vcl::TStringGrid& grid, int position)
{
    ScrollTo(HandleOf(grid), WM_HSCROLL, position);
}

int VerticalThumb(const vcl::TStringGrid& grid)
{
    return GetScrollPos(HandleOf(grid), SB_VERT);
}

void Focus(const vcl::TControl& control)
{
    SetFocus(HandleOf(control));
    Settle();
}

bool HasFocus(const vcl::TControl& control)
{
    HWND focus = GetFocus();
    // A focused child counts too, so a grid whose editor has the focus still has it.
    return focus && (focus == HandleOf(control) || IsChild(HandleOf(control), focus));
}

bool IsShown(const vcl::TControl& control)
{
    // This is true only if the parents are visible as well, but a window covered by others still
    // counts.
    return IsWindowVisible(HandleOf(control)) != FALSE;
}

vcl::TColor PixelAt(const vcl::TControl& control, int x, int y)
{
    HWND window = HandleOf(control);
    // Any pending paint is done first; otherwise the pixel could show what stood there before the
    // last change.
    UpdateWindow(window);
    HDC dc = GetDC(window);
    const COLORREF color = GetPixel(dc, x, y);
    ReleaseDC(window, dc);
    return color;
}

std::vector<vcl::TColor> Pixels(const vcl::TControl& control, const vcl::TRect& rect)
{
    HWND window = HandleOf(control);
    UpdateWindow(window);
    HDC dc = GetDC(window);
    std::vector<vcl::TColor> pixels;
    // Right and Bottom are exclusive: a rectangle 3 wide and 2 high gives 6 pixels, and (x, y)
    // stands at (y - Top) * 3 + (x - Left).
    for (int y = rect.Top; y < rect.Bottom; ++y)
        for (int x = rect.Left; x < rect.Right; ++x) pixels.push_back(GetPixel(dc, x, y));
    ReleaseDC(window, dc);
    return pixels;
}

vcl::TColor SystemColor(const vcl::TControl&, vcl::TColor color)
{
    // A high byte of 0x80 marks a system colour whose low byte is the index for GetSysColor:
    // 0x80000005 asks for index 5. Other values are already plain colours.
    if ((color & 0xFF000000u) == 0x80000000u) return GetSysColor(static_cast<int>(color & 0xFFu));
    return color;
}

vcl::TRect ClientRect(const vcl::TControl& control)
{
    RECT client{};
    GetClientRect(HandleOf(control), &client);
    return vcl::TRect{0, 0, client.right, client.bottom};
}

bool IsChecked(const vcl::TRadioGroup& group, int index)
{
    return SendMessageW(vcl::testing::RadioButtonOf(group, index), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

namespace {
vcl::TRect PlaceIn(HWND window, HWND parent)
{
    RECT rect{};
    GetWindowRect(window, &rect);
    // A RECT is laid out as two POINTs, so both corners are mapped in one call. With the parent's
    // client area starting at (100, 200) on screen, a window at (110, 220) lies at (10, 20). A
    // null parent leaves screen coordinates.
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rect), 2);
    return vcl::TRect{rect.left, rect.top, rect.right, rect.bottom};
}
}  // namespace

vcl::TRect ItemBounds(const vcl::TRadioGroup& group, int index)
{
    return PlaceIn(vcl::testing::RadioButtonOf(group, index), HandleOf(group));
}

std::string ShownCaption(const vcl::TControl& control)
{
    return TextOf(HandleOf(control));
}

vcl::TRect ShownBounds(const vcl::TControl& control)
{
    HWND window = HandleOf(control);
    // For a top-level window GetParent can return its owner, so only a child window is measured
    // against its parent; others are given in screen coordinates.
    return PlaceIn(window, (GetWindowLongPtrW(window, GWL_STYLE) & WS_CHILD) ? GetParent(window) : nullptr);
}

bool ShownInside(const vcl::TControl& child, const vcl::TControl& parent)
{
    return GetParent(HandleOf(child)) == HandleOf(parent);
}

std::string EditorText(const vcl::TStringGrid& grid)
{
    HWND editor = vcl::testing::EditorHandleOf(grid);
    // An open editor with no text gives the same empty string as no editor.
    return editor ? TextOf(editor) : std::string();
}

std::vector<std::string> MenuTitles(const vcl::TForm& form)
{
    std::vector<std::string> titles;
    HMENU bar = GetMenu(HandleOf(form));
    // A form without a menu bar has a null handle, which ends the loop at once and gives an empty
    // list.
    for (int i = 0; bar && i < GetMenuItemCount(bar); ++i) {
        wchar_t caption[64] = {};
        const int length = GetMenuStringW(bar, static_cast<UINT>(i), caption, 64, MF_BYPOSITION);
        titles.push_back(Utf8(caption, length));
    }
    return titles;
}

// The font is asked for by its name with its character set; the system
// (Wine's font replacements here) brings the glyphs.
bool ShowsJapanese(const vcl::TControl& control, std::string& shown)
{
    const auto font = reinterpret_cast<HFONT>(SendMessageW(HandleOf(control), WM_GETFONT, 0, 0));
    if (!font) {
        shown = "no font";
        return false;
    }
    LOGFONTW logical{};
    GetObjectW(font, sizeof logical, &logical);
    // The description is filled in before the comparison, so the caller has it whichever way the
    // check goes.
    shown = Utf8(logical.lfFaceName, static_cast<int>(wcslen(logical.lfFaceName))) + ", character set " +
            std::to_string(logical.lfCharSet) + ", height " + std::to_string(logical.lfHeight);
    // GetObjectW gives the values the font was created with, not the face the system put in its
    // place, so they can be compared exactly with the control's font.
    return Utf16(control.Font().Name) == logical.lfFaceName && logical.lfCharSet == SHIFTJIS_CHARSET &&
           logical.lfHeight == control.Font().Height;
}

bool ShowsBusyCursor(const vcl::TControl& control)
{
    HWND window = HandleOf(control);
    ::SetCursor(nullptr);
    // This is the question the system asks when the mouse moves over the client area. The cursor
    // was cleared just before, so a wait cursor left from earlier cannot pass for an answer.
    SendMessageW(window, WM_SETCURSOR, reinterpret_cast<WPARAM>(window), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    // Predefined cursors are shared, so loading one again gives the same handle and comparing
    // handles is enough.
    return GetCursor() == LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_WAIT));
}

std::string ProgramFolder()
{
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::string name = Utf8(path, static_cast<int>(length));
    for (char& c : name)
        if (c == '\\') c = '/';
    // With the separators turned to slashes, C:\t\a.exe gives C:/t/.
    return name.substr(0, name.find_last_of('/') + 1);
}

}  // namespace probe
