// For tests only: the Qt widgets behind the platform's components, which the
// components' own headers do not name.
#pragma once

class QAbstractItemView;
class QLineEdit;
class QMainWindow;
class QRadioButton;
class QWidget;

namespace vcl {

class TControl;
class TForm;
class TRadioGroup;
class TStringGrid;

namespace testing {

QWidget* WidgetOf(const TControl& control);
// The form's window and the widget that holds its controls.
QMainWindow* WindowOf(const TForm& form);
QWidget* ClientOf(const TForm& form);
QAbstractItemView* ViewOf(const TStringGrid& grid);
// The grid's in-place editor while it is open, else null.
QLineEdit* EditorOf(const TStringGrid& grid);
QRadioButton* RadioButtonOf(const TRadioGroup& group, int index);

}  // namespace testing
}  // namespace vcl
