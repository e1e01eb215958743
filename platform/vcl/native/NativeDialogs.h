// The toolkit's own file dialog and message box, which each back end of the
// platform provides; the shared Dialogs.cpp calls them when no test answers.
#pragma once

#include <optional>
#include <string>

#include "vcl/Dialogs.h"

namespace vcl {

// Runs the toolkit's file-open or file-save dialog over the active window;
// the chosen file's full path ("/" between folders), or nothing when the
// user cancelled.
std::optional<std::string> RunNativeFileDialog(const ShownFileDialog& dialog);

// Shows the toolkit's message box with one OK button, the error icon for an
// error, and waits for it to close.
void ShowNativeBox(MessageKind kind, const std::string& title, const std::string& text);

}  // namespace vcl
