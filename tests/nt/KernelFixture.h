// A tiny test driver whose every dispatch routine is a function the test
// sets per device, and a fixture that loads it and cleans up after a test.
#pragma once

#include <ntkernel/harness.h>
#include <ntkernel/wdm.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace nttest {

using Handler = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

struct TestExtension {
    Handler handler;
    PDEVICE_OBJECT lower = nullptr;  // the device this one is attached to
};

TestExtension* Extension(PDEVICE_OBJECT device);

// The test driver's entry: every major function goes to the device's handler
// (a device without one completes every request with STATUS_SUCCESS).
NTSTATUS NTAPI TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// A handler that passes the request down to the attached device untouched.
NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp);

// Completes an IRP with a status and information.
void Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A device of the test driver; with a lower device, attached on top of it.
    PDEVICE_OBJECT CreateDevice(Handler handler = {}, PDEVICE_OBJECT lower = nullptr);
    // Detaches and deletes one of CreateDevice's devices before the test ends.
    void DeleteDevice(PDEVICE_OBJECT device);

    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<PDEVICE_OBJECT> devices_;
};

}  // namespace nttest
