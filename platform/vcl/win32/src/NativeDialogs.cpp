// The Windows common file dialogs and message boxes, owned by the active
// window or else the main form.
#include "NativeDialogs.h"

#include "Win32.h"

#include <commdlg.h>
#include "vcl/Forms.h"

namespace vcl {

namespace {

// Room for the longest path Windows allows (32767 characters and the null).
constexpr std::size_t FileNameCapacity = 32768;

// "Text (*.a)|*.a|Other|*.b" -> "Text (*.a)\0*.a\0Other\0*.b\0\0", as the
// file dialogs take it.
std::wstring DialogFilter(const std::string& filter)
{
    std::wstring result = Widen(filter);
    for (wchar_t& c : result)
        if (c == L'|') c = L'\0';
    result.push_back(L'\0');
    result.push_back(L'\0');
    return result;
}

HWND DialogOwner()
{
    HWND active = GetActiveWindow();
    if (!active && Application && Application->MainForm()) active = Win32Of(Application->MainForm()->Native()).Handle();
    return active;
}

}  // namespace

std::optional<std::string> RunNativeFileDialog(const ShownFileDialog& request)
{
    const std::wstring filter = DialogFilter(request.Filter);
    const std::wstring extension = Widen(request.DefaultExt);
    std::wstring folder = Widen(request.InitialDir);
    for (wchar_t& c : folder)
        if (c == L'/') c = L'\\';
    std::wstring name(FileNameCapacity, L'\0');

    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = DialogOwner();
    dialog.lpstrFilter = filter.c_str();
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = name.data();
    dialog.nMaxFile = static_cast<DWORD>(name.size());
    dialog.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
    dialog.lpstrDefExt = extension.empty() ? nullptr : extension.c_str();
    // An open accepts a typed name of a file that does not exist (the caller
    // checks for it); a save asks nothing when the file exists. Neither moves
    // the process's current folder.
    dialog.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST;
    const BOOL chosen = request.Save ? GetSaveFileNameW(&dialog) : GetOpenFileNameW(&dialog);
    if (!chosen) return std::nullopt;
    name.resize(wcsnlen(name.c_str(), name.size()));
    std::string path = Narrow(name);
    // "/" between folders, as everywhere in the program; Windows takes it.
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

void ShowNativeBox(MessageKind kind, const std::string& title, const std::string& text)
{
    MessageBoxW(DialogOwner(), Widen(text).c_str(), Widen(title).c_str(),
                MB_OK | (kind == MessageKind::Error ? MB_ICONERROR : 0u));
}

}  // namespace vcl
