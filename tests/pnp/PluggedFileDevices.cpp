/*
 * Loads a bus driver and the file test driver, then creates the requested number of PDOs and plugs
 * the file driver in on each. A constructor cannot return a status, so the outcome is kept in a
 * flag that Ready() reports. The destructor takes things down from the top: nodes, PDOs, then the
 * drivers.
 */
#include "PluggedFileDevices.h"

#include "FileTestDriver.h"
#include "TestDrivers.h"

#include <ntkernel/harness.h>
#include <ntpnp/pnp.h>

#include <cstring>
#include <vector>

struct PluggedFileDevices::State {
    PDRIVER_OBJECT bus = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    std::vector<PDEVICE_OBJECT> pdos;
    std::vector<ntpnp::DeviceNodePtr> nodes;
    bool ready = false;
};

PluggedFileDevices::PluggedFileDevices(int count) : state_(std::make_unique<State>())
{
    ntk::DriverOptions bus;
    bus.name = u"testbus";
    bus.underTest = false;
    ntk::DriverOptions files;
    files.name = u"filetest";
    // If either load fails, ready stays false and no device is created; the destructor unloads
    // only what was loaded.
    if (ntk::LoadDriver(testdrv::BusDriverEntry, &state_->bus, bus) != STATUS_SUCCESS ||
        ntk::LoadDriver(filedrv::DriverEntry, &state_->driver, files) != STATUS_SUCCESS)
        return;
    state_->ready = true;
    for (int i = 0; i < count; ++i) {
        PDEVICE_OBJECT pdo = testdrv::CreatePdo(state_->bus);
        ntpnp::DeviceNodePtr node;
        // After one failure the && skips every later PlugDevice, though the remaining PDOs are
        // still created and recorded for deletion.
        state_->ready = state_->ready && ntpnp::PlugDevice(pdo, state_->driver, &node) == STATUS_SUCCESS;
        state_->pdos.push_back(pdo);
        if (node) state_->nodes.push_back(node);
    }
}

PluggedFileDevices::~PluggedFileDevices()
{
    for (auto& node : state_->nodes) node->Remove();
    for (PDEVICE_OBJECT pdo : state_->pdos) testdrv::DeletePdo(pdo);
    if (state_->driver) ntk::UnloadDriver(state_->driver);
    if (state_->bus) ntk::UnloadDriver(state_->bus);
    filedrv::TakeLog();
    testdrv::ClearLog();
}

bool PluggedFileDevices::Ready() const
{
    return state_->ready;
}

win32nt::InterfaceClass PluggedFileDevices::InterfaceClass()
{
    const GUID& g = filedrv::InterfaceClass;
    win32nt::InterfaceClass interfaceClass{g.Data1, g.Data2, g.Data3, {}};
    std::memcpy(interfaceClass.data4, g.Data4, sizeof interfaceClass.data4);
    return interfaceClass;
}
