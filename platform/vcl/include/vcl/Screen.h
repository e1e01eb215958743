// The screen object and the shapes of the mouse cursor it shows; the same
// for both back ends (each sets the cursor its own way).
#pragma once

namespace vcl {

// Shapes of the mouse cursor.
using TCursor = int;
constexpr TCursor crDefault = 0;
constexpr TCursor crHourGlass = -11;

// The screen the program's windows are on. Its Cursor, when not crDefault,
// is shown over every window of the program in place of their own, so that
// a long action can say that the program is busy.
class TScreen {
public:
    TCursor Cursor() const { return cursor_; }
    void SetCursor(TCursor cursor);

private:
    TCursor cursor_ = crDefault;
};

extern TScreen* Screen;

}  // namespace vcl
