// The camera buttons of the main window over every back end: what the
// record, the grid and the camera hold afterwards, which message the user
// sees, that every click leaves nothing open, and that the next command
// works once the camera is sound again.
#include "CameraWindowFixture.h"

#include <orvex/UsbLibrary.h>
#include <win32/win32.h>

#include <QApplication>

namespace {

TEST_P(CameraWindow, ReadFillsTheRecordAndTheGridItem439Included)
{
    // Starts from the camera's own values and plants a negative one, the largest positive one and
    // a known one in item 439, so that a wrong sign, width or position shows up.
    simcamera::Values values = camera->GetValues();
    values[0] = -1;
    values[ReadOnlyItem] = 20261216;
    values[480] = 0x7FFFFFFF;
    camera->SetValues(values);

    Click(Command::Read);

    EXPECT_TRUE(answers->Messages.empty());
    for (int i = 0; i < ItemCount; ++i) {
        // ASSERT stops at the first wrong item, as one shifted value would otherwise report every
        // item after it.
        ASSERT_EQ(form->AdjValues[i], values[i]) << "item " << i;
        ASSERT_EQ(ValueCell(i), std::to_string(values[i])) << "item " << i;
    }
    EXPECT_EQ(camera->LastCommand(), simcamera::COMMAND_READ);
    EXPECT_EQ(waitedMs, 100u) << "one poll, one wait";
}

TEST_P(CameraWindow, WriteSendsTheGridsValuesWithItem439AsTheRecordHoldsIt)
{
    // The record and the grid cell of item 439 are made to differ, 777 against 12345, so the
    // stored value tells which of them was sent.
    form->AdjValues[ReadOnlyItem] = 777;
    form->ShowValues();
    SetValueCell(0, "258");
    SetValueCell(1, "-1");
    // The grid takes hexadecimal as well; this must arrive as 16.
    SetValueCell(2, "0x10");
    SetValueCell(ReadOnlyItem, "12345");  // never taken from the grid

    Click(Command::Write);

    EXPECT_TRUE(answers->Messages.empty());
    const simcamera::Values stored = camera->GetValues();
    EXPECT_EQ(stored[0], 258);
    EXPECT_EQ(stored[1], -1);
    EXPECT_EQ(stored[2], 16);
    EXPECT_EQ(stored[3], 0);
    EXPECT_EQ(stored[ReadOnlyItem], 777);
    EXPECT_EQ(camera->LastCommand(), simcamera::COMMAND_WRITE);
    // A WRITE also takes the grid's values into the record.
    EXPECT_EQ(form->AdjValues[0], 258);
}

TEST_P(CameraWindow, EditedValuesWrittenAndReadBackWithItem439AsTheRecordHeldIt)
{
    Click(Command::Read);
    ASSERT_TRUE(answers->Messages.empty());
    // Here item 439 comes from the camera through a READ, and the WRITE must send it back
    // unchanged whatever its cell says.
    const std::int32_t serial = form->AdjValues[ReadOnlyItem];
    SetValueCell(0, "258");
    SetValueCell(1, "-1");
    SetValueCell(480, "0x10");
    SetValueCell(ReadOnlyItem, "12345");  // never taken from the grid

    Click(Command::Write);
    ASSERT_TRUE(answers->Messages.empty());
    EXPECT_EQ(camera->Value(0), 258);
    EXPECT_EQ(camera->Value(1), -1);
    EXPECT_EQ(camera->Value(480), 16);
    EXPECT_EQ(camera->Value(ReadOnlyItem), serial);

    // Clears the record and the grid, so that what they show after the READ can only have come
    // from the camera.
    for (int i = 0; i < ItemCount; ++i) form->AdjValues[i] = 0;
    form->ShowValues();
    Click(Command::Read);
    EXPECT_TRUE(answers->Messages.empty());
    EXPECT_EQ(ValueCell(0), "258");
    EXPECT_EQ(ValueCell(1), "-1");
    EXPECT_EQ(form->AdjValues[480], 16);
    EXPECT_EQ(form->AdjValues[ReadOnlyItem], serial);
}

// The driver admits one holder at a time: the WRITE after the refused
// value can open the camera only if the refused one closed it.
TEST_P(CameraWindow, ARefusedGridValueSendsNothingAndTheNextCommandCanOpen)
{
    SetValueCell(4, "12a");
    // Both counts start before the click. The command count alone would miss a request that was
    // sent but never started.
    const std::uint32_t commands = camera->CommandCount();
    backEnd->StartCountingCameraTraffic();

    Click(Command::Write);

    ASSERT_EQ(answers->Messages.size(), 1u);
    // A refused value is shown as an Error, while a camera that cannot be opened gives a plain
    // Message.
    EXPECT_EQ(answers->Messages[0].Kind, vcl::MessageKind::Error);
    EXPECT_EQ(answers->Messages[0].Text, "'12a' は整数ではありません.");
    EXPECT_EQ(backEnd->CameraTrafficSinceCounting(), 0u) << "something was sent to the camera";
    EXPECT_EQ(camera->CommandCount(), commands);
    EXPECT_EQ(win32::OpenHandleCount(), baselineHandles) << "the refused WRITE left the camera open";

    SetValueCell(4, "12");
    // A fresh object, so that only the messages of the next click are checked.
    answers = std::make_unique<vcl::DialogAnswers>();
    Click(Command::Write, "after the refused value");
    EXPECT_TRUE(answers->Messages.empty());
    EXPECT_EQ(camera->Value(4), 12);
}

TEST_P(CameraWindow, ASecondHolderMakesTheEditorsOpenFail)
{
    // Opened through the same library the editor uses, so it takes the only place there is. The
    // editor then shows the same message as when there is no camera.
    HANDLE holder = UsbOpenDevice();
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);

