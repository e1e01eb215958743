/*
 * Runs the shared camera window cases against the embedded driver and its simulated camera,
 * through the CameraBackEnd interface. Start brings the embedded system up and keeps a pointer to
 * its camera; during a case the other calls plug and unplug it, limit its transfers and count its
 * traffic. Finish waits for departing devices, shuts down and checks the report. The time limit
 * and the verifier listener are held by orvex::testing, not by this object, so Finish resets both
 * for the next test.
 */
#include "WholeChainFixture.h"

#include <ShutdownChecks.h>
#include <orvex/embedded.h>
#include <orvex/testing.h>
#include <usb/DeviceModel.h>

namespace {

class WholeChainBackEnd : public CameraBackEnd {
public:
    void Start() override
    {
        // Set before the system starts, so that a rule broken during start-up fails the test too.
        orvex::testing::SetVerifierListener(
            [](const std::string& rule, const std::string& message) { ADD_FAILURE() << rule << ": " << message; });
        ASSERT_TRUE(orvex::embedded::Start());
        camera_ = orvex::embedded::Camera();
        ASSERT_NE(camera_, nullptr);
    }

    void Finish() override
    {
        // A camera that vanished is reported gone from the bus's own thread.
        EXPECT_TRUE(orvex::embedded::WaitForDepartedDevices());
        const orvex::embedded::ShutdownReport report = orvex::embedded::Shutdown();
        EXPECT_TRUE(report.removedInOrder);
        ExpectCleanShutdown(report);
        orvex::testing::SetTransferTimeLimit(orvex::testing::DEFAULT_TRANSFER_TIME_LIMIT);
        // Cleared last, so that reports raised by the shutdown still count as failures.
        orvex::testing::SetVerifierListener({});
    }

    simcamera::SimCamera& Camera() override { return *camera_; }

    void RemoveCamera() override
    {
        ASSERT_TRUE(orvex::embedded::UnplugCamera());
        ASSERT_TRUE(orvex::embedded::WaitForDepartedDevices());
    }

    void PlugCameraBackIn() override
    {
        ASSERT_TRUE(orvex::embedded::WaitForDepartedDevices());
        if (!orvex::embedded::IsCameraPlugged()) {
            ASSERT_TRUE(orvex::embedded::PlugCamera());
        }
    }

    void SetTransferTimeLimit(std::chrono::milliseconds limit) override { orvex::testing::SetTransferTimeLimit(limit); }

    void StartCountingCameraTraffic() override { orvex::testing::StartRecordingTransfers(); }

    std::size_t CameraTrafficSinceCounting() override
    {
        std::size_t count = 0;
        // Counts non-control transfers and vendor control requests; standard control requests,
        // such as reading a descriptor, are left out.
        for (const orvex::testing::BusTransfer& transfer : orvex::testing::RecordedTransfers())
            if (!transfer.isControl || (transfer.requestType & usb::REQUEST_TYPE_MASK) == usb::REQUEST_TYPE_VENDOR)
                ++count;
        return count;
    }

private:
    simcamera::SimCamera* camera_ = nullptr;
};

}  // namespace

BackEnd TheWholeChain()
{
    return BackEnd{"WholeChain", [] { return std::unique_ptr<CameraBackEnd>(new WholeChainBackEnd); }};
}

const BackEnd& WholeChain::ChosenBackEnd() const
{
    static const BackEnd backEnd = TheWholeChain();
    return backEnd;
}

INSTANTIATE_CAMERA_WINDOW_CASES(WholeChain, TheWholeChain());
