/*
 * Picks a handle on each call and writes wide text to a console or UTF-8 bytes to anything else.
 * Print falls back to the parent's console, while PrintIfRedirected drops the text instead.
 * Neither tells its caller whether the text was written.
 */
#include "Output.h"

#include <windows.h>

#include <string>

namespace {

bool Usable(HANDLE handle)
{
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

void Write(HANDLE out, const std::wstring& text)
{
    DWORD written = 0;
    DWORD mode = 0;
    // GetConsoleMode succeeds only for console handles, which tells the two cases apart.
    if (GetConsoleMode(out, &mode)) {
        WriteConsoleW(out, text.c_str(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    // Files and pipes get UTF-8, which the installer's log and scripts read.
    int bytes =
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    // Empty text also ends here, with 0 bytes to write.
    if (bytes <= 0) return;
    std::string utf8(bytes, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &utf8[0], bytes, nullptr, nullptr);
    WriteFile(out, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

// The console of the starting program (cmd.exe), opened once.
HANDLE ParentConsole()
{
    // The static keeps a failed attempt too, so later calls do not try to attach again.
    static HANDLE console = [] {
        if (!AttachConsole(ATTACH_PARENT_PROCESS)) return INVALID_HANDLE_VALUE;
        return CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    }();
    return console;
}

}  // namespace

void Print(const std::wstring& text)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!Usable(out)) out = ParentConsole();
    if (Usable(out)) Write(out, text);
}

void PrintIfRedirected(const std::wstring& text)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (Usable(out)) Write(out, text);
}
