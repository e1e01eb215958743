// Bulk and interrupt transfers: queued per pipe, completed from the bus
// thread, short, stalled, Nak'ed, cancelled and aborted.
#include "BusTestSupport.h"

#include <watchdog/Watchdog.h>
#include <watchdog/Join.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace usbtest {
namespace {

constexpr UCHAR BULK_OUT = 0x01;
constexpr UCHAR BULK_IN = 0x82;
constexpr UCHAR INTERRUPT_IN = 0x83;
constexpr ULONG READ = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;

class TransferTest : public BusTest {
protected:
    void SetUp() override { pipes = Configure(256); }

    // Completion order, by the names the test gives its requests.
    void Completed(const std::string& name)
    {
        std::lock_guard<std::mutex> guard(orderLock);
        order.push_back(name);
    }
    std::vector<std::string> Order()
    {
        std::lock_guard<std::mutex> guard(orderLock);
        return order;
    }

    std::map<UCHAR, USBD_PIPE_HANDLE> pipes;
    std::mutex orderLock;
    std::vector<std::string> order;
};

TEST_F(TransferTest, TransfersOnAPipeMoveInTheOrderTheyWereQueued)
{
    model.BlockOut(BULK_OUT, true);
    std::vector<std::vector<UCHAR>> data{{1}, {2, 2}, {3, 3, 3}};
    std::vector<URB> urbs;
    for (auto& bytes : data)
        urbs.push_back(TransferRequest(pipes[BULK_OUT], bytes.data(), static_cast<ULONG>(bytes.size()), 0));
    std::vector<std::unique_ptr<PendingRequest>> requests;
    for (std::size_t index = 0; index < urbs.size(); ++index) {
        requests.push_back(std::make_unique<PendingRequest>(pdo, &urbs[index], IOCTL_INTERNAL_USB_SUBMIT_URB,
                                                            [this, index] { Completed(std::to_string(index)); }));
        EXPECT_EQ(requests.back()->Returned(), STATUS_PENDING);
    }
    ASSERT_TRUE(bus.WaitForQueuedTransfers(pdo, BULK_OUT, 3));
    EXPECT_FALSE(requests[0]->Done());

    model.BlockOut(BULK_OUT, false);
    for (auto& request : requests) EXPECT_EQ(request->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(model.OutTransfers(BULK_OUT), (std::vector<std::vector<std::uint8_t>>{{1}, {2, 2}, {3, 3, 3}}));
    EXPECT_EQ(Order(), (std::vector<std::string>{"0", "1", "2"}));
    for (std::size_t index = 0; index < urbs.size(); ++index)
        EXPECT_EQ(urbs[index].UrbBulkOrInterruptTransfer.TransferBufferLength, data[index].size());
}

TEST_F(TransferTest, CompletionsComeFromTheBusThreadAtDispatchLevel)
{
    model.QueueIn(BULK_IN, {5});
    UCHAR byte = 0;
    URB urb = TransferRequest(pipes[BULK_IN], &byte, 1, READ);
    std::atomic<KIRQL> irql{PASSIVE_LEVEL};
    std::atomic<bool> otherThread{false};
    const std::thread::id submitter = std::this_thread::get_id();
    PendingRequest request(pdo, &urb, IOCTL_INTERNAL_USB_SUBMIT_URB, [&] {
        irql = KeGetCurrentIrql();
        otherThread = std::this_thread::get_id() != submitter;
    });
    EXPECT_EQ(request.Returned(), STATUS_PENDING);
    EXPECT_EQ(request.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(irql, DISPATCH_LEVEL);
    EXPECT_TRUE(otherThread);
    EXPECT_EQ(byte, 5);
}

TEST_F(TransferTest, ShortInTransfersFailOnlyWithoutShortTransferOk)
{
    struct Case {
        std::size_t delivered;
        ULONG asked;
        ULONG flags;
        NTSTATUS status;
        USBD_STATUS usbdStatus;
    };
    const Case cases[] = {
        {64, 64, READ, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
        {10, 64, READ, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
        {10, 64, USBD_TRANSFER_DIRECTION_IN, STATUS_UNSUCCESSFUL, USBD_STATUS_DATA_UNDERRUN},
        {0, 64, READ, STATUS_SUCCESS, USBD_STATUS_SUCCESS},  // a zero-length packet ends it
        {100, 64, READ, STATUS_SUCCESS, USBD_STATUS_SUCCESS},  // no more than asked
    };
    Watchdog watchdog("the short IN transfers", std::chrono::seconds(20));
    for (const Case& c : cases) {
        model.QueueIn(BULK_IN, std::vector<std::uint8_t>(c.delivered, 0x5A));
        std::vector<UCHAR> buffer(c.asked, 0);
        URB urb = TransferRequest(pipes[BULK_IN], buffer.data(), c.asked, c.flags);
        EXPECT_EQ(SubmitAndWait(pdo, urb), c.status) << c.delivered << " of " << c.asked;
        EXPECT_EQ(urb.UrbHeader.Status, c.usbdStatus);
        const ULONG moved = static_cast<ULONG>(std::min<std::size_t>(c.delivered, c.asked));
        EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, moved);
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0x5A), static_cast<long>(moved));
        // The underrun is a transfer error: it halts the pipe like a stall.
        EXPECT_EQ(bus.IsHalted(pdo, BULK_IN), c.status != STATUS_SUCCESS);
        if (bus.IsHalted(pdo, BULK_IN)) {
            URB reset = PipeRequest(URB_FUNCTION_RESET_PIPE, pipes[BULK_IN]);
            EXPECT_EQ(SubmitAndWait(pdo, reset), STATUS_SUCCESS);
        }
    }
}

// A transfer error halts the pipe: what is queued on it, and what is sent to
// it later, waits (and can still be cancelled or aborted) until the halt is
// cleared. The reset (SYNC_RESET_PIPE_AND_CLEAR_STALL) is refused with
// USBD_STATUS_ERROR_BUSY while anything is queued on the pipe, sends
// CLEAR_FEATURE(ENDPOINT_HALT) to the endpoint, and lets what is sent later
// move. A port reset clears the halt too, and the transfers still queued
// then move in their order. (Microsoft: "How to recover from USB pipe
// errors"; "_URB_PIPE_REQUEST" and URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL
// in "_URB_HEADER", which must be sent at PASSIVE_LEVEL with no transfer
// pending on the pipe.)
TEST_F(TransferTest, AStallHaltsThePipeUntilItIsReset)
{
    Watchdog watchdog("the transfers on a halted pipe", std::chrono::seconds(30));
    model.Stall(BULK_IN);
    UCHAR stalledBuffer[8] = {};
    URB stalled = TransferRequest(pipes[BULK_IN], stalledBuffer, sizeof(stalledBuffer), READ);
    EXPECT_EQ(SubmitAndWait(pdo, stalled), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(bus.IsHalted(pdo, BULK_IN));

    // The device would answer now, but the host moves nothing on the pipe.
    model.ResetEndpoint(BULK_IN);
    model.QueueIn(BULK_IN, {1, 2, 3});
    UCHAR firstBuffer[8] = {};
    UCHAR secondBuffer[8] = {};
    URB first = TransferRequest(pipes[BULK_IN], firstBuffer, sizeof(firstBuffer), READ);
    URB second = TransferRequest(pipes[BULK_IN], secondBuffer, sizeof(secondBuffer), READ);
    PendingRequest firstRequest(pdo, &first);
    auto secondRequest = std::make_unique<PendingRequest>(pdo, &second);
    EXPECT_FALSE(firstRequest.WaitFor(200)) << "a transfer moved on a halted pipe";
    EXPECT_EQ(bus.QueuedTransfers(pdo, BULK_IN), 2u);

    // Cancelling still works on a halted pipe.
    EXPECT_TRUE(secondRequest->Cancel());
    EXPECT_EQ(secondRequest->Wait(), STATUS_CANCELLED);
    secondRequest.reset();

    // A reset with a transfer queued is refused and clears nothing.
    URB busyReset = PipeRequest(URB_FUNCTION_RESET_PIPE, pipes[BULK_IN]);
    EXPECT_EQ(SubmitAndWait(pdo, busyReset), STATUS_DEVICE_BUSY);
    EXPECT_EQ(busyReset.UrbHeader.Status, USBD_STATUS_ERROR_BUSY);
    EXPECT_TRUE(bus.IsHalted(pdo, BULK_IN));
    EXPECT_FALSE(firstRequest.Done());

    // A port reset clears the halt: the queued transfer moves.
    PendingRequest portReset(pdo, nullptr, IOCTL_INTERNAL_USB_RESET_PORT);
    EXPECT_EQ(portReset.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(firstRequest.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(first.UrbBulkOrInterruptTransfer.TransferBufferLength, 3u);
    EXPECT_FALSE(bus.IsHalted(pdo, BULK_IN));

    // Halted again; with nothing queued the pipe reset clears it and the
    // endpoint hears CLEAR_FEATURE(ENDPOINT_HALT).
    model.Stall(BULK_IN);
    URB stalledAgain = TransferRequest(pipes[BULK_IN], stalledBuffer, sizeof(stalledBuffer), READ);
    EXPECT_EQ(SubmitAndWait(pdo, stalledAgain), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(bus.IsHalted(pdo, BULK_IN));
    URB reset = PipeRequest(URB_FUNCTION_RESET_PIPE, pipes[BULK_IN]);
    EXPECT_EQ(SubmitAndWait(pdo, reset), STATUS_SUCCESS);
    EXPECT_FALSE(bus.IsHalted(pdo, BULK_IN));
    const std::vector<ControlCall> calls = model.ControlCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().setup.bmRequestType, 0x02);  // standard, to an endpoint
    EXPECT_EQ(calls.back().setup.bRequest, 1);  // CLEAR_FEATURE
    EXPECT_EQ(calls.back().setup.wValue, 0);  // ENDPOINT_HALT
    EXPECT_EQ(calls.back().setup.wIndex, BULK_IN);
    model.QueueIn(BULK_IN, {4, 5});
    URB after = TransferRequest(pipes[BULK_IN], firstBuffer, sizeof(firstBuffer), READ);
    EXPECT_EQ(SubmitAndWait(pdo, after), STATUS_SUCCESS);
    EXPECT_EQ(after.UrbBulkOrInterruptTransfer.TransferBufferLength, 2u);

    // The other pipes never halted.
    EXPECT_FALSE(bus.IsHalted(pdo, BULK_OUT));
}

TEST_F(TransferTest, AStalledEndpointFailsUntilItsPipeIsReset)
{
    model.Stall(BULK_IN);
    model.QueueIn(BULK_IN, {1, 2, 3});
    UCHAR buffer[8] = {};
    URB stalled = TransferRequest(pipes[BULK_IN], buffer, sizeof(buffer), READ);
    EXPECT_EQ(SubmitAndWait(pdo, stalled), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stalled.UrbHeader.Status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(stalled.UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);

    URB reset = PipeRequest(URB_FUNCTION_RESET_PIPE, pipes[BULK_IN]);
    EXPECT_EQ(SubmitAndWait(pdo, reset), STATUS_SUCCESS);
    EXPECT_EQ(model.ResetEndpoints(), std::vector<std::uint8_t>{BULK_IN});

    URB again = TransferRequest(pipes[BULK_IN], buffer, sizeof(buffer), READ);
    EXPECT_EQ(SubmitAndWait(pdo, again), STATUS_SUCCESS);
    EXPECT_EQ(again.UrbBulkOrInterruptTransfer.TransferBufferLength, 3u);
}

TEST_F(TransferTest, ANakedTransferWaitsForTheDataReadyNotice)
{
    UCHAR buffer[16] = {};
    URB urb = TransferRequest(pipes[BULK_IN], buffer, sizeof(buffer), READ);
    PendingRequest request(pdo, &urb);
    ASSERT_TRUE(bus.WaitForQueuedTransfers(pdo, BULK_IN, 1));
    const unsigned attempts = model.DataTransferCalls();
    EXPECT_FALSE(request.WaitFor(50));
    EXPECT_EQ(model.DataTransferCalls(), attempts);  // no polling while it waits

    model.QueueIn(BULK_IN, {7, 8, 9});
    EXPECT_EQ(request.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 3u);
    EXPECT_EQ(buffer[2], 9);
}

TEST_F(TransferTest, QueuedTransfersCanBeCancelled)
{
    UCHAR buffers[3][4] = {};
    std::vector<URB> urbs;
    for (auto& buffer : buffers) urbs.push_back(TransferRequest(pipes[BULK_IN], buffer, sizeof(buffer), READ));
    std::vector<std::unique_ptr<PendingRequest>> requests;
    for (URB& urb : urbs) requests.push_back(std::make_unique<PendingRequest>(pdo, &urb));
    ASSERT_TRUE(bus.WaitForQueuedTransfers(pdo, BULK_IN, 3));

    // One behind the head, then the Nak'ed head itself.
    EXPECT_TRUE(requests[1]->Cancel());
    EXPECT_EQ(requests[1]->Wait(), STATUS_CANCELLED);
    EXPECT_EQ(urbs[1].UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_TRUE(requests[0]->Cancel());
    EXPECT_EQ(requests[0]->Wait(), STATUS_CANCELLED);
    EXPECT_EQ(bus.QueuedTransfers(pdo, BULK_IN), 1u);
    EXPECT_TRUE(bus.WaitForQueuedTransfers(pdo, BULK_IN, 1));

    // The one left is the head now and gets the data.
    model.QueueIn(BULK_IN, {4});
    EXPECT_EQ(requests[2]->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(buffers[2][0], 4);
    // A completed request cannot be cancelled any more.
    EXPECT_FALSE(requests[2]->Cancel());
}

TEST_F(TransferTest, AQueueKeepsItsOrderWhereverItsHeadHasMovedTo)
{
    // A pipe's queue moves its head on as requests complete, and grows and
    // gives up cancelled requests wherever the head is by then, across the
    // end of its storage too.
    constexpr std::size_t Count = 48;
    std::vector<UCHAR> buffers(Count);
    std::vector<URB> urbs(Count);
    std::vector<std::unique_ptr<PendingRequest>> requests(Count);
    auto send = [&](std::size_t first, std::size_t end) {
        for (std::size_t i = first; i < end; ++i) {
            urbs[i] = TransferRequest(pipes[BULK_IN], &buffers[i], 1, READ);
            requests[i] = std::make_unique<PendingRequest>(pdo, &urbs[i]);
        }
    };
    auto finished = [&](std::size_t i, NTSTATUS status) {
        ASSERT_TRUE(requests[i]->WaitFor(10000)) << "read " << i << " never completed";
        EXPECT_EQ(requests[i]->Wait(), status) << "read " << i;
    };
    UCHAR next = 1;  // what the device answers next
    auto answer = [&](std::size_t first, std::size_t end, const std::set<std::size_t>& skip) {
        for (std::size_t i = first; i < end; ++i) {
            if (skip.count(i)) continue;
            model.QueueIn(BULK_IN, {next});
            finished(i, STATUS_SUCCESS);
            EXPECT_EQ(buffers[i], next) << "read " << i << " got another's answer";
            ++next;
        }
    };
    auto cancel = [&](const std::set<std::size_t>& which) {
        for (std::size_t i : which) {
            EXPECT_TRUE(requests[i]->Cancel()) << "read " << i;
            finished(i, STATUS_CANCELLED);
        }
    };

    send(0, 10);
    ASSERT_TRUE(bus.WaitForQueuedTransfers(pdo, BULK_IN, 10));
    answer(0, 8, {});
    // Queued past the end of the storage the first ten used, then taken out
    // either side of it and in the middle.
    send(10, 22);
    ASSERT_TRUE(bus.WaitForQueuedTransfers(pdo, BULK_IN, 14));
    const std::set<std::size_t> firstCancelled{12, 15, 16};
    cancel(firstCancelled);
    // Grown while wrapped, twice over; then the newest and one deep inside
    // cancelled.
    send(22, Count);
    ASSERT_TRUE(bus.WaitForQueuedTransfers(pdo, BULK_IN, Count - 8 - firstCancelled.size()));
    const std::set<std::size_t> laterCancelled{30, Count - 1};
    cancel(laterCancelled);
    std::set<std::size_t> skip = firstCancelled;
    skip.insert(laterCancelled.begin(), laterCancelled.end());
    answer(8, Count, skip);
    EXPECT_EQ(bus.QueuedTransfers(pdo, BULK_IN), 0u);
}

TEST_F(TransferTest, AnAbortCompletesEverythingQueuedOnItsPipeBeforeItself)
{
    UCHAR buffers[3][4] = {};
    std::vector<URB> urbs;
    for (auto& buffer : buffers) urbs.push_back(TransferRequest(pipes[BULK_IN], buffer, sizeof(buffer), READ));
    std::vector<std::unique_ptr<PendingRequest>> requests;
    for (std::size_t index = 0; index < urbs.size(); ++index)
        requests.push_back(std::make_unique<PendingRequest>(pdo, &urbs[index], IOCTL_INTERNAL_USB_SUBMIT_URB,
                                                            [this, index] { Completed(std::to_string(index)); }));
    // A transfer on another pipe is not the abort's business.
    UCHAR other[8] = {};
    URB interruptUrb = TransferRequest(pipes[INTERRUPT_IN], other, sizeof(other), READ);
    PendingRequest interrupt(pdo, &interruptUrb);
    ASSERT_TRUE(bus.WaitForQueuedTransfers(pdo, BULK_IN, 3));
    ASSERT_TRUE(bus.WaitForQueuedTransfers(pdo, INTERRUPT_IN, 1));

    URB abort = PipeRequest(URB_FUNCTION_ABORT_PIPE, pipes[BULK_IN]);
    PendingRequest aborting(pdo, &abort, IOCTL_INTERNAL_USB_SUBMIT_URB, [this] { Completed("abort"); });
    EXPECT_EQ(aborting.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(Order(), (std::vector<std::string>{"0", "1", "2", "abort"}));
    for (std::size_t index = 0; index < urbs.size(); ++index) {
        EXPECT_EQ(requests[index]->Wait(), STATUS_CANCELLED);
        EXPECT_EQ(urbs[index].UrbHeader.Status, USBD_STATUS_CANCELED);
    }
    EXPECT_FALSE(interrupt.Done());
    EXPECT_EQ(bus.QueuedTransfers(pdo, INTERRUPT_IN), 1u);

    // An abort of an idle pipe has nothing to wait for; the pipe works after it.
    URB idle = PipeRequest(URB_FUNCTION_ABORT_PIPE, pipes[BULK_IN]);
    EXPECT_EQ(SubmitAndWait(pdo, idle), STATUS_SUCCESS);
    model.QueueIn(BULK_IN, {1});
    URB after = TransferRequest(pipes[BULK_IN], buffers[0], 4, READ);
    EXPECT_EQ(SubmitAndWait(pdo, after), STATUS_SUCCESS);
    model.QueueIn(INTERRUPT_IN, {2});
    EXPECT_EQ(interrupt.Wait(), STATUS_SUCCESS);
}

TEST_F(TransferTest, TransfersThePipeCannotTakeAreRefused)
{
    std::vector<UCHAR> buffer(512);
    struct Case {
        const char* name;
        UCHAR endpoint;
        ULONG length;
        ULONG flags;
    };
    const Case cases[] = {
        {"longer than MaximumTransferSize", BULK_OUT, 257, 0},
        {"read on an OUT pipe", BULK_OUT, 4, READ},
        {"write on an IN pipe", BULK_IN, 4, 0},
    };
    for (const Case& c : cases) {
        URB urb = TransferRequest(pipes[c.endpoint], buffer.data(), c.length, c.flags);
        PendingRequest request(pdo, &urb);
        EXPECT_EQ(request.Returned(), STATUS_INVALID_PARAMETER) << c.name;
        EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER) << c.name;
    }
    // Exactly MaximumTransferSize, and nothing at all, are fine.
    URB full = TransferRequest(pipes[BULK_OUT], buffer.data(), 256, 0);
    EXPECT_EQ(SubmitAndWait(pdo, full), STATUS_SUCCESS);
    URB empty = TransferRequest(pipes[BULK_OUT], nullptr, 0, USBD_SHORT_TRANSFER_OK);
    EXPECT_EQ(SubmitAndWait(pdo, empty), STATUS_SUCCESS);
    const auto transfers = model.OutTransfers(BULK_OUT);
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_EQ(transfers[0].size(), 256u);
    EXPECT_TRUE(transfers[1].empty());
}

TEST_F(TransferTest, APartialMdlMovesItsWindowOfTheBuffer)
{
    // As a driver cuts a long request into pieces: a partial MDL over a
    // window of the caller's buffer, no TransferBuffer.
    std::vector<UCHAR> buffer(600);
    for (std::size_t index = 0; index < buffer.size(); ++index) buffer[index] = static_cast<UCHAR>(index);
    PMDL whole = IoAllocateMdl(buffer.data(), static_cast<ULONG>(buffer.size()), FALSE, FALSE, nullptr);
    PMDL piece = IoAllocateMdl(buffer.data(), static_cast<ULONG>(buffer.size()), FALSE, FALSE, nullptr);
    ASSERT_TRUE(whole && piece);
    MmBuildMdlForNonPagedPool(whole);
    IoBuildPartialMdl(whole, piece, buffer.data() + 256, 100);
    URB urb{};
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipes[BULK_OUT],
                                           nullptr, piece, 100, USBD_SHORT_TRANSFER_OK, nullptr);
    EXPECT_EQ(SubmitAndWait(pdo, urb), STATUS_SUCCESS);
    const auto transfers = model.OutTransfers(BULK_OUT);
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0], std::vector<std::uint8_t>(buffer.begin() + 256, buffer.begin() + 356));
    IoFreeMdl(piece);
    IoFreeMdl(whole);
}

TEST_F(TransferTest, ManyThreadsSubmittingAndCancellingLoseNoCompletion)
{
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 40;
    std::atomic<int> completions{0};
    std::atomic<int> submitted{0};
    std::atomic<bool> feeding{true};
    // A feeder keeps IN data coming in spurts so that transfers sit Nak'ed
    // for a while, some of them long enough to be cancelled.
    std::thread feeder([&] {
        std::mt19937 random(7);
        while (feeding) {
            model.QueueIn(BULK_IN, std::vector<std::uint8_t>(1 + random() % 8, 1));
            std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 300));
        }
    });
    std::vector<std::thread> threads;
    for (int thread = 0; thread < THREADS; ++thread) {
        threads.emplace_back([&, thread] {
            std::mt19937 random(100 + thread);
            for (int round = 0; round < ROUNDS; ++round) {
                UCHAR buffer[8] = {};
                const bool read = random() % 2 == 0;
                URB urb = TransferRequest(pipes[read ? BULK_IN : BULK_OUT], buffer, sizeof(buffer), read ? READ : 0);
                PendingRequest request(pdo, &urb, IOCTL_INTERNAL_USB_SUBMIT_URB, [&] { ++completions; });
                ++submitted;
                if (random() % 3 == 0) request.Cancel();
                const NTSTATUS status = request.Wait();
                EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << std::hex << status;
            }
        });
    }
    for (auto& thread : threads) waits::JoinWithin(thread, "a thread of racing transfers and cancels");
    feeding = false;
    waits::JoinWithin(feeder, "the feeder of the racing transfers");
    EXPECT_EQ(completions.load(), submitted.load());
}

}  // namespace
}  // namespace usbtest
