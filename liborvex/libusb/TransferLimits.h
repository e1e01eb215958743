// How long a transfer on a real bus may take before it is given up.
#pragma once

namespace orvex::libusb {

// Every bulk and control transfer ends after at most this long, so that a
// camera that stops answering (or is unplugged where the host does not
// notice at once) ends the command with its error instead of hanging the
// editor. Generous: the camera answers each request within milliseconds.
inline constexpr unsigned TRANSFER_TIMEOUT_MS = 5000;

}  // namespace orvex::libusb
