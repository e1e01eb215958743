// The main window of the editor: the adjustment record shown as a table of
// item index, item name and value, with the file and camera actions.
#pragma once

#include <cstdint>
#include <string>

#include <vcl/Vcl.h>

#include "model/AdjustmentRecord.h"

class TForm1 : public vcl::TForm {
public:  // components, in the order the window declares them
    // The designer's numbered names stay, as the form's convention has them;
    // each says here what it is.
    vcl::TStringGrid* StringGrid1;  // the table: index, item name, value
    vcl::TMainMenu* MainMenu1;
    vcl::TMenuItem* Help1;  // the Help menu
    vcl::TMenuItem* Help2;  // Help > Help
    vcl::TOpenDialog* OpenDialog1;  // chooses the .adj file to load
    vcl::TSaveDialog* SaveDialog1;  // chooses the .adj file to save
    vcl::TMenuItem* File1;  // the File menu
    vcl::TMenuItem* Open1;  // File > Open
    vcl::TMenuItem* Save1;  // File > Save All ADJ
    vcl::TMenuItem* Quit1;  // File > Quit
    vcl::TGroupBox* GroupBox1;  // "ADJ ALL": frames the two camera buttons
    vcl::TButton* Button4;  // READ ($9): every value from the camera
    vcl::TButton* Button5;  // WRITE ($8): every value to the camera
    vcl::TRadioGroup* RadioGroup1;  // the names' language: English or Japanese
    vcl::TRadioGroup* RadioGroup2;  // the values' radix: decimal or hexadecimal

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

public:  // event handlers, named after the component they serve
    // Sets the table's columns and headings and shows the record, all zero.
    void FormCreate(vcl::TObject* Sender);
    // File > Open: loads a .adj file into the record and the table.
    void Open1Click(vcl::TObject* Sender);
    // File > Quit: ends the program.
    void Quit1Click(vcl::TObject* Sender);
    // File > Save All ADJ: takes the table into the record and saves it as .adj.
    void Save1Click(vcl::TObject* Sender);
    // Help > Help: the help is not written yet, and says so.
    void Help2Click(vcl::TObject* Sender);
    // READ ($9): reads every value from the camera into the record and table.
    void Button4Click(vcl::TObject* Sender);
    // WRITE ($8): takes the table into the record and writes it to the camera.
    void Button5Click(vcl::TObject* Sender);
    // Paints a cell: the result flags and reserved items in their colours.
    void StringGrid1DrawCell(vcl::TObject* Sender, int ACol, int ARow, const vcl::TRect& Rect,
                             vcl::TGridDrawState State);
    // Shows the names in the language chosen.
    void RadioGroup1Click(vcl::TObject* Sender);
    // Shows the values in the radix chosen.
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
