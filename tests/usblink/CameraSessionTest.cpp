// CameraSession, one command from open to close, over the whole chain: the
// USB link, liborvex, the orvex driver on the user-mode kernel, the simulated
// bus and the simulated camera. Each case gives the camera one fault and
// checks what the session reports, what it hands out and what the camera
// holds afterwards; the next session on a sound camera must work again.
#include <ShutdownChecks.h>
#include <CameraSession.h>
#include <orvex/embedded.h>
#include <orvex/testing.h>
#include <simcamera/SimCamera.h>
#include <watchdog/Watchdog.h>
#include <win32/win32.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>

namespace {

using namespace std::chrono_literals;
using Values = std::array<std::int32_t, CAMERA_VALUE_COUNT>;

// A camera that never answers is given up at the library's time limit; a
// short one keeps the table quick.
constexpr std::chrono::milliseconds SHORT_TIME_LIMIT = 200ms;
// Given to the Watchdog around each session. It is a hundred times the transfer limit, so a
// command that fails by timing out still ends well inside it.
constexpr std::chrono::milliseconds COMMAND_LIMIT = 20s;

// Starts the embedded driver chain afresh for each test and takes it down again. Every Read or
// Write opens a session of its own, so anything a session leaves behind shows in the handle count
// or in the next command.
class CameraSessionChain : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Any rule the verifier reports becomes a test failure, even if the command itself looks
        // right. It is installed before Start so that the start is covered too.
        orvex::testing::SetVerifierListener(
            [](const std::string& rule, const std::string& message) { ADD_FAILURE() << rule << ": " << message; });
        orvex::testing::SetTransferTimeLimit(SHORT_TIME_LIMIT);
        ASSERT_TRUE(orvex::embedded::Start());
        camera = orvex::embedded::Camera();
        ASSERT_NE(camera, nullptr);
        // The last status is a global that outlives a session; without this a test could see the
        // answer of the one before it.
        LastCommandStatus = CommandStatus{};
        // Taken after Start, so handles the chain itself holds belong to the baseline and only
        // those of the sessions count.
        baselineHandles = win32::OpenHandleCount();
        // The poll interval is counted, not slept.
        win32::SetSleepFunction([this](DWORD) { ++polls; });
        // A different value for each item, so a READ that changes even one item of the array is
        // noticed.
        for (int i = 0; i < CAMERA_VALUE_COUNT; ++i) untouched[i] = 0x5A5A0000 + i;
    }

    void TearDown() override
    {
        // The sleep function holds a pointer to this fixture and must be gone before the fixture
        // is.
        win32::SetSleepFunction({});
        // Compared before Shutdown, because the baseline was also taken with the chain running.
        EXPECT_EQ(win32::OpenHandleCount(), baselineHandles) << "a session left a handle open";
        orvex::embedded::WaitForDepartedDevices();
        const orvex::embedded::ShutdownReport report = orvex::embedded::Shutdown();
        ExpectCleanShutdown(report);
        // The limit and the listener are set through global functions, so they are put back for
        // whatever test runs next.
        orvex::testing::SetTransferTimeLimit(orvex::testing::DEFAULT_TRANSFER_TIME_LIMIT);
        orvex::testing::SetVerifierListener({});
    }

    // One READ in a session of its own; the values are handed out as the
    // session left them.
    bool Read(Values& values, CameraSession::Exchange* exchange = nullptr)
    {
        // Declared before the session and therefore destroyed after it, so the close in the
        // session's destructor is watched as well.
        Watchdog watchdog("a READ through CameraSession", COMMAND_LIMIT);
        CameraSession session;
        // When the open fails the caller's exchange stays as it was; only a command that was tried
        // fills it in.
        if (session.Open() != OPEN_CAMERA_OK) return false;
        const bool read = session.ReadValues(values.data());
        if (exchange) *exchange = session.LastExchange();
        return read;
    }

    // The counterpart of Read: false means either that the open failed or that the session did not
    // see the WRITE accepted. It does not say whether the camera stored the values; CameraHolds
    // tells that.
    bool Write(const Values& values, CameraSession::Exchange* exchange = nullptr)
    {
        Watchdog watchdog("a WRITE through CameraSession", COMMAND_LIMIT);
        CameraSession session;
        if (session.Open() != OPEN_CAMERA_OK) return false;
        const bool written = session.WriteValues(values.data());
        if (exchange) *exchange = session.LastExchange();
        return written;
    }

    // Asks the simulated camera directly instead of sending a READ, so the check does not depend
    // on the code under test and adds no command.
    Values CameraHolds() const
    {
        Values held{};
        const simcamera::Values values = camera->GetValues();
        std::copy(values.begin(), values.end(), held.begin());
        return held;
    }

    // Not owned; it comes from the embedded chain and is set anew in SetUp after Start.
    simcamera::SimCamera* camera = nullptr;
    std::size_t baselineHandles = 0;
    // Counts calls of the sleep function, which is one for each status poll, the finished one
    // included.
    int polls = 0;
    Values untouched{};
};

