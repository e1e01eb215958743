// A fixture with the real main window, created as the program creates it,
// and every dialog answered from the test.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QLineEdit>
#include <QMainWindow>
#include <QTableView>
#include <QTest>

#include <memory>
#include <string>

#include "Unit1.h"
#include "model/ValueText.h"

class EditorWindow : public testing::Test {
protected:
    void SetUp() override
    {
        form = std::make_unique<TForm1>(nullptr);
        form->DoCreate();
        form->Show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form->Window()));
    }

    void TearDown() override { form.reset(); }

    vcl::TStringGrid& Grid() const { return *form->StringGrid1; }
    std::string ValueCell(int item) const { return Grid().Cell(2, item + 1); }
    void SetValueCell(int item, const std::string& text) { Grid().SetCell(2, item + 1, text); }

    // Lets every scheduled paint and event run.
    static void Settle()
    {
        for (int i = 0; i < 5; ++i) {
            QApplication::processEvents();
            QTest::qWait(10);
        }
    }

    // The grid's value cells as painted, with item's row in view.
    QImage GrabRowsAround(int item)
    {
        Grid().ScrollIntoView(2, item + 1);
        Settle();
        return Grid().View()->viewport()->grab().toImage();
    }

    // A pixel of the value cell of item near its right edge, clear of text.
    QColor FillOf(const QImage& image, int item) const
    {
        const vcl::TRect rect = Grid().CellRect(2, item + 1);
        return image.pixelColor(rect.Right - 4, (rect.Top + rect.Bottom) / 2);
    }

    QImage CellImage(const QImage& image, int item) const
    {
        const vcl::TRect rect = Grid().CellRect(2, item + 1);
        return image.copy(rect.Left, rect.Top, rect.Width(), rect.Height());
    }

    // The editor open on cell (col, row), or null.
    QLineEdit* EditorOn(int col, int row) const
    {
        QTableView* view = Grid().View();
        return qobject_cast<QLineEdit*>(view->indexWidget(view->model()->index(row - 1, col)));
    }

    vcl::DialogAnswers answers;
    std::unique_ptr<TForm1> form;
};
