// Plug and Play: the flags, the gate and the statuses through sequences of
// requests, stopping and removing with work in progress, and the waits of
// query-remove and remove.
#include "DriverStack.h"
#include "TestDevice.h"

#include <gtest/gtest.h>
#include <watchdog/Join.h>
#include <watchdog/Spin.h>

#include <atomic>
#include <random>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using drivertest::Device;
using drivertest::DriverStack;
using drivertest::File;
using drivertest::PendingIo;
using drivertest::TestDevice;

// The first four mirror fields of the device extension. canAccept is the answer of CanAcceptIo, so
// a step checks the gate along with the flags behind it.
struct Flags {
    bool started, stopPending, removePending, removed, canAccept;
};

// The status and flags are those expected once the request has returned, not while it is running.
struct Step {
    UCHAR minorFunction;
    NTSTATUS status;
    Flags flags;
};

struct SequenceCase {
    const char* name;
    bool startFirst;
    std::vector<Step> steps;
};

// Reads the fields plainly, so it belongs between requests. Tests that watch a flag while another
// thread is inside a request use an atomic load instead.
Flags FlagsOf(Device& device)
{
    PDEVICE_EXTENSION extension = device.Extension();
    return Flags{extension->DeviceStarted != 0, extension->StopPending != 0, extension->RemovePending != 0,
                 extension->DeviceRemoved != 0, CanAcceptIo(device.Fdo()) != 0};
}

// The values follow the order of the struct: started, stop pending, remove pending, removed, can
// accept. A device that has been stopped has the same flags as one that was only added.
constexpr Flags Added{false, false, false, false, false};
constexpr Flags Started{true, false, false, false, true};
// A pending query leaves the device started and only shuts the gate, so a cancel has one flag to
// clear and need not start anything.
constexpr Flags StopPendingFlags{true, true, false, false, false};
constexpr Flags RemovePendingFlags{true, false, true, false, false};

class PnpSequenceTest : public testing::TestWithParam<SequenceCase> {};

// The steps of a case share one device, so each request meets the state the one before it left. A
// wrong flag can therefore show up again in later steps.
TEST_P(PnpSequenceTest, FlagsGateAndStatusesFollowEachRequest)
{
    const SequenceCase& c = GetParam();
    TestDevice model;
    DriverStack stack;
    Device* device = c.startFirst ? stack.Plug(model) : stack.Add(model);
    ASSERT_NE(device, nullptr);

    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        // Names the step in the output of each check below, since the same lines run for every
        // step.
        SCOPED_TRACE(testing::Message() << "step " << i << ", minor function 0x" << std::hex
                                        << static_cast<int>(step.minorFunction));
        EXPECT_EQ(device->SendPnp(step.minorFunction), step.status);
        Flags flags = FlagsOf(*device);
        EXPECT_EQ(flags.started, step.flags.started);
        EXPECT_EQ(flags.stopPending, step.flags.stopPending);
        EXPECT_EQ(flags.removePending, step.flags.removePending);
        EXPECT_EQ(flags.removed, step.flags.removed);
        EXPECT_EQ(flags.canAccept, step.flags.canAccept);
        // Nothing is left in progress between requests.
        EXPECT_TRUE(device->WaitUntilIdle());
    }
}

