// The Qt menu bar of a main menu.
#pragma once

class QMenuBar;

namespace vcl {

class TMainMenu;

// Fills bar with the menus of menu; called when a form takes the menu.
void PopulateMenuBar(const TMainMenu& menu, QMenuBar& bar);

}  // namespace vcl
