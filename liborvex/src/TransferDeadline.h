// The time limit of every transfer over the driver.
//
// A call about to block on a handle (a control request, a pipe read or
// write) starts a deadline for that handle. If the call is still running
// when the limit has passed, one timer thread cancels the handle's I/O with
// CancelIoEx, which ends the call as the driver ends a cancelled request.
// Stopping the deadline when the call has returned guarantees that the
// handle is not touched any more, so it may be closed at once.
#pragma once

#include <win32/win32.h>

#include <chrono>
#include <cstdint>

namespace orvex {

// The limit new deadlines get (DEFAULT_TRANSFER_TIME_LIMIT unless a test
// changed it).
std::chrono::microseconds TransferTimeLimit();

class TransferDeadline {
public:
    explicit TransferDeadline(HANDLE handle);
    ~TransferDeadline();
    TransferDeadline(const TransferDeadline&) = delete;
    TransferDeadline& operator=(const TransferDeadline&) = delete;

    // Stops the deadline; true when it had run out and the handle's I/O was
    // cancelled.
    bool Expired();

private:
    std::uint64_t id_;
    bool stopped_ = false;
    bool expired_ = false;
};

}  // namespace orvex
