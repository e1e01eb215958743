// The standard file dialogs and the message boxes, and a way for tests to
// answer them without a modal loop.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "vcl/Types.h"

namespace vcl {

// The filter is pairs of description and pattern separated by "|":
// "ALL ADJ FILE (*.adj)|*.adj|LENS ADJ FILE (*.lns)|*.lns".
class TOpenDialog : public TComponent {
public:
    explicit TOpenDialog(TComponent* Owner);
    std::string DefaultExt;
    std::string Filter;
    std::string InitialDir;
    // The chosen file's full path after Execute returned true.
    std::string FileName;
    // Runs the dialog; false when the user cancelled.
    bool Execute();

protected:
    TOpenDialog(TComponent* Owner, bool save);

private:
    bool save_;
};

// Asks for no confirmation when the chosen file exists.
class TSaveDialog : public TOpenDialog {
public:
    explicit TSaveDialog(TComponent* Owner);
};

// A message box titled with the application title, with one OK button.
void ShowMessage(const std::string& text);

// The application's error box: title, error icon, OK button.
void ShowErrorBox(const std::string& text);

enum class MessageKind { Message, Error };

struct ShownMessage {
    MessageKind Kind;
    std::string Title;
    std::string Text;
};

struct ShownFileDialog {
    bool Save;
    std::string DefaultExt;
    std::string Filter;
    std::string InitialDir;
};

// While an instance lives, no dialog or message box opens: each file dialog
// takes the next queued answer (a path, or a cancel; cancel when none is
// queued) and every dialog and message is recorded. One instance at a time.
class DialogAnswers {
public:
    DialogAnswers();
    ~DialogAnswers();
    DialogAnswers(const DialogAnswers&) = delete;
    DialogAnswers& operator=(const DialogAnswers&) = delete;

    void AnswerFile(const std::string& path) { answers_.push_back(path); }
    void AnswerCancel() { answers_.push_back(std::nullopt); }

    std::vector<ShownMessage> Messages;
    std::vector<ShownFileDialog> FileDialogs;
    // The texts of the messages shown, in order.
    std::vector<std::string> Texts() const;

    std::optional<std::string> NextAnswer(const ShownFileDialog& dialog);

private:
    std::deque<std::optional<std::string>> answers_;
};

// The instance answering dialogs now, or null.
DialogAnswers* ActiveDialogAnswers();

}  // namespace vcl
