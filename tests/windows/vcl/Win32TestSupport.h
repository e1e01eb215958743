// What the Win32 platform's tests share: running the messages that wait,
// reading a window's pixels, and answering a real dialog from a watcher
// thread with a watchdog.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <vcl/Vcl.h>
#include <windows.h>
#undef DrawText

#include <atomic>
#include <functional>
#include <string>

namespace win32test {

// Runs every waiting message, paints included, a few rounds.
inline void Settle()
{
    for (int round = 0; round < 5; ++round) {
        MSG message{};
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        Sleep(5);
    }
}

// The colour of a pixel of window's client area as painted.
inline COLORREF PixelOf(HWND window, int x, int y)
{
    UpdateWindow(window);
    HDC dc = GetDC(window);
    const COLORREF color = GetPixel(dc, x, y);
    ReleaseDC(window, dc);
    return color;
}

inline std::string Hex(COLORREF color)
{
    char text[16];
    snprintf(text, sizeof text, "#%02x%02x%02x", GetRValue(color), GetGValue(color), GetBValue(color));
    return text;
}

// Waits up to 10 s on another thread for a top-level dialog titled title,
// hands it to act (on that thread) and reports whether it was found. The
// watchdog ends the wait, so a dialog that never comes fails the test
// instead of hanging it.
class DialogWatcher {
public:
    DialogWatcher(std::wstring title, std::function<void(HWND)> act) : title_(std::move(title)), act_(std::move(act))
    {
        thread_ = CreateThread(nullptr, 0, &DialogWatcher::Run, this, 0, nullptr);
    }
    ~DialogWatcher() { Join(); }
    DialogWatcher(const DialogWatcher&) = delete;
    DialogWatcher& operator=(const DialogWatcher&) = delete;
    void Join()
    {
        if (!thread_) return;
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    bool Found() const { return found_; }

private:
    static DWORD WINAPI Run(void* self)
    {
        auto* watcher = static_cast<DialogWatcher*>(self);
        for (int waited = 0; waited < 10000; waited += 20) {
            if (HWND dialog = FindWindowW(L"#32770", watcher->title_.c_str())) {
                Sleep(200);
                watcher->act_(dialog);
                watcher->found_ = true;
                return 0;
            }
            Sleep(20);
        }
        return 1;
    }

    std::wstring title_;
    std::function<void(HWND)> act_;
    std::atomic<bool> found_{false};
    HANDLE thread_ = nullptr;
};

inline std::wstring Utf16(const std::string& text)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

inline std::string Utf8(const std::wstring& text)
{
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size, nullptr, nullptr);
    return narrow;
}

// A window's text in UTF-8.
inline std::string TextOf(HWND window)
{
    wchar_t text[512] = {};
    GetWindowTextW(window, text, 512);
    return Utf8(text);
}

inline std::wstring DialogItemText(HWND dialog, int id)
{
    wchar_t text[512] = {};
    GetDlgItemTextW(dialog, id, text, 512);
    return text;
}

}  // namespace win32test
