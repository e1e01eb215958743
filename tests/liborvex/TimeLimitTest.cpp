// Every call over the driver that waits for the camera gives up in time: a
// control request or a pipe transfer the camera never answers is cancelled
// when its time runs out, fails, and leaves nothing pending at the bus; the
// next command works once the camera answers again.
#include "LibraryFixture.h"

#include <ShutdownChecks.h>
#include <clock/Clock.h>
#include <orvex/testing.h>
#include <watchdog/NeverEnded.h>
#include <watchdog/Watchdog.h>

#include <chrono>
#include <cstring>
#include <algorithm>
#include <functional>
#include <random>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds SHORT_LIMIT = 200ms;
// How long a call may take in all before the test calls it a hang.
constexpr std::chrono::milliseconds WATCHDOG_LIMIT = 15s;

class TimeLimit : public LibraryFixture {
protected:
    void SetUp() override
    {
        LibraryFixture::SetUp();
        orvex::testing::SetTransferTimeLimit(SHORT_LIMIT);
    }
    void TearDown() override
    {
        orvex::testing::SetTransferTimeLimit(orvex::testing::DEFAULT_TRANSFER_TIME_LIMIT);
        LibraryFixture::TearDown();
    }
};

// Times a call under a watchdog that names it.
template <typename Call>
std::chrono::milliseconds Timed(const std::string& what, Call call)
{
    Watchdog watchdog(what, WATCHDOG_LIMIT);
    const auto started = Clock::now();
    call();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
}

