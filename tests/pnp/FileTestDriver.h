// A function driver whose device files the win32nt tests open: it registers
// an interface, logs every create, cleanup and close with the file name,
// answers control codes as a test tells it, and completes reads and writes
// from a thread of its own.
#pragma once

#include <ntkernel/wdm.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace filedrv {

// Interface class of the test device.
extern const GUID InterfaceClass;

// Control codes (METHOD_BUFFERED): the driver writes the bytes 1, 2, 3...
// over the system buffer's output length, reports `reportedLength` bytes
// and completes with `status`, then returns `returned` (by default the
// status it completed with). A return of STATUS_PENDING marks the request
// pending first. Creates of a name starting with \answer and reads of
// ANSWERED_READ_LENGTH bytes end the same way, at once.
constexpr ULONG IOCTL_TEST_ANSWER = 0x00220000u | (0x801u << 2);
constexpr ULONG ANSWERED_READ_LENGTH = 33;
struct Answer {
    ULONG_PTR reportedLength = 0;
    NTSTATUS status = STATUS_SUCCESS;
    std::optional<NTSTATUS> returned;
};
void SetAnswer(const Answer& answer);
// The first bytes of the input the last control request found in its
// system buffer.
std::vector<std::uint8_t> LastInput();

// A read of exactly this many bytes stays pending until the file is
// cleaned up, and then completes with STATUS_CANCELLED.
constexpr ULONG HELD_READ_LENGTH = 99;

// A read of exactly this many bytes stays pending with a cancel routine,
// which completes it with STATUS_CANCELLED and `CANCELLED_READ_BYTES`.
constexpr ULONG CANCELLABLE_READ_LENGTH = 77;
constexpr ULONG CANCELLED_READ_BYTES = 7;
// A read of exactly this many bytes is held cancellable like the one above
// until CompleteRacingRead completes it with success and all its bytes, so
// that a test can race the completion against a cancel from any thread.
constexpr ULONG RACING_READ_LENGTH = 55;
// Completes the oldest racing read still held; false when there is none or
// its cancel routine has already taken it (the cancel won).
bool CompleteRacingRead();
// The cancellable and racing reads held now.
std::size_t HeldCancellableReads();

// What reached the driver: "create <name>", "cleanup <name>",
// "close <name>", "read <n> mdl=<yes|no> same-buffer=<yes|no>",
// "write ...", "held read completed".
std::vector<std::string> TakeLog();
// Creates of a name starting with \refuse fail with STATUS_INVALID_PARAMETER.

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// The caller buffer the last read or write should describe (set by the test).
void ExpectBuffer(const void* buffer);

// How many requests since the last call arrived with Irp->UserEvent set.
int TakeRequestsWithUserEvent();

}  // namespace filedrv
