// Requests to orvex on the shared driver fixture's files, in the shapes the
// transfer and control tests use: a buffered device control request with
// the I/O manager's copy back, and reads and writes waited for at once.
#pragma once

#include <DriverStack.h>

#include <cstdint>
#include <vector>

namespace transfertest {

struct IoResult {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
};

// METHOD_BUFFERED as the I/O manager carries it out: one system buffer of
// exactly the larger of the two lengths (so that the address sanitizer sees
// a driver writing past it), the input copied in and the rest poisoned as
// the kernel leaves it (ntk::SystemBufferPoison), and unless the request
// failed, the reported count copied back to `output`. A count larger than
// the output length fails the running test, since it would overrun the
// caller's buffer, and is cut to that length.
// systemBuffer (if given) receives the whole system buffer as the driver
// left it at completion, beyond the count too.
IoResult DeviceControl(drivertest::File& file, ULONG code, const void* input, ULONG inputLength, void* output,
                       ULONG outputLength, std::vector<std::uint8_t>* systemBuffer = nullptr);

// The input of a CONTROL_IN or CONTROL_OUT request: its header, then the
// data stage's bytes (CONTROL_OUT).
std::vector<std::uint8_t> ControlRequestInput(USHORT urbFunction, ULONG transferFlags, UCHAR requestType, UCHAR request,
                                              USHORT value, USHORT index, const std::vector<std::uint8_t>& data = {});

IoResult Read(drivertest::File& file, void* buffer, ULONG length);
IoResult Write(drivertest::File& file, const void* buffer, ULONG length);
// The outcome of a read or write in progress, once it has completed. One
// that is not complete after a minute is a lost completion: the program
// says so and aborts rather than hang.
IoResult Finish(drivertest::PendingIo& io);

// The pipe's split-transfer state is idle: no request, no table, nothing
// outstanding.
bool PipeIsIdle(PPIPE_CONTEXT pipe);
// The driver's record of a pipe of the current configuration, or null.
PPIPE_CONTEXT PipeOf(const drivertest::Device& device, ULONG interfaceIndex, ULONG pipeIndex);

}  // namespace transfertest