TEST_F(CameraSessionChain, ReadBringsTheCamerasValuesAndWriteLeavesTheSentOnes)
{
    camera->SetBusyPolls(2);
    Values values = untouched;
    CameraSession::Exchange exchange;
    ASSERT_TRUE(Read(values, &exchange));
    EXPECT_EQ(values, CameraHolds());
    EXPECT_EQ(exchange.result, 0);
    EXPECT_EQ(exchange.replyWords, READ_REPLY_WORDS);
    EXPECT_EQ(exchange.receivedWords, READ_REPLY_WORDS);
    EXPECT_EQ(polls, 3) << "two busy polls and the finished one, each followed by its wait";

    Values sent{};
    // Signs alternate and the factor is above 65536, so both halves of a word are used: item 1 is
    // -65599 and item 2 is 131198 (0x2007E). The largest, 480 * 65599, still fits 32 bits.
    for (int i = 0; i < CAMERA_VALUE_COUNT; ++i) sent[i] = (i % 2 ? -1 : 1) * i * 65599;
    // Item 0 would be zero by the formula; the lowest 32-bit value tests the sign bit instead.
    sent[0] = INT32_MIN;
    ASSERT_TRUE(Write(sent, &exchange));
    EXPECT_EQ(CameraHolds(), sent);
    EXPECT_EQ(camera->LastCommand(), COMMAND_CODE_WRITE);

    // Read back through a new session: the same values.
    Values back = untouched;
    ASSERT_TRUE(Read(back));
    EXPECT_EQ(back, sent);
}

// One way for a command to go wrong, with what the session should report and what the camera
// should hold afterwards.
struct Fault {
    const char* name;
    bool write;  // the command the fault is given to
    // Runs before the session opens, on a camera that is plugged in and sound.
    std::function<void(simcamera::SimCamera&)> arrange;
    std::int32_t replyWords;  // announced, as the session reports it; -1: not checked
    // A failed WRITE need not mean unchanged values: with an empty reply the camera has already
    // stored them, and the session just cannot confirm it.
    bool cameraStoresTheWrite;
};

void PrintTo(const Fault& fault, std::ostream* out)
{
    *out << fault.name;
}

class CameraSessionFaults : public CameraSessionChain, public ::testing::WithParamInterface<Fault> {};

TEST_P(CameraSessionFaults, FailTheCommandChangeNothingAndTheNextSessionWorks)
{
    const Fault& fault = GetParam();
    // Read before the fault is arranged, as the values the camera must still hold after a failure.
    const Values before = CameraHolds();
    fault.arrange(*camera);

    CameraSession::Exchange exchange;
    Values values = untouched;
    Values sent{};
    for (int i = 0; i < CAMERA_VALUE_COUNT; ++i) sent[i] = 1000 + i;
    if (fault.write) {
        EXPECT_FALSE(Write(sent, &exchange)) << "a WRITE was reported accepted";
        EXPECT_EQ(CameraHolds(), fault.cameraStoresTheWrite ? sent : before);
    } else {
        EXPECT_FALSE(Read(values, &exchange)) << "a READ was reported successful";
        EXPECT_EQ(values, untouched) << "a failed READ changed the values";
        EXPECT_EQ(CameraHolds(), before);
    }
    // Rows with -1 leave the announced length open and are judged by the outcome and the stored
    // values alone.
    if (fault.replyWords >= 0) {
        EXPECT_EQ(exchange.replyWords, fault.replyWords);
    }
    EXPECT_EQ(win32::OpenHandleCount(), baselineHandles) << "the session left a handle open";

    // The camera answers soundly again: a new session reads its values.
    orvex::embedded::WaitForDepartedDevices();
    // Only the unplugging fault gets here with no camera; the others leave it on the bus.
    if (!orvex::embedded::IsCameraPlugged()) {
        ASSERT_TRUE(orvex::embedded::PlugCamera());
    }
    // Every setting is put back whichever fault was given, so one list serves all rows. The value
    // count in word 0 is what a sound reply carries, and an empty optional lifts an override.
    camera->SetReadReplyWord0(simcamera::VALUE_COUNT);
    camera->SetWriteRefusal(0);
    camera->SetReplyLengthOverride(std::nullopt);
    camera->SetDeliveredWordLimit(std::nullopt);
    camera->SetStatusUnanswered(false);
    camera->SetRequestDataRefused(false);
    camera->StopAnsweringAfterReplyWords(std::nullopt);
    Values after = untouched;
    EXPECT_TRUE(Read(after)) << "the next READ after the fault failed";
    EXPECT_EQ(after, CameraHolds());
}

