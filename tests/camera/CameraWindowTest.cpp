// The camera buttons of the main window: what the record, the grid and the
// camera hold afterwards, which message the user sees, and that every click
// leaves nothing open.
#include "Unit1.h"

#include <CommandExchange.h>
#include <UsbConnection.h>
#include <substitute/Substitute.h>
#include <win32/win32.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QMainWindow>

#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using substitute::TrafficRecord;

constexpr int ValueColumn = 2;

class CameraWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        substitute::Reset();
        camera = substitute::AttachSimCamera();
        LastCommandStatus = CommandStatus{};
        baselineHandles = win32::OpenHandleCount();
        win32::SetSleepFunction([this](DWORD milliseconds) {
            // The cursor the user sees while the command waits for the camera.
            const QCursor* shown = QApplication::overrideCursor();
            cursorsWhileWaiting.push_back(shown ? shown->shape() : Qt::ArrowCursor);
            waitedMs += milliseconds;
            if (waitedMs > 1000000)
                throw std::runtime_error("the command kept waiting and never ended");
        });
        form = std::make_unique<TForm1>(nullptr);
        form->DoCreate();
        answers = std::make_unique<vcl::DialogAnswers>();
    }

    void TearDown() override
    {
        answers.reset();
        form.reset();
        win32::SetSleepFunction({});
        EXPECT_EQ(win32::OpenHandleCount(), baselineHandles) << "the command left a handle open";
        EXPECT_FALSE(substitute::DeviceOpen());
        substitute::Reset();
    }

    std::string ValueCell(int item) const { return form->StringGrid1->Cell(ValueColumn, item + 1); }
    void SetValueCell(int item, const std::string& text) { form->StringGrid1->SetCell(ValueColumn, item + 1, text); }

    std::vector<std::string> GridValues() const
    {
        std::vector<std::string> texts;
        for (int i = 0; i < ItemCount; ++i)
            texts.push_back(ValueCell(i));
        return texts;
    }

    static std::size_t VendorRequests()
    {
        std::size_t count = 0;
        for (const TrafficRecord& record : substitute::Traffic())
            if (record.kind == TrafficRecord::Kind::Control &&
                (record.requestType & usb::REQUEST_TYPE_MASK) == usb::REQUEST_TYPE_VENDOR)
                ++count;
        return count;
    }

    // A record and grid that differ from both zero and the camera's values.
    void ShowKnownValues()
    {
        for (int i = 0; i < ItemCount; ++i)
            form->AdjValues[i] = 1000 + i;
        form->ShowValues();
    }

    std::shared_ptr<simcamera::SimCamera> camera;
    std::unique_ptr<TForm1> form;
    std::unique_ptr<vcl::DialogAnswers> answers;
    std::size_t baselineHandles = 0;
    std::uint64_t waitedMs = 0;
    std::vector<Qt::CursorShape> cursorsWhileWaiting;
};

TEST_F(CameraWindow, ReadFillsTheRecordAndTheGridItem439Included)
{
    simcamera::Values values = camera->GetValues();
    values[0] = -1;
    values[ReadOnlyItem] = 20261216;
    values[480] = 0x7FFFFFFF;
    camera->SetValues(values);

    form->Button4->Click();

    EXPECT_TRUE(answers->Messages.empty());
    for (int i = 0; i < ItemCount; ++i) {
        ASSERT_EQ(form->AdjValues[i], values[i]) << "item " << i;
        ASSERT_EQ(ValueCell(i), std::to_string(values[i])) << "item " << i;
    }
    EXPECT_EQ(camera->LastCommand(), simcamera::COMMAND_READ);
    EXPECT_EQ(waitedMs, 100u) << "one poll, one wait";
}

TEST_F(CameraWindow, WriteSendsTheGridsValuesWithItem439AsTheRecordHoldsIt)
{
    form->AdjValues[ReadOnlyItem] = 777;
    form->ShowValues();
    SetValueCell(0, "258");
    SetValueCell(1, "-1");
    SetValueCell(2, "0x10");
    SetValueCell(ReadOnlyItem, "12345"); // never taken from the grid

    form->Button5->Click();

    EXPECT_TRUE(answers->Messages.empty());
    const simcamera::Values stored = camera->GetValues();
    EXPECT_EQ(stored[0], 258);
    EXPECT_EQ(stored[1], -1);
    EXPECT_EQ(stored[2], 16);
    EXPECT_EQ(stored[3], 0);
    EXPECT_EQ(stored[ReadOnlyItem], 777);
    EXPECT_EQ(camera->LastCommand(), simcamera::COMMAND_WRITE);
    EXPECT_EQ(form->AdjValues[0], 258);
}

