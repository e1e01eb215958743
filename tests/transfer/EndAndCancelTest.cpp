// How a split read ends early: a piece that comes back short or failed ends
// it, the pieces queued after it are cancelled, and the read reports the
// bytes that arrived in order; and a split request cancelled by its caller
// cancels its pieces and completes once. Through the kernel and the
// simulated bus, with the verifier failing the test on a request completed
// twice or an IRP freed in use.
#include <transfertest/BulkTestDevice.h>
#include <transfertest/Requests.h>

#include <ntkernel/harness.h>

#include <gtest/gtest.h>
#include <watchdog/HelperThreads.h>
#include <watchdog/NeverEnded.h>
#include <watchdog/Watchdog.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

using namespace transfertest;
using drivertest::File;
using drivertest::PendingIo;

namespace {

std::vector<std::uint8_t> Pattern(std::size_t length, unsigned seed)
{
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed * 53 + i * 11 + 3);
    return bytes;
}

std::vector<usbbus::UrbRecord> Transfers(const std::vector<usbbus::UrbRecord>& urbs)
{
    std::vector<usbbus::UrbRecord> transfers;
    for (const auto& urb : urbs)
        if (urb.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) transfers.push_back(urb);
    return transfers;
}

// A started device with a handle on its bulk IN pipe.
class EndAndCancelFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        device_ = stack_.Plug(model_);
        ASSERT_NE(device_, nullptr);
        in_ = device_->OpenOrFail(BULK_IN_PIPE);
        ASSERT_TRUE(in_);
        Bus().ClearUrbHistory(device_->Pdo());
    }

    usbbus::UsbBus& Bus() { return device_->Bus(); }
    PPIPE_CONTEXT InPipe() { return PipeOf(*device_, 0, 1); }

    // The caller's request of the pipe's split transfer, while one is out.
    PIRP SplitRequest()
    {
        PPIPE_CONTEXT pipe = InPipe();
        KIRQL irql;
        KeAcquireSpinLock(&pipe->TransferLock, &irql);
        PIRP irp = pipe->TransferIrp;
        KeReleaseSpinLock(&pipe->TransferLock, irql);
        return irp;
    }

    void ExpectIdleAndStoppable()
    {
        EXPECT_TRUE(PipeIsIdle(InPipe()));
        EXPECT_EQ(Bus().QueuedTransfers(device_->Pdo(), BULK_IN), 0u);
        EXPECT_EQ(device_->SendPnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(device_->SendPnp(IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    }

    BulkTestDevice model_;
    drivertest::DriverStack stack_;
    drivertest::Device* device_ = nullptr;
    std::unique_ptr<File> in_;
};

struct EndCase {
    const char* name;
    std::vector<ULONG> answers;  // what the device answers the first pieces
    bool failThird;  // the bus fails the third piece (a stall)
    ULONG_PTR count;
};

void PrintTo(const EndCase& c, std::ostream* out)
{
    *out << c.name;
}

const EndCase END_CASES[] = {
    {"ShortThirdPiece", {256, 256, 100}, false, 612},
    {"EmptyThirdPiece", {256, 256, 0}, false, 512},
    {"FailedThirdPiece", {256, 256}, true, 512},
    {"ShortFirstPiece", {10}, false, 10},
};

class EndCaseTest : public EndAndCancelFixture, public ::testing::WithParamInterface<EndCase> {};

// A five-piece read whose third piece ends it: the read reports the bytes of
// the pieces up to it, in order, and the pieces queued after it are
// cancelled without taking the device's next answers, which the next read
// gets.
TEST_P(EndCaseTest, PiecesAfterTheEndAreCancelled)
{
    const EndCase& c = GetParam();
    if (c.failThird)
        Bus().FailUrb(device_->Pdo(), URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER,
                      usbbus::Fault{2, 1, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, false});
    std::vector<std::uint8_t> expected;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
        std::vector<std::uint8_t> answer = Pattern(c.answers[i], static_cast<unsigned>(i));
        model_.QueueIn(BULK_IN, answer);
        expected.insert(expected.end(), answer.begin(), answer.end());
    }
    // What the device has for the next read.
    model_.QueueIn(BULK_IN, Pattern(256, 7));
    model_.QueueIn(BULK_IN, Pattern(200, 8));

    std::vector<std::uint8_t> buffer(1280, 0xEE);
    IoResult result = Read(*in_, buffer.data(), 1280);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, c.count);
    ASSERT_EQ(expected.size(), c.count);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + c.count), expected);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + c.count, buffer.end()),
              std::vector<std::uint8_t>(1280 - c.count, 0xEE))
        << "no piece after the end placed bytes in the buffer";

    // The pieces sent after the end (all of them, unless the end came while
    // they were still being sent) were cancelled.
    std::vector<usbbus::UrbRecord> transfers = Transfers(Bus().UrbHistory(device_->Pdo()));
    const std::size_t end = c.answers.size() == 1 ? 1 : 3;
    ASSERT_GE(transfers.size(), end);
    ASSERT_LE(transfers.size(), 5u);
    for (std::size_t i = end; i < transfers.size(); ++i) {
        EXPECT_TRUE(transfers[i].Completed) << "piece " << i + 1;
        EXPECT_EQ(transfers[i].UsbdStatus, USBD_STATUS_CANCELED) << "piece " << i + 1;
        EXPECT_EQ(transfers[i].ReturnedLength, 0u) << "piece " << i + 1;
    }
    EXPECT_EQ(model_.QueuedIn(BULK_IN), 2u) << "a cancelled piece took the device's next answer";
    ExpectIdleAndStoppable();

    // The next read gets what the device had for it.
    Bus().ClearFaults(device_->Pdo());
    std::vector<std::uint8_t> next(512, 0xEE);
    IoResult nextResult = Read(*in_, next.data(), 512);
    EXPECT_EQ(nextResult.status, STATUS_SUCCESS);
    EXPECT_EQ(nextResult.information, 456u);
    EXPECT_EQ(std::vector<std::uint8_t>(next.begin(), next.begin() + 256), Pattern(256, 7));
    EXPECT_EQ(std::vector<std::uint8_t>(next.begin() + 256, next.begin() + 456), Pattern(200, 8));
}