    Click(Command::Read, "while another holder has the camera");
    EXPECT_EQ(answers->Texts(), CantOpen);

    UsbCloseDevice(holder);
    answers = std::make_unique<vcl::DialogAnswers>();
    Click(Command::Read, "after the other holder closed");
    EXPECT_TRUE(answers->Messages.empty());
}

TEST_P(CameraWindow, ABusyCameraIsWaitedForEveryHundredMilliseconds)
{
    camera->SetBusyPolls(4);
    Click(Command::Read);
    EXPECT_TRUE(answers->Messages.empty());
    // Four busy polls and the one that finds the command finished, with 100 ms waited for each.
    EXPECT_EQ(waitedMs, 500u);
    EXPECT_EQ(form->AdjValues[ReadOnlyItem], camera->Value(ReadOnlyItem));
}

TEST_P(CameraWindow, BothCommandsWaitUnderTheBusyCursor)
{
    camera->SetBusyPolls(3);
    Click(Command::Read);
    Click(Command::Write);
    // Three busy polls and a final one make four waits for a command, so eight for the two, all of
    // them under the wait cursor.
    EXPECT_EQ(cursorsWhileWaiting, std::vector<Qt::CursorShape>(8, Qt::WaitCursor));
}

TEST_P(NoCamera, EitherButtonShowsCantOpenAndNothingElseUntilTheCameraIsBack)
{
    backEnd->RemoveCamera();
    // Values known beforehand, so that a record or grid that was cleared or overwritten would be
    // noticed.
    ShowKnownValues();
    const auto record = Record();
    SetValueCell(7, "not a number");  // WRITE must not even read the grid
    const auto grid = GridValues();

    Click(TheCase(), "without a camera");

    EXPECT_EQ(answers->Texts(), CantOpen);
    EXPECT_EQ(answers->Messages[0].Kind, vcl::MessageKind::Message);
    EXPECT_EQ(Record(), record);
    EXPECT_EQ(GridValues(), grid);

    backEnd->PlugCameraBackIn();
    answers = std::make_unique<vcl::DialogAnswers>();
    // Always a READ, whichever button the case tried, because item 439 can then be compared with
    // the camera's.
    Click(Command::Read, "once the camera is back");
    EXPECT_TRUE(answers->Messages.empty());
    EXPECT_EQ(form->AdjValues[ReadOnlyItem], camera->Value(ReadOnlyItem));
}

