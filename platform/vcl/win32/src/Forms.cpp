/*
 * Creates top-level form windows and runs the message loop that serves them. A form takes its
 * window class name from a shared one-shot setting, so SetNextFormClassName has to run before the
 * form's constructor. AddForm makes the first form the main one; Run shows it and pumps messages
 * until its WM_DESTROY posts the quit message. Client size is the measure a form keeps: the outer
 * window is recomputed from it when the menu changes or the form is shown.
 */
#include "vcl/Forms.h"

#include <cxxabi.h>

#include <cstdlib>
#include <set>

#include "Win32.h"

#include <commctrl.h>
#include "vcl/Dialogs.h"
#include "vcl/Exception.h"
#include "MenuBar.h"
#include "vcl/Menus.h"

namespace vcl {

namespace {

constexpr DWORD FormStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
constexpr DWORD FormExStyle = WS_EX_CONTROLPARENT;

std::string& NextFormClassName()
{
    static std::string name;
    return name;
}

// Registers the window class of the form being created and returns its name,
// which stays valid for the life of the program.
const wchar_t* ClassOfNextForm()
{
    static std::set<std::wstring> names;
    std::string name = NextFormClassName();
    // Used once: a form created without a new name falls back to TForm.
    NextFormClassName().clear();
    if (name.empty()) name = "TForm";
    // A set never moves its elements, so the returned pointer stays good, and a repeated name
    // yields the string already stored.
    const auto& stored = *names.insert(Widen(name)).first;
    RegisterFormClass(stored);
    return stored.c_str();
}

}  // namespace

void SetNextFormClassName(const std::string& name)
{
    NextFormClassName() = name;
}

std::string FormClassNameOf(const char* mangledTypeName)
{
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangledTypeName, nullptr, nullptr, &status);
    // If demangling fails the mangled name is used; the buffer comes from malloc, and free accepts
    // null.
    std::string name = (status == 0 && demangled) ? demangled : mangledTypeName;
    std::free(demangled);
    // "ns::TForm1" -> "TForm1"
    const std::size_t colon = name.rfind(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

TForm::TForm(TComponent* Owner) : TWinControl(Owner, ClassOfNextForm(), FormStyle, FormExStyle, true)
{
    // The base constructor skips the font for top-level windows, so it is sent here.
    FontChanged();
}

TForm::~TForm()
{
    // The controls go before the window that holds their windows.
    DestroyComponents();
    if (Application) Application->FormDestroyed(this);
}

void TForm::CaptionChanged()
{
    if (Handle()) SetWindowTextW(Handle(), Widen(Caption()).c_str());
}

void TForm::SetClientSize(int width, int height)
{
    clientWidth_ = width;
    clientHeight_ = height;
    FitWindowToClient();
}

void TForm::SetPosition(int left, int top)
{
    if (Handle()) SetWindowPos(Handle(), nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TForm::SetColor(TColor color)
{
    color_ = color;
    if (Handle()) InvalidateRect(Handle(), nullptr, TRUE);
}

void TForm::SetMenu(TMainMenu* menu)
{
    menu_ = menu;
    HMENU old = static_cast<HMENU>(menuHandle_);
    menuHandle_ = menu_ ? CreateMenuBar(*menu_) : nullptr;
    // The new bar is attached before the old one is destroyed, so the window never refers to a
    // dead menu.
    if (Handle()) ::SetMenu(Handle(), static_cast<HMENU>(menuHandle_));
    if (old) DestroyMenu(old);
    FitWindowToClient();
}

void TForm::FitWindowToClient()
{
    if (!Handle()) return;
    RECT frame{0, 0, clientWidth_, clientHeight_};
    AdjustWindowRectEx(&frame, FormStyle, menuHandle_ != nullptr, FormExStyle);
    int width = frame.right - frame.left;
    int height = frame.bottom - frame.top;
    SetWindowPos(Handle(), nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // A menu bar that wraps onto a second line takes more than the frame
    // computation allows for: correct by what the window really got.
    RECT client{};
    GetClientRect(Handle(), &client);
    // If 300 pixels were asked for and a wrapped menu left 280, the window grows by 20. Negative
    // differences shrink it.
    const int missingWidth = clientWidth_ - (client.right - client.left);
    const int missingHeight = clientHeight_ - (client.bottom - client.top);
    if (missingWidth != 0 || missingHeight != 0) {
        width += missingWidth;
        height += missingHeight;
        SetWindowPos(Handle(), nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

void TForm::DoCreate()
{
    if (OnCreate) OnCreate(this);
}

void TForm::Show()
{
    FitWindowToClient();
    ShowWindow(Handle(), SW_SHOW);
    UpdateWindow(Handle());
    // Focus to the first control in tab order.
    if (HWND first = GetNextDlgTabItem(Handle(), nullptr, FALSE)) SetFocus(first);
}

void TForm::Close()
{
    if (Handle()) SendMessageW(Handle(), WM_CLOSE, 0, 0);
}

bool TForm::HandleMessage(TMessage& message)
{
    switch (message.Msg) {
    case WM_COMMAND:
        // A menu choice: no control, notification code 0.
        if (message.LParam == 0 && HIWORD(message.WParam) == 0) {
            if (TMenuItem* item = TMenuItem::FromCommand(LOWORD(message.WParam))) {
                item->Click();
                message.Result = 0;
                return true;
            }
        }
        return false;
    case WM_ERASEBKGND: {
        RECT client{};
        GetClientRect(Handle(), &client);
        HBRUSH brush = CreateSolidBrush(ColorRef(color_));
        FillRect(reinterpret_cast<HDC>(message.WParam), &client, brush);
        DeleteObject(brush);
        message.Result = 1;
        return true;
    }
    case WM_DESTROY:
        // Destroying the main form ends Run; other forms close without stopping the program.
        if (Application && Application->MainForm() == this) PostQuitMessage(0);
        return false;
    default:
        return false;
    }
}

TApplication::TApplication() : TComponent(nullptr) {}

TApplication::~TApplication()
{
    // Forms owned here call FormDestroyed from their destructors, so they go while the
    // application's members still exist.
    DestroyComponents();
}

void TApplication::Initialize(int& argc, char** argv)
{
    (void)argc;
    (void)argv;
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    std::string name = ExeName();
    name = name.substr(ExtractFilePath(name).size());
    const std::size_t dot = name.rfind('.');
    // Only the last dot counts: demo.v2.exe gives the title demo.v2.
    Title = dot == std::string::npos ? name : name.substr(0, dot);
}

void TApplication::AddForm(TForm* form)
{
    // Set before DoCreate, so an OnCreate handler already finds the main form.
    if (!mainForm_) mainForm_ = form;
    form->DoCreate();
}

void TApplication::FormDestroyed(TForm* form)
{
    if (mainForm_ == form) mainForm_ = nullptr;
}

void TApplication::Run()
{
    if (!mainForm_) return;
    mainForm_->Show();
    MSG message{};
    // Zero means WM_QUIT and -1 an error; both end the loop.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        // The dialog manager gives Tab and the arrows between controls.
        if (mainForm_ && mainForm_->Handle() && IsDialogMessageW(mainForm_->Handle(), &message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

void TApplication::ProcessMessages()
{
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            // The quit message is put back, because the loop in Run must see it to end as well.
            PostQuitMessage(static_cast<int>(message.wParam));
            return;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

std::string TApplication::ExeName() const
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        // A truncated path returns the full buffer size, so only a smaller length proves that it
        // fit. A 300 character path fails at 260 and fits at 520.
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    std::string name = Narrow(path);
    for (char& c : name)
        if (c == '\\') c = '/';
    return name;
}

void TScreen::SetCursor(TCursor cursor)
{
    cursor_ = cursor;
    // Shown at once, not only at the mouse's next move.
    if (cursor_ != crDefault) {
        ::SetCursor(LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_WAIT)));
    } else {
        // Setting the pointer to its present position makes the system ask the window below for
        // its cursor again.
        POINT position{};
        GetCursorPos(&position);
        SetCursorPos(position.x, position.y);
    }
}

TScreen* Screen = new TScreen;

std::string ExtractFilePath(const std::string& path)
{
    // The separator stays in the result; a colon counts too, so C:demo gives C: and a bare name
    // gives an empty string.
    const std::size_t separator = path.find_last_of("/\\:");
    return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

}  // namespace vcl
