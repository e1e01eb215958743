// Names opened on the device through the kernel's create path: the
// interface's symbolic link followed by any units (embedded NULs, huge
// numbers, any length), resolved by the kernel and handed to the driver's
// create as the file name. Every handle that opens is exclusive and names a
// pipe of the current configuration; everything closes, and the verifier
// must see nothing and no pool may be left. The device stays up between
// inputs (see Persistent.h).
#include "FuzzSupport.h"
#include "Persistent.h"

#include <DriverStack.h>
#include <transfertest/BulkTestDevice.h>

#include <memory>
#include <string>
#include <vector>

using fuzzsupport::Finding;

namespace {

struct OpenName {
    PDEVICE_OBJECT target = nullptr;
    PFILE_OBJECT file = nullptr;
};

NTSTATUS Create(drivertest::Device& device, const std::u16string& path, OpenName* open)
{
    std::u16string remainder;
    PDEVICE_OBJECT top = ntk::OpenSymbolicLink(path, &remainder);
    if (top == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (!device.Node().AcquireHandle()) {
        ntk::DereferenceDevice(top);
        return STATUS_NO_SUCH_DEVICE;
    }
    PFILE_OBJECT file = ntk::CreateFileObject(top, remainder);
    KEVENT event;
    IO_STATUS_BLOCK ioStatus{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = ntk::BuildRequest(top, IRP_MJ_CREATE, &event, &ioStatus);
    if (irp == nullptr) Finding("no IRP for a create");
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    NTSTATUS status = drivertest::CallAndWait(top, irp, &event, &ioStatus);
    if (!NT_SUCCESS(status)) {
        ntk::FreeFileObject(file);
        ntk::DereferenceDevice(top);
        device.Node().ReleaseHandle();
        return status;
    }
    open->target = top;
    open->file = file;
    return status;
}

void Close(drivertest::Device& device, OpenName& open)
{
    KEVENT event;
    IO_STATUS_BLOCK ioStatus{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = ntk::BuildRequest(open.target, IRP_MJ_CLOSE, &event, &ioStatus);
    if (irp == nullptr) Finding("no IRP for a close");
    IoGetNextIrpStackLocation(irp)->FileObject = open.file;
    NTSTATUS status = drivertest::CallAndWait(open.target, irp, &event, &ioStatus);
    if (!NT_SUCCESS(status)) Finding("a close failed");
    ntk::FreeFileObject(open.file);
    ntk::DereferenceDevice(open.target);
    device.Node().ReleaseHandle();
}

bool IsPipeOfTable(PDEVICE_EXTENSION extension, const void* context)
{
    for (ULONG i = 0; i < extension->InterfaceCount; ++i) {
        const INTERFACE_ENTRY& entry = extension->InterfaceTable[i];
        for (ULONG p = 0; p < entry.PipeCount; ++p)
            if (&entry.Pipes[p] == context) return true;
    }
    return false;
}

// The device stays plugged and started between inputs: every input closes
// what it opened, so each finds it as the last left it.
class PipeOpenTarget : public fuzzsupport::PersistentTarget {
public:
    void Up() override
    {
        // The model outlives the stack that drives it.
        model_ = std::make_unique<transfertest::BulkTestDevice>();
        stack_ = std::make_unique<drivertest::DriverStack>();
        device_ = stack_->Plug(*model_);
        if (device_ == nullptr) Finding("the test device did not start");
    }
    void Run(const std::uint8_t* data, std::size_t size) override;
    void Down() override
    {
        stack_->Shutdown();
        stack_.reset();
        model_.reset();
        device_ = nullptr;
    }

private:
    std::unique_ptr<transfertest::BulkTestDevice> model_;
    std::unique_ptr<drivertest::DriverStack> stack_;
    drivertest::Device* device_ = nullptr;
};

void PipeOpenTarget::Run(const std::uint8_t* data, std::size_t size)
{
    // Units of the names; 0xFFFF separates one name from the next.
    std::vector<std::u16string> suffixes(1);
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        char16_t unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0xFFFF) {
            if (suffixes.size() == 8) break;
            suffixes.emplace_back();
        } else {
            suffixes.back().push_back(unit);
        }
    }

    drivertest::Device* device = device_;
    PDEVICE_EXTENSION extension = device->Extension();
    std::vector<OpenName> opened;
    for (const std::u16string& suffix : suffixes) {
        OpenName open;
        NTSTATUS status = Create(*device, device->SymbolicLink() + suffix, &open);
        if (!NT_SUCCESS(status)) continue;
        void* context = open.file->FsContext;
        if (open.file->FileName.Length == 0) {
            if (context != nullptr) Finding("a device handle carries a pipe");
        } else {
            if (context == nullptr || !IsPipeOfTable(extension, context))
                Finding("a pipe handle does not name a pipe of the current configuration");
            for (const OpenName& other : opened)
                if (other.file->FsContext == context) Finding("a pipe opened twice");
        }
        opened.push_back(open);
    }
    for (OpenName& open : opened) Close(*device, open);
    if (extension->PipeOpenCount != 0 || extension->DeviceOpenCount != 0)
        Finding("open counts left after every handle closed");
    if (device->Node().State() != ntpnp::NodeState::Started) Finding("the device left its started state");
}

}  // namespace

fuzzsupport::PersistentTarget& fuzzsupport::Target()
{
    static PipeOpenTarget target;
    return target;
}
