// For tests only: liborvex's knobs that a program never turns.
#pragma once

#include <chrono>

namespace orvex::testing {

// How long one transfer over the driver may take before the library cancels
// it: five seconds, as over libusb. Tests of cameras that never answer may
// shorten it, so that a table of such cases does not take minutes; they
// set it back to DEFAULT_TRANSFER_TIME_LIMIT when done.
inline constexpr std::chrono::milliseconds DEFAULT_TRANSFER_TIME_LIMIT{5000};
void SetTransferTimeLimit(std::chrono::microseconds limit);

} // namespace orvex::testing