// The length override leaves out word 0: 480 is reported as 481 words, one below READ_REPLY_WORDS,
// but 0 is reported as no reply at all. Faults that strike while the reply is being delivered,
// such as a cut after 300 words or a hang after 100, come after the status, so the full length is
// still announced. Faults that prevent a finished status leave it at 0.
INSTANTIATE_TEST_SUITE_P(
    Camera, CameraSessionFaults,
    ::testing::Values(
        Fault{"ReadWordZeroClear", false, [](simcamera::SimCamera& c) { c.SetReadReplyWord0(0); }, READ_REPLY_WORDS,
              false},
        Fault{"ReadEmptyReply", false, [](simcamera::SimCamera& c) { c.SetReplyLengthOverride(0); }, 0, false},
        Fault{"ReadReplyAnnouncedOneValueShort", false,
              [](simcamera::SimCamera& c) { c.SetReplyLengthOverride(CAMERA_VALUE_COUNT - 1); }, READ_REPLY_WORDS - 1,
              false},
        Fault{"ReadReplyCutShort", false, [](simcamera::SimCamera& c) { c.SetDeliveredWordLimit(300); },
              READ_REPLY_WORDS, false},
        Fault{"ReadReplyNeverArrives", false, [](simcamera::SimCamera& c) { c.SetDeliveredWordLimit(0); },
              READ_REPLY_WORDS, false},
        Fault{"ReadStatusNeverAnswered", false, [](simcamera::SimCamera& c) { c.SetStatusUnanswered(true); }, 0, false},
        Fault{"ReadCameraHangsMidReply", false, [](simcamera::SimCamera& c) { c.StopAnsweringAfterReplyWords(100); },
              READ_REPLY_WORDS, false},
        Fault{"ReadCameraUnpluggedWhileBusy", false,
              [](simcamera::SimCamera& c) {
                  // Three busy answers but a departure after the first, so the camera is gone
                  // before it could report a finished command and no reply length is ever known.
                  c.SetBusyPolls(3);
                  c.VanishAfterPolls(1);
              },
              0, false},
        Fault{"WriteRefused", true, [](simcamera::SimCamera& c) { c.SetWriteRefusal(5); }, -1, false},
        Fault{"WriteEmptyReply", true, [](simcamera::SimCamera& c) { c.SetReplyLengthOverride(0); }, 0, true},
        Fault{"WriteRequestNeverTaken", true, [](simcamera::SimCamera& c) { c.SetRequestDataRefused(true); }, -1,
              false},
        Fault{"WriteStatusNeverAnswered", true, [](simcamera::SimCamera& c) { c.SetStatusUnanswered(true); }, 0,
              false}),
    [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

TEST_F(CameraSessionChain, ANoCameraOpenFailsAndACommandWithoutOpenSendsNothing)
{
    ASSERT_TRUE(orvex::embedded::UnplugCamera());
    // The unplug has to be through before the open, or the session might still find the departing
    // camera.
    orvex::embedded::WaitForDepartedDevices();
    {
        CameraSession session;
        EXPECT_EQ(session.Open(), OPEN_CAMERA_NO_DEVICE);
        EXPECT_FALSE(session.IsOpen());
        Values values = untouched;
        EXPECT_FALSE(session.ReadValues(values.data()));
        EXPECT_FALSE(session.WriteValues(values.data()));
        EXPECT_EQ(values, untouched);
    }
    EXPECT_EQ(win32::OpenHandleCount(), baselineHandles);

    ASSERT_TRUE(orvex::embedded::PlugCamera());
    // The camera's own count shows whether a command reached it; a false result alone could also
    // come from one that was sent and failed.
    const std::uint32_t commands = camera->CommandCount();
    {
        CameraSession never;
        Values values = untouched;
        EXPECT_FALSE(never.ReadValues(values.data())) << "a READ ran on a session that was never opened";
    }
    EXPECT_EQ(camera->CommandCount(), commands);

    // Opened twice, closed once, and a second session can open after it.
    {
        CameraSession session;
        ASSERT_EQ(session.Open(), OPEN_CAMERA_OK);
        // Opening an open session reports success but must not take further handles: the single
        // close at the end of the block has to bring the count back to the baseline.
        EXPECT_EQ(session.Open(), OPEN_CAMERA_OK);
    }
    EXPECT_EQ(win32::OpenHandleCount(), baselineHandles);
    Values values = untouched;
    EXPECT_TRUE(Read(values));
}

}  // namespace
