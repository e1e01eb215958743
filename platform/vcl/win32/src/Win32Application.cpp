// The Windows side of the application object: common controls, the message
// loop with the dialog manager's keys, the program's path and the wait
// cursor.
#include "Win32.h"

#include <commctrl.h>

#include "vcl/Forms.h"

namespace vcl {

void StartToolkit(int&, char**)
{
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
}

void RunMessageLoop(TForm& mainForm)
{
    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        // The dialog manager gives Tab and the arrows between controls.
        if (Application->MainForm() == &mainForm) {
            HWND window = Win32Of(mainForm.Native()).Handle();
            if (window && IsDialogMessageW(window, &message)) continue;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

void ProcessPendingMessages()
{
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(message.wParam));
            return;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

std::string ProgramFilePath()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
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

void ShowBusyCursor(bool busy)
{
    // Shown at once, not only at the mouse's next move.
    if (busy) {
        ::SetCursor(LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_WAIT)));
    } else {
        POINT position{};
        GetCursorPos(&position);
        SetCursorPos(position.x, position.y);
    }
}

const char* PathSeparators()
{
    return "/\\:";
}

}  // namespace vcl
