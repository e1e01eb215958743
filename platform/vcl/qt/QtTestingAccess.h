// What the testing header reaches inside the Qt parts.
#pragma once

class QRadioButton;
class QLineEdit;

namespace vcl {

class QtRadioButtons {
public:
    virtual ~QtRadioButtons() = default;
    virtual QRadioButton* Button(int index) const = 0;
};

class QtGridEditor {
public:
    virtual ~QtGridEditor() = default;
    // The open editor, or null.
    virtual QLineEdit* Editor() const = 0;
};

}  // namespace vcl
