// The string grid's view: a table view that shows the model's cells through
// the grid's delegate, with the first fixed row as a header kept in view.
#pragma once

#include <QTableView>

#include "StringGridDelegate.h"

namespace vcl {

class StringGridModel;

class StringGridView : public QTableView {
public:
    StringGridView() = default;

    // Sets up the header and the delegate that show model's cells, each
    // painted and then handed to drawCell; the grid sets the model itself
    // once its shape is known.
    void Attach(const StringGridModel& model, const DrawCellHook& drawCell);
};

}  // namespace vcl
