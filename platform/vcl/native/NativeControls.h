// What each back end provides to the shared components: a control's window
// (NativeControl and its kinds), the drawing surface of the grid's cells,
// and the toolkit's start, message loop and busy cursor. The components keep
// their state themselves and tell their part what to show; the part reports
// what the user did by calling the component's public operations.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vcl/Types.h"

namespace vcl {

class TControl;
class TButton;
class TForm;
class TGroupBox;
class TMainMenu;
class TRadioGroup;
class TStringGrid;

class NativeControl {
public:
    virtual ~NativeControl() = default;
    virtual void SetBounds(const TRect& bounds) = 0;
    // Moves the window into parent's client area, or out of sight for null.
    virtual void SetParent(NativeControl* parent) = 0;
    virtual void SetCaption(const std::string& caption) = 0;
    // The control's effective font (its own or its parent's).
    virtual void SetFont(const TFont& font) = 0;
    virtual void SetVisible(bool visible) = 0;
    // Places the window in keyboard order right after previous (null: first).
    virtual void FollowInTabOrder(NativeControl* previous) = 0;
};

class NativeForm : public NativeControl {
public:
    // The window's size for a client area of width x height under its menu bar.
    virtual void SetClientSize(int width, int height) = 0;
    virtual void SetPosition(int left, int top) = 0;
    virtual void SetColor(TColor color) = 0;
    virtual void SetMenu(const TMainMenu* menu) = 0;
    virtual void Show() = 0;
    virtual void Close() = 0;
};

class NativeRadioGroup : public NativeControl {
public:
    virtual void SetItems(const std::vector<std::string>& items) = 0;
    // The button of item index checked, every other one not (-1: none).
    virtual void SetChecked(int index) = 0;
    // Lays the buttons out in columns (RadioButtonRects).
    virtual void SetColumns(int columns) = 0;
};

// The drawing surface of one cell while it is painted.
class NativeCanvas {
public:
    virtual ~NativeCanvas() = default;
    virtual void FillRect(const TRect& rect, TColor color) = 0;
    virtual void DrawText(const std::string& text, const TRect& rect, unsigned flags, const TFont& font) = 0;
};

// The grid's window: it paints the cells that GridCore lays out, hands the
// user's keys, clicks, wheel and scroll bars to GridCore, and shows the
// in-place editor where GridCore says.
class NativeGrid : public NativeControl {
public:
    // The client area's size, without frame and scroll bars.
    virtual int ClientWidth() const = 0;
    virtual int ClientHeight() const = 0;
    virtual void Invalidate(const TRect& rect) = 0;
    virtual void InvalidateAll() = 0;
    // Paints what waits to be painted, before the content moves.
    virtual void PaintPending() = 0;
    // The content of area moved by (dx, dy); what comes into view is to be
    // painted anew.
    virtual void Scroll(int dx, int dy, const TRect& area) = 0;
    // GridCore's scroll ranges or positions changed.
    virtual void UpdateScrollBars() = 0;
    virtual bool HasFocus() const = 0;
    // The in-place editor: opened over rect with text (all of it selected or
    // the caret at its end), moved, given new text, closed.
    virtual void OpenEditor(const TRect& rect, const std::string& text, bool selectAll) = 0;
    virtual void PlaceEditor(const TRect& rect, bool visible) = 0;
    virtual void SetEditorText(const std::string& text) = 0;
    virtual void CloseEditor(bool focusGrid) = 0;
};

std::unique_ptr<NativeForm> CreateNativeForm(TForm& form);
std::unique_ptr<NativeControl> CreateNativeButton(TButton& button);
std::unique_ptr<NativeControl> CreateNativeGroupBox(TGroupBox& box);
std::unique_ptr<NativeRadioGroup> CreateNativeRadioGroup(TRadioGroup& group);
std::unique_ptr<NativeGrid> CreateNativeGrid(TStringGrid& grid);

// The toolkit's side of the application object.
void StartToolkit(int& argc, char** argv);
void RunMessageLoop(TForm& mainForm);
void ProcessPendingMessages();
std::string ProgramFilePath();
// The busy cursor over every window of the program, or the windows' own.
void ShowBusyCursor(bool busy);
// The characters that end a folder in a path on this system.
const char* PathSeparators();

}  // namespace vcl
