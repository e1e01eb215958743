// liborvex's own interface beside the seven library operations, for the
// program and for tests: the embedded camera system that the driver backend
// runs on when no real camera is configured.
//
// The embedded system is this process's own user-mode kernel with the
// simulated USB bus driver, the orvex driver loaded on it, and the simulated
// camera plugged into the bus and started by the Plug and Play manager. The
// library brings it up at its first device open; Shutdown takes it down
// again and says what the driver left behind. What tests alone need of it
// (the transfers it saw, its verifier reports) is in orvex/testing.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace simcamera {
class SimCamera;
}

namespace orvex::embedded {

// Brings the system up if it is not running. False (and nothing running)
// when any part fails to come up.
bool Start();
bool IsRunning();

struct ShutdownReport {
    bool wasRunning = false;
    // The device could be removed in order (no handle was still open).
    bool removedInOrder = true;
    // Pool blocks the driver still held after its DriverUnload.
    std::size_t poolBlocksLeft = 0;
    // What the kernel reported as the driver was unloaded (leaks of any kind).
    std::vector<std::string> unloadReports;
    // Verifier reports during the system's life, captured or not.
    std::size_t violations = 0;
};

// Removes the camera's device (surprise-removed or not), unloads the driver
// and the bus, and drops the camera. Every handle must have been closed.
ShutdownReport Shutdown();

// The simulated camera while the system runs; null otherwise.
simcamera::SimCamera* Camera();

// Pulls the camera's cable: the bus reports it missing, the driver sees a
// surprise removal, and the device is removed once its last handle has
// closed. False when the system is not running or the camera is unplugged.
bool UnplugCamera();
// Plugs the camera in again (the same camera, its values kept): a new
// device that the Plug and Play manager starts. False when it is already
// plugged in or cannot be started.
bool PlugCamera();
bool IsCameraPlugged();
// A camera that stops answering is reported gone by the bus from a thread
// of its own, a moment later. Waits (up to five seconds) until every device
// the camera was before has been removed, except one still held open by a
// handle. True when nothing is left to wait for.
bool WaitForDepartedDevices();

}  // namespace orvex::embedded
