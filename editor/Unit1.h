// The main window of the editor: the adjustment record shown as a table of
// item index, item name and value, with the file and camera actions.
#pragma once

#include <cstdint>
#include <string>

#include <vcl/Vcl.h>

#include "model/AdjustmentRecord.h"

class TForm1 : public vcl::TForm {
public:  // components, in the order the window declares them
    vcl::TStringGrid* StringGrid1;
    vcl::TMainMenu* MainMenu1;
    vcl::TMenuItem* Help1;
    vcl::TMenuItem* Help2;
    vcl::TOpenDialog* OpenDialog1;
    vcl::TSaveDialog* SaveDialog1;
    vcl::TMenuItem* File1;
    vcl::TMenuItem* Open1;
    vcl::TMenuItem* Save1;
    vcl::TMenuItem* Quit1;
    vcl::TGroupBox* GroupBox1;
    vcl::TButton* Button4;
    vcl::TButton* Button5;
    vcl::TRadioGroup* RadioGroup1;
    vcl::TRadioGroup* RadioGroup2;

public:  // the window's state beside its components
    AdjustmentRecord AdjValues{};
    // Folder of the running program, with its trailing separator; where both
    // file dialogs start.
    std::string ProgramDir;
    // 0 English, 1 Japanese: which names the name column shows.
    std::int32_t LanguageIndex = 0;
    // 0 decimal, 1 hexadecimal: how the value column shows values.
    std::int32_t RadixIndex = 0;
    // Alternates the two paints of the read-only item's value cell.
    std::int32_t DrawToggle = 0;

public:  // event handlers
    void FormCreate(vcl::TObject* Sender);
    void Open1Click(vcl::TObject* Sender);
    void Quit1Click(vcl::TObject* Sender);
    void Save1Click(vcl::TObject* Sender);
    void Help2Click(vcl::TObject* Sender);
    void Button4Click(vcl::TObject* Sender);
    void Button5Click(vcl::TObject* Sender);
    void StringGrid1DrawCell(vcl::TObject* Sender, int ACol, int ARow, const vcl::TRect& Rect,
                             vcl::TGridDrawState State);
    void RadioGroup1Click(vcl::TObject* Sender);
    void RadioGroup2Click(vcl::TObject* Sender);

public:
    explicit TForm1(vcl::TComponent* Owner);

    // Rewrites the 481 value cells from AdjValues in the radix of RadixIndex.
    void ShowValues();
    // Takes the value cells into AdjValues, all items but the read-only one.
    // Throws ConversionError at the first cell that is not a number; the
    // items before it keep their new values.
    void ParseValues();

    // Reverses the byte order of words 0 to 1022 of a 1024-word command
    // frame in place (word 1023 stays). Always returns 1.
    int SwapFrameWords(std::uint32_t* frame);

private:
    // The designed settings of the window and its components.
    void CreateComponents();
    void ShowNames();
};

extern TForm1* Form1;
