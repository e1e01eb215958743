// A bus driver with one PDO and the test function driver, loaded for each
// test; afterwards the stack is removed and both drivers unloaded, so that
// the kernel reports whatever they left behind.
#pragma once

#include "TestDrivers.h"

#include <ntkernel/harness.h>
#include <ntpnp/pnp.h>

#include <gtest/gtest.h>

class PnpFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Turns each rule violation the kernel reports into a failure of the running test, even
        // when its own expectations hold.
        ntk::SetViolationHandler([](const ntk::Violation& v) { ADD_FAILURE() << v.rule << ": " << v.message; });
        testdrv::ResetBehaviour();
        testdrv::ClearLog();
        ntk::DriverOptions bus;
        bus.name = u"testbus";
        bus.underTest = false;
        ASSERT_EQ(ntk::LoadDriver(testdrv::BusDriverEntry, &bus_, bus), STATUS_SUCCESS);
        ntk::DriverOptions function;
        function.name = u"testfunction";
        ASSERT_EQ(ntk::LoadDriver(testdrv::FunctionDriverEntry, &function_, function), STATUS_SUCCESS);
        pdo_ = testdrv::CreatePdo(bus_);
        ASSERT_NE(pdo_, nullptr);
    }

    void TearDown() override
    {
        ntpnp::WaitForPowerIdle();
        // Holding is switched off before the queue is emptied; otherwise a request let in by a
        // release would be held in its turn.
        testdrv::ResetBehaviour();
        while (testdrv::HeldDevicePowerCount() > 0) testdrv::ReleaseHeldDevicePower();
        ntpnp::WaitForPowerIdle();
        if (node_) {
            node_->DisarmWake();
            while (node_->OpenHandles() > 0) node_->ReleaseHandle();
            // Releasing the last handle after a surprise removal already sends the remove request,
            // so the state is read only now and a second remove is avoided.
            if (node_->State() != ntpnp::NodeState::Removed && node_->State() != ntpnp::NodeState::SurpriseRemoved)
                node_->SendPnp(IRP_MN_REMOVE_DEVICE);
        }
        // The PDO goes after the stack above it, and the drivers go after their devices.
        if (ntk::DeviceExists(pdo_)) testdrv::DeletePdo(pdo_);
        if (function_) ntk::UnloadDriver(function_);
        if (bus_) ntk::UnloadDriver(bus_);
        testdrv::ClearLog();
    }

    PDRIVER_OBJECT bus_ = nullptr;
    PDRIVER_OBJECT function_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    // Stays null in a test that plugs nothing in; TearDown then skips the removal.
    ntpnp::DeviceNodePtr node_;
};
