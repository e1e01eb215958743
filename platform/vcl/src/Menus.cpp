// Menu items and the main menu, shown in the form's menu bar.
#include "vcl/Menus.h"

#include <QMenu>
#include <QMenuBar>

#include "Convert.h"
#include "vcl/Exception.h"

namespace vcl {

TMenuItem::TMenuItem(TComponent* Owner) : TComponent(Owner) {}

void TMenuItem::Add(TMenuItem* item)
{
    items_.push_back(item);
}

void TMenuItem::Click()
{
    RunHandler([this] {
        if (OnClick) OnClick(this);
    });
}

TMainMenu::TMainMenu(TComponent* Owner) : TComponent(Owner), root_(new TMenuItem(this)) {}

void TMainMenu::Populate(QMenuBar& bar) const
{
    bar.clear();
    for (TMenuItem* top : root_->Items()) {
        if (top->Items().empty()) {
            QAction* action = bar.addAction(ToQString(top->Caption));
            QObject::connect(action, &QAction::triggered, [top] { top->Click(); });
            continue;
        }
        QMenu* menu = bar.addMenu(ToQString(top->Caption));
        for (TMenuItem* item : top->Items()) {
            QAction* action = menu->addAction(ToQString(item->Caption));
            QObject::connect(action, &QAction::triggered, [item] { item->Click(); });
        }
    }
}

}  // namespace vcl
