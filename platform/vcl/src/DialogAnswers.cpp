// The answers a test gives in place of the dialogs and boxes, and the record
// of what was shown: the same for every back end of the platform.
#include "vcl/Dialogs.h"

namespace vcl {

namespace {

DialogAnswers* activeAnswers = nullptr;

}  // namespace

DialogAnswers::DialogAnswers()
{
    activeAnswers = this;
}

DialogAnswers::~DialogAnswers()
{
    if (activeAnswers == this) activeAnswers = nullptr;
}

std::vector<std::string> DialogAnswers::Texts() const
{
    std::vector<std::string> texts;
    for (const auto& message : Messages) texts.push_back(message.Text);
    return texts;
}

std::optional<std::string> DialogAnswers::NextAnswer(const ShownFileDialog& dialog)
{
    FileDialogs.push_back(dialog);
    if (answers_.empty()) return std::nullopt;
    auto answer = answers_.front();
    answers_.pop_front();
    return answer;
}

DialogAnswers* ActiveDialogAnswers()
{
    return activeAnswers;
}

}  // namespace vcl
