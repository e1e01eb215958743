// For tests only: the windows behind the platform's components, which the
// components' own headers do not name.
#pragma once

struct HWND__;

namespace vcl {

class TControl;
class TRadioGroup;
class TStringGrid;

namespace testing {

// The control's window; null once the window is gone.
HWND__* HandleOf(const TControl& control);
// The grid's in-place editor while an edit is open, else null.
HWND__* EditorHandleOf(const TStringGrid& grid);
HWND__* RadioButtonOf(const TRadioGroup& group, int index);

}  // namespace testing
}  // namespace vcl
