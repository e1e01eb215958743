// What the window tests ask of the back end they run on, written once per
// back end (QtProbe.cpp, Win32Probe.cpp): the user's keys, clicks, wheel and
// scroll bar, and what the windows show (pixels, checks, captions, sizes).
// The tests themselves use only the platform's own API beside this.
#pragma once

#include <string>
#include <vector>

#include <vcl/Vcl.h>

namespace probe {

// Runs every waiting event, paints included.
void Settle();
// Paints the whole of control's client area now.
void Repaint(const vcl::TControl& control);
// Shows the form and waits until its window is on screen.
bool ShowAndWait(vcl::TForm& form);

enum class Key { Up, Down, Left, Right, PageUp, PageDown, Home, End, Tab, Enter, Escape, F2 };

// A key pressed and released in the window that has the focus inside
// control (the grid's editor while one is open), or in control's own.
void Press(const vcl::TControl& control, Key key, bool shift = false);
// Characters typed (UTF-8), likewise.
void Type(const vcl::TControl& control, const std::string& text);
// A left click at (x, y) of control's client area; with shift held.
void Click(const vcl::TControl& control, int x, int y, bool shift = false);
void DoubleClick(const vcl::TControl& control, int x, int y);
// The user's click on a radio group's item, or on a button.
void ClickItem(const vcl::TRadioGroup& group, int index);
void ClickButton(const vcl::TButton& button);
// Mouse wheel notches over control: positive away from the user.
void Wheel(const vcl::TControl& control, int notches);
// The grid's scroll box dragged to position (rows below the fixed ones, or
// pixels), as the scroll bar reports a drag.
void DragVerticalThumb(const vcl::TStringGrid& grid, int position);
void DragHorizontalThumb(const vcl::TStringGrid& grid, int position);
// Where the grid's vertical scroll box stands, as its bar shows it.
int VerticalThumb(const vcl::TStringGrid& grid);
// Gives the focus to control's window.
void Focus(const vcl::TControl& control);
bool HasFocus(const vcl::TControl& control);
// Whether control's window is on screen.
bool IsShown(const vcl::TControl& control);

// The colour painted at (x, y) of control's client area (0x00BBGGRR), and
// the pixels of a rectangle of it, row by row.
vcl::TColor PixelAt(const vcl::TControl& control, int x, int y);
std::vector<vcl::TColor> Pixels(const vcl::TControl& control, const vcl::TRect& rect);
// The colour a system colour (clWindow, clBtnFace, ...) has on screen.
vcl::TColor SystemColor(const vcl::TControl& control, vcl::TColor color);
// The width and height of control's client area as the window has it.
vcl::TRect ClientRect(const vcl::TControl& control);

bool IsChecked(const vcl::TRadioGroup& group, int index);
// Where a radio group's button lies in the group.
vcl::TRect ItemBounds(const vcl::TRadioGroup& group, int index);
// The text the window shows as its caption or title.
std::string ShownCaption(const vcl::TControl& control);
// Where the window lies in its parent's client area, and whether its window
// is inside the parent control's.
vcl::TRect ShownBounds(const vcl::TControl& control);
bool ShownInside(const vcl::TControl& child, const vcl::TControl& parent);
// The text of the grid's open editor ("" when none is open).
std::string EditorText(const vcl::TStringGrid& grid);
// The titles of the form's menu bar.
std::vector<std::string> MenuTitles(const vcl::TForm& form);
// Whether the window draws its text in a font with Japanese characters for
// the font asked for; what it took, for the failure message.
bool ShowsJapanese(const vcl::TControl& control, std::string& shown);
// Whether the busy cursor shows over control.
bool ShowsBusyCursor(const vcl::TControl& control);
// The folder of the test program's file, with the separator at its end, as
// the system tells it.
std::string ProgramFolder();

}  // namespace probe
