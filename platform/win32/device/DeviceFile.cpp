// A device's file handle: each call becomes one request down the device's
// stack, built and finished as the I/O manager does it.
#include <win32nt/devices.h>

#include <ntkernel/harness.h>
#include <ntpnp/pnp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace win32nt {
namespace {

// CreateDisposition FILE_OPEN in the high byte of Create.Options.
constexpr ULONG FILE_OPEN_OPTIONS = 0x01000000u;

bool IsError(NTSTATUS status)
{
    return (static_cast<ULONG>(status) >> 30) == 3;
}

// How a request ended: its result, and the I/O status block it was
// completed with.
struct Outcome {
    // What the call reports: the dispatch routine's own return, or, when
    // that was STATUS_PENDING, the status it was completed with.
    NTSTATUS status;
    // The I/O status block at completion: how many bytes moved, and
    // whether any go back to the caller (none after an error status).
    IO_STATUS_BLOCK ioStatus;
};

// One request of the I/O manager, sent to the top of the stack and waited for.
class Request {
public:
    Request(PDEVICE_OBJECT top, PFILE_OBJECT file, UCHAR majorFunction) : top_(top)
    {
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
        ioStatus_.Status = STATUS_PENDING;
        ioStatus_.Information = 0;
        irp_ = ntk::BuildRequest(top, majorFunction, &done_, &ioStatus_);
        if (irp_) {
            irp_->Tail.Overlay.OriginalFileObject = file;
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
            next->MajorFunction = majorFunction;
            next->FileObject = file;
        }
    }

    PIRP Irp() const { return irp_; }
    PIO_STACK_LOCATION Stack() const { return IoGetNextIrpStackLocation(irp_); }

    // Sends the request and waits until the kernel has finished it, even
    // when the dispatch routine did not return STATUS_PENDING: only then
    // are the packet and its buffers done with.
    Outcome Send()
    {
        NTSTATUS returned = IoCallDriver(top_, irp_);
        KeWaitForSingleObject(&done_, Executive, UserMode, FALSE, nullptr);
        irp_ = nullptr;  // freed by the kernel
        return Outcome{returned == STATUS_PENDING ? ioStatus_.Status : returned, ioStatus_};
    }

    // A request built but not sent.
    void Discard()
    {
        if (irp_) IoFreeIrp(irp_);
        irp_ = nullptr;
    }

private:
    PDEVICE_OBJECT top_;
    PIRP irp_ = nullptr;
    KEVENT done_;
    IO_STATUS_BLOCK ioStatus_;
};

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

class DeviceFile final : public win32::HandleObject {
public:
    DeviceFile(PDEVICE_OBJECT top, PFILE_OBJECT file, ntpnp::DeviceNodePtr node)
        : top_(top), file_(file), node_(std::move(node))
    {
    }

    BOOL Read(void* buffer, DWORD length, DWORD* transferred) override
    {
        return Transfer(IRP_MJ_READ, buffer, length, transferred);
    }

    BOOL Write(const void* buffer, DWORD length, DWORD* transferred) override
    {
        return Transfer(IRP_MJ_WRITE, const_cast<void*>(buffer), length, transferred);
    }

    // *returned is written only when the call reports a count: on success
    // and on a warning status (ERROR_MORE_DATA, say), never on an error.
    BOOL IoControl(DWORD code, void* inBuffer, DWORD inLength, void* outBuffer, DWORD outLength,
                   DWORD* returned) override
    {
        if ((inLength && !inBuffer) || (outLength && !outBuffer)) return Fail(ERROR_INVALID_PARAMETER);
        if (METHOD_FROM_CTL_CODE(code) != METHOD_BUFFERED) return Fail(ERROR_NOT_SUPPORTED);
        CallScope call(*this);
        if (!call.Admitted()) return Fail(ERROR_INVALID_HANDLE);

        // One system buffer for both directions: the input at its start, and
        // the driver's output written over it. Beyond the input it holds what
        // the pool held, not zeros, as on Windows.
        std::vector<std::uint8_t> systemBuffer(std::max(inLength, outLength));
        if (!systemBuffer.empty()) ntk::FillSystemBuffer(systemBuffer.data(), systemBuffer.size(), inBuffer, inLength);

        Request request(top_, file_, IRP_MJ_DEVICE_CONTROL);
        if (!request.Irp()) return Fail(ERROR_NO_SYSTEM_RESOURCES);
        PIRP irp = request.Irp();
        irp->AssociatedIrp.SystemBuffer = systemBuffer.empty() ? nullptr : systemBuffer.data();
        irp->UserBuffer = outBuffer;
        irp->Flags |= IRP_BUFFERED_IO;
        if (outLength) irp->Flags |= IRP_INPUT_OPERATION;
        PIO_STACK_LOCATION stack = request.Stack();
        stack->Parameters.DeviceIoControl.OutputBufferLength = outLength;
        stack->Parameters.DeviceIoControl.InputBufferLength = inLength;
        stack->Parameters.DeviceIoControl.IoControlCode = code;
        stack->Parameters.DeviceIoControl.Type3InputBuffer = nullptr;
        Outcome outcome = request.Send();

        // The output goes back only to a caller that gave a buffer for it,
        // never beyond that buffer, and not at all when the request was
        // completed with an error.
        ULONG_PTR count = 0;
        if (!IsError(outcome.ioStatus.Status)) {
            count = outcome.ioStatus.Information;
            if (outBuffer && outLength) {
                count = std::min<ULONG_PTR>(count, outLength);
                std::memcpy(outBuffer, systemBuffer.data(), count);
            }
        }
        if (IsError(outcome.status)) return Fail(Win32ErrorFromStatus(outcome.status));
        *returned = static_cast<DWORD>(count);
        if (!NT_SUCCESS(outcome.status)) return Fail(Win32ErrorFromStatus(outcome.status));
        return TRUE;
    }

