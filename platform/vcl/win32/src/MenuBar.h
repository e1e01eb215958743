// The Windows menu bar of a main menu.
#pragma once

struct HMENU__;

namespace vcl {

class TMainMenu;

// A menu bar with the menus of menu (CreateMenu), each item under its
// command identifier; the form that takes it owns it.
HMENU__* CreateMenuBar(const TMainMenu& menu);

}  // namespace vcl
