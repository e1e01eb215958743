// Cameras that answer short, late or never, through the real window and the
// whole chain: each command ends within a few seconds with its message,
// leaves the record and the grid as they were and nothing pending anywhere,
// and the next READ works once the camera answers again.
#include "WholeChainFixture.h"

#include <orvex/testing.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <chrono>

namespace {

using namespace std::chrono_literals;

struct CameraFault {
    const char* name;
    Command command;
    std::function<void(simcamera::SimCamera&)> arrange;
    std::function<void(simcamera::SimCamera&)> clear;
    // The real five-second limit, not the shortened one of the other cases.
    bool realTimeLimit = false;
    // The camera took the values before the fault struck (only the reply
    // was lost), which the editor cannot tell from a refusal.
    bool cameraStoresTheWrite = false;
};

void PrintTo(const CameraFault& fault, std::ostream* out)
{
    *out << fault.name;
}

// Short enough for a table of cameras that never answer; one case keeps the
// real limit.
constexpr std::chrono::milliseconds SHORT_LIMIT = 300ms;

class CameraFaults : public WholeChain, public ::testing::WithParamInterface<CameraFault> {
protected:
    // Clicks the command's button (under the fixture's watchdog) and says
    // how long the click took.
    std::chrono::milliseconds TimedClick(Command command, const std::string& what)
    {
        const auto started = std::chrono::steady_clock::now();
        Click(command, what);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    }
};

TEST_P(CameraFaults, EndInTimeWithTheMessageLeaveNothingPendingAndTheNextReadWorks)
{
    const CameraFault& fault = GetParam();
    orvex::testing::SetTransferTimeLimit(fault.realTimeLimit ? orvex::testing::DEFAULT_TRANSFER_TIME_LIMIT
                                                             : SHORT_LIMIT);
    // Values in the window that differ from the camera's, so that any
    // stray change shows.
    for (int i = 0; i < ItemCount; ++i)
        if (i != ReadOnlyItem) SetValueCell(i, std::to_string(1000 + i));
    form->ParseValues();
    const std::array<std::int32_t, ItemCount> record = [&] {
        std::array<std::int32_t, ItemCount> copy{};
        for (int i = 0; i < ItemCount; ++i) copy[i] = form->AdjValues[i];
        return copy;
    }();
    const std::vector<std::string> grid = GridValues();
    const simcamera::Values cameraValues = camera->GetValues();

    fault.arrange(*camera);
    orvex::testing::StartRecordingTransfers();
    const bool read = fault.command == Command::Read;
    const std::chrono::milliseconds took = TimedClick(fault.command, std::string("with ") + fault.name);

    EXPECT_EQ(answers->Texts(), std::vector<std::string>{read ? "Error: ADJ read" : "Error: ADJ write"});
    const std::chrono::milliseconds limit = orvex::testing::DEFAULT_TRANSFER_TIME_LIMIT;
    // Only the five-second limit's length is the program's promise: a
    // generous bound on it. A short limit's round is bounded by the click's
    // watchdog alone, as a loaded machine may stretch it any amount.
    if (fault.realTimeLimit) {
        EXPECT_GE(took, limit - 100ms) << "the real limit gives a camera its five seconds";
        EXPECT_LT(took, limit + 3s) << "the command took too long to give up";
    }
    for (int i = 0; i < ItemCount; ++i) ASSERT_EQ(form->AdjValues[i], record[i]) << "item " << i;
    EXPECT_EQ(GridValues(), grid);
    simcamera::Values expectedCamera = cameraValues;
    if (fault.cameraStoresTheWrite) std::copy(record.begin(), record.end(), expectedCamera.begin());
    EXPECT_EQ(camera->GetValues(), expectedCamera);
    for (const orvex::testing::BusTransfer& transfer : orvex::testing::RecordedTransfers())
        EXPECT_TRUE(transfer.completed) << "a transfer is still pending at the bus: "
                                        << (transfer.isControl ? "control request " : "endpoint ")
                                        << int(transfer.isControl ? transfer.request : transfer.endpointAddress);
    EXPECT_EQ(win32::OpenHandleCount(), baselineHandles) << "the command left a handle open";

    fault.clear(*camera);
    answers = std::make_unique<vcl::DialogAnswers>();
    Click(Command::Read, std::string("after ") + fault.name);
    EXPECT_TRUE(answers->Messages.empty()) << answers->Texts().front();
    for (int i = 0; i < ItemCount; ++i) ASSERT_EQ(form->AdjValues[i], expectedCamera[i]) << "item " << i;
    EXPECT_EQ(ValueCell(0), std::to_string(expectedCamera[0]));
}

void ClearDeliveredLimit(simcamera::SimCamera& camera)
{
    camera.SetDeliveredWordLimit(std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    ThroughTheDriver, CameraFaults,
    ::testing::Values(
        CameraFault{"NoneOf482WordsDelivered", Command::Read,
                    [](simcamera::SimCamera& c) { c.SetDeliveredWordLimit(0); }, ClearDeliveredLimit, true},
        CameraFault{"200Of482WordsDelivered", Command::Read,
                    [](simcamera::SimCamera& c) { c.SetDeliveredWordLimit(200); }, ClearDeliveredLimit},
        CameraFault{"481Of482WordsDelivered", Command::Read,
                    [](simcamera::SimCamera& c) { c.SetDeliveredWordLimit(481); }, ClearDeliveredLimit},
        CameraFault{"ReplyAnnouncedLongerThanTheFrame", Command::Read,
                    [](simcamera::SimCamera& c) { c.SetReplyLengthOverride(2000); },
                    [](simcamera::SimCamera& c) { c.SetReplyLengthOverride(std::nullopt); }},
        CameraFault{"CameraStopsAnsweringMidReply", Command::Read,
                    [](simcamera::SimCamera& c) { c.StopAnsweringAfterReplyWords(200); },
                    [](simcamera::SimCamera& c) { c.StopAnsweringAfterReplyWords(std::nullopt); }},
        CameraFault{"StatusNeverAnsweredDuringRead", Command::Read,
                    [](simcamera::SimCamera& c) { c.SetStatusUnanswered(true); },
                    [](simcamera::SimCamera& c) { c.SetStatusUnanswered(false); }},
        CameraFault{"StatusNeverAnsweredDuringWrite", Command::Write,
                    [](simcamera::SimCamera& c) { c.SetStatusUnanswered(true); },
                    [](simcamera::SimCamera& c) { c.SetStatusUnanswered(false); }},
        CameraFault{"WriteReplyNeverDelivered", Command::Write,
                    [](simcamera::SimCamera& c) { c.SetDeliveredWordLimit(0); }, ClearDeliveredLimit, false, true},
        CameraFault{"WriteDataNeverTaken", Command::Write,
                    [](simcamera::SimCamera& c) { c.SetRequestDataRefused(true); },
                    [](simcamera::SimCamera& c) { c.SetRequestDataRefused(false); }},
        // The endpoint stays halted until the host clears it, so the next
        // READ works only if the driver resets the pipe it stalled on; the
        // test does not clear anything itself.
        CameraFault{"ReplyEndpointStallsDuringRead", Command::Read,
                    [](simcamera::SimCamera& c) { c.HaltEndpointAtNextTransfer(simcamera::ENDPOINT_BULK_IN); },
                    [](simcamera::SimCamera&) {}},
        CameraFault{"RequestEndpointStallsDuringWrite", Command::Write,
                    [](simcamera::SimCamera& c) { c.HaltEndpointAtNextTransfer(simcamera::ENDPOINT_BULK_OUT); },
                    [](simcamera::SimCamera&) {}},
        CameraFault{"ReplyEndpointStallsDuringWrite", Command::Write,
                    [](simcamera::SimCamera& c) { c.HaltEndpointAtNextTransfer(simcamera::ENDPOINT_BULK_IN); },
                    [](simcamera::SimCamera&) {}, false, true},
        // An EHCI controller completes a short status answer successfully.
        // Seven of its eight bytes, with the missing one read as zero, would
        // even look right: the command must see that the answer was short
        // rather than take zero-filled bytes.
        CameraFault{"StatusAnsweredShortDuringRead", Command::Read,
                    [](simcamera::SimCamera& c) { c.SetStatusBytes(7); },
                    [](simcamera::SimCamera& c) { c.SetStatusBytes(std::nullopt); }},
        CameraFault{"StatusAnsweredShortDuringWrite", Command::Write,
                    [](simcamera::SimCamera& c) { c.SetStatusBytes(7); },
                    [](simcamera::SimCamera& c) { c.SetStatusBytes(std::nullopt); }, false, true}),
    [](const ::testing::TestParamInfo<CameraFault>& info) { return std::string(info.param.name); });

}  // namespace
