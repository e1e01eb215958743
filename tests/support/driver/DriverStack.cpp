/*
 * Loads the driver onto a simulated bus and sends it requests the way the I/O manager would.
 * DriverStack plugs a model in and adds a Device for it; Device::Open sends the create and hands
 * back a File; PendingIo sends reads and writes through that File without waiting for them.
 * Requests have to end before their File closes, and files have to close before Shutdown, which
 * removes the devices, looks for leftover pool and unloads the driver. Failures on the way are
 * reported to GoogleTest.
 */
#include "DriverStack.h"

#include <gtest/gtest.h>
#include <watchdog/KernelEvent.h>
#include <watchdog/NeverEnded.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace drivertest {

namespace {

// Names a request for the messages of a wait that does not end. A major without a case is given by
// number, so IRP_MJ_PNP reads "major function 27".
std::string MajorName(UCHAR majorFunction)
{
    switch (majorFunction) {
    case IRP_MJ_CREATE:
        return "IRP_MJ_CREATE";
    case IRP_MJ_CLOSE:
        return "IRP_MJ_CLOSE";
    case IRP_MJ_READ:
        return "IRP_MJ_READ";
    case IRP_MJ_WRITE:
        return "IRP_MJ_WRITE";
    case IRP_MJ_DEVICE_CONTROL:
        return "IRP_MJ_DEVICE_CONTROL";
    default:
        return "major function " + std::to_string(majorFunction);
    }
}

}  // namespace

// Gives one final status for both ways a request can end: the returned value if the driver
// finished it inside the call, or the status block's once the event is set. The next stack
// location must be filled in beforehand, since the major function is read from it.
NTSTATUS CallAndWait(PDEVICE_OBJECT target, PIRP irp, PKEVENT event, PIO_STATUS_BLOCK ioStatus)
{
    // Read before the call: once sent, the packet may already be gone.
    const std::string what = "a " + MajorName(IoGetNextIrpStackLocation(irp)->MajorFunction) + " request";
    NTSTATUS status = IoCallDriver(target, irp);
    if (status == STATUS_PENDING) {
        // The packet still points at the caller's event and status block,
        // so the test cannot leave while it is in progress.
        waits::KernelWaitOrExit(event, what);
        status = ioStatus->Status;
    }
    return status;
}

// ---- File ----

File::File(ntpnp::DeviceNodePtr node, PDEVICE_OBJECT target, PFILE_OBJECT file)
    : node_(std::move(node)), target_(target), file_(file)
{
}

File::~File()
{
    if (file_ != nullptr) {
        Close();
    }
}

