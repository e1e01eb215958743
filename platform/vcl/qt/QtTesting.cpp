// The widgets behind the components, for tests (vcl/QtTesting.h).
#include "vcl/QtTesting.h"

#include <QAbstractItemView>
#include <QMainWindow>

#include "QtPart.h"
#include "QtTestingAccess.h"
#include "vcl/Forms.h"
#include "vcl/Grids.h"
#include "vcl/StdCtrls.h"

namespace vcl::testing {

// Null if Qt has already deleted the widget; the control must have its native part.
QWidget* WidgetOf(const TControl& control)
{
    return QtAccess(control.Native()).Widget();
}

QMainWindow* WindowOf(const TForm& form)
{
    // Unchecked: it relies on the form's part having a QMainWindow as its widget.
    return static_cast<QMainWindow*>(WidgetOf(form));
}

QWidget* ClientOf(const TForm& form)
{
    return QtAccess(form.Native()).ClientWidget();
}

QAbstractItemView* ViewOf(const TStringGrid& grid)
{
    return static_cast<QAbstractItemView*>(WidgetOf(grid));
}

QLineEdit* EditorOf(const TStringGrid& grid)
{
    // Casting to a reference throws std::bad_cast if the part does not implement QtGridEditor,
    // while a null result just means no open editor.
    return dynamic_cast<const QtGridEditor&>(grid.Native()).Editor();
}

QRadioButton* RadioButtonOf(const TRadioGroup& group, int index)
{
    return dynamic_cast<const QtRadioButtons&>(group.Native()).Button(index);
}

}  // namespace vcl::testing
