// How an IRP is laid out and initialised, however it was allocated
// ("IoAllocateIrp", "IRP", "IoReuseIrp", "IoBuildDeviceIoControlRequest"):
// the stack locations follow the packet directly, the current location
// starts one past the last, ThreadListEntry is an empty list, and
// AllocationFlags says the packet has a fixed size. The event of a request
// built for a synchronous handle stays out of the packet (UserEvent is
// null) and is still signalled when the request finishes.
#include "KernelFixture.h"

#include <watchdog/Watchdog.h>

#include <chrono>
#include <thread>

using namespace nttest;

namespace {

void ExpectFreshLayout(PIRP irp, CCHAR stackSize)
{
    auto* first = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
    EXPECT_EQ(irp->Type, 6);
    EXPECT_EQ(irp->StackCount, stackSize);
    EXPECT_EQ(irp->Size, sizeof(IRP) + stackSize * sizeof(IO_STACK_LOCATION));
    EXPECT_EQ(irp->CurrentLocation, stackSize + 1);
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp), first + stackSize) << "one past the last location";
    EXPECT_EQ(IoGetNextIrpStackLocation(irp), first + stackSize - 1) << "no gap after the packet";
    EXPECT_EQ(irp->ThreadListEntry.Flink, &irp->ThreadListEntry);
    EXPECT_EQ(irp->ThreadListEntry.Blink, &irp->ThreadListEntry);
    EXPECT_EQ(irp->AllocationFlags & IRP_ALLOCATED_FIXED_SIZE, IRP_ALLOCATED_FIXED_SIZE);
}

enum class Built { ByTheDriver, ForAControlCode, ForAUserHandle };

struct LayoutCase {
    const char* name;
    Built built;
    bool eventInPacket;  // UserEvent names the caller's event
};

void PrintTo(const LayoutCase& c, std::ostream* os)
{
    *os << c.name;
}

class IrpLayout : public KernelTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(IrpLayout, LocationsFollowThePacketAndTheListIsEmpty)
{
    const LayoutCase& c = GetParam();
    // A stack of three, completed at its bottom after a moment on another
    // thread, so that the waiting below is real.
    PDEVICE_OBJECT bottom = CreateDevice([](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        std::thread([irp] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            Complete(irp, STATUS_SUCCESS, 3);
        }).detach();
        return STATUS_PENDING;
    });
    PKEVENT seenEvent = reinterpret_cast<PKEVENT>(1);
    PDEVICE_OBJECT middle = CreateDevice(PassDown, bottom);
    PDEVICE_OBJECT top = CreateDevice(
        [&seenEvent](PDEVICE_OBJECT device, PIRP irp) {
            seenEvent = irp->UserEvent;
            return PassDown(device, irp);
        },
        middle);
    ASSERT_EQ(top->StackSize, 3);

    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    PIRP irp = nullptr;
    {
        ntk::DriverScope scope(driver_);
        if (c.built == Built::ByTheDriver) {
            irp = IoAllocateIrp(top->StackSize, FALSE);
            ASSERT_NE(irp, nullptr);
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
            IoSetCompletionRoutine(
                irp,
                [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
                    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
                    return STATUS_MORE_PROCESSING_REQUIRED;
                },
                &done, TRUE, TRUE, TRUE);
        } else if (c.built == Built::ForAControlCode) {
            irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_NEITHER, FILE_ANY_ACCESS), top,
                                                nullptr, 0, nullptr, 0, FALSE, &done, &ioStatus);
        } else {
            irp = ntk::BuildRequest(top, IRP_MJ_READ, &done, &ioStatus);
        }
    }
    ASSERT_NE(irp, nullptr);
    ExpectFreshLayout(irp, 3);
    // The driver's own IRP is sent from its own first location; the others
    // have theirs filled in already.
    if (c.built == Built::ByTheDriver) {
        EXPECT_EQ(IoCallDriver(top, irp), STATUS_PENDING);
    } else {
        IoCallDriver(top, irp);
    }
    {
        Watchdog watchdog(std::string("the request built ") + c.name, std::chrono::seconds(10));
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    EXPECT_EQ(seenEvent, c.eventInPacket ? &done : nullptr);
    if (c.built == Built::ByTheDriver) {
        ntk::DriverScope scope(driver_);
        IoFreeIrp(irp);
    } else {
        EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
        EXPECT_EQ(ioStatus.Information, 3u);
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, IrpLayout,
                         ::testing::Values(LayoutCase{"ByIoAllocateIrp", Built::ByTheDriver, false},
                                           LayoutCase{"ByIoBuildDeviceIoControlRequest", Built::ForAControlCode, true},
                                           LayoutCase{"ForASynchronousUserHandle", Built::ForAUserHandle, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelTest, ReusedIrpIsLaidOutAfreshAndKeepsItsAllocationFlags)
{
    ntk::DriverScope scope(driver_);
    PIRP irp = IoAllocateIrp(2, FALSE);
    ASSERT_NE(irp, nullptr);
    // What a previous use leaves behind.
    IoSetNextIrpStackLocation(irp);
    irp->ThreadListEntry.Flink = nullptr;
    irp->ThreadListEntry.Blink = nullptr;
    irp->IoStatus.Information = 77;
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    ExpectFreshLayout(irp, 2);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->IoStatus.Information, 0u);
    IoFreeIrp(irp);
}

}  // namespace
