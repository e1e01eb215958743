/*
 * Converts text, colours and fonts for the Win32 back end, registers its window classes and routes
 * window messages to controls. ControlProcedure finds the control through the pointer in the
 * window's user data and offers it the message first. A WM_COMMAND that is left over goes to the
 * child that sent it, and the rest goes to the default handler. The shared classes must exist
 * before a window uses them, so both RegisterFormClass and ParkingWindow register them on first
 * use.
 */
#include "Win32.h"

#include <map>
#include <tuple>

#include "vcl/Forms.h"

namespace vcl {

const wchar_t* const ContainerClass = L"VclContainer";
const wchar_t* const GridClass = L"VclStringGrid";

std::wstring Widen(const std::string& text)
{
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    // The first call only measures and the second one fills. As the size is passed explicitly, no
    // closing null is counted: the two UTF-8 bytes of "é" give a length of 1.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

std::string Narrow(const wchar_t* text, int length)
{
    if (length <= 0) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, narrow.data(), size, nullptr, nullptr);
    return narrow;
}

std::string Narrow(const std::wstring& text)
{
    return Narrow(text.data(), static_cast<int>(text.size()));
}

COLORREF ColorRef(TColor color)
{
    // 0x8000000F asks the system for colour 15; for other values the top byte is dropped, so
    // 0x010000FF becomes 0x000000FF.
    if ((color & 0xFF000000u) == 0x80000000u) return GetSysColor(static_cast<int>(color & 0xFFu));
    return static_cast<COLORREF>(color & 0x00FFFFFFu);
}

HFONT FontHandle(const TFont& font)
{
    static std::map<std::tuple<std::string, int, int>, HFONT> fonts;
    // The font's colour is not part of the key, since it is set on the device context when
    // drawing. Callers share the handle and must not delete it.
    const auto key = std::make_tuple(font.Name, font.Height, font.Charset);
    const auto found = fonts.find(key);
    if (found != fonts.end()) return found->second;
    // LF_FACESIZE counts the closing null, so the face name is cut to one character less.
    const std::wstring face = Widen(font.Name).substr(0, LF_FACESIZE - 1);
    HFONT handle = CreateFontW(font.Height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, static_cast<DWORD>(font.Charset),
                               OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                               face.c_str());
    // The stock font is cached as well, so a font that could not be created is not tried again.
    if (!handle) handle = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    fonts.emplace(key, handle);
    return handle;
}

namespace {

void RegisterClassOnce(const wchar_t* name, UINT style, HBRUSH background)
{
    WNDCLASSEXW existing{};
    existing.cbSize = sizeof existing;
    // A name that is already registered keeps its first style and background, which lets several
    // forms of one class pass through here.
    if (GetClassInfoExW(GetModuleHandleW(nullptr), name, &existing)) return;
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = style;
    windowClass.lpfnWndProc = ControlProcedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    windowClass.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
    if (!windowClass.hIcon) windowClass.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    windowClass.hbrBackground = background;
    windowClass.lpszClassName = name;
    RegisterClassExW(&windowClass);
}

struct ClassRegistration {
    ClassRegistration()
    {
        // Windows takes a system colour number plus one in place of a brush handle. The grid class
        // has no brush, so default handling does not erase its background.
        RegisterClassOnce(ContainerClass, CS_HREDRAW | CS_VREDRAW, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1));
        RegisterClassOnce(GridClass, CS_DBLCLKS, nullptr);
    }
};

}  // namespace

void RegisterFormClass(const std::wstring& name)
{
    static ClassRegistration registration;
    RegisterClassOnce(name.c_str(), CS_DBLCLKS, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1));
}

HWND ParkingWindow()
{
    static ClassRegistration registration;
    static HWND parking = CreateWindowExW(0, ContainerClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                          GetModuleHandleW(nullptr), nullptr);
    return parking;
}

Win32Window& Win32Of(const NativeControl& native)
{
    // The cast to a reference throws std::bad_cast for a control that has no Win32 part.
    return dynamic_cast<Win32Window&>(const_cast<NativeControl&>(native));
}

Win32Window* ControlOf(HWND window)
{
    if (!window) return nullptr;
    return reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

LRESULT CALLBACK ControlProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Win32Window* control = ControlOf(window);
    // Messages that arrive while the user data is still empty, or after it was cleared below, get
    // the system's default handling.
    if (!control) return DefWindowProcW(window, message, wParam, lParam);
    // The screen's cursor, while it is set, in place of every window's own.
    if (message == WM_SETCURSOR && Screen && Screen->Cursor() != crDefault) {
        ::SetCursor(LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_WAIT)));
        return TRUE;
    }
    TMessage m{message, wParam, lParam, 0};
    // The last message of a window. The default handler needs the control, so it runs first; then
    // the link is cut, and only then is the control told. Its result is held locally, so the
    // control is not touched after WindowDestroyed.
    if (message == WM_NCDESTROY) {
        const LRESULT result = control->DefaultHandler(m);
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        control->WindowDestroyed();
        return result;
    }
    if (control->HandleMessage(m)) return m.Result;
    // A notification the control left alone goes back to the child control
    // that sent it.
    if (message == WM_COMMAND && lParam != 0) {
        if (Win32Window* child = ControlOf(reinterpret_cast<HWND>(lParam)); child && child != control) {
            child->Notified(HIWORD(wParam));
            return 0;
        }
    }
    return control->DefaultHandler(m);
}

std::string WindowText(HWND window)
{
    const int length = GetWindowTextLengthW(window);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const int copied = GetWindowTextW(window, text.data(), length + 1);
    return Narrow(text.data(), copied);
}

}  // namespace vcl