    // The kernel keeps each request safe to cancel while it may complete
    // on another thread at the same moment. As CancelIoEx documents, the
    // call succeeds when it found requests in progress and marked them for
    // cancellation, whether or not their drivers could cancel them at once
    // (one not yet holding a cancel routine sees IRP->Cancel later).
    BOOL CancelIo() override
    {
        std::size_t found = 0;
        ntk::CancelFileIo(file_, &found);
        if (found != 0) return TRUE;
        return Fail(ERROR_NOT_FOUND);
    }

    BOOL Close() override
    {
        bool sendClose;
        {
            std::lock_guard<std::mutex> guard(lock_);
            closing_ = true;
            sendClose = calls_ == 0;
        }
        // Cleanup at once, so that the driver can end what is still running
        // on the handle; the close when the last call has returned.
        Request cleanup(top_, file_, IRP_MJ_CLEANUP);
        if (cleanup.Irp()) cleanup.Send();
        if (sendClose) SendClose();
        return TRUE;
    }

private:
    // Counts a call on the handle for as long as it runs; a handle being
    // closed admits none.
    class CallScope {
    public:
        explicit CallScope(DeviceFile& file) : file_(file)
        {
            std::lock_guard<std::mutex> guard(file_.lock_);
            admitted_ = !file_.closing_;
            if (admitted_) ++file_.calls_;
        }
        ~CallScope()
        {
            if (!admitted_) return;
            bool sendClose;
            {
                std::lock_guard<std::mutex> guard(file_.lock_);
                sendClose = --file_.calls_ == 0 && file_.closing_;
            }
            if (sendClose) file_.SendClose();
        }
        bool Admitted() const { return admitted_; }

    private:
        DeviceFile& file_;
        bool admitted_ = false;
    };

    BOOL Transfer(UCHAR majorFunction, void* buffer, DWORD length, DWORD* transferred)
    {
        *transferred = 0;
        if (length && !buffer) return Fail(ERROR_INVALID_PARAMETER);
        CallScope call(*this);
        if (!call.Admitted()) return Fail(ERROR_INVALID_HANDLE);

        Request request(top_, file_, majorFunction);
        if (!request.Irp()) return Fail(ERROR_NO_SYSTEM_RESOURCES);
        PIRP irp = request.Irp();
        // Direct I/O: the caller's own buffer, described by an MDL; a
        // transfer of no bytes has none.
        if (length) {
            PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
            if (!mdl) {
                request.Discard();
                return Fail(ERROR_NO_SYSTEM_RESOURCES);
            }
            irp->MdlAddress = mdl;
            MmProbeAndLockPages(mdl, UserMode, majorFunction == IRP_MJ_READ ? IoWriteAccess : IoReadAccess);
        }
        irp->UserBuffer = buffer;
        PIO_STACK_LOCATION stack = request.Stack();
        if (majorFunction == IRP_MJ_READ) {
            stack->Parameters.Read.Length = length;
            stack->Parameters.Read.Key = 0;
            stack->Parameters.Read.ByteOffset.QuadPart = 0;
        } else {
            stack->Parameters.Write.Length = length;
            stack->Parameters.Write.Key = 0;
            stack->Parameters.Write.ByteOffset.QuadPart = 0;
        }
        // The count stays 0 on an error; a warning reports it with its error.
        Outcome outcome = request.Send();
        if (IsError(outcome.status)) return Fail(Win32ErrorFromStatus(outcome.status));
        if (!IsError(outcome.ioStatus.Status))
            *transferred = static_cast<DWORD>(std::min<ULONG_PTR>(outcome.ioStatus.Information, length));
        if (!NT_SUCCESS(outcome.status)) return Fail(Win32ErrorFromStatus(outcome.status));
        return TRUE;
    }

