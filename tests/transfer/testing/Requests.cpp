/*
 * Gives tests synchronous calls into the driver: control codes, reads and writes are sent to a
 * file's target and waited for, and come back as a status with a byte count. Other helpers build
 * the input of a control request and look directly into the driver's device extension to find a
 * pipe and see whether it has work left.
 */
#include <transfertest/Requests.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace transfertest {

// Input and output share one system buffer sized for the larger of the two, as in buffered I/O, so
// the driver's output overwrites the input. The event and status block live on this stack frame,
// which is why the call must wait for completion before returning.
IoResult DeviceControl(drivertest::File& file, ULONG code, const void* input, ULONG inputLength, void* output,
                       ULONG outputLength, std::vector<std::uint8_t>* systemBufferAfter)
{
    std::vector<std::uint8_t> systemBuffer(std::max(inputLength, outputLength));
    if (!systemBuffer.empty()) ntk::FillSystemBuffer(systemBuffer.data(), systemBuffer.size(), input, inputLength);

    KEVENT event;
    IO_STATUS_BLOCK ioStatus{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = ntk::BuildRequest(file.Target(), IRP_MJ_DEVICE_CONTROL, &event, &ioStatus);
    if (irp == nullptr) {
        ADD_FAILURE() << "no IRP for a device control request";
        return {STATUS_INSUFFICIENT_RESOURCES, 0};
    }
    irp->AssociatedIrp.SystemBuffer = systemBuffer.empty() ? nullptr : systemBuffer.data();
    // The next stack location is the one the called driver will see as its current one, so it must
    // be filled before the call.
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->FileObject = file.FileObject();
    stack->Parameters.DeviceIoControl.IoControlCode = code;
    stack->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    stack->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    IoResult result;
    result.status = drivertest::CallAndWait(file.Target(), irp, &event, &ioStatus);
    result.information = ioStatus.Information;

    // The top two bits of a status are its severity, and 3 is an error. A warning such as
    // STATUS_BUFFER_OVERFLOW, 0x80000005, gives 2, so its partial output is still copied.
    const bool failed = (static_cast<ULONG>(result.status) >> 30) == 3;
    if (!failed && output != nullptr && outputLength != 0) {
        ULONG_PTR count = result.information;
        if (count > outputLength) {
            ADD_FAILURE() << "control code 0x" << std::hex << code << std::dec << " reports " << count
                          << " bytes for an output buffer of " << outputLength;
            // Clamping after the reported failure keeps the copy within both buffers and lets the
            // test go on.
            count = outputLength;
        }
        std::memcpy(output, systemBuffer.data(), count);
    }
    // Hands back the whole buffer even when the request failed, so a test can inspect bytes beyond
    // the reported count.
    if (systemBufferAfter != nullptr) *systemBufferAfter = systemBuffer;
    return result;
}

IoResult Finish(drivertest::PendingIo& io)
{
    // A request the driver never completes would hang the test program in
    // the request's destructor: name the fault and stop instead.
    if (!io.WaitFor(60000)) {
        std::fprintf(stderr, "lost completion: a read or write never completed\n");
        std::fflush(stderr);
        std::abort();
    }
    IoResult result;
    result.status = io.Wait(&result.information);
    return result;
}

IoResult Read(drivertest::File& file, void* buffer, ULONG length)
{
    // The temporary request object lives until the full expression ends, so it outlasts the wait
    // inside Finish.
    return Finish(*drivertest::PendingIo::Read(file, buffer, length));
}

IoResult Write(drivertest::File& file, const void* buffer, ULONG length)
{
    return Finish(*drivertest::PendingIo::Write(file, buffer, length));
}

// Reads all three fields under TransferLock to get one consistent picture; it can be outdated once
// the lock is released. The pipe must not be null, which PipeOf can return.
bool PipeIsIdle(PPIPE_CONTEXT pipe)
{
    KIRQL irql;
    KeAcquireSpinLock(&pipe->TransferLock, &irql);
    bool idle = pipe->TransferIrp == nullptr && pipe->TransferPieces == nullptr && pipe->OutstandingPieces == 0;
    KeReleaseSpinLock(&pipe->TransferLock, irql);
    return idle;
}

// Returns null for an index at or past either count; otherwise the pointer refers into the
// driver's own table, not a copy.
PPIPE_CONTEXT PipeOf(const drivertest::Device& device, ULONG interfaceIndex, ULONG pipeIndex)
{
    PDEVICE_EXTENSION extension = device.Extension();
    if (interfaceIndex >= extension->InterfaceCount) return nullptr;
    INTERFACE_ENTRY& entry = extension->InterfaceTable[interfaceIndex];
    return pipeIndex < entry.PipeCount ? &entry.Pipes[pipeIndex] : nullptr;
}

std::vector<std::uint8_t> ControlRequestInput(USHORT urbFunction, ULONG transferFlags, UCHAR requestType, UCHAR request,
                                              USHORT value, USHORT index, const std::vector<std::uint8_t>& data)
{
    CONTROL_REQUEST_HEADER header{};
    header.UrbFunction = urbFunction;
    header.TransferFlags = transferFlags;
    header.RequestType = requestType;
    header.Request = request;
    header.Value = value;
    header.Index = index;
    // The data follows the header directly, so empty data yields just the header's bytes.
    std::vector<std::uint8_t> bytes(sizeof(header) + data.size());
    std::memcpy(bytes.data(), &header, sizeof(header));
    std::copy(data.begin(), data.end(), bytes.begin() + sizeof(header));
    return bytes;
}

}  // namespace transfertest
