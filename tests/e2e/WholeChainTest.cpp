// What only the whole chain shows of the camera window: the caption it
// gives the simulated camera, what reaches the bus through the driver, and
// a camera that goes away during a command. The cases both back ends share
// run over the chain from WholeChainBackEnd.cpp.
#include "WholeChainFixture.h"

#include <thread>

namespace {

// ORVEX_CAMERA is not set: the window says whose values these are.
TEST_F(WholeChain, TheCaptionSaysTheCameraIsSimulated)
{
    EXPECT_EQ(form->Caption(), "Corvane Rev.0.8 (simulated camera)");
    Click(Command::Read);
    EXPECT_TRUE(answers->Messages.empty());
    EXPECT_EQ(form->Caption(), "Corvane Rev.0.8 (simulated camera)");
}

struct ReplyLengthCase {
    const char* name;
    std::uint32_t replyLength;  // as the camera's status announces it
    // The bytes the driver is asked to read: none for an empty reply, at
    // most the 4096 of the frame for a longer one.
    std::uint32_t bytesAsked;
};

class ReplyLengthOnTheBus : public WholeChain, public ::testing::WithParamInterface<ReplyLengthCase> {};

TEST_P(ReplyLengthOnTheBus, AsksTheCameraForNoMoreThanTheFrameHolds)
{
    const ReplyLengthCase& c = GetParam();
    orvex::testing::SetTransferTimeLimit(SHORT_TRANSFER_TIME_LIMIT);
    camera->SetReplyLengthOverride(c.replyLength);
    orvex::testing::StartRecordingTransfers();

    Click(Command::Read, std::string("announcing ") + c.name);

    EXPECT_EQ(answers->Texts(), AdjRead);
    std::vector<std::uint32_t> announced;
    std::uint32_t bulkInRequested = 0;
    for (const orvex::testing::BusTransfer& transfer : orvex::testing::RecordedTransfers()) {
        if (transfer.isControl && transfer.request == simcamera::REQUEST_ANNOUNCE_IN)
            announced.push_back((std::uint32_t(transfer.value) << 16) | transfer.index);
        if (!transfer.isControl && transfer.endpointAddress == simcamera::ENDPOINT_BULK_IN)
            bulkInRequested += transfer.requestedLength;
        EXPECT_TRUE(transfer.completed) << "a transfer is still pending at the bus";
    }
    if (c.bytesAsked == 0) {
        EXPECT_TRUE(announced.empty()) << "an empty reply was announced";
    } else {
        EXPECT_EQ(announced, std::vector<std::uint32_t>{c.bytesAsked});
    }
    EXPECT_LE(bulkInRequested, c.bytesAsked) << "the driver was asked to read past the frame";
    if (c.bytesAsked != 0) {
        EXPECT_GE(bulkInRequested, simcamera::VALUE_COUNT * 4u + 4u) << "the reply the camera has was not read";
    }
}

INSTANTIATE_TEST_SUITE_P(Read, ReplyLengthOnTheBus,
                         ::testing::Values(ReplyLengthCase{"Zero", 0u, 0u}, ReplyLengthCase{"AllOnes", 0xFFFFFFFFu, 0u},
                                           ReplyLengthCase{"OneWordPastTheFrame", 1024u, 4096u},
                                           ReplyLengthCase{"LargestSigned", 0x7FFFFFFFu, 4096u},
                                           ReplyLengthCase{"LargestBeforeTheWrap", 0xFFFFFFFEu, 4096u}),
                         [](const ::testing::TestParamInfo<ReplyLengthCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(WholeChain, OneWriteAnnounces1936BytesAndTheDriverSendsThemAsEightPiecesAtOnce)
{
    orvex::testing::StartRecordingTransfers();

    Click(Command::Write);
    ASSERT_TRUE(answers->Messages.empty());

    std::vector<orvex::testing::BusTransfer> transfers = orvex::testing::RecordedTransfers();
    std::vector<orvex::testing::BusTransfer> announces, pieces;
    for (const auto& transfer : transfers) {
        if (transfer.isControl && transfer.request == simcamera::REQUEST_ANNOUNCE_OUT) announces.push_back(transfer);
        if (!transfer.isControl && transfer.endpointAddress == simcamera::ENDPOINT_BULK_OUT) pieces.push_back(transfer);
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

struct RemovalCase {
    const char* name;
    Command command;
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
            if (waited == 300) orvex::embedded::UnplugCamera();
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

    Click(c.command, std::string("with ") + c.name);

    EXPECT_EQ(answers->Texts(), std::vector<std::string>{c.message});
    EXPECT_FALSE(orvex::embedded::IsCameraPlugged());
    // A camera that stopped answering is reported gone a moment later.
    ASSERT_TRUE(orvex::embedded::WaitForDepartedDevices());
    // Until the camera is back, every command fails to open it.
    answers = std::make_unique<vcl::DialogAnswers>();
    Click(Command::Read, "while the camera is gone");
    EXPECT_EQ(answers->Texts(), CantOpen);

    onWait = nullptr;
    camera->SetBusyPolls(0);
    ASSERT_TRUE(orvex::embedded::PlugCamera());
    answers = std::make_unique<vcl::DialogAnswers>();
    Click(Command::Read, "once the camera is back");
    EXPECT_TRUE(answers->Messages.empty());
    EXPECT_EQ(form->AdjValues[ReadOnlyItem], camera->Value(ReadOnlyItem));
}

INSTANTIATE_TEST_SUITE_P(
    DuringACommand, SurpriseRemoval,
    ::testing::Values(
        RemovalCase{"CablePulledDuringRead", Command::Read,
                    [](WholeChain& t) { static_cast<SurpriseRemoval&>(t).PullCableOnThirdWait(); }, "Error: ADJ read"},
        RemovalCase{"CablePulledDuringWrite", Command::Write,
                    [](WholeChain& t) { static_cast<SurpriseRemoval&>(t).PullCableOnThirdWait(); }, "Error: ADJ write"},
        RemovalCase{"CameraStopsAnsweringDuringRead", Command::Read,
                    [](WholeChain& t) { static_cast<SurpriseRemoval&>(t).CameraStopsAnswering(); }, "Error: ADJ read"}),
    [](const ::testing::TestParamInfo<RemovalCase>& info) { return std::string(info.param.name); });

}  // namespace