INSTANTIATE_TEST_SUITE_P(SplitReads, EndCaseTest, ::testing::ValuesIn(END_CASES),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// A split read waiting for data is cancelled by its caller (as CancelIoEx
// does): every piece still out is cancelled, and the request completes once,
// with STATUS_CANCELLED and the bytes of the piece that had arrived.
TEST_F(EndAndCancelFixture, CancellingASplitReadCancelsItsPieces)
{
    for (bool throughTheFile : {false, true}) {
        SCOPED_TRACE(throughTheFile ? "the file's I/O cancelled" : "IoCancelIrp on the request");
        model_.QueueIn(BULK_IN, Pattern(256, 1));
        std::vector<std::uint8_t> buffer(1024, 0xEE);
        auto read = PendingIo::Read(*in_, buffer.data(), 1024);
        ASSERT_EQ(read->Returned(), STATUS_PENDING);
        ASSERT_TRUE(Bus().WaitForQueuedTransfers(device_->Pdo(), BULK_IN, 3));
        PIRP irp = SplitRequest();
        ASSERT_NE(irp, nullptr);

        if (throughTheFile) {
            EXPECT_EQ(ntk::CancelFileIo(in_->FileObject()), 1u);
        } else {
            EXPECT_TRUE(IoCancelIrp(irp)) << "the split request has no cancel routine";
        }
        if (!read->WaitFor(5000)) {
            ADD_FAILURE() << "the cancelled read never completed";
            for (int i = 0; i < 3; ++i) model_.QueueIn(BULK_IN, Pattern(256, 9));
        }
        IoResult result = Finish(*read);
        EXPECT_EQ(result.status, STATUS_CANCELLED);
        EXPECT_EQ(result.information, 256u);
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 256), Pattern(256, 1));
        ExpectIdleAndStoppable();
    }

    // The pipe works on.
    model_.QueueIn(BULK_IN, Pattern(256, 4));
    model_.QueueIn(BULK_IN, Pattern(44, 5));
    std::vector<std::uint8_t> buffer(300);
    IoResult result = Read(*in_, buffer.data(), 300);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 300u);
}