// Queries on a device that is not started succeed but set no pending flag, so their cancels have
// nothing to undo and the flags stay at Added. A stop clears StopPending as well as the started
// flag, which is why QueryStopStopStart passes through Added before it is Started again.
INSTANTIATE_TEST_SUITE_P(Sequences, PnpSequenceTest,
                         testing::Values(SequenceCase{"Start", false, {{IRP_MN_START_DEVICE, STATUS_SUCCESS, Started}}},
                                         SequenceCase{"QueryStopThenCancelStop",
                                                      true,
                                                      {{IRP_MN_QUERY_STOP_DEVICE, STATUS_SUCCESS, StopPendingFlags},
                                                       {IRP_MN_CANCEL_STOP_DEVICE, STATUS_SUCCESS, Started}}},
                                         SequenceCase{"QueryStopStopStart",
                                                      true,
                                                      {{IRP_MN_QUERY_STOP_DEVICE, STATUS_SUCCESS, StopPendingFlags},
                                                       {IRP_MN_STOP_DEVICE, STATUS_SUCCESS, Added},
                                                       {IRP_MN_START_DEVICE, STATUS_SUCCESS, Started}}},
                                         SequenceCase{"QueryRemoveThenCancelRemove",
                                                      true,
                                                      {{IRP_MN_QUERY_REMOVE_DEVICE, STATUS_SUCCESS, RemovePendingFlags},
                                                       {IRP_MN_CANCEL_REMOVE_DEVICE, STATUS_SUCCESS, Started}}},
                                         SequenceCase{"QueriesAndCancelsOnADeviceNotStarted",
                                                      false,
                                                      {{IRP_MN_QUERY_STOP_DEVICE, STATUS_SUCCESS, Added},
                                                       {IRP_MN_CANCEL_STOP_DEVICE, STATUS_SUCCESS, Added},
                                                       {IRP_MN_QUERY_REMOVE_DEVICE, STATUS_SUCCESS, Added},
                                                       {IRP_MN_CANCEL_REMOVE_DEVICE, STATUS_SUCCESS, Added}}},
                                         SequenceCase{"QueriesAfterAStop",
                                                      true,
                                                      {{IRP_MN_STOP_DEVICE, STATUS_SUCCESS, Added},
                                                       {IRP_MN_QUERY_REMOVE_DEVICE, STATUS_SUCCESS, Added},
                                                       {IRP_MN_CANCEL_REMOVE_DEVICE, STATUS_SUCCESS, Added}}}),
                         [](const testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.name); });

