/*
 * Serves test opens, transfers and control codes from a plug and play function driver whose
 * behaviour follows the request. The dispatch routines choose an ending by file name prefix or by
 * exact read length: complete at once, finish on a short-lived thread, or stay parked until a
 * cleanup, a cancel or the test itself ends the request. Tests and dispatch routines meet in a few
 * file-scope variables guarded by one mutex, which is released before a request is completed. A
 * test therefore sets its answer or expected buffer before issuing the request, and collects the
 * log and counters afterwards.
 */
#include "FileTestDriver.h"

#include <ntkernel/harness.h>
#include <watchdog/Join.h>
#include <watchdog/KernelEvent.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace filedrv {

// Has external linkage although it is const, because the header declares it extern first.
const GUID InterfaceClass = {0x2b1e3c44, 0x5d6f, 0x4a70, {0x81, 0x92, 0xa3, 0xb4, 0xc5, 0xd6, 0xe7, 0xf8}};

namespace {

// Lives in the device object's extension, so it is gone once IoDeleteDevice runs. The link string
// is allocated by the interface registration and freed on removal.
struct Extension {
    PDEVICE_OBJECT lower;
    UNICODE_STRING link;
};

// Not recursive: Log, CurrentAnswer and NoteUserEvent take it themselves, so they must be called
// without it.
std::mutex lock;
std::vector<std::string> entries;
Answer answer;
std::vector<std::uint8_t> lastInput;
const void* expectedBuffer = nullptr;
// Set by Transfer and swapped for null by Cleanup under the lock, so a parked read is completed
// once.
PIRP heldRead = nullptr;
std::vector<std::thread> completers;
int requestsWithUserEvent = 0;

void Log(const std::string& entry)
{
    std::lock_guard<std::mutex> guard(lock);
    entries.push_back(entry);
}

std::string NameOf(PFILE_OBJECT file)
{
    // Length counts bytes and the name need not end in a null, so the view gets its size in
    // characters: 14 bytes are 7 characters.
    return ntk::Narrow(std::u16string_view(file->FileName.Buffer, file->FileName.Length / sizeof(WCHAR)));
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    // The request may be freed by this call, so the status is returned from the parameter and not
    // read back from the request.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Ends a request as the test's answer says.
NTSTATUS CompleteAsAnswered(PIRP irp, const Answer& a)
{
    // With status STATUS_SUCCESS and returned STATUS_PENDING, the request is marked pending,
    // completed successfully right here, and the dispatch routine still returns STATUS_PENDING.
    const NTSTATUS returned = a.returned.value_or(a.status);
    if (returned == STATUS_PENDING) IoMarkIrpPending(irp);
    Complete(irp, a.status, a.reportedLength);
    return returned;
}

Answer CurrentAnswer()
{
    std::lock_guard<std::mutex> guard(lock);
    return answer;
}

void NoteUserEvent(PIRP irp)
{
    std::lock_guard<std::mutex> guard(lock);
    if (irp->UserEvent) ++requestsWithUserEvent;
}

NTSTATUS NTAPI Create(PDEVICE_OBJECT, PIRP irp)
{
    NoteUserEvent(irp);
    std::string name = NameOf(IoGetCurrentIrpStackLocation(irp)->FileObject);
    Log("create " + name);
    // rfind with position 0 is a prefix test, so any text may follow the prefix.
    if (name.rfind("\\answer", 0) == 0) return CompleteAsAnswered(irp, CurrentAnswer());
    return Complete(irp, name.rfind("\\refuse", 0) == 0 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS);
}

NTSTATUS NTAPI Cleanup(PDEVICE_OBJECT, PIRP irp)
{
    Log("cleanup " + NameOf(IoGetCurrentIrpStackLocation(irp)->FileObject));
    PIRP held;
    {
        std::lock_guard<std::mutex> guard(lock);
        held = heldRead;
        heldRead = nullptr;
    }
    // The parked read ends before the cleanup request does, and outside the lock.
    if (held) Complete(held, STATUS_CANCELLED);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS NTAPI Close(PDEVICE_OBJECT, PIRP irp)
{
    Log("close " + NameOf(IoGetCurrentIrpStackLocation(irp)->FileObject));
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS NTAPI DeviceControl(PDEVICE_OBJECT, PIRP irp)
{
    NoteUserEvent(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_TEST_ANSWER)
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    auto* buffer = static_cast<std::uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    Answer a;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Buffered control codes share one system buffer for input and output, so the input must
        // be saved before the loop below overwrites it.
        lastInput.assign(buffer, buffer + in);
        a = answer;
    }
    // The pattern wraps at a byte: index 254 gives 255 and index 255 gives 0.
    for (ULONG i = 0; i < out; ++i) buffer[i] = static_cast<std::uint8_t>(i + 1);
    return CompleteAsAnswered(irp, a);
}

// The cancellable reads still held: CompleteRacingRead touches an IRP only
// while it is listed here, and the cancel routine takes it off before
// completing.
std::vector<PIRP> cancellable;

VOID NTAPI CancelRead(PDEVICE_OBJECT, PIRP irp)
{
    // IoCancelIrp calls this routine with the cancel spin lock held. It is released first, with
    // the level saved in the request, before taking the mutex or completing.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    {
        std::lock_guard<std::mutex> guard(lock);
        // Finds nothing when CompleteRacingRead has already unlisted the read and then lost the
        // race for its routine.
        std::erase(cancellable, irp);
    }
    Complete(irp, STATUS_CANCELLED, CANCELLED_READ_BYTES);
}

// Holds a read that only a cancellation ends (or, racing, a completer).
// Called with the lock held.
void HoldCancellable(std::unique_lock<std::mutex>& held, PIRP irp)
{
    cancellable.push_back(irp);
    IoSetCancelRoutine(irp, CancelRead);
    // IoCancelIrp sets Cancel from another thread.
    if (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        // The cancel came before the routine was installed and found none to call, so the request
        // is completed here. Had the exchange returned null, CancelRead would own the request and
        // completing it here would be a second completion.
        std::erase(cancellable, irp);
        held.unlock();
        Complete(irp, STATUS_CANCELLED, CANCELLED_READ_BYTES);
    }
}

// Reads and writes complete later, from another thread, as a bus would.
NTSTATUS NTAPI Transfer(PDEVICE_OBJECT, PIRP irp)
{
    NoteUserEvent(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    bool read = stack->MajorFunction == IRP_MJ_READ;
    ULONG length = read ? stack->Parameters.Read.Length : stack->Parameters.Write.Length;
    // Ends before the log entry and the pending mark below, so such a read leaves no trace in the
    // log.
    if (read && length == ANSWERED_READ_LENGTH) return CompleteAsAnswered(irp, CurrentAnswer());
    PMDL mdl = irp->MdlAddress;
    bool same;
    {
        std::lock_guard<std::mutex> guard(lock);
        same = mdl && MmGetMdlVirtualAddress(mdl) == expectedBuffer && MmGetMdlByteCount(mdl) == length;
    }
    Log(std::string(read ? "read " : "write ") + std::to_string(length) + " mdl=" + (mdl ? "yes" : "no") +
        " same-buffer=" + (same ? "yes" : "no"));
    // Must precede handing the request over, since a cancel or a completer may finish it before
    // this routine returns.
    IoMarkIrpPending(irp);
    if (read && (length == CANCELLABLE_READ_LENGTH || length == RACING_READ_LENGTH)) {
        std::unique_lock<std::mutex> held(lock);
        HoldCancellable(held, irp);
        return STATUS_PENDING;
    }
    std::lock_guard<std::mutex> guard(lock);
    if (read && length == HELD_READ_LENGTH) {
        heldRead = irp;
        return STATUS_PENDING;
    }
    // Added under the lock because Unload swaps the list out. A 16-byte read is filled with 0xA0
    // to 0xAF and reports 15 bytes.
    completers.emplace_back([irp, length, read, mdl] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (read && mdl) {
            auto* data = static_cast<std::uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
            for (ULONG i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(0xA0 + i);
        }
        // One byte fewer than asked: the caller gets what the driver reports.
        Complete(irp, STATUS_SUCCESS, length ? length - 1 : 0);
    });
    return STATUS_PENDING;
}

NTSTATUS NTAPI SignalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Stops completion here, so the start request belongs to Pnp again, which reads its status and
    // completes it a second time.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS NTAPI Pnp(PDEVICE_OBJECT device, PIRP irp)
{
    auto* extension = static_cast<Extension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
        if (IoCallDriver(extension->lower, irp) == STATUS_PENDING)
            waits::KernelWaitOrExit(&done, "the start request the file test driver sent down");
        NTSTATUS status = irp->IoStatus.Status;
        // The interface is enabled after the lower drivers have started, so nobody can find the
        // device through it earlier.
        if (NT_SUCCESS(status)) IoSetDeviceInterfaceState(&extension->link, TRUE);
        return Complete(irp, status);
    }
    case IRP_MN_REMOVE_DEVICE: {
        IoSetDeviceInterfaceState(&extension->link, FALSE);
        RtlFreeUnicodeString(&extension->link);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(extension->lower, irp);
        // The lower pointer is read from the extension, so detaching has to come before the device
        // is deleted.
        IoDetachDevice(extension->lower);
        IoDeleteDevice(device);
        return status;
    }
    default:
        if (stack->MinorFunction <= IRP_MN_CANCEL_STOP_DEVICE || stack->MinorFunction == IRP_MN_SURPRISE_REMOVAL)
            irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(extension->lower, irp);
    }
}

NTSTATUS NTAPI Power(PDEVICE_OBJECT device, PIRP irp)
{
    auto* extension = static_cast<Extension*>(device->DeviceExtension);
    // Has to be called while the current stack location is still this driver's, hence before the
    // skip.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(extension->lower, irp);
}

NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    auto* extension = static_cast<Extension*>(device->DeviceExtension);
    status = IoRegisterDeviceInterface(pdo, &InterfaceClass, nullptr, &extension->link);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    extension->lower = IoAttachDeviceToDeviceStack(device, pdo);
    // Direct I/O makes reads and writes arrive with an MDL, which Transfer compares with the
    // expected buffer.
    device->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    // Cleared last, since the device accepts opens from then on.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

VOID NTAPI Unload(PDRIVER_OBJECT)
{
    std::vector<std::thread> finishing;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Swapped out so that the joins run without the lock. Joining keeps completers from
        // outliving the driver and avoids destroying a joinable thread, which would terminate the
        // process.
        finishing.swap(completers);
    }
    for (auto& thread : finishing) waits::JoinWithin(thread, "a completer of the file test driver");
}

}  // namespace