// The caller cancels a split read while its first piece is inside the
// device, its completion in flight: the bus can no longer cancel that piece,
// so the cancel walk passes over it and cancels the pieces queued after it,
// and the request waits for the piece rather than completing under it. Once
// the piece comes back (cut short by the cancel, with the bytes it moved)
// the request completes, cancelled, with those bytes. The other order, the
// piece back before the cancel, ends the same: the walk finds it done.
TEST_F(EndAndCancelFixture, CancelWhileAPieceIsInsideTheDeviceWaitsForIt)
{
    using namespace std::chrono_literals;
    for (bool pieceBackFirst : {false, true}) {
        SCOPED_TRACE(pieceBackFirst ? "the piece back before the cancel" : "the cancel while the piece is out");
        model_.QueueIn(BULK_IN, Pattern(256, 2));
        model_.HoldNextTransfer(BULK_IN);
        std::vector<std::uint8_t> buffer(1024, 0xEE);
        auto read = PendingIo::Read(*in_, buffer.data(), 1024);
        ASSERT_EQ(read->Returned(), STATUS_PENDING);
        // A test that leaves early must not leave the bus thread held.
        struct ReleaseOnLeaving {
            BulkTestDevice& model;
            ~ReleaseOnLeaving() { model.ReleaseHeld(); }
        } releaseOnLeaving{model_};
        ASSERT_TRUE(model_.WaitUntilHeld(waits::GenerousLimit)) << "the first piece never reached the device";
        if (pieceBackFirst) {
            model_.ReleaseHeld();
            ASSERT_TRUE(Bus().WaitForQueuedTransfers(device_->Pdo(), BULK_IN, 3));
        }
        EXPECT_EQ(ntk::CancelFileIo(in_->FileObject()), 1u) << "the split request's cancel routine never ran";
        if (!pieceBackFirst) {
            EXPECT_FALSE(read->Done()) << "the request completed while a piece of it was still in the device";
            model_.ReleaseHeld();
        }
        IoResult result = Finish(*read);
        EXPECT_EQ(result.status, STATUS_CANCELLED);
        EXPECT_EQ(result.information, 256u);
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 256), Pattern(256, 2));
        EXPECT_EQ(buffer[256], 0xEE) << "a cancelled piece wrote into the buffer";
        // The piece in the device kept the bytes it moved, cut short by the
        // cancel or whole; every piece behind it was cancelled unmoved.
        std::vector<usbbus::UrbRecord> pieces = Transfers(Bus().UrbHistory(device_->Pdo()));
        ASSERT_EQ(pieces.size(), 4u);
        EXPECT_EQ(pieces[0].Status, pieceBackFirst ? STATUS_SUCCESS : STATUS_CANCELLED);
        EXPECT_EQ(pieces[0].ReturnedLength, 256u);
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].Status, STATUS_CANCELLED) << "piece " << i;
            EXPECT_EQ(pieces[i].ReturnedLength, 0u) << "piece " << i;
        }
        ExpectIdleAndStoppable();
        Bus().ClearUrbHistory(device_->Pdo());
    }
}