// Gives back what Device::Open took: the file object, the device reference and the node's handle.
// This happens even if no packet could be built or the driver fails the close, so the File counts
// as closed whatever status comes back.
NTSTATUS File::Close()
{
    if (file_ == nullptr) {
        ADD_FAILURE() << "file closed twice";
        return STATUS_INVALID_HANDLE;
    }
    KEVENT event;
    IO_STATUS_BLOCK ioStatus{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = ntk::BuildRequest(target_, IRP_MJ_CLOSE, &event, &ioStatus);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (irp != nullptr) {
        IoGetNextIrpStackLocation(irp)->FileObject = file_;
        status = CallAndWait(target_, irp, &event, &ioStatus);
    } else {
        ADD_FAILURE() << "no IRP for a close";
    }
    // The close packet carries the file object, so it can be freed only now that the packet has
    // ended.
    ntk::FreeFileObject(file_);
    // Marks the File as closed: the destructor then does nothing, and a second Close reports a
    // failure.
    file_ = nullptr;
    ntk::DereferenceDevice(target_);
    // The last close of a surprise-removed device lets its removal go on.
    node_->ReleaseHandle();
    return status;
}

// ---- PendingIo ----

std::unique_ptr<PendingIo> PendingIo::Send(File& file, UCHAR majorFunction, void* buffer, ULONG length)
{
    // The packet is given the addresses of the event and status block inside this object, so it
    // lives on the heap, where handing over the pointer does not move it.
    std::unique_ptr<PendingIo> io(new PendingIo);
    io->file_ = file.FileObject();
    io->what_ = "a " + MajorName(majorFunction) + " of " + std::to_string(length) + " bytes";
    // A notification event stays set once the packet completes, so Done, WaitFor, Wait and the
    // destructor can look at it in any order and more than once.
    KeInitializeEvent(&io->event_, NotificationEvent, FALSE);
    PIRP irp = ntk::BuildRequest(file.Target(), majorFunction, &io->event_, &io->ioStatus_);
    if (irp == nullptr) {
        ADD_FAILURE() << "no IRP for a read or write";
        return nullptr;
    }
    // A transfer of zero bytes goes out without an MDL, so its buffer is not used.
    if (length != 0) {
        PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
        if (mdl == nullptr) {
            ADD_FAILURE() << "no MDL for a read or write";
            IoFreeIrp(irp);
            return nullptr;
        }
        MmBuildMdlForNonPagedPool(mdl);
        irp->MdlAddress = mdl;
    }
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->FileObject = file.FileObject();
    if (majorFunction == IRP_MJ_READ) {
        stack->Parameters.Read.Length = length;
    } else {
        stack->Parameters.Write.Length = length;
    }
    // Only the immediate answer, often STATUS_PENDING; the final status comes from Wait. The
    // packet may be gone after this call and is not touched again.
    io->returned_ = IoCallDriver(file.Target(), irp);
    return io;
}

std::unique_ptr<PendingIo> PendingIo::Read(File& file, void* buffer, ULONG length)
{
    return Send(file, IRP_MJ_READ, buffer, length);
}

std::unique_ptr<PendingIo> PendingIo::Write(File& file, const void* buffer, ULONG length)
{
    // The MDL takes a plain pointer for both directions, so the const is dropped here.
    return Send(file, IRP_MJ_WRITE, const_cast<void*>(buffer), length);
}

PendingIo::~PendingIo()
{
    if (waited_ || Done()) {
        return;
    }
    // A test that failed an ASSERT leaves with its request still in
    // progress, and often with nothing left to end it: cancel it, as closing
    // the handle would. A test that passes gets the whole limit first.
    if (!::testing::Test::HasFailure() && waits::KernelWaitFor(&event_, waits::GenerousLimit)) {
        return;
    }
    // Reported only if nothing else has failed; after an earlier failure the leftover request is
    // probably just its consequence.
    if (!::testing::Test::HasFailure()) {
        ADD_FAILURE() << what_ << " was still in progress when the test ended; cancelled";
    }
    ntk::CancelFileIo(file_);
    // The packet still writes to this object and the caller's buffer.
    waits::KernelWaitOrExit(&event_, what_ + ", cancelled as the test ended,");
}

// Only looks and does not wait.
bool PendingIo::Done()
{
    return KeReadStateEvent(&event_) != 0;
}

NTSTATUS PendingIo::Wait(ULONG_PTR* information)
{
    // The packet writes to the caller's buffer until it completes, so the
    // test cannot leave while it is in progress.
    waits::KernelWaitOrExit(&event_, what_);
    waited_ = true;
    if (information != nullptr) {
        *information = ioStatus_.Information;
    }
    return ioStatus_.Status;
}

// False means that the time ran out and the request is still in progress. The status is still to
// be fetched with Wait.
bool PendingIo::WaitFor(unsigned milliseconds)
{
    return waits::KernelWaitFor(&event_, std::chrono::milliseconds(milliseconds));
}

// ---- Device ----

Device::Device(DriverStack& stack, PDEVICE_OBJECT pdo, ntpnp::DeviceNodePtr node, std::u16string link)
    : stack_(stack), pdo_(pdo), fdo_(ntk::TopOfStack(pdo)), node_(std::move(node)), link_(std::move(link))
{
}

PDEVICE_OBJECT Device::Fdo() const
{
    // Taken from the top of the stack when the Device was built, which AddStatus does only after
    // AddDevice has succeeded.
    return fdo_;
}

// Polls up to 5000 times with a sleep of at least 1 ms between, so it gives up after 5 seconds or
// somewhat more.
bool Device::WaitUntilIdle() const
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(fdo_);
    for (int i = 0; i < 5000; ++i) {
        // Idle is a count of 1, not 0. The acquire load makes visible what a driver thread wrote
        // before it released the count.
        if (__atomic_load_n(&extension->PendingIoCount, __ATOMIC_ACQUIRE) == 1) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

usbbus::UsbBus& Device::Bus() const
{
    return stack_.Bus();
}

// Takes a device reference, a node handle and a file object in turn, and undoes what it has taken
// if a later step fails. *file is empty unless the create succeeded.
NTSTATUS Device::Open(std::u16string_view fileName, std::unique_ptr<File>* file)
{
    file->reset();
    std::u16string remainder;
    PDEVICE_OBJECT top = ntk::OpenSymbolicLink(link_, &remainder);
    if (top == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (!node_->AcquireHandle()) {
        ntk::DereferenceDevice(top);
        return STATUS_NO_SUCH_DEVICE;
    }
    PFILE_OBJECT fileObject = ntk::CreateFileObject(top, fileName);

    KEVENT event;
    IO_STATUS_BLOCK ioStatus{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = ntk::BuildRequest(top, IRP_MJ_CREATE, &event, &ioStatus);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (irp != nullptr) {
        IoGetNextIrpStackLocation(irp)->FileObject = fileObject;
        status = CallAndWait(top, irp, &event, &ioStatus);
    }
    if (!NT_SUCCESS(status)) {
        // A failed create is not followed by a close request, so everything is given back here
        // instead of through a File.
        ntk::FreeFileObject(fileObject);
        ntk::DereferenceDevice(top);
        node_->ReleaseHandle();
        return status;
    }
    // From here on the File owns the file object, the device reference and the node's handle.
    file->reset(new File(node_, top, fileObject));
    return status;
}

// Returns null after a failed open, and the test goes on, so a caller must check before using the
// File.
std::unique_ptr<File> Device::OpenOrFail(std::u16string_view fileName)
{
    std::unique_ptr<File> file;
    NTSTATUS status = Open(fileName, &file);
    EXPECT_EQ(status, STATUS_SUCCESS) << "open of \"" << ntk::Narrow(fileName) << "\"";
    return file;
}

// ---- DriverStack ----

DriverStack::DriverStack()
{
    // Set before the driver is loaded, so that a violation inside DriverEntry already fails the
    // test.
    ntk::SetViolationHandler([](const ntk::Violation& violation) {
        ADD_FAILURE() << "verifier: " << violation.rule << ": " << violation.message;
    });
    ntk::ResetFaultInjection();
    violationsAtStart_ = ntk::ViolationsReported();

    bus_ = std::make_unique<usbbus::UsbBus>();
    ntk::DriverOptions options;
    options.name = u"orvex";
    options.underTest = true;
    NTSTATUS status = ntk::LoadDriver(&DriverEntry, &orvex_, options);
    EXPECT_EQ(status, STATUS_SUCCESS) << "orvex's DriverEntry";
}

// The devices must be removed while their bus still exists. If the test has already called
// Shutdown, the call here does nothing.
DriverStack::~DriverStack()
{
    Shutdown();
    bus_.reset();
    ntk::ResetFaultInjection();
}

NTSTATUS DriverStack::AddStatus(usb::DeviceModel& model, Device** device, const DEVICE_CAPABILITIES& capabilities,
                                const std::function<void(PDEVICE_OBJECT)>& beforeAdd)
{
    *device = nullptr;
    PDEVICE_OBJECT pdo = bus_->Plug(model, capabilities);
    if (pdo == nullptr) {
        ADD_FAILURE() << "the bus could not create a PDO";
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (beforeAdd) {
        beforeAdd(pdo);
    }
    ntpnp::DeviceNodePtr node;
    NTSTATUS status = ntpnp::AddDevice(pdo, orvex_, &node);
    if (!NT_SUCCESS(status)) {
        // The driver refused this PDO, so no Device stands for it and Shutdown's removal loop does
        // not see it.
        unaddedPdos_.push_back(pdo);
        return status;
    }
    PDEVICE_EXTENSION extension = DeviceExtensionOf(ntk::TopOfStack(pdo));
    // The name is read from the driver's own extension, so this has to follow a successful
    // AddDevice.
    std::u16string link(reinterpret_cast<const char16_t*>(extension->SymbolicLinkName));
    // The vector holds pointers, so the Device handed out stays where it is when later ones are
    // added.
    devices_.push_back(std::unique_ptr<Device>(new Device(*this, pdo, node, link)));
    *device = devices_.back().get();
    return status;
}

Device* DriverStack::Add(usb::DeviceModel& model, const DEVICE_CAPABILITIES& capabilities)
{
    Device* device = nullptr;
    NTSTATUS status = AddStatus(model, &device, capabilities);
    EXPECT_EQ(status, STATUS_SUCCESS) << "AddDevice";
    return device;
}

// A failed start is reported, but the device is still returned; null means that it could not even
// be added.
Device* DriverStack::Plug(usb::DeviceModel& model, const DEVICE_CAPABILITIES& capabilities)
{
    Device* device = Add(model, capabilities);
    if (device != nullptr) {
        EXPECT_EQ(device->Start(), STATUS_SUCCESS) << "start";
    }
    return device;
}

void DriverStack::RemoveDevice(Device& device)
{
    switch (device.Node().State()) {
    case ntpnp::NodeState::Removed:
        return;
    case ntpnp::NodeState::SurpriseRemoved:
        // The remove follows the last close (use DeviceNode::SurpriseRemove,
        // not a single request); a file left open keeps it back.
        EXPECT_EQ(device.Node().OpenHandles(), 0) << "files left open on a surprise-removed device";
        return;
    default:
        EXPECT_EQ(device.Node().OpenHandles(), 0) << "files left open at the end of the test";
        EXPECT_EQ(device.Node().Remove(), STATUS_SUCCESS) << "removal at the end of the test";
        return;
    }
}

std::vector<ntk::PoolBlock> DriverStack::DevicePool() const
{
    std::vector<ntk::PoolBlock> blocks;
    if (orvex_ == nullptr) {
        return blocks;
    }
    for (const ntk::PoolBlock& block : ntk::OutstandingPool(orvex_)) {
        // This block belongs to the driver as a whole and not to a device, so it may outlast the
        // devices while the driver is loaded.
        if (block.address != PowerPolicyMutex) {
            blocks.push_back(block);
        }
    }
    return blocks;
}

void DriverStack::Shutdown()
{
    if (shutDown_) {
        return;
    }
    shutDown_ = true;
    // A fault still being injected would otherwise hit the removal and unload below.
    ntk::ResetFaultInjection();
    ntpnp::WaitForPowerIdle();
    for (std::unique_ptr<Device>& device : devices_) {
        RemoveDevice(*device);
    }
    ntpnp::WaitForPowerIdle();

    if (orvex_ != nullptr) {
        // Checked between removal and unload: the devices should have freed their pool by now, and
        // orvex_ is still there to ask about.
        for (const ntk::PoolBlock& block : DevicePool()) {
            ADD_FAILURE() << "orvex pool left after removal: tag " << ntk::TagText(block.tag) << ", " << block.size
                          << " bytes";
        }
        ntk::UnloadDriver(orvex_);
        orvex_ = nullptr;
    }
    // A second look after the unload, over the pool of all drivers but failing only for this tag.
    for (const ntk::PoolBlock& block : ntk::OutstandingPool()) {
        EXPECT_NE(block.tag, ntk::PoolTagWdm) << "pool tagged \"Wdm \" left after unload, " << block.size << " bytes";
    }
}

}  // namespace drivertest
