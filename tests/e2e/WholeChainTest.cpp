// The real editor window over the whole chain: the editor's USB link,
// liborvex, the orvex driver on the user-mode kernel, the simulated bus and
// the simulated camera.
#include "WholeChainFixture.h"

#include <thread>

namespace {

TEST_F(WholeChain, ReadShowsTheCamerasValues)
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
    // ORVEX_CAMERA is not set: the window says whose values these are.
    EXPECT_EQ(form->Caption(), "Corvane Rev.0.8 (simulated camera)");
}

TEST_F(WholeChain, EditedValuesWrittenAndReadBackWithItem439AsTheRecordHeldIt)
{
    form->Button4->Click();
    ASSERT_TRUE(answers->Messages.empty());
    const std::int32_t serial = form->AdjValues[ReadOnlyItem];
    SetValueCell(0, "258");
    SetValueCell(1, "-1");
    SetValueCell(480, "0x10");
    SetValueCell(ReadOnlyItem, "12345"); // never taken from the grid

    form->Button5->Click();
    ASSERT_TRUE(answers->Messages.empty());
    EXPECT_EQ(camera->Value(0), 258);
    EXPECT_EQ(camera->Value(1), -1);
    EXPECT_EQ(camera->Value(480), 16);
    EXPECT_EQ(camera->Value(ReadOnlyItem), serial);

    form->ShowValues();
    for (int i = 0; i < ItemCount; ++i)
        form->AdjValues[i] = 0;
    form->Button4->Click();
    EXPECT_TRUE(answers->Messages.empty());
    EXPECT_EQ(ValueCell(0), "258");
    EXPECT_EQ(ValueCell(1), "-1");
    EXPECT_EQ(form->AdjValues[480], 16);
    EXPECT_EQ(form->AdjValues[ReadOnlyItem], serial);
}

TEST_F(WholeChain, AValueTheGridRefusesSendsNothingToTheCamera)
{
    SetValueCell(4, "12a");
    const std::uint32_t commands = camera->CommandCount();
    orvex::testing::StartRecordingTransfers();

    form->Button5->Click();

    ASSERT_EQ(answers->Messages.size(), 1u);
    EXPECT_EQ(answers->Messages[0].Kind, vcl::MessageKind::Error);
    EXPECT_EQ(camera->CommandCount(), commands);
    for (const orvex::testing::BusTransfer& transfer : orvex::testing::RecordedTransfers())
        EXPECT_FALSE(!transfer.isControl || (transfer.requestType & 0x60) == 0x40)
            << "a transfer reached the camera (request " << int(transfer.request) << ")";
}

TEST_F(WholeChain, OneWriteAnnounces1936BytesAndTheDriverSendsThemAsEightPiecesAtOnce)
{
    orvex::testing::StartRecordingTransfers();

    form->Button5->Click();
    ASSERT_TRUE(answers->Messages.empty());

    std::vector<orvex::testing::BusTransfer> transfers = orvex::testing::RecordedTransfers();
    std::vector<orvex::testing::BusTransfer> announces, pieces;
    for (const auto& transfer : transfers) {
        if (transfer.isControl && transfer.request == simcamera::REQUEST_ANNOUNCE_OUT)
            announces.push_back(transfer);
        if (!transfer.isControl && transfer.endpointAddress == simcamera::ENDPOINT_BULK_OUT)
            pieces.push_back(transfer);
    }
    ASSERT_EQ(announces.size(), 1u);
    EXPECT_EQ((std::uint32_t(announces[0].value) << 16) | announces[0].index, 1936u);
    ASSERT_EQ(pieces.size(), 8u);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(pieces[i].requestedLength, i < 7 ? 256u : 144u) << "piece " << i;
        EXPECT_TRUE(pieces[i].hasMdl) << "piece " << i;
        // All sent down by the editor's own WriteFile, none by the
        // completion of the piece before.
        EXPECT_EQ(pieces[i].submitter, std::this_thread::get_id()) << "piece " << i;
        EXPECT_EQ(pieces[i].returnedLength, pieces[i].requestedLength);
    }
    EXPECT_EQ(camera->LastRequestWords().size(), 484u);
}

TEST_F(WholeChain, ASecondHolderMakesTheEditorsOpenFail)
{
    HANDLE holder = UsbOpenDevice();
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);

    form->Button4->Click();
    EXPECT_EQ(answers->Texts(), CantOpen);

    UsbCloseDevice(holder);
    answers = std::make_unique<vcl::DialogAnswers>();
    form->Button4->Click();
    EXPECT_TRUE(answers->Messages.empty());
}

struct RemovalCase {
    const char* name;
    int button;
    // Makes the camera go while the command polls it.
    std::function<void(WholeChain&)> arrange;
    const char* message;
};

class SurpriseRemoval : public WholeChain, public ::testing::WithParamInterface<RemovalCase> {
    friend struct Arrangements;

public:
    void PullCableOnThirdWait()
    {
        camera->SetBusyPolls(1000);
        onWait = [](std::uint64_t waited) {
            if (waited == 300)
                orvex::embedded::UnplugCamera();
        };
    }
    void CameraStopsAnswering()
    {
        camera->SetBusyPolls(1000);
        camera->VanishAfterPolls(3u);
    }
};

TEST_P(SurpriseRemoval, EndsTheCommandWithItsMessageAndTheDeviceGoesUntilPluggedAgain)
{
    const RemovalCase& c = GetParam();
    c.arrange(*this);

    (c.button == 4 ? form->Button4 : form->Button5)->Click();

    EXPECT_EQ(answers->Texts(), std::vector<std::string>{c.message});
    EXPECT_FALSE(orvex::embedded::IsCameraPlugged());
    // A camera that stopped answering is reported gone a moment later.
    ASSERT_TRUE(orvex::embedded::WaitForDepartedDevices());
    // Until the camera is back, every command fails to open it.
    answers = std::make_unique<vcl::DialogAnswers>();
    form->Button4->Click();
    EXPECT_EQ(answers->Texts(), CantOpen);

    onWait = nullptr;
    camera->SetBusyPolls(0);
    ASSERT_TRUE(orvex::embedded::PlugCamera());
    answers = std::make_unique<vcl::DialogAnswers>();
    form->Button4->Click();
    EXPECT_TRUE(answers->Messages.empty());
    EXPECT_EQ(form->AdjValues[ReadOnlyItem], camera->Value(ReadOnlyItem));
}

INSTANTIATE_TEST_SUITE_P(
    DuringACommand, SurpriseRemoval,
    ::testing::Values(
        RemovalCase{"CablePulledDuringRead", 4, [](WholeChain& t) { static_cast<SurpriseRemoval&>(t).PullCableOnThirdWait(); },
                    "Error: ADJ read"},
        RemovalCase{"CablePulledDuringWrite", 5, [](WholeChain& t) { static_cast<SurpriseRemoval&>(t).PullCableOnThirdWait(); },
                    "Error: ADJ write"},
        RemovalCase{"CameraStopsAnsweringDuringRead", 4,
                    [](WholeChain& t) { static_cast<SurpriseRemoval&>(t).CameraStopsAnswering(); }, "Error: ADJ read"}),
    [](const ::testing::TestParamInfo<RemovalCase>& info) { return std::string(info.param.name); });

} // namespace