// A split read cancelled before it reaches the driver sends nothing.
TEST_F(EndAndCancelFixture, RequestCancelledBeforeItArrives)
{
    std::vector<std::uint8_t> buffer(600);
    KEVENT event;
    IO_STATUS_BLOCK ioStatus{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = ntk::BuildRequest(in_->Target(), IRP_MJ_READ, &event, &ioStatus);
    ASSERT_NE(irp, nullptr);
    PMDL mdl = IoAllocateMdl(buffer.data(), 600, FALSE, FALSE, irp);
    ASSERT_NE(mdl, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->FileObject = in_->FileObject();
    stack->Parameters.Read.Length = 600;
    EXPECT_FALSE(IoCancelIrp(irp));  // nobody holds it yet: only its cancel flag is set
    EXPECT_EQ(drivertest::CallAndWait(in_->Target(), irp, &event, &ioStatus), STATUS_CANCELLED);
    EXPECT_EQ(ioStatus.Information, 0u);
    EXPECT_TRUE(Transfers(Bus().UrbHistory(device_->Pdo())).empty());
    ExpectIdleAndStoppable();
}

// Split reads on one pipe while other threads feed the device answers of
// random lengths (short ones end reads) and cancel the file's I/O at random
// moments, and the handle is closed at random while its read is still out.
// Every read completes exactly once, with no gap inside its count, and
// nothing is left behind.
TEST(EndAndCancelRace, CancelAndCloseRaceWithCompletingPieces)
{
    BulkTestDevice model;
    drivertest::DriverStack stack;
    drivertest::Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);

    std::atomic<bool> finished{false};
    std::atomic<PFILE_OBJECT> current{nullptr};
    std::atomic<unsigned> cancelled{0};

    // A failed ASSERT in the reads below leaves with both still running.
    waits::HelperThreads helpers([&] {
        current = nullptr;
        finished = true;
    });
    helpers.Start("the feeder of the racing reads", [&] {
        std::mt19937 random(11);
        while (!finished.load()) {
            const std::size_t length = random() % 4 == 0 ? random() % 257 : 256;
            if (model.QueuedIn(BULK_IN) < 8) model.QueueIn(BULK_IN, std::vector<std::uint8_t>(length, 0x5A));
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
        }
    });
    helpers.Start("the canceller of the racing reads", [&] {
        std::mt19937 random(12);
        while (!finished.load()) {
            if (PFILE_OBJECT file = current.load()) cancelled += static_cast<unsigned>(ntk::CancelFileIo(file));
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
        }
    });

    std::mt19937 random(14);
    unsigned reads = 0;
    unsigned closedWhileOut = 0;
    unsigned whole = 0;  // reads that ended with success
    unsigned cut = 0;  // reads that ended cancelled
    std::unique_ptr<File> in;
    // Two seconds of rounds at least, and on until a read has ended each
    // way (a loaded machine may need longer); the watchdog bounds it all.
    Watchdog watchdog("split reads racing cancels and closes", 4 * waits::GenerousLimit);
    const auto started = std::chrono::steady_clock::now();
    const auto enough = [&] {
        const auto ran = std::chrono::steady_clock::now() - started;
        return ran >= std::chrono::seconds(2) && ((whole > 0 && cut > 0) || ran >= 2 * waits::GenerousLimit);
    };
    while (!enough()) {
        if (!in) {
            in = device->OpenOrFail(BULK_IN_PIPE);
            ASSERT_TRUE(in);
            current = in->FileObject();
        }
        const ULONG length = 257 + random() % 1700;
        std::vector<std::uint8_t> buffer(length, 0);
        auto read = PendingIo::Read(*in, buffer.data(), length);
        ASSERT_TRUE(read);
        if (random() % 4 == 0) {
            // The close races with the pieces completing on the bus thread
            // and with the cancellations.
            current = nullptr;
            EXPECT_EQ(in->Close(), STATUS_SUCCESS);
            closedWhileOut++;
        }
        IoResult result = Finish(*read);  // a lost completion aborts the run
        if (!in->IsOpen()) in.reset();
        reads++;
        EXPECT_TRUE(result.status == STATUS_SUCCESS || result.status == STATUS_CANCELLED) << std::hex << result.status;
        (result.status == STATUS_SUCCESS ? whole : cut) += 1;
        ASSERT_LE(result.information, length);
        for (ULONG i = 0; i < result.information; ++i)
            ASSERT_EQ(buffer[i], 0x5A) << "a gap inside the count at byte " << i;
    }
    current = nullptr;
    finished = true;
    helpers.Join();
    if (in) {
        EXPECT_EQ(in->Close(), STATUS_SUCCESS);
    }
    EXPECT_TRUE(device->WaitUntilIdle());
    EXPECT_GT(reads, 10u);
    EXPECT_GT(closedWhileOut, 0u);
    EXPECT_GT(cancelled.load(), 0u);
    EXPECT_GT(whole, 0u) << "no read ended with success in " << reads << " reads";
    EXPECT_GT(cut, 0u) << "no read ended cancelled in " << reads << " reads";
    RecordProperty("whole", static_cast<int>(whole));
    RecordProperty("cancelled", static_cast<int>(cut));
}

}  // namespace
