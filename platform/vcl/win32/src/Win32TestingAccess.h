// What the testing header reaches inside the Win32 parts.
#pragma once

struct HWND__;

namespace vcl {

class Win32RadioButtons {
public:
    virtual ~Win32RadioButtons() = default;
    virtual HWND__* Button(int index) const = 0;
};

class Win32GridEditor {
public:
    virtual ~Win32GridEditor() = default;
    // The editor's window while an edit is open, else null.
    virtual HWND__* EditorHandle() const = 0;
};

}  // namespace vcl