TEST_F(TimeLimit, AStatusRequestNeverAnsweredFailsInTimeAndLeavesTheBufferAsItWas)
{
    Connection c;
    ASSERT_TRUE(c.Open());
    ASSERT_TRUE(c.SendAndStart(simcamera::COMMAND_READ, {2, 481, 0}));
    camera->SetStatusUnanswered(true);
    orvex::testing::StartRecordingTransfers();
    std::uint8_t status[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::int32_t result = 0;
    const auto took = Timed("a status request the camera never answers", [&] {
        result =
            UsbControlRequest(c.device, USB_DIRECTION_DEVICE_TO_HOST, 0, simcamera::REQUEST_STATUS, 0, 0, 8, status);
    });
    EXPECT_EQ(result, static_cast<std::int32_t>(ERROR_SEM_TIMEOUT));
    // It waited its limit out; how long past it is the machine's business.
    EXPECT_GE(took, SHORT_LIMIT - 20ms);
    EXPECT_EQ(status[0], 1);
    EXPECT_EQ(status[7], 8);
    ExpectNothingPendingAtTheBus();
    c.Close();

    camera->SetStatusUnanswered(false);
    EXPECT_EQ(ReadCameraValues().size(), simcamera::VALUE_COUNT);
}

struct PipeFault {
    const char* name;
    std::uint16_t command;
    std::function<void(simcamera::SimCamera&)> arrange;
    std::function<void(simcamera::SimCamera&)> clear;
    bool write;  // the request's bulk-out transfer, else the reply's bulk-in one
};

void PrintTo(const PipeFault& fault, std::ostream* out)
{
    *out << fault.name;
}

class PipeTimeLimit : public TimeLimit, public ::testing::WithParamInterface<PipeFault> {};

TEST_P(PipeTimeLimit, ATransferTheCameraNeverAnswersIsCancelledInTimeAndFails)
{
    const PipeFault& fault = GetParam();
    fault.arrange(*camera);
    Connection c;
    ASSERT_TRUE(c.Open());
    std::vector<std::uint32_t> request{2, 481, 0};
    if (fault.command == simcamera::COMMAND_WRITE) {
        request = {483, 481, 0};
        request.resize(484, 7);
    }
    orvex::testing::StartRecordingTransfers();
    BOOL ok = TRUE;
    DWORD error = 0;
    DWORD moved = 0;
    std::chrono::milliseconds took{};
    if (fault.write) {
        std::vector<std::uint32_t> words(request.size());
        ASSERT_EQ(c.Announce(simcamera::REQUEST_ANNOUNCE_OUT, static_cast<std::uint32_t>(words.size() * 4)), 0);
        took = Timed(std::string("a write with ") + fault.name, [&] {
            ok = WriteFile(c.out, words.data(), static_cast<DWORD>(words.size() * 4), &moved, nullptr);
            error = GetLastError();
        });
    } else {
        ASSERT_TRUE(c.SendAndStart(fault.command, request));
        const std::uint32_t words = c.AnnounceReply();
        ASSERT_NE(words, 0u);
        std::vector<std::uint32_t> reply(words, 0xA5A5A5A5u);
        took = Timed(std::string("a read with ") + fault.name, [&] {
            ok = ReadFile(c.in, reply.data(), words * 4, &moved, nullptr);
            error = GetLastError();
        });
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, ERROR_SEM_TIMEOUT);
    // It waited its limit out; how long past it is the machine's business.
    EXPECT_GE(took, SHORT_LIMIT - 20ms);
    ExpectNothingPendingAtTheBus();
    c.Close();

    fault.clear(*camera);
    EXPECT_EQ(ReadCameraValues().size(), simcamera::VALUE_COUNT);
}

INSTANTIATE_TEST_SUITE_P(
    ThroughTheDriver, PipeTimeLimit,
    ::testing::Values(PipeFault{"WholeReplyNeverDelivered", simcamera::COMMAND_WRITE,
                                [](simcamera::SimCamera& c) { c.SetDeliveredWordLimit(0); },
                                [](simcamera::SimCamera& c) { c.SetDeliveredWordLimit(std::nullopt); }, false},
                      PipeFault{"SplitReplyNeverDelivered", simcamera::COMMAND_READ,
                                [](simcamera::SimCamera& c) { c.SetDeliveredWordLimit(0); },
                                [](simcamera::SimCamera& c) { c.SetDeliveredWordLimit(std::nullopt); }, false},
                      PipeFault{"SplitReplyHangsAfterThreePieces", simcamera::COMMAND_READ,
                                [](simcamera::SimCamera& c) { c.StopAnsweringAfterReplyWords(192); },
                                [](simcamera::SimCamera& c) { c.StopAnsweringAfterReplyWords(std::nullopt); }, false},
                      PipeFault{"SplitRequestNeverTaken", simcamera::COMMAND_WRITE,
                                [](simcamera::SimCamera& c) { c.SetRequestDataRefused(true); },
                                [](simcamera::SimCamera& c) { c.SetRequestDataRefused(false); }, true}),
    [](const ::testing::TestParamInfo<PipeFault>& info) { return std::string(info.param.name); });

// A camera whose firmware has stalled Naks every request, the driver's
// own included: removing its device in order still ends. The driver's
// request to unconfigure the device waits a few seconds for an answer, is
// then cancelled, and the removal goes on; the driver leaves nothing behind.
TEST_F(TimeLimit, RemovingTheDeviceOfACameraThatNaksEverythingEnds)
{
    Connection c;
    ASSERT_TRUE(c.Open());
    ASSERT_TRUE(c.SendAndStart(simcamera::COMMAND_READ, {2, 481, 0}));
    const std::uint32_t words = c.AnnounceReply();
    ASSERT_EQ(words, 482u);
    // The camera hangs before the first reply word goes out.
    camera->StopAnsweringAfterReplyWords(0);
    std::vector<std::uint32_t> reply(words);
    DWORD moved = 0;
    EXPECT_FALSE(ReadFile(c.in, reply.data(), words * 4, &moved, nullptr));
    std::uint8_t status[8] = {};
    EXPECT_EQ(UsbControlRequest(c.device, USB_DIRECTION_DEVICE_TO_HOST, 0, simcamera::REQUEST_STATUS, 0, 0, 8, status),
              static_cast<std::int32_t>(ERROR_SEM_TIMEOUT))
        << "the camera still answers";
    c.Close();

    orvex::embedded::ShutdownReport report;
    const auto took =
        Timed("removing the device of a camera that Naks everything", [&] { report = orvex::embedded::Shutdown(); });
    EXPECT_TRUE(report.wasRunning);
    EXPECT_TRUE(report.removedInOrder);
    ExpectCleanShutdown(report);
    EXPECT_LT(took, WATCHDOG_LIMIT - 5s);
}

// A camera whose firmware has stalled is plugged in: the driver's start
// gives up on its unanswered descriptor request instead of holding the Plug
// and Play manager, the camera cannot be opened, and once it answers again
// it is plugged in and read as usual. The driver's 5 s limit passes in
// simulated time.
TEST_F(TimeLimit, PluggingInACameraThatAnswersNothingFailsInTime)
{
    clk::SimulatedTime simulated;
    ASSERT_TRUE(orvex::embedded::UnplugCamera());
    camera->StopAnswering();
    bool plugged = true;
    const auto took = Timed("starting a camera that answers nothing", [&] { plugged = orvex::embedded::PlugCamera(); });
    EXPECT_FALSE(plugged);
    EXPECT_LT(took, WATCHDOG_LIMIT - 5s);
    EXPECT_FALSE(orvex::embedded::IsCameraPlugged());
    Connection none;
    EXPECT_FALSE(none.Open()) << "a camera that never started was opened";

    camera->StopAnsweringAfterReplyWords(std::nullopt);
    Timed("plugging the camera in again", [&] { plugged = orvex::embedded::PlugCamera(); });
    ASSERT_TRUE(plugged);
    std::vector<std::int32_t> values;
    Timed("a READ after the camera answers again", [&] { values = ReadCameraValues(); });
    EXPECT_EQ(values.size(), 481u);
}

// The deadline runs out at every moment of a transfer that would complete
// on its own: before it reaches the driver, while it waits at the bus, as
// the camera's data arrives. Each read ends once, either whole or failed,
// and nothing is left behind. The race has two outcomes and the test sees
// both: the limits start at a few microseconds, where the deadline wins, and
// their range grows while no read has yet ended whole, so that a slow or
// loaded machine still reaches the limits where the completion wins.
TEST_F(TimeLimit, ADeadlineRacingTheTransfersOwnCompletionEndsItOnce)
{
    constexpr int MIN_ROUNDS = 150;
    constexpr int MAX_ROUNDS = 3000;
    constexpr std::int64_t LARGEST_RANGE_US = 200000;
    std::mt19937 random(20261216);
    std::int64_t rangeUs = 250;
    int sinceLastWhole = 0;
    int whole = 0;
    int timedOut = 0;
    int round = 0;
    Watchdog watchdog("the rounds of a deadline racing its read's completion", 4 * waits::GenerousLimit);
    for (; round < MAX_ROUNDS && (round < MIN_ROUNDS || whole == 0 || timedOut == 0); ++round) {
        Connection c;
        ASSERT_TRUE(c.Open());
        ASSERT_TRUE(c.SendAndStart(simcamera::COMMAND_WRITE, [] {
            std::vector<std::uint32_t> request{483, 481, 0};
            request.resize(484, 3);
            return request;
        }()));
        const std::uint32_t words = c.AnnounceReply();
        ASSERT_EQ(words, 2u);
        std::uint32_t reply[2] = {0xA5A5A5A5u, 0xA5A5A5A5u};
        DWORD moved = 0;
        BOOL ok = FALSE;
        DWORD error = 0;
        std::uniform_int_distribution<std::int64_t> limitUs(0, rangeUs);
        orvex::testing::SetTransferTimeLimit(std::chrono::microseconds(limitUs(random)));
        Timed("a read whose deadline races its completion", [&] {
            ok = ReadFile(c.in, reply, sizeof reply, &moved, nullptr);
            error = GetLastError();
        });
        orvex::testing::SetTransferTimeLimit(SHORT_LIMIT);
        if (ok) {
            EXPECT_EQ(moved, sizeof reply);
            EXPECT_EQ(Swap(reply[1]), 0u);
            ++whole;
            sinceLastWhole = 0;
        } else {
            EXPECT_EQ(error, ERROR_SEM_TIMEOUT);
            ++timedOut;
            if (++sinceLastWhole % 25 == 0 && whole == 0) rangeUs = std::min(rangeUs * 2, LARGEST_RANGE_US);
        }
        c.Close();
    }
    EXPECT_GT(whole, 0) << "no read ended whole in " << round << " rounds (limits up to " << rangeUs
                        << " us): the completion never won the race";
    EXPECT_GT(timedOut, 0) << "no read timed out in " << round << " rounds: the deadline never won the race";
    RecordProperty("whole", whole);
    RecordProperty("timedOut", timedOut);
    EXPECT_EQ(ReadCameraValues().size(), simcamera::VALUE_COUNT);
}

}  // namespace
