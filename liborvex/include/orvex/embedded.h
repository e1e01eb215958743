// liborvex's own interface beside the seven library operations, for the
// program and for tests: the embedded camera system that the driver backend
// runs on when no real camera is configured.
//
// The embedded system is this process's own user-mode kernel with the
// simulated USB bus driver, the orvex driver loaded on it, and the simulated
// camera plugged into the bus and started by the Plug and Play manager. The
// library brings it up at its first device open; Shutdown takes it down
// again and says what the driver left behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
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

// --- Observation, for tests. ---

// A transfer the camera's bus received from the driver: a bulk or interrupt
// transfer on one of its pipes, or a control transfer on its default pipe
// (isControl, with its setup packet).
struct BusTransfer {
    bool isControl = false;
    std::uint8_t requestType = 0; // bmRequestType, bRequest, wValue, wIndex of a control transfer
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint8_t endpointAddress = 0; // 0 for the default pipe
    std::uint32_t requestedLength = 0;
    bool hasMdl = false;      // the data went by MDL, not copied to a buffer
    std::thread::id submitter; // the thread that sent it down
    bool completed = false;
    std::int32_t status = 0;  // NTSTATUS once completed
    std::uint32_t returnedLength = 0;
};

// Starts a new recording of the transfers the plugged camera's bus
// receives; RecordedTransfers returns them in order of arrival.
void StartRecordingTransfers();
std::vector<BusTransfer> RecordedTransfers();

// Called with every verifier report (rule and message) from now on, on the
// thread that broke the rule; an empty function restores the kernel's own
// handling (print and abort).
void SetVerifierListener(std::function<void(const std::string& rule, const std::string& message)> listener);

} // namespace orvex::embedded