    // IRP_MJ_CLOSE, then the file object and the device reference go, and
    // last the handle count of the device node (which may send the removal
    // of a device that vanished while this handle was open).
    void SendClose()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (closed_) return;
            closed_ = true;
        }
        Request close(top_, file_, IRP_MJ_CLOSE);
        if (close.Irp()) close.Send();
        ntk::FreeFileObject(file_);
        ntk::DereferenceDevice(top_);
        if (node_) node_->ReleaseHandle();
    }

    PDEVICE_OBJECT const top_;
    PFILE_OBJECT const file_;
    ntpnp::DeviceNodePtr const node_;
    std::mutex lock_;
    int calls_ = 0;
    bool closing_ = false;
    bool closed_ = false;
};

HANDLE OpenDevicePath(std::u16string_view path, DWORD desiredAccess, DWORD shareMode)
{
    // The reference and the handle count are taken as one step for the Plug
    // and Play manager: a removal in between would delete the device while
    // this open still referenced it. Once counted, the handle holds removal
    // off (or makes a surprise-removed device's removal wait for its close).
    std::unique_lock<clk::RecursiveMutex> tree = ntpnp::HoldDeviceTree();
    std::u16string remainder;
    PDEVICE_OBJECT top = ntk::OpenSymbolicLink(path, &remainder);
    if (!top) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    ntpnp::DeviceNodePtr node = ntpnp::FindNode(top);
    if (node && !node->AcquireHandle()) {
        ntk::DereferenceDevice(top);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    tree.unlock();
    auto giveBack = [&](PFILE_OBJECT file) {
        if (file) ntk::FreeFileObject(file);
        ntk::DereferenceDevice(top);
        if (node) node->ReleaseHandle();
    };

    // The file object names the device the link resolved to (the PDO the
    // interface was registered on); the request goes to the top of its stack.
    PFILE_OBJECT file = ntk::CreateFileObject(ntk::BottomOfStack(top), remainder);
    file->ReadAccess = (desiredAccess & GENERIC_READ) != 0;
    file->WriteAccess = (desiredAccess & GENERIC_WRITE) != 0;
    file->SharedRead = (shareMode & FILE_SHARE_READ) != 0;
    file->SharedWrite = (shareMode & FILE_SHARE_WRITE) != 0;

    Request create(top, file, IRP_MJ_CREATE);
    if (!create.Irp()) {
        giveBack(file);
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return INVALID_HANDLE_VALUE;
    }
    PIO_STACK_LOCATION stack = create.Stack();
    stack->Parameters.Create.SecurityContext = nullptr;
    stack->Parameters.Create.Options = FILE_OPEN_OPTIONS;
    stack->Parameters.Create.FileAttributes = 0;
    stack->Parameters.Create.ShareAccess = static_cast<USHORT>(shareMode);
    stack->Parameters.Create.EaLength = 0;
    Outcome outcome = create.Send();
    if (!NT_SUCCESS(outcome.status)) {
        // No close follows a failed create.
        giveBack(file);
        SetLastError(Win32ErrorFromStatus(outcome.status));
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = win32::RegisterHandle(std::make_shared<DeviceFile>(top, file, std::move(node)));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

}  // namespace

std::u16string Widen(std::string_view text)
{
    std::u16string wide;
    wide.reserve(text.size());
    for (unsigned char c : text) wide.push_back(static_cast<char16_t>(c));
    return wide;
}

}  // namespace win32nt

HANDLE CreateFileW(const char16_t* fileName, DWORD desiredAccess, DWORD shareMode, void*, DWORD creationDisposition,
                   DWORD, HANDLE)
{
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (creationDisposition != OPEN_EXISTING) {
        // A device exists or does not; it is never created or truncated.
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return win32nt::OpenDevicePath(std::u16string_view(fileName), desiredAccess, shareMode);
}

HANDLE CreateFileA(const char* fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile)
{
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string wide = win32nt::Widen(fileName);
    return CreateFileW(wide.c_str(), desiredAccess, shareMode, securityAttributes, creationDisposition,
                       flagsAndAttributes, templateFile);
}
