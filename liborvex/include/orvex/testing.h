// For tests only: liborvex's knobs that a program never turns, and what
// tests observe of the embedded camera system (orvex/embedded.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace orvex::testing {

// How long one transfer over the driver may take before the library cancels
// it: five seconds, as over libusb. Tests of cameras that never answer may
// shorten it, so that a table of such cases does not take minutes; they
// set it back to DEFAULT_TRANSFER_TIME_LIMIT when done.
inline constexpr std::chrono::milliseconds DEFAULT_TRANSFER_TIME_LIMIT{5000};
void SetTransferTimeLimit(std::chrono::microseconds limit);

// What the embedded camera system saw, while it runs.

// A transfer the camera's bus received from the driver: a bulk or interrupt
// transfer on one of its pipes, or a control transfer on its default pipe
// (isControl, with its setup packet).
struct BusTransfer {
    bool isControl = false;
    std::uint8_t requestType = 0;  // bmRequestType, bRequest, wValue, wIndex of a control transfer
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint8_t endpointAddress = 0;  // 0 for the default pipe
    std::uint32_t requestedLength = 0;
    bool hasMdl = false;  // the data went by MDL, not copied to a buffer
    std::thread::id submitter;  // the thread that sent it down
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

}  // namespace orvex::testing