void SetAnswer(const Answer& a)
{
    std::lock_guard<std::mutex> guard(lock);
    // Stays in force for later requests until it is replaced.
    answer = a;
}

std::vector<std::uint8_t> LastInput()
{
    std::lock_guard<std::mutex> guard(lock);
    return lastInput;
}

std::vector<std::string> TakeLog()
{
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> taken;
    taken.swap(entries);
    return taken;
}

void ExpectBuffer(const void* buffer)
{
    std::lock_guard<std::mutex> guard(lock);
    expectedBuffer = buffer;
}

int TakeRequestsWithUserEvent()
{
    std::lock_guard<std::mutex> guard(lock);
    return std::exchange(requestsWithUserEvent, 0);
}

bool CompleteRacingRead()
{
    std::unique_lock<std::mutex> guard(lock);
    for (PIRP irp : cancellable) {
        if (IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length != RACING_READ_LENGTH) continue;
        // Invalidates the loop's iterators, which is harmless because both paths below return.
        std::erase(cancellable, irp);
        if (IoSetCancelRoutine(irp, nullptr) == nullptr)
            return false;  // IoCancelIrp took the routine, which completes it
        guard.unlock();
        Complete(irp, STATUS_SUCCESS, RACING_READ_LENGTH);
        return true;
    }
    return false;
}

std::size_t HeldCancellableReads()
{
    std::lock_guard<std::mutex> guard(lock);
    return cancellable.size();
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_CREATE] = Create;
    driver->MajorFunction[IRP_MJ_CLEANUP] = Cleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = Close;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DeviceControl;
    driver->MajorFunction[IRP_MJ_READ] = Transfer;
    driver->MajorFunction[IRP_MJ_WRITE] = Transfer;
    driver->MajorFunction[IRP_MJ_PNP] = Pnp;
    driver->MajorFunction[IRP_MJ_POWER] = Power;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

}  // namespace filedrv
