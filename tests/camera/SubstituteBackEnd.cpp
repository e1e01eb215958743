/*
 * Plugs the substitute library into the shared camera window cases, both those instantiated at the
 * end and the fixture's own. Start must run before Camera, which dereferences a pointer that is
 * null until then.
 */
#include "SubstituteBackEnd.h"

#include <substitute/Substitute.h>
#include <usb/DeviceModel.h>

namespace {

class SubstituteBackEnd : public CameraBackEnd {
public:
    void Start() override
    {
        substitute::Reset();
        camera_ = substitute::AttachSimCamera();
    }

    void Finish() override
    {
        // Asked before the reset, so that it sees the state the case left behind.
        EXPECT_FALSE(substitute::DeviceOpen()) << "the device handle stayed open";
        substitute::Reset();
    }

    simcamera::SimCamera& Camera() override { return *camera_; }

    void RemoveCamera() override { substitute::AttachModel(nullptr); }

    void PlugCameraBackIn() override
    {
        camera_->SetPresent(true);
        // camera_ kept the camera alive while detached, so the same object returns.
        substitute::AttachModel(camera_);
    }

    void SetTransferTimeLimit(std::chrono::milliseconds) override {}

    void StartCountingCameraTraffic() override { substitute::ClearTraffic(); }

    std::size_t CameraTrafficSinceCounting() override
    {
        std::size_t count = 0;
        // Control requests count only if vendor-type: two non-control records, one vendor and one
        // standard request give 3.
        for (const substitute::TrafficRecord& record : substitute::Traffic())
            if (record.kind != substitute::TrafficRecord::Kind::Control ||
                (record.requestType & usb::REQUEST_TYPE_MASK) == usb::REQUEST_TYPE_VENDOR)
                ++count;
        return count;
    }

private:
    std::shared_ptr<simcamera::SimCamera> camera_;
};

}  // namespace

BackEnd Substitute()
{
    return BackEnd{"Substitute", [] { return std::unique_ptr<CameraBackEnd>(new SubstituteBackEnd); }};
}

const BackEnd& SubstituteWindow::ChosenBackEnd() const
{
    // Static because the caller gets a reference that outlives this call.
    static const BackEnd backEnd = Substitute();
    return backEnd;
}

INSTANTIATE_CAMERA_WINDOW_CASES(Substitute, Substitute());