TEST_F(CameraWindow, ARefusedGridValueSendsNothingAndClosesTheConnection)
{
    SetValueCell(4, "12a");
    substitute::ClearTraffic();

    form->Button5->Click();

    ASSERT_EQ(answers->Messages.size(), 1u);
    EXPECT_EQ(answers->Messages[0].Kind, vcl::MessageKind::Error);
    EXPECT_EQ(answers->Messages[0].Text, "'12a' は整数ではありません.");
    EXPECT_EQ(VendorRequests(), 0u) << "nothing was sent to the camera";
    EXPECT_EQ(camera->CommandCount(), 0u);
    EXPECT_EQ(substitute::Calls().back(), "UsbCloseDevice");
    // TearDown checks that the pipes and the device were closed.
}

class NoCamera : public CameraWindow, public ::testing::WithParamInterface<int> {};

TEST_P(NoCamera, EitherButtonShowsCantOpenAndNothingElse)
{
    substitute::AttachModel(nullptr);
    ShowKnownValues();
    const auto record = form->AdjValues;
    SetValueCell(7, "not a number"); // WRITE must not even read the grid

    (GetParam() == 4 ? form->Button4 : form->Button5)->Click();

    EXPECT_EQ(answers->Texts(), std::vector<std::string>{"Error: Can't open USB !"});
    EXPECT_EQ(answers->Messages[0].Kind, vcl::MessageKind::Message);
    EXPECT_EQ(form->AdjValues, record);
    EXPECT_EQ(substitute::Calls(), std::vector<std::string>{"UsbOpenDevice"}) << "CloseCamera is not called";
}

INSTANTIATE_TEST_SUITE_P(Buttons, NoCamera, ::testing::Values(4, 5));

