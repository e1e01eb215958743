// A fixture with the real main window, created as the program creates it,
// and every dialog answered from the test; the window is read and driven
// through the probe of the back end the tests are built for.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Unit1.h"
#include "model/ValueText.h"
#include "probe/WindowProbe.h"

class EditorWindow : public testing::Test {
protected:
    void SetUp() override
    {
        vcl::SetNextFormClassName(vcl::FormClassNameOf(typeid(TForm1).name()));
        form = std::make_unique<TForm1>(nullptr);
        form->DoCreate();
        ASSERT_TRUE(probe::ShowAndWait(*form));
    }

    void TearDown() override { form.reset(); }

    vcl::TStringGrid& Grid() const { return *form->StringGrid1; }
    std::string ValueCell(int item) const { return Grid().Cell(2, item + 1); }
    void SetValueCell(int item, const std::string& text) { Grid().SetCell(2, item + 1, text); }

    // Brings item's row into view and lets every paint run.
    void ShowRow(int item)
    {
        Grid().ScrollIntoView(2, item + 1);
        probe::Settle();
        probe::Repaint(Grid());
        probe::Settle();
    }

    // A pixel of the value cell of item near its right edge as far as it is
    // in view (the column reaches under the scroll bar), clear of text.
    vcl::TColor FillOf(int item) const
    {
        const vcl::TRect rect = Grid().CellRect(2, item + 1);
        const int x = std::min(rect.Right, probe::ClientRect(Grid()).Right) - 4;
        return probe::PixelAt(Grid(), x, (rect.Top + rect.Bottom) / 2);
    }

    // The pixels of item's value cell as far as it is in view.
    std::vector<vcl::TColor> CellPixels(int item) const
    {
        vcl::TRect rect = Grid().CellRect(2, item + 1);
        rect.Right = std::min(rect.Right, probe::ClientRect(Grid()).Right);
        return probe::Pixels(Grid(), rect);
    }

    vcl::DialogAnswers answers;
    std::unique_ptr<TForm1> form;
};
