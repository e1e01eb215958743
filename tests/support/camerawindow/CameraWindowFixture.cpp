/*
 * Starts the chosen back end, builds the window over it, and takes both down in the opposite
 * order, so that the window is gone before the handles are counted. In between, the sleep function
 * installed here replaces real waiting: it adds up the milliseconds, records the cursor and lets a
 * test act through onWait. The helpers then click a command and compare the grid with the form's
 * record.
 */
#include "CameraWindowFixture.h"

#include <CommandExchange.h>
#include <watchdog/Watchdog.h>
#include <win32/win32.h>

#include <QApplication>

#include <stdexcept>

namespace {

// Far beyond any test camera's busy polls and the short transfer time
// limit: a click still running then would never end.
constexpr std::chrono::seconds CLICK_LIMIT{20};

}  // namespace

void CameraWindowBase::SetUp()
{
    backEnd = ChosenBackEnd().make();
    backEnd->Start();
    // An ASSERT that fails inside Start() returns only from Start(), so its failure has to be
    // asked for here before the camera is used.
    ASSERT_FALSE(HasFatalFailure()) << "the " << ChosenBackEnd().name << " back end did not come up";
    camera = &backEnd->Camera();
    LastCommandStatus = CommandStatus{};
    // Counted once the back end is up, so that its own handles are not blamed on the command.
    baselineHandles = win32::OpenHandleCount();
    win32::SetSleepFunction([this](DWORD milliseconds) {
        // The cursor the user sees while the command waits for the camera.
        const QCursor* shown = QApplication::overrideCursor();
        cursorsWhileWaiting.push_back(shown ? shown->shape() : Qt::ArrowCursor);
        waitedMs += milliseconds;
        if (onWait) onWait(waitedMs);
        // Checked after onWait, and against the running total of the test rather than of one
        // click.
        if (waitedMs > 1000000) throw std::runtime_error("the command kept waiting and never ended");
    });
    form = std::make_unique<TForm1>(nullptr);
    form->DoCreate();
    answers = std::make_unique<vcl::DialogAnswers>();
}

void CameraWindowBase::TearDown()
{
    answers.reset();
    form.reset();
    // The installed function holds a pointer to this fixture, so it must not outlive it.
    win32::SetSleepFunction({});
    // Compared before Finish(), while the back end is still up as it was for the baseline.
    EXPECT_EQ(win32::OpenHandleCount(), baselineHandles) << "the command left a handle open";
    if (backEnd) backEnd->Finish();
}

void CameraWindowBase::Click(Command command, const std::string& what)
{
    const std::string name = (command == Command::Read ? "READ" : "WRITE") + (what.empty() ? "" : " " + what) +
                             " over " + ChosenBackEnd().name;
    Watchdog watchdog(name, CLICK_LIMIT);
    (command == Command::Read ? form->Button4 : form->Button5)->Click();
}

std::vector<std::string> CameraWindowBase::GridValues() const
{
    std::vector<std::string> texts;
    for (int i = 0; i < ItemCount; ++i) texts.push_back(ValueCell(i));
    return texts;
}

std::array<std::int32_t, ItemCount> CameraWindowBase::Record() const
{
    std::array<std::int32_t, ItemCount> copy{};
    for (int i = 0; i < ItemCount; ++i) copy[i] = form->AdjValues[i];
    return copy;
}

void CameraWindowBase::ShowKnownValues()
{
    // Each item gets its own value, item 3 for example 1003, so that a swapped row shows.
    for (int i = 0; i < ItemCount; ++i) form->AdjValues[i] = 1000 + i;
    form->ShowValues();
}

void CameraWindowBase::ClearFaults()
{
    camera->SetBusyPolls(0);
    camera->VanishAfterPolls(std::nullopt);
    camera->SetReplyLengthOverride(std::nullopt);
    camera->SetDeliveredWordLimit(std::nullopt);
    camera->SetStatusOverride(std::nullopt);
    camera->SetReadReplyWord0(simcamera::VALUE_COUNT);
    camera->SetWriteRefusal(0);
    camera->SetStatusUnanswered(false);
    camera->SetRequestDataRefused(false);
    camera->StopAnsweringAfterReplyWords(std::nullopt);
    camera->SetStatusBytes(std::nullopt);
    backEnd->PlugCameraBackIn();
}

std::string BackEndName(const ::testing::TestParamInfo<BackEnd>& info)
{
    return info.param.name;
}

std::string CommandName(const ::testing::TestParamInfo<std::tuple<BackEnd, Command>>& info)
{
    return std::get<1>(info.param) == Command::Read ? "Read" : "Write";
}