// The driver may talk to its device only after the drivers below have started it. When they fail,
// the start must hand back their status and go no further.
TEST(Pnp, AFailedStartOfTheLowerDriversLeavesTheDeviceNotStarted)
{
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Add(model);
    ASSERT_NE(device, nullptr);
    // The fault hits one start request only: the first start below fails with this status and the
    // second, on the same device object, succeeds.
    stack.Bus().FailPnp(device->Pdo(), IRP_MN_START_DEVICE, usbbus::Fault{0, 1, STATUS_DEVICE_NOT_CONNECTED});
    EXPECT_EQ(device->Start(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(device->Extension()->DeviceStarted);
    // No descriptor was asked for.
    EXPECT_TRUE(model.ConfigurationReads().empty());
    // Starting again without a new add shows that the failed attempt left nothing behind that
    // would get in the way.
    EXPECT_EQ(device->Start(), STATUS_SUCCESS);
}

// The open handle splits the removal in two: the surprise removal stops the device at once, but
// the device object lives on until the handle is closed.
TEST(Pnp, SurpriseRemovalStopsOnceWithoutUnconfiguringAndRemovalFollowsTheLastClose)
{
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    // Kept in a local because the last check asks about this address after the device object is
    // gone.
    PDEVICE_OBJECT fdo = device->Fdo();
    std::unique_ptr<File> pipe = device->OpenOrFail(u"\\0\\0");
    // Forgets the requests of the start, which selected a configuration of its own. The loop below
    // then sees only what the surprise removal sent.
    stack.Bus().ClearUrbHistory(device->Pdo());

    ASSERT_EQ(device->Node().SurpriseRemove(), STATUS_SUCCESS);
    EXPECT_TRUE(ntk::DeviceExists(fdo));
    EXPECT_TRUE(device->Extension()->DeviceRemoved);
    EXPECT_FALSE(device->Extension()->DeviceStarted);
    EXPECT_FALSE(CanAcceptIo(fdo));
    // The tables go at the surprise removal and not at the last close, and the pipe total is
    // cleared with them although the handle is still open.
    EXPECT_EQ(device->Extension()->InterfaceTable, nullptr);
    EXPECT_EQ(device->Extension()->PipeOpenCount, 0);
    for (const usbbus::UrbRecord& urb : stack.Bus().UrbHistory(device->Pdo())) {
        EXPECT_NE(urb.Function, URB_FUNCTION_SELECT_CONFIGURATION) << "unconfigured a device that is gone";
    }
    // New opens are refused; the close of the old handle lets the removal run.
    std::unique_ptr<File> refused;
    EXPECT_FALSE(NT_SUCCESS(device->Open(u"", &refused)));
    // The closed handle was opened on a table that no longer exists. Its close must still succeed,
    // as it is what the removal waits for.
    EXPECT_EQ(pipe->Close(), STATUS_SUCCESS);
    EXPECT_EQ(device->Node().State(), ntpnp::NodeState::Removed);
    EXPECT_FALSE(ntk::DeviceExists(fdo));
}

// SendPnp does not return until the removal is over, so the request gets a thread of its own while
// this one holds the reference and later gives it up.
TEST(Pnp, RemoveDeletesTheDeviceOnlyAfterTheLastReference)
{
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    PDEVICE_OBJECT fdo = device->Fdo();
    PDEVICE_EXTENSION extension = device->Extension();

    // A request in progress holds a reference.
    IncrementPendingIo(fdo);
    std::atomic<NTSTATUS> removeStatus{STATUS_PENDING};
    std::thread remover([&] { removeStatus = device->SendPnp(IRP_MN_REMOVE_DEVICE); });

    // The flag is written on the other thread, hence the atomic load. Once it is set, the removal
    // is known to be under way.
    waits::SpinUntilOrExit("the removal's DeviceRemoved flag",
                           [&] { return __atomic_load_n(&extension->DeviceRemoved, __ATOMIC_ACQUIRE) != 0; });
    // Gives a removal that does not wait the time to finish and be caught. A slow machine cannot
    // make a correct driver fail here, because nothing can finish before the reference is given
    // up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(removeStatus.load(), STATUS_PENDING);
    EXPECT_TRUE(ntk::DeviceExists(fdo));
    EXPECT_FALSE(CanAcceptIo(fdo));

    // The device may be deleted from here on, so the extension must not be touched again. Only the
    // saved address is used below.
    DecrementPendingIo(fdo);
    waits::JoinWithin(remover, "the removal held back by a reference");
    EXPECT_EQ(removeStatus.load(), STATUS_SUCCESS);
    EXPECT_FALSE(ntk::DeviceExists(fdo));
}

// A read that has reached the bus holds up the query: it is neither cancelled nor refused, and the
// query ends when the read does.
TEST(Pnp, QueryRemoveWaitsForAReadInProgress)
{
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    std::unique_ptr<File> pipe = device->OpenOrFail(u"\\0\\0");  // bulk IN 0x81
    std::vector<std::uint8_t> buffer(64);
    std::unique_ptr<PendingIo> read = PendingIo::Read(*pipe, buffer.data(), static_cast<ULONG>(buffer.size()));
    ASSERT_NE(read, nullptr);
    // Without this wait the query could arrive before the read, close the gate and find nothing to
    // wait for.
    ASSERT_TRUE(stack.Bus().WaitForQueuedTransfers(device->Pdo(), 0x81, 1));

    std::atomic<NTSTATUS> queryStatus{STATUS_PENDING};
    std::thread query([&] { queryStatus = device->SendPnp(IRP_MN_QUERY_REMOVE_DEVICE); });
    waits::SpinUntilOrExit("the query-remove's RemovePending flag",
                           [&] { return __atomic_load_n(&device->Extension()->RemovePending, __ATOMIC_ACQUIRE) != 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(queryStatus.load(), STATUS_PENDING);
    // Checked while the query is waiting, to show that it has not ended the read in order to get
    // on.
    EXPECT_FALSE(read->Done());

    // These 64 bytes fill the buffer and complete the read, which is what lets the query return.
    model.QueueIn(0x81, std::vector<std::uint8_t>(64, 0x5A));
    ULONG_PTR count = 0;
    EXPECT_EQ(read->Wait(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 64u);
    waits::JoinWithin(query, "the query-remove waiting for a read");
    EXPECT_EQ(queryStatus.load(), STATUS_SUCCESS);
    // A query that succeeded leaves the gate shut until it is cancelled or carried out, so the
    // gate is opened again here.
    EXPECT_EQ(device->SendPnp(IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(CanAcceptIo(device->Fdo()));
}

// The query has to wait for the open request itself, not for the handle it creates: it succeeds
// below while the file is still open.
TEST(Pnp, QueryRemoveReturnsOnlyAfterAnOpenInProgressHasFinished)
{
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);

    // The open is held inside the idle policy, which waits for the
    // driver-wide power mutex while this thread owns it.
    ASSERT_EQ(KeWaitForSingleObject(PowerPolicyMutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    std::atomic<bool> openDone{false};
    std::atomic<bool> queryDone{false};
    std::atomic<bool> openFinishedFirst{false};
    std::unique_ptr<File> file;
    NTSTATUS openStatus = STATUS_PENDING;
    std::thread opener([&] {
        openStatus = device->Open(u"", &file);
        openDone = true;
    });
    waits::SpinUntilOrExit("the open's reference on the device", [&] {
        // The threshold is 2 and not 1 because the count is taken to rest at 1 when no request is
        // running. The second reference is the open's.
        return __atomic_load_n(&device->Extension()->PendingIoCount, __ATOMIC_ACQUIRE) >= 2;
    });
    std::atomic<NTSTATUS> queryStatus{STATUS_PENDING};
    std::thread query([&] {
        // The lines after this call look at the open at the moment the query returns. A look from
        // the main thread would come later and could miss a query that returned too soon.
        queryStatus = device->SendPnp(IRP_MN_QUERY_REMOVE_DEVICE);
        // The open has left the driver when its caller has seen it end, or,
        // since that caller may not have run yet, when its idle-policy work
        // no longer holds the power mutex.
        LARGE_INTEGER now{};
        bool openOutOfPolicy = openDone.load();
        // A timeout of zero makes the wait a mere try: it succeeds if the mutex is free and
        // otherwise returns at once with a timeout status. A mutex taken this way must be given
        // back by this thread.
        if (!openOutOfPolicy &&
            KeWaitForSingleObject(PowerPolicyMutex, Executive, KernelMode, FALSE, &now) == STATUS_SUCCESS) {
            KeReleaseMutex(PowerPolicyMutex, FALSE);
            openOutOfPolicy = true;
        }
        openFinishedFirst = openOutOfPolicy;
        queryDone = true;
    });
    waits::SpinUntilOrExit("the query-remove's RemovePending flag",
                           [&] { return __atomic_load_n(&device->Extension()->RemovePending, __ATOMIC_ACQUIRE) != 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The open cannot finish while this thread owns the mutex, so a query that is already done did
    // not wait for it.
    EXPECT_FALSE(queryDone.load());
    // Starts the chain: the open gets the mutex and ends, and its reference goes, which frees the
    // query.
    KeReleaseMutex(PowerPolicyMutex, FALSE);

    waits::JoinWithin(opener, "the open held in the idle policy");
    waits::JoinWithin(query, "the query-remove waiting for an open");
    // A plain variable can be read here because the join has ended the thread that wrote it.
    EXPECT_EQ(openStatus, STATUS_SUCCESS);
    EXPECT_EQ(queryStatus.load(), STATUS_SUCCESS);
    EXPECT_TRUE(openFinishedFirst.load());
    EXPECT_EQ(device->SendPnp(IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->Close(), STATUS_SUCCESS);
}

// A query-remove waits for a read, but a query-stop does not wait for split transfers. It fails at
// once and leaves the device as it was.
TEST(Pnp, QueryStopIsRefusedWhileASplitTransferIsOutstanding)
{
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    std::unique_ptr<File> pipe = device->OpenOrFail(u"\\0\\0");
    std::vector<std::uint8_t> buffer(300);
    std::unique_ptr<PendingIo> read = PendingIo::Read(*pipe, buffer.data(), static_cast<ULONG>(buffer.size()));
    ASSERT_NE(read, nullptr);
    // 300 bytes are sent in pieces of at most 256, so two transfers of 256 and 44 bytes are
    // queued.
    ASSERT_TRUE(stack.Bus().WaitForQueuedTransfers(device->Pdo(), 0x81, 2));
    EXPECT_EQ(CountOutstandingPieces(device->Extension()), 2u);

    EXPECT_EQ(device->SendPnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_UNSUCCESSFUL);
    // A refused query must leave no flag behind, since no cancel is sent here and the pieces still
    // have to finish.
    EXPECT_FALSE(device->Extension()->StopPending);
    EXPECT_TRUE(CanAcceptIo(device->Fdo()));

    // One chunk for each piece, in the same sizes: 256 and 44 bytes add up to the 300 the read
    // reports.
    model.QueueIn(0x81, std::vector<std::uint8_t>(256, 1));
    model.QueueIn(0x81, std::vector<std::uint8_t>(44, 2));
    ULONG_PTR count = 0;
    EXPECT_EQ(read->Wait(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 300u);
    EXPECT_EQ(CountOutstandingPieces(device->Extension()), 0u);
    // The same request is accepted as soon as the count of outstanding pieces is back at 0.
    EXPECT_EQ(device->SendPnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(device->SendPnp(IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
}

TEST(Pnp, StopDuringASplitReadCancelsItsPiecesAndTheReadCompletes)
{
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    std::unique_ptr<File> pipe = device->OpenOrFail(u"\\0\\0");
    std::vector<std::uint8_t> buffer(1000, 0);
    // The first piece finds its data; the other three wait for theirs.
    model.QueueIn(0x81, std::vector<std::uint8_t>(256, 7));
    std::unique_ptr<PendingIo> read = PendingIo::Read(*pipe, buffer.data(), static_cast<ULONG>(buffer.size()));
    ASSERT_NE(read, nullptr);
    // 1000 bytes make three pieces of 256 and one of 232. The first is already filled, which
    // leaves three queued at the bus.
    ASSERT_TRUE(stack.Bus().WaitForQueuedTransfers(device->Pdo(), 0x81, 3));

    // The whole sequence as the Plug and Play manager sends it.
    EXPECT_EQ(device->SendPnp(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    ULONG_PTR count = 0;
    // Three cancelled pieces do not fail the read. It reports success with the 256 bytes that did
    // arrive, so the caller loses no data.
    EXPECT_EQ(read->Wait(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 256u);
    EXPECT_EQ(buffer[0], 7);
    EXPECT_EQ(device->Extension()->InterfaceTable, nullptr);
    // The table entry behind this handle is gone by now, and the close must cope with that.
    EXPECT_EQ(pipe->Close(), STATUS_SUCCESS);
}

TEST(Pnp, StopEndsASplitReadWhoseHandleWasAlreadyClosed)
{
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    std::unique_ptr<File> pipe = device->OpenOrFail(u"\\0\\0");
    // 768 bytes are three pieces of 256. The first finds data and two stay queued, which is the
    // number waited for below.
    std::vector<std::uint8_t> buffer(768, 0);
    model.QueueIn(0x81, std::vector<std::uint8_t>(256, 3));
    std::unique_ptr<PendingIo> read = PendingIo::Read(*pipe, buffer.data(), static_cast<ULONG>(buffer.size()));
    ASSERT_NE(read, nullptr);
    ASSERT_TRUE(stack.Bus().WaitForQueuedTransfers(device->Pdo(), 0x81, 2));
    // The pipe no longer counts as open, so the stop has no abort to send
    // for it: its pieces must still be ended before the tables go.
    EXPECT_EQ(pipe->Close(), STATUS_SUCCESS);

    EXPECT_EQ(device->SendPnp(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    ULONG_PTR count = 0;
    EXPECT_EQ(read->Wait(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 256u);
    // The stop must leave no transfer at the bus, because a later completion would refer to pipes
    // whose tables are gone.
    EXPECT_EQ(stack.Bus().QueuedTransfers(device->Pdo(), 0x81), 0u);
}

// Each round stops the device at a random moment of a split read, restarts it and empties the
// endpoint, so that no round depends on how the one before it ended.
TEST(Pnp, StopsRacingWithPieceCompletionsLoseNothing)
{
    TestDevice model;
    DriverStack stack;
    Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    // The fixed seed repeats the same chunk counts and pauses on each run. Only the timing of the
    // threads differs.
    std::mt19937 random(77);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        // Opened anew each round, because the stop makes the handle of the previous round stale.
        std::unique_ptr<File> pipe = device->OpenOrFail(u"\\0\\0");
        ASSERT_NE(pipe, nullptr);
        std::vector<std::uint8_t> buffer(2048, 0);
        std::unique_ptr<PendingIo> read = PendingIo::Read(*pipe, buffer.data(), static_cast<ULONG>(buffer.size()));
        ASSERT_NE(read, nullptr);
        // Data for some of the eight pieces arrives while the stop runs.
        const unsigned chunks = random() % 9;
        // Drawn before the feeder starts. The generator is used by this thread alone, since two
        // threads may not share it without a lock.
        const unsigned pause = random() % 300;
        std::thread feeder([&] {
            for (unsigned i = 0; i < chunks; ++i) {
                // The fill values run from 1 to 8, so no chunk can be mistaken for the 0xEE that
                // ends the draining.
                model.QueueIn(0x81, std::vector<std::uint8_t>(256, static_cast<std::uint8_t>(i + 1)));
                std::this_thread::sleep_for(std::chrono::microseconds(pause));
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 1000));
        // The checks from the feeder's start to its join do not leave the function when they fail.
        // An early return would destroy a thread that had not been joined and end the whole
        // program.
        EXPECT_EQ(device->SendPnp(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
        ULONG_PTR count = 0;
        EXPECT_EQ(read->Wait(&count), STATUS_SUCCESS);
        // Pieces count whole or not at all. With five chunks fed, the read may report 0 to 1280
        // bytes, but only in steps of 256.
        EXPECT_EQ(count % 256, 0u);
        EXPECT_LE(count, 256u * chunks);
        // The feeder must be finished before the marker is queued below, or a late chunk could
        // land behind the marker and reach the next round.
        waits::JoinWithin(feeder, "the feeder of the stopped read");
        EXPECT_EQ(pipe->Close(), STATUS_SUCCESS);
        ASSERT_EQ(device->Start(), STATUS_SUCCESS);
        EXPECT_TRUE(device->WaitUntilIdle());
        // Data the stopped read did not take must not reach the next round.
        std::unique_ptr<File> drain = device->OpenOrFail(u"\\0\\0");
        // The marker is a single byte, while the chunks have 256, so both its length and its value
        // tell it apart.
        model.QueueIn(0x81, {0xEE});
        for (;;) {
            std::vector<std::uint8_t> rest(256);
            ULONG_PTR got = 0;
            // Each read takes one chunk. If eight were fed and the stopped read took three, five
            // reads return 256 bytes and the sixth returns the marker.
            std::unique_ptr<PendingIo> flush = PendingIo::Read(*drain, rest.data(), 256);
            ASSERT_EQ(flush->Wait(&got), STATUS_SUCCESS);
            if (got == 1 && rest[0] == 0xEE) {
                break;
            }
        }
    }
}

}  // namespace