TEST_P(ReadFault, ShowsAdjReadLeavesRecordAndGridAndTheNextReadWorks)
{
    const FaultCase& c = TheCase();
    ShowKnownValues();
    // Everything to compare with is taken before the fault is set, since a fault acts on the
    // camera itself.
    const auto record = Record();
    const auto grid = GridValues();
    const simcamera::Values held = camera->GetValues();
    // Some faults leave a transfer without an answer, and each of those would otherwise last the
    // full time limit. It has to be set before the click.
    backEnd->SetTransferTimeLimit(SHORT_TRANSFER_TIME_LIMIT);
    c.fault(*camera);

    Click(Command::Read, "with " + c.name);

    EXPECT_EQ(answers->Texts(), AdjRead);
    // A failed READ must change nothing at all, so no value may reach the record before the reply
    // has proved complete.
    EXPECT_EQ(Record(), record);
    EXPECT_EQ(GridValues(), grid);
    EXPECT_EQ(win32::OpenHandleCount(), baselineHandles) << "the failed READ left a handle open";

    ClearFaults();
    answers = std::make_unique<vcl::DialogAnswers>();
    Click(Command::Read, "after " + c.name);
    // The text after the check is only evaluated when the check fails, and then there is a first
    // message to show.
    EXPECT_TRUE(answers->Messages.empty()) << answers->Texts().front();
    EXPECT_EQ(camera->GetValues(), held) << "a READ changed the camera's values";
    for (int i = 0; i < ItemCount; ++i) ASSERT_EQ(form->AdjValues[i], held[i]) << "item " << i;
    EXPECT_EQ(ValueCell(0), std::to_string(held[0]));
}

TEST_P(WriteFault, ShowsAdjWriteKeepsTheGridsValuesAndTheNextWriteWorks)
{
    const FaultCase& c = TheCase();
    SetValueCell(0, "5");
    backEnd->SetTransferTimeLimit(SHORT_TRANSFER_TIME_LIMIT);
    c.fault(*camera);

    Click(Command::Write, "with " + c.name);

    EXPECT_EQ(answers->Texts(), AdjWrite);
    // Unlike a failed READ, a failed WRITE does change the record: the grid's values are taken
    // over before the camera is asked and are not taken back.
    EXPECT_EQ(form->AdjValues[0], 5) << "the record holds what the grid showed";
    EXPECT_EQ(win32::OpenHandleCount(), baselineHandles) << "the failed WRITE left a handle open";

    ClearFaults();
    // A second edit, so that the next WRITE has something new to store. Item 0 must still arrive
    // as 5, which shows that the grid kept the first edit.
    SetValueCell(1, "-6");
    answers = std::make_unique<vcl::DialogAnswers>();
    Click(Command::Write, "after " + c.name);
    EXPECT_TRUE(answers->Messages.empty()) << answers->Texts().front();
    EXPECT_EQ(camera->Value(0), 5);
    EXPECT_EQ(camera->Value(1), -6);
}

TEST_P(BusyCursor, ShowsWhileTheCommandRunsAndComesBackOnEveryPath)
{
    const BusyCase& c = TheCase();
    // Makes a command that reaches the camera wait several times. It is set before arrange, which
    // may then take the camera away.
    camera->SetBusyPolls(2);
    c.arrange(*this);

    Click(c.command, c.name);

    EXPECT_EQ(answers->Texts(), c.messages);
    // A command that ends before it polls the camera leaves this list empty. For such a case the
    // two checks below are the ones that count.
    for (Qt::CursorShape shape : cursorsWhileWaiting)
        EXPECT_EQ(shape, Qt::WaitCursor) << "the command waited for the camera without the busy cursor";
    // The cursor is kept in two places, the Screen object and Qt's override cursor, and both must
    // be back to normal.
    EXPECT_EQ(vcl::Screen->Cursor(), vcl::crDefault);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the busy cursor stayed after the command";
}

}  // namespace

