// The power manager: system sleep and wake, PoRequestPowerIrp, the
// one-at-a-time rule, the PoStartNextPowerIrp check and wait-wake requests.
#include "PnpFixture.h"

#include <watchdog/HelperThreads.h>
#include <watchdog/Spin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using Log = std::vector<std::string>;
using namespace std::chrono_literals;

// Makes the condition for SpinUntil. It asks for exactly one held request, so a second one let
// through too early would not satisfy it.
auto OneHeldDeviceRequest()
{
    return [] { return testdrv::HeldDevicePowerCount() == 1; };
}

// Starts each power test with a plugged, started device and a log without the entries of the plug.
class PowerFixture : public PnpFixture {
protected:
    void SetUp() override
    {
        PnpFixture::SetUp();
        ASSERT_EQ(ntpnp::PlugDevice(pdo_, function_, &node_), STATUS_SUCCESS);
        testdrv::TakeLog();
    }
};

TEST_F(PowerFixture, SleepQueriesThenSetsTheSystemStateThenTheDeviceStateItCauses)
{
    // The FDO parks the system request while the device request it causes runs. So the D3 entries
    // stand between "fdo set-power system S3" and "pdo set-power system S3". On the way back to S0
    // no query is sent, which leaves four entries instead of six.
    EXPECT_EQ(node_->SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(testdrv::TakeLog(),
              (Log{"fdo query-power system S3", "pdo query-power system S3", "fdo set-power system S3",
                   "fdo set-power device D3", "pdo set-power device D3", "pdo set-power system S3"}));
    EXPECT_EQ(ntpnp::ReportedDevicePowerState(ntk::TopOfStack(pdo_)), PowerDeviceD3);

    EXPECT_EQ(node_->SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(testdrv::TakeLog(), (Log{"fdo set-power system S0", "fdo set-power device D0", "pdo set-power device D0",
                                       "pdo set-power system S0"}));
    EXPECT_EQ(ntpnp::ReportedDevicePowerState(ntk::TopOfStack(pdo_)), PowerDeviceD0);
}

// Collects what a PoRequestPowerIrp callback was given. Its address is the callback's context, so
// it must outlive the request. The lock guards the fields while a callback may still run; the
// initial values stand for no call yet.
struct Completion {
    std::mutex lock;
    std::condition_variable done;
    int calls = 0;
    PDEVICE_OBJECT device = nullptr;
    UCHAR minor = 0xFF;
    POWER_STATE state{};
    PVOID context = nullptr;
    NTSTATUS status = STATUS_PENDING;
    std::thread::id thread;

    static VOID NTAPI Record(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context,
                             PIO_STATUS_BLOCK ioStatus)
    {
        auto* self = static_cast<Completion*>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        ++self->calls;
        self->device = device;
        self->minor = minor;
        self->state = state;
        self->context = context;
        self->status = ioStatus->Status;
        self->thread = std::this_thread::get_id();
        // Notified with the lock still held, so a waiter cannot return and destroy this object
        // before notify_all has finished.
        self->done.notify_all();
    }

    bool WaitFor(int count)
    {
        std::unique_lock<std::mutex> guard(lock);
        // Callbacks that ran before the wait count too, because the total is tested and not the
        // notification. Returns false if the count is not reached within five seconds.
        return done.wait_for(guard, 5s, [&] { return calls >= count; });
    }
};

TEST_F(PowerFixture, RequestedPowerIrpGoesToTheTopOfTheStackAndCallsBackFromAnotherThread)
{
    Completion completion;
    POWER_STATE d2{};
    d2.DeviceState = PowerDeviceD2;
    PIRP irp = nullptr;
    // The request is aimed at the PDO, yet the log must begin with the FDO: it enters at the top
    // of the stack. The callback still gets the PDO as its device.
    ASSERT_EQ(PoRequestPowerIrp(pdo_, IRP_MN_SET_POWER, d2, Completion::Record, &completion, &irp), STATUS_PENDING);
    EXPECT_NE(irp, nullptr);
    ASSERT_TRUE(completion.WaitFor(1));
    // Waiting for idle gives an unwanted second callback the time to be counted before calls is
    // compared with 1.
    ntpnp::WaitForPowerIdle();
    std::lock_guard<std::mutex> guard(completion.lock);
    EXPECT_EQ(completion.calls, 1);
    EXPECT_EQ(completion.device, pdo_);
    EXPECT_EQ(completion.minor, IRP_MN_SET_POWER);
    EXPECT_EQ(completion.state.DeviceState, PowerDeviceD2);
    EXPECT_EQ(completion.context, &completion);
    EXPECT_EQ(completion.status, STATUS_SUCCESS);
    EXPECT_NE(completion.thread, std::this_thread::get_id());
    EXPECT_EQ(testdrv::TakeLog(), (Log{"fdo set-power device D2", "pdo set-power device D2"}));
}

TEST_F(PowerFixture, PowerRequestThatCannotBeAllocatedIsNotIssued)
{
    Completion completion;
    POWER_STATE d0{};
    d0.DeviceState = PowerDeviceD0;
    {
        ntk::DriverScope scope(function_);
        // Makes the first IRP allocation fail. The injection is cleared before the next call, so
        // that the error there can come only from its minor code.
        ntk::FailNthAllocation(ntk::AllocationKind::Irp, 1);
        EXPECT_EQ(PoRequestPowerIrp(pdo_, IRP_MN_SET_POWER, d0, Completion::Record, &completion, nullptr),
                  STATUS_INSUFFICIENT_RESOURCES);
        ntk::ResetFaultInjection();
        // PoRequestPowerIrp accepts set, query and wait-wake requests only, so the power sequence
        // minor is turned down.
        EXPECT_EQ(PoRequestPowerIrp(pdo_, IRP_MN_POWER_SEQUENCE, d0, Completion::Record, &completion, nullptr),
                  STATUS_INVALID_PARAMETER);
    }
    ntpnp::WaitForPowerIdle();
    // A call that does not return STATUS_PENDING has issued nothing, and its callback must never
    // run.
    EXPECT_EQ(completion.calls, 0);
    EXPECT_TRUE(testdrv::TakeLog().empty());
}

TEST_F(PowerFixture, DeviceSetPowerWaitsUntilTheHolderStartsTheNext)
{
    testdrv::CurrentBehaviour().holdDevicePower = true;
    Completion first, second;
    POWER_STATE d2{}, d0{};
    d2.DeviceState = PowerDeviceD2;
    d0.DeviceState = PowerDeviceD0;
    ASSERT_EQ(PoRequestPowerIrp(pdo_, IRP_MN_SET_POWER, d2, Completion::Record, &first, nullptr), STATUS_PENDING);
    // The first request must be in the FDO's queue before the second is made; otherwise the test
    // would not show which of them waits.
    ASSERT_TRUE(waits::SpinUntil("a device power request held by the FDO", OneHeldDeviceRequest()));
    ASSERT_EQ(PoRequestPowerIrp(pdo_, IRP_MN_SET_POWER, d0, Completion::Record, &second, nullptr), STATUS_PENDING);
    // That something does not happen cannot be waited for, so the second request gets a short time
    // in which it could wrongly arrive.
    std::this_thread::sleep_for(50ms);
    // The second request is kept back while the FDO holds the first.
    EXPECT_EQ(testdrv::HeldDevicePowerCount(), 1);
    EXPECT_EQ(testdrv::TakeLog(), (Log{"fdo set-power device D2"}));

    testdrv::ReleaseHeldDevicePower();
    // These two waits make the log complete: the first callback comes after the PDO has logged D2,
    // and the new held request after the FDO has logged D0.
    ASSERT_TRUE(first.WaitFor(1));
    ASSERT_TRUE(waits::SpinUntil("a device power request held by the FDO", OneHeldDeviceRequest()));
    // The first goes on down while the second reaches the FDO, on another thread.
    Log released = testdrv::TakeLog();
    // The two entries come from different threads in either order; sorting puts "fdo" before "pdo"
    // each time.
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (Log{"fdo set-power device D0", "pdo set-power device D2"}));
    testdrv::ReleaseHeldDevicePower();
    ASSERT_TRUE(second.WaitFor(1));
    ntpnp::WaitForPowerIdle();
    EXPECT_EQ(testdrv::TakeLog(), (Log{"pdo set-power device D0"}));
    EXPECT_EQ(first.status, STATUS_SUCCESS);
    EXPECT_EQ(second.status, STATUS_SUCCESS);
}

TEST_F(PowerFixture, SystemAndDeviceRequestsAreSerialisedApart)
{
    // The FDO holds the device request that the system request caused; the
    // system request itself is held too, and neither blocks the other.
    testdrv::CurrentBehaviour().holdDevicePower = true;
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    waits::HelperThreads helpers(testdrv::ReleaseHeldDevicePower);
    // SetSystemPower returns only when the sleep is done, and the sleep waits for the held device
    // request. It therefore runs on a helper while this thread does the release.
    helpers.Start("the system sleep", [&] { status = node_->SetSystemPower(PowerSystemSleeping1); });
    // With a single queue for both kinds this would never come true: the device request would wait
    // for the system request, which the FDO keeps until the device request is done.
    ASSERT_TRUE(waits::SpinUntil("a device power request held by the FDO", OneHeldDeviceRequest()));
    testdrv::ReleaseHeldDevicePower();
    helpers.Join();
    EXPECT_EQ(status.load(), STATUS_SUCCESS);
}

TEST_F(PowerFixture, RemovalWaitsForASystemPowerChangeInProgress)
{
    // While a sleep is on its way through the stack, a surprise removal (and
    // the removal that follows it, no handle being open) must not delete the
    // device objects the power requests are aimed at: it goes after the sleep.
    testdrv::CurrentBehaviour().holdDevicePower = true;
    std::atomic<NTSTATUS> slept{STATUS_PENDING};
    std::atomic<bool> removed{false};
    waits::HelperThreads helpers(testdrv::ReleaseHeldDevicePower);
    helpers.Start("the sleep that the removal waits for", [&] { slept = node_->SetSystemPower(PowerSystemSleeping3); });
    // The removal is started only once the sleep is inside the FDO; started earlier, it could run
    // first and prove nothing.
    ASSERT_TRUE(waits::SpinUntil("the sleep's device request reaching the FDO", OneHeldDeviceRequest()));
    helpers.Start("the surprise removal during a sleep", [&] {
        node_->SurpriseRemove();
        // Set only after SurpriseRemove has returned, so false means that the call is still
        // waiting or has not begun.
        removed = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(removed.load()) << "the removal ran while the sleep was in progress";
    EXPECT_EQ(node_->State(), ntpnp::NodeState::Started);
    testdrv::ReleaseHeldDevicePower();
    ASSERT_TRUE(waits::SpinUntil("the removal after the sleep", [&] { return removed.load(); }));
    helpers.Join();
    EXPECT_EQ(slept.load(), STATUS_SUCCESS);
    EXPECT_EQ(node_->State(), ntpnp::NodeState::Removed);
}

TEST_F(PowerFixture, PowerRequestNotStartedIsReportedAndDoesNotBlockTheNext)
{
    // The FDO now passes device set-power requests down without calling PoStartNextPowerIrp, while
    // the PDO below still calls it.
    testdrv::CurrentBehaviour().forgetStartNext = true;
    ntk::ViolationCapture capture;
    EXPECT_EQ(node_->SetDevicePower(PowerDeviceD2), STATUS_SUCCESS);
    // Each of the two requests adds one report, hence 1 here and 2 after the return to D0.
    EXPECT_EQ(capture.Count(ntpnp::rule::PowerIrpNotStarted), 1u);
    // An assertion, because front() below must not be called on an empty list.
    ASSERT_FALSE(capture.Violations().empty());
    // The report must name the driver at fault, by the name the fixture loaded it under.
    EXPECT_NE(capture.Violations().front().message.find("testfunction"), std::string::npos);
    EXPECT_EQ(node_->SetDevicePower(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(capture.Count(ntpnp::rule::PowerIrpNotStarted), 2u);
}

TEST_F(PowerFixture, WaitWakeIsHeldByTheBusUntilWakeOrCancel)
{
    std::mutex lock;
    std::vector<NTSTATUS> results;
    // The result may be delivered on another thread, so writing and counting share a lock.
    auto record = [&](NTSTATUS s) {
        std::lock_guard<std::mutex> guard(lock);
        results.push_back(s);
    };
    auto resultCount = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return results.size();
    };

    ASSERT_TRUE(node_->ArmWake(PowerSystemSleeping3, record));
    ASSERT_TRUE(waits::SpinUntil("the wait-wake request held by the PDO", [&] { return ntpnp::IsWaitWakeHeld(pdo_); }));
    // One wait-wake request at a time: arming is refused while the first is pending, and the log
    // below shows that nothing was sent for it.
    EXPECT_FALSE(node_->ArmWake(PowerSystemSleeping3, record));
    EXPECT_EQ(testdrv::TakeLog(), (Log{"fdo wait-wake S3", "pdo wait-wake S3"}));
    EXPECT_TRUE(ntpnp::SignalWake(pdo_));
    // The first result is awaited before arming again, which also fixes the order of the results.
    ASSERT_TRUE(waits::SpinUntil("the wait-wake request's result", [&] { return resultCount() == 1; }));

    ASSERT_TRUE(node_->ArmWake(PowerSystemSleeping3, record));
    ASSERT_TRUE(waits::SpinUntil("the wait-wake request held by the PDO", [&] { return ntpnp::IsWaitWakeHeld(pdo_); }));
    node_->DisarmWake();
    // Checked without spinning, so DisarmWake must have ended the hold by the time it returns; a
    // later wake signal then finds no request.
    EXPECT_FALSE(ntpnp::IsWaitWakeHeld(pdo_));
    EXPECT_FALSE(ntpnp::SignalWake(pdo_));

    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(results, (std::vector<NTSTATUS>{STATUS_SUCCESS, STATUS_CANCELLED}));
}

}  // namespace
