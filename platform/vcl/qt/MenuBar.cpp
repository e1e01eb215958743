// The Qt menu bar of a main menu: an action per item that clicks it.
#include "MenuBar.h"

#include <QMenu>
#include <QMenuBar>

#include "Convert.h"
#include "vcl/Menus.h"

namespace vcl {

void PopulateMenuBar(const TMainMenu& menu, QMenuBar& bar)
{
    bar.clear();
    for (TMenuItem* top : menu.Items()->Items()) {
        if (top->Items().empty()) {
            QAction* action = bar.addAction(ToQString(top->Caption));
            QObject::connect(action, &QAction::triggered, [top] { top->Click(); });
            continue;
        }
        QMenu* popup = bar.addMenu(ToQString(top->Caption));
        for (TMenuItem* item : top->Items()) {
            QAction* action = popup->addAction(ToQString(item->Caption));
            QObject::connect(action, &QAction::triggered, [item] { item->Click(); });
        }
    }
}

}  // namespace vcl
