// What the camera window's tests run the editor over: the substitute library
// (the seven operations served straight from the simulated camera, at once)
// or the whole chain (liborvex with the orvex driver on the user-mode kernel,
// the simulated bus and the same simulated camera). Both export the same
// library operations, so each test program links one of them and names it
// as the back end of its cases.
#pragma once

#include <simcamera/SimCamera.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>

class CameraBackEnd {
public:
    virtual ~CameraBackEnd() = default;

    // Brings the camera up, sound and plugged in (fails the test if it
    // cannot).
    virtual void Start() = 0;
    // Takes everything down and checks that nothing was left behind.
    virtual void Finish() = 0;
    virtual simcamera::SimCamera& Camera() = 0;

    // Takes the camera away, so that opening it finds nothing.
    virtual void RemoveCamera() = 0;
    // After a fault that made the camera vanish: waits until the back end
    // has let go of the old device and plugs the camera in again.
    virtual void PlugCameraBackIn() = 0;

    // How long one transfer may wait for a camera that does not answer.
    // The substitute never waits, so it ignores this.
    virtual void SetTransferTimeLimit(std::chrono::milliseconds limit) = 0;

    // Starts counting what reaches the camera's command protocol: vendor
    // requests and bulk transfers.
    virtual void StartCountingCameraTraffic() = 0;
    virtual std::size_t CameraTrafficSinceCounting() = 0;
};

// The back end a case runs over, as GoogleTest's parameter.
struct BackEnd {
    std::string name;
    std::unique_ptr<CameraBackEnd> (*make)();
};

inline void PrintTo(const BackEnd& backEnd, std::ostream* out)
{
    *out << backEnd.name;
}