// Each fault is a name, used in the click's description, and a function that sets the fault on the
// camera. All of them must end in the same message and leave the record alone.
std::vector<FaultCase> ReadFaultCases()
{
    // The inner lambda copies replyLength, because it runs long after this call has returned.
    auto announced = [](std::uint32_t replyLength) {
        return [replyLength](simcamera::SimCamera& c) { c.SetReplyLengthOverride(replyLength); };
    };
    // A whole reply is announced as 481. The lengths here lie on either side of it: 400 and 480
    // are too short, while 1024 means 1025 words with the leading one, a word more than the frame
    // holds. 0xFFFFFFFE + 1 is the largest count that does not wrap to 0.
    return {
        FaultCase{"WordZeroIsZero", [](simcamera::SimCamera& c) { c.SetReadReplyWord0(0); }},
        // ReplyLength 0 and its 32-bit wrap (0xFFFFFFFF + 1 words) are both
        // an empty reply: nothing is read.
        FaultCase{"EmptyReply", announced(0u)},
        FaultCase{"ReplyLengthAllOnes", announced(0xFFFFFFFFu)},
        // The reply that never comes: the request's words must not become values.
        FaultCase{"ReplyNeverArrives", [](simcamera::SimCamera& c) { c.SetDeliveredWordLimit(0u); }},
        FaultCase{"ShortReply", [](simcamera::SimCamera& c) { c.SetDeliveredWordLimit(200u); }},
        FaultCase{"AnnouncedTooShort", announced(400u)},
        FaultCase{"AnnouncedOneValueShort", announced(480u)},
        // Replies announced past the 1024-word frame: read no further than
        // the frame, and never taken as a whole reply.
        FaultCase{"AnnouncedOneWordPastTheFrame", announced(1024u)},
        FaultCase{"AnnouncedLongerThanTheFrame", announced(5000u)},
        FaultCase{"AnnouncedLargestSigned", announced(0x7FFFFFFFu)},
        FaultCase{"AnnouncedLargestBeforeTheWrap", announced(0xFFFFFFFEu)},
        FaultCase{"CameraVanishesWhileBusy",
                  [](simcamera::SimCamera& c) {
                      // Far more busy polls than the five after which the camera vanishes, so it
                      // is sure to go while the command is still running.
                      c.SetBusyPolls(50);
                      c.VanishAfterPolls(5u);
                  }},
    };
}

// A WRITE is judged by word 1 of its reply, where 0 means stored. Each fault here keeps that 0
// from reaching the editor.
std::vector<FaultCase> WriteFaultCases()
{
    return {
        FaultCase{"CameraRefuses", [](simcamera::SimCamera& c) { c.SetWriteRefusal(5); }},
        // The camera stored the values, but word 1 of the frame still holds
        // the request's 481: the editor cannot tell this from a refusal.
        FaultCase{"EmptyReply", [](simcamera::SimCamera& c) { c.SetReplyLengthOverride(0u); }},
        FaultCase{"ReplyNeverArrives", [](simcamera::SimCamera& c) { c.SetDeliveredWordLimit(0u); }},
        FaultCase{"CameraVanishesWhileBusy",
                  [](simcamera::SimCamera& c) {
                      // As for READ: the camera goes at the fifth poll, long before the 50 busy
                      // ones are over.
                      c.SetBusyPolls(50);
                      c.VanishAfterPolls(5u);
                  }},
    };
}

// Covers each way out of both commands: success, a failure reported by the camera, no camera, and
// an exception. The last field lists the messages expected, empty for success.
std::vector<BusyCase> BusyCases()
{
    // The cases receive the base class, but the members they need belong to BusyCursor. The cast
    // is not checked, so these cases may only be run by that fixture. The lambdas copy busy, since
    // they outlive this function.
    auto busy = [](CameraWindowBase& w) -> BusyCursor& { return static_cast<BusyCursor&>(w); };
    return {
        BusyCase{"ReadSucceeds", Command::Read, [](CameraWindowBase&) {}, {}},
        BusyCase{"ReadFails", Command::Read, [busy](CameraWindowBase& w) { busy(w).Camera().SetReadReplyWord0(0); },
                 AdjRead},
        BusyCase{"WriteSucceeds", Command::Write, [](CameraWindowBase&) {}, {}},
        BusyCase{"WriteRefused", Command::Write, [busy](CameraWindowBase& w) { busy(w).Camera().SetWriteRefusal(5); },
                 AdjWrite},
        BusyCase{"ReadWithoutCamera", Command::Read, [busy](CameraWindowBase& w) { busy(w).RemoveTheCamera(); },
                 CantOpen},
        BusyCase{"WriteWithoutCamera", Command::Write, [busy](CameraWindowBase& w) { busy(w).RemoveTheCamera(); },
                 CantOpen},
        // The conversion error leaves the handler as an exception.
        BusyCase{"WriteOfARefusedGridValue",
                 Command::Write,
                 [busy](CameraWindowBase& w) { busy(w).SetCell(3, "12a"); },
                 {"'12a' は整数ではありません."}},
    };
}
