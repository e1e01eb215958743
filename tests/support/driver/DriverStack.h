// The orvex driver on the simulated USB bus, for tests: the bus driver and
// orvex loaded on the user-mode kernel, devices plugged on the bus and
// started through the Plug and Play manager, files opened and closed through
// the kernel as the I/O manager does it, and at the end of the test
// everything removed and unloaded, with the verifier's reports and any pool
// left behind failing the test.
#pragma once

#include "orvex.h"

#include <ntkernel/harness.h>
#include <ntpnp/pnp.h>
#include <usbbus/bus.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace drivertest {

class DriverStack;

// An open file on a device: a device handle (empty name) or a pipe handle.
class File {
public:
    ~File();  // closes the file if the test did not
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // IRP_MJ_CLOSE through the kernel; the status of the close.
    NTSTATUS Close();
    bool IsOpen() const { return file_ != nullptr; }
    PFILE_OBJECT FileObject() const { return file_; }
    PDEVICE_OBJECT Target() const { return target_; }

private:
    friend class Device;
    File(ntpnp::DeviceNodePtr node, PDEVICE_OBJECT target, PFILE_OBJECT file);

    ntpnp::DeviceNodePtr node_;
    PDEVICE_OBJECT target_ = nullptr;
    PFILE_OBJECT file_ = nullptr;
};

// A read or write on a file, sent through the kernel with the caller's
// buffer described by an MDL (direct I/O) and left to complete in its own
// time. The buffer and the file must outlive the request. The destructor
// waits for it; when the test has failed, or the request is still in
// progress after a generous limit, it cancels the file's requests first.
// Every wait here is bounded: a request that never ends names itself and
// ends the test program.
class PendingIo {
public:
    static std::unique_ptr<PendingIo> Read(File& file, void* buffer, ULONG length);
    static std::unique_ptr<PendingIo> Write(File& file, const void* buffer, ULONG length);
    ~PendingIo();
    PendingIo(const PendingIo&) = delete;
    PendingIo& operator=(const PendingIo&) = delete;

    // What IoCallDriver returned.
    NTSTATUS Returned() const { return returned_; }
    bool Done();
    // Waits for the completion; its status, and its byte count in *information.
    NTSTATUS Wait(ULONG_PTR* information = nullptr);
    // Waits at most `milliseconds`; false when still in progress.
    bool WaitFor(unsigned milliseconds);

private:
    PendingIo() = default;
    static std::unique_ptr<PendingIo> Send(File& file, UCHAR majorFunction, void* buffer, ULONG length);

    KEVENT event_{};
    IO_STATUS_BLOCK ioStatus_{};
    NTSTATUS returned_ = STATUS_PENDING;
    bool waited_ = false;
    PFILE_OBJECT file_ = nullptr;
    std::string what_;
};

// Sends a request built by ntk::BuildRequest and waits for it: the final
// status. A request that never ends names itself and ends the test program.
NTSTATUS CallAndWait(PDEVICE_OBJECT target, PIRP irp, PKEVENT event, PIO_STATUS_BLOCK ioStatus);

// One device plugged on the bus, with orvex's device object on its PDO.
class Device {
public:
    PDEVICE_OBJECT Pdo() const { return pdo_; }
    // orvex's functional device object; null once removed.
    PDEVICE_OBJECT Fdo() const;
    PDEVICE_EXTENSION Extension() const { return DeviceExtensionOf(Fdo()); }
    ntpnp::DeviceNode& Node() const { return *node_; }
    const ntpnp::DeviceNodePtr& NodePtr() const { return node_; }
    usbbus::UsbBus& Bus() const;

    // The symbolic link of the device's interface instance (\??\...).
    std::u16string SymbolicLink() const { return link_; }

    // Waits (up to 5 s) until only the baseline reference is left: a
    // request's completion can reach its sender before the dispatch routine
    // that passed it down has given its reference back. False on time-out.
    bool WaitUntilIdle() const;

    NTSTATUS Start() { return node_->Start(); }
    NTSTATUS SendPnp(UCHAR minorFunction) { return node_->SendPnp(minorFunction); }

    // A create through the interface's symbolic link, as the I/O manager
    // sends it for a user-mode open: fileName is what the driver finds in the
    // file object (empty for the device, a pipe name such as u"\\0\\1").
    // On success *file holds the open file.
    NTSTATUS Open(std::u16string_view name, std::unique_ptr<File>* file);
    // Opens and expects success.
    std::unique_ptr<File> OpenOrFail(std::u16string_view name);

private:
    friend class DriverStack;
    Device(DriverStack& stack, PDEVICE_OBJECT pdo, ntpnp::DeviceNodePtr node, std::u16string link);

    DriverStack& stack_;
    PDEVICE_OBJECT pdo_;
    PDEVICE_OBJECT fdo_;
    ntpnp::DeviceNodePtr node_;
    std::u16string link_;
};

class DriverStack {
public:
    // Loads the bus driver and orvex; violations of the verifier fail the
    // running test from here on.
    DriverStack();
    // Closes files, removes the devices still present, unloads orvex and the
    // bus, and checks that no pool of orvex's is left.
    ~DriverStack();
    DriverStack(const DriverStack&) = delete;
    DriverStack& operator=(const DriverStack&) = delete;

    usbbus::UsbBus& Bus() { return *bus_; }
    PDRIVER_OBJECT Orvex() const { return orvex_; }

    // A device arrives and orvex's AddDevice runs; not started. Null (and a
    // test failure) when AddDevice fails; use AddStatus for expected failures.
    Device* Add(usb::DeviceModel& model, const DEVICE_CAPABILITIES& capabilities = usbbus::DefaultCapabilities());
    // AddDevice's status for a device plugged with these capabilities;
    // beforeAdd (if any) sees the new PDO before AddDevice runs. The device,
    // added or not, is left to the teardown.
    NTSTATUS AddStatus(usb::DeviceModel& model, Device** device,
                       const DEVICE_CAPABILITIES& capabilities = usbbus::DefaultCapabilities(),
                       const std::function<void(PDEVICE_OBJECT)>& beforeAdd = {});
    // Add and start; expects both to succeed.
    Device* Plug(usb::DeviceModel& model, const DEVICE_CAPABILITIES& capabilities = usbbus::DefaultCapabilities());

    // Removes every device and unloads orvex now (the destructor then only
    // unloads the bus); the checks run here.
    void Shutdown();

    // orvex's outstanding pool blocks, the driver-wide mutex excluded.
    std::vector<ntk::PoolBlock> DevicePool() const;

private:
    friend class Device;
    void RemoveDevice(Device& device);

    std::unique_ptr<usbbus::UsbBus> bus_;
    PDRIVER_OBJECT orvex_ = nullptr;
    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<PDEVICE_OBJECT> unaddedPdos_;
    std::size_t violationsAtStart_ = 0;
    bool shutDown_ = false;
};

}  // namespace drivertest
