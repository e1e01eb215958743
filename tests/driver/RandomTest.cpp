// A long random run with a fixed seed: one thread drives Plug and Play and
// power, another opens and closes the device and its pipes. Every status
// must be one the driver may give in some state, and at the end nothing is
// left open, counted, allocated or reported.
#include "DriverStack.h"
#include "TestDevice.h"

#include <gtest/gtest.h>
#include <watchdog/Join.h>

#include <array>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>

namespace {

using drivertest::Device;
using drivertest::DriverStack;
using drivertest::File;
using drivertest::TestDevice;

constexpr int StepsPerThread = 2500;

void DrivePnpAndPower(Device& device, unsigned seed, std::atomic<bool>& failed)
{
    std::mt19937 random(seed);
    ntpnp::DeviceNode& node = device.Node();
    for (int step = 0; step < StepsPerThread && !failed; ++step) {
        NTSTATUS status = STATUS_SUCCESS;
        const unsigned kind = random() % 8;
        switch (kind) {
        case 0:  // query-stop, then stop or cancel
            status = device.SendPnp(IRP_MN_QUERY_STOP_DEVICE);
            if (NT_SUCCESS(status)) {
                status = device.SendPnp(random() % 2 ? IRP_MN_STOP_DEVICE : IRP_MN_CANCEL_STOP_DEVICE);
            } else if (status == STATUS_UNSUCCESSFUL) {
                status = device.SendPnp(IRP_MN_CANCEL_STOP_DEVICE);
            }
            break;
        case 1:  // query-remove and its cancel
            status = device.SendPnp(IRP_MN_QUERY_REMOVE_DEVICE);
            if (NT_SUCCESS(status)) {
                status = device.SendPnp(IRP_MN_CANCEL_REMOVE_DEVICE);
            }
            break;
        case 2:
            status = node.State() == ntpnp::NodeState::Started ? STATUS_SUCCESS : node.Start();
            break;
        case 3:
            status = node.Rebalance();
            break;
        case 4:
            status = node.SetSystemPower(PowerSystemSleeping3);
            if (NT_SUCCESS(status)) {
                status = node.SetSystemPower(PowerSystemWorking);
            }
            break;
        case 5:
            status = node.SetDevicePower(random() % 2 ? PowerDeviceD2 : PowerDeviceD0);
            break;
        case 6: {
            POWER_STATE state{};
            state.SystemState = PowerSystemSleeping1;
            status = node.SendPower(IRP_MN_QUERY_POWER, SystemPowerState, state);
            break;
        }
        default:
            std::this_thread::yield();
            break;
        }
        if (!NT_SUCCESS(status)) {
            ADD_FAILURE() << "Plug and Play or power step " << step << " (kind " << kind << ") failed with 0x"
                          << std::hex << status;
            failed = true;
        }
    }
    // Leave the device started for the end of the run.
    if (node.State() != ntpnp::NodeState::Started) {
        EXPECT_EQ(node.Start(), STATUS_SUCCESS);
    }
}

void OpenAndClose(Device& device, unsigned seed, std::atomic<bool>& failed)
{
    static const std::array<const char16_t*, 5> names = {u"", u"\\0\\0", u"\\0\\1", u"\\0\\2", u"\\1\\0"};
    std::mt19937 random(seed);
    std::array<std::unique_ptr<File>, names.size()> open;
    for (int step = 0; step < StepsPerThread && !failed; ++step) {
        std::size_t which = random() % names.size();
        if (open[which]) {
            NTSTATUS status = open[which]->Close();
            open[which].reset();
            if (status != STATUS_SUCCESS) {
                ADD_FAILURE() << "close at step " << step << " gave 0x" << std::hex << status;
                failed = true;
            }
            continue;
        }
        NTSTATUS status = device.Open(names[which], &open[which]);
        // Refused while the device cannot take I/O; never for a second handle,
        // since this thread holds at most one per name; \0\2 does not exist.
        bool expected = which == 3 ? status == STATUS_INVALID_PARAMETER || status == STATUS_DELETE_PENDING
                                   : status == STATUS_SUCCESS || status == STATUS_DELETE_PENDING;
        if (!expected) {
            ADD_FAILURE() << "open of \"" << ntk::Narrow(names[which]) << "\" at step " << step << " gave 0x"
                          << std::hex << status;
            failed = true;
        }
    }
    for (std::unique_ptr<File>& file : open) {
        if (file) {
            EXPECT_EQ(file->Close(), STATUS_SUCCESS);
        }
    }
}

TEST(RandomRun, PlugAndPlayPowerOpensAndClosesFromTwoThreads)
{
    drivertest::DeviceShape shape;
    shape.numInterfaces = 2;
    shape.interfaces = {{0, 0, {{0x81, 0x02, 64}, {0x02, 0x02, 64}}}, {1, 0, {{0x83, 0x03, 8}}}};
    TestDevice model(shape);
    DriverStack stack;
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);

    std::atomic<bool> failed{false};
    std::thread pnp(DrivePnpAndPower, std::ref(*device), 20261216u, std::ref(failed));
    std::thread files(OpenAndClose, std::ref(*device), 4242u, std::ref(failed));
    // Generous: the run is long, and a loaded machine slows it down.
    waits::JoinWithin(pnp, "the random Plug and Play and power run", std::chrono::minutes(5));
    waits::JoinWithin(files, "the random opens and closes", std::chrono::minutes(5));

    ntpnp::WaitForPowerIdle();
    PDEVICE_EXTENSION extension = device->Extension();
    EXPECT_EQ(extension->DeviceOpenCount, 0);
    EXPECT_EQ(extension->PipeOpenCount, 0);
    EXPECT_TRUE(device->WaitUntilIdle());
    EXPECT_TRUE(CanAcceptIo(device->Fdo()));
    EXPECT_EQ(extension->HeldSystemPowerIrp, nullptr);

    // Still whole: a device open and a pipe open work.
    std::unique_ptr<File> control = device->OpenOrFail(u"");
    std::unique_ptr<File> pipe = device->OpenOrFail(u"\\1\\0");
}

}  // namespace