struct FaultCase {
    std::string name;
    std::function<void(simcamera::SimCamera&)> fault;
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReadFault : public CameraWindow, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ReadFault, ShowsAdjReadAndLeavesRecordAndGridAsTheyWere)
{
    ShowKnownValues();
    const auto record = form->AdjValues;
    const auto grid = GridValues();
    GetParam().fault(*camera);

    form->Button4->Click();

    EXPECT_EQ(answers->Texts(), std::vector<std::string>{"Error: ADJ read"});
    EXPECT_EQ(form->AdjValues, record);
    EXPECT_EQ(GridValues(), grid);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReadFault,
    ::testing::Values(
        FaultCase{"WordZeroIsZero", [](simcamera::SimCamera& c) { c.SetReadReplyWord0(0); }},
        FaultCase{"EmptyReply", [](simcamera::SimCamera& c) { c.SetReplyLengthOverride(0u); }},
        // The reply that never comes: the request's words must not become values.
        FaultCase{"ReplyNeverArrives", [](simcamera::SimCamera& c) { c.SetDeliveredWordLimit(0u); }},
        FaultCase{"ShortReply", [](simcamera::SimCamera& c) { c.SetDeliveredWordLimit(200u); }},
        FaultCase{"AnnouncedTooShort", [](simcamera::SimCamera& c) { c.SetReplyLengthOverride(400u); }},
        FaultCase{"AnnouncedLongerThanTheFrame", [](simcamera::SimCamera& c) { c.SetReplyLengthOverride(5000u); }},
        FaultCase{"CameraVanishesWhileBusy",
                  [](simcamera::SimCamera& c) {
                      c.SetBusyPolls(50);
                      c.VanishAfterPolls(5u);
                  }}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

class WriteFault : public CameraWindow, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(WriteFault, ShowsAdjWrite)
{
    SetValueCell(0, "5");
    GetParam().fault(*camera);

    form->Button5->Click();

    EXPECT_EQ(answers->Texts(), std::vector<std::string>{"Error: ADJ write"});
    EXPECT_EQ(form->AdjValues[0], 5) << "the record holds what the grid showed";
}

INSTANTIATE_TEST_SUITE_P(
    Replies, WriteFault,
    ::testing::Values(FaultCase{"CameraRefuses", [](simcamera::SimCamera& c) { c.SetWriteRefusal(5); }},
                      FaultCase{"EmptyReply", [](simcamera::SimCamera& c) { c.SetReplyLengthOverride(0u); }},
                      FaultCase{"ReplyNeverArrives", [](simcamera::SimCamera& c) { c.SetDeliveredWordLimit(0u); }},
                      FaultCase{"CameraVanishesWhileBusy",
                                [](simcamera::SimCamera& c) {
                                    c.SetBusyPolls(50);
                                    c.VanishAfterPolls(5u);
                                }}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

TEST_F(CameraWindow, ABusyCameraIsWaitedForEveryHundredMilliseconds)
{
    camera->SetBusyPolls(4);
    form->Button4->Click();
    EXPECT_TRUE(answers->Messages.empty());
    EXPECT_EQ(waitedMs, 500u);
    EXPECT_EQ(form->AdjValues[ReadOnlyItem], camera->Value(ReadOnlyItem));
}

struct BusyCase {
    std::string name;
    int button;
    std::function<void(CameraWindow&)> arrange;
    std::vector<std::string> messages;
};

class BusyCursor : public CameraWindow, public ::testing::WithParamInterface<BusyCase> {
public:
    void AttachNothing() { substitute::AttachModel(nullptr); }
    void SetCell(int item, const std::string& text) { SetValueCell(item, text); }
    simcamera::SimCamera& Camera() { return *camera; }
};

void PrintTo(const BusyCase& c, std::ostream* os)
{
    *os << c.name;
}

TEST_P(BusyCursor, ShowsWhileTheCommandRunsAndComesBackOnEveryPath)
{
    const BusyCase& c = GetParam();
    camera->SetBusyPolls(2);
    c.arrange(*this);

    (c.button == 4 ? form->Button4 : form->Button5)->Click();

    EXPECT_EQ(answers->Texts(), c.messages);
    for (Qt::CursorShape shape : cursorsWhileWaiting)
        EXPECT_EQ(shape, Qt::WaitCursor) << "the command waited for the camera without the busy cursor";
    EXPECT_EQ(vcl::Screen->Cursor(), vcl::crDefault);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the busy cursor stayed after the command";
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BusyCursor,
    ::testing::Values(
        BusyCase{"ReadSucceeds", 4, [](CameraWindow&) {}, {}},
        BusyCase{"ReadFails", 4, [](CameraWindow& w) { static_cast<BusyCursor&>(w).Camera().SetReadReplyWord0(0); },
                 {"Error: ADJ read"}},
        BusyCase{"WriteSucceeds", 5, [](CameraWindow&) {}, {}},
        BusyCase{"WriteRefused", 5, [](CameraWindow& w) { static_cast<BusyCursor&>(w).Camera().SetWriteRefusal(5); },
                 {"Error: ADJ write"}},
        BusyCase{"ReadWithoutCamera", 4, [](CameraWindow& w) { static_cast<BusyCursor&>(w).AttachNothing(); },
                 {"Error: Can't open USB !"}},
        BusyCase{"WriteWithoutCamera", 5, [](CameraWindow& w) { static_cast<BusyCursor&>(w).AttachNothing(); },
                 {"Error: Can't open USB !"}},
        // The conversion error leaves the handler as an exception.
        BusyCase{"WriteOfARefusedGridValue", 5,
                 [](CameraWindow& w) { static_cast<BusyCursor&>(w).SetCell(3, "12a"); },
                 {"'12a' は整数ではありません."}}),
    [](const ::testing::TestParamInfo<BusyCase>& info) { return info.param.name; });

TEST_F(CameraWindow, BothCommandsWaitUnderTheBusyCursor)
{
    camera->SetBusyPolls(3);
    form->Button4->Click();
    form->Button5->Click();
    EXPECT_EQ(cursorsWhileWaiting, std::vector<Qt::CursorShape>(8, Qt::WaitCursor));
}

TEST_F(CameraWindow, TheCaptionSaysWhenTheCameraIsSimulated)
{
    struct Case {
        bool simulated;
        const char* caption;
    };
    for (const Case& c : {Case{true, "Corvane Rev.0.8 (simulated camera)"}, Case{false, "Corvane Rev.0.8"}}) {
        substitute::SetCameraIsSimulated(c.simulated);
        auto window = std::make_unique<TForm1>(nullptr);
        window->DoCreate();
        EXPECT_EQ(window->Caption(), c.caption);
        EXPECT_EQ(window->Window()->windowTitle().toStdString(), c.caption);
    }
}

} // namespace
