// Reads and writes on pipe handles, sent through the kernel with the caller's
// buffer in an MDL, carried by the simulated bus to a scripted device.
#include <transfertest/BulkTestDevice.h>
#include <transfertest/Requests.h>

#include <ntkernel/harness.h>

#include <watchdog/Watchdog.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <numeric>
#include <vector>

using namespace transfertest;

namespace {

std::vector<std::uint8_t> Pattern(std::size_t length, unsigned seed)
{
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed * 37 + i * 7 + 1);
    return bytes;
}

// The lengths of the bulk or interrupt transfers the bus received, in order.
std::vector<ULONG> TransferLengths(const std::vector<usbbus::UrbRecord>& urbs)
{
    std::vector<ULONG> lengths;
    for (const auto& urb : urbs)
        if (urb.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) lengths.push_back(urb.RequestedLength);
    return lengths;
}

// The bytes the transfers moved, as the bus completed them.
ULONG_PTR BytesMoved(const std::vector<usbbus::UrbRecord>& urbs)
{
    ULONG_PTR moved = 0;
    for (const usbbus::UrbRecord& urb : urbs)
        if (urb.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && urb.Completed) moved += urb.ReturnedLength;
    return moved;
}

std::size_t CountUrbs(const std::vector<usbbus::UrbRecord>& urbs, USHORT function)
{
    std::size_t count = 0;
    for (const auto& urb : urbs) count += urb.Function == function ? 1 : 0;
    return count;
}

std::vector<ULONG> Pieces(std::initializer_list<std::pair<ULONG, ULONG>> runs)
{
    std::vector<ULONG> lengths;
    for (auto [count, length] : runs) lengths.insert(lengths.end(), count, length);
    return lengths;
}

using drivertest::File;
using drivertest::PendingIo;

// A started device with a device handle and handles on three pipes.
class TransferFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        device_ = stack_.Plug(model_);
        ASSERT_NE(device_, nullptr);
        deviceFile_ = device_->OpenOrFail(u"");
        outFile_ = device_->OpenOrFail(BULK_OUT_PIPE);
        inFile_ = device_->OpenOrFail(BULK_IN_PIPE);
        interruptFile_ = device_->OpenOrFail(INTERRUPT_IN_PIPE);
        ASSERT_TRUE(deviceFile_ && outFile_ && inFile_ && interruptFile_);
        ClearUrbs();
    }

    std::vector<usbbus::UrbRecord> Urbs() const { return device_->Bus().UrbHistory(device_->Pdo()); }
    void ClearUrbs() { device_->Bus().ClearUrbHistory(device_->Pdo()); }
    usbbus::UsbBus& Bus() { return device_->Bus(); }

    // The pipe's split-transfer state is back to idle and a query-stop,
    // refused while pieces are outstanding, is accepted.
    void ExpectPipeIdleAndStoppable(ULONG pipeIndex)
    {
        EXPECT_TRUE(PipeIsIdle(PipeOf(*device_, 0, pipeIndex)));
        EXPECT_EQ(device_->SendPnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(device_->SendPnp(IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    }

    BulkTestDevice model_;
    drivertest::DriverStack stack_;
    drivertest::Device* device_ = nullptr;
    std::unique_ptr<File> deviceFile_;
    std::unique_ptr<File> outFile_;
    std::unique_ptr<File> inFile_;
    std::unique_ptr<File> interruptFile_;
};

struct TransferCase {
    const char* name;
    ULONG pipe;  // index in interface 0: 0 bulk OUT, 1 bulk IN, 2 interrupt IN
    ULONG length;
    std::vector<ULONG> answers;  // IN: the length of each answer the device gives
    bool stalled;
    std::vector<ULONG> pieces;  // the transfers the bus receives
    ULONG_PTR count;
    std::size_t answersLeft = 0;  // answers the read never took
    // The last pieces come after the end of a read: each is either never
    // sent (the end came while the driver was still sending) or reaches the
    // bus and is cancelled there, moving nothing.
    std::size_t piecesAfterTheEnd = 0;
};

void PrintTo(const TransferCase& c, std::ostream* out)
{
    *out << c.name;
}

const TransferCase TRANSFER_CASES[] = {
    {"Read256IsOneWholeTransfer", 1, 256, {256}, false, {256}, 256},
    {"Read257IsTwoPieces", 1, 257, {256, 1}, false, {256, 1}, 257},
    {"Write1924IsEightPieces", 0, 1924, {}, false, Pieces({{7, 256}, {1, 132}}), 1924},
    {"WriteOfZeroBytes", 0, 0, {}, false, {0}, 0},
    {"StalledWholeReadSucceedsWithNothing", 1, 100, {}, true, {100}, 0},
    // A short piece ends the read; the piece after it is cancelled or never
    // sent, and leaves the next answer for the next read.
    {"SplitReadEndsAtAShortSecondPiece", 1, 768, {256, 100, 256}, false, {256, 256, 256}, 356, 1, 1},
    {"StalledSplitWriteSucceedsWithNothing", 0, 600, {}, true, {}, 0},
    {"InterruptReadInPieces", 2, 300, {256, 44}, false, {256, 44}, 300},
};

class TransferCaseTest : public TransferFixture, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(TransferCaseTest, PiecesCountAndData)
{
    const TransferCase& c = GetParam();
    const bool read = c.pipe != 0;
    const std::uint8_t endpoint = c.pipe == 0 ? BULK_OUT : c.pipe == 1 ? BULK_IN : INTERRUPT_IN;
    File& file = c.pipe == 0 ? *outFile_ : c.pipe == 1 ? *inFile_ : *interruptFile_;
    if (c.stalled) model_.Stall(endpoint);
    for (std::size_t i = 0; i < c.answers.size(); ++i)
        model_.QueueIn(endpoint, Pattern(c.answers[i], static_cast<unsigned>(i)));

    std::vector<std::uint8_t> buffer = read ? std::vector<std::uint8_t>(c.length, 0xEE) : Pattern(c.length, 99);
    IoResult result = read ? Read(file, buffer.data(), c.length) : Write(file, buffer.data(), c.length);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, c.count);

    std::vector<usbbus::UrbRecord> urbs = Urbs();
    if (!c.pieces.empty()) {
        std::vector<ULONG> lengths = TransferLengths(urbs);
        const std::size_t beforeTheEnd = c.pieces.size() - c.piecesAfterTheEnd;
        ASSERT_GE(lengths.size(), beforeTheEnd);
        ASSERT_LE(lengths.size(), c.pieces.size());
        EXPECT_EQ(lengths, std::vector<ULONG>(c.pieces.begin(), c.pieces.begin() + lengths.size()));
        std::size_t transfer = 0;
        for (const auto& urb : urbs) {
            if (urb.Function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) continue;
            if (transfer++ < beforeTheEnd) continue;
            EXPECT_TRUE(urb.Completed) << "piece " << transfer;
            EXPECT_EQ(urb.UsbdStatus, USBD_STATUS_CANCELED) << "piece " << transfer;
            EXPECT_EQ(urb.ReturnedLength, 0u) << "piece " << transfer;
        }
    }
    for (const auto& urb : urbs) {
        if (urb.Function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) continue;
        EXPECT_EQ(urb.HasMdl, c.length != 0) << "the data travels in the caller's pages, never copied";
        EXPECT_FALSE(urb.HasBuffer);
        EXPECT_EQ(urb.EndpointAddress, endpoint);
        EXPECT_EQ((urb.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0, read);
        EXPECT_NE(urb.TransferFlags & USBD_SHORT_TRANSFER_OK, 0u);
    }

    if (read) {
        // The answers taken follow each other without a gap, and nothing
        // lands beyond the count.
        std::vector<std::uint8_t> expected;
        for (std::size_t i = 0; i + c.answersLeft < c.answers.size(); ++i) {
            std::vector<std::uint8_t> answer = Pattern(c.answers[i], static_cast<unsigned>(i));
            expected.insert(expected.end(), answer.begin(), answer.end());
        }
        ASSERT_EQ(expected.size(), c.count);
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + c.count), expected);
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + c.count, buffer.end()),
                  std::vector<std::uint8_t>(c.length - c.count, 0xEE));
        EXPECT_EQ(model_.QueuedIn(endpoint), c.answersLeft);
    } else if (!c.stalled) {
        EXPECT_EQ(model_.OutData(endpoint), buffer);
    }

    ExpectPipeIdleAndStoppable(c.pipe);
}

INSTANTIATE_TEST_SUITE_P(Transfers, TransferCaseTest, ::testing::ValuesIn(TRANSFER_CASES),
                         [](const ::testing::TestParamInfo<TransferCase>& info) { return info.param.name; });

// A stall halts the pipe at the bus driver, which then moves nothing on it
// until it is reset. The transfer that met the stall still reports success
// with no bytes; the next one on the pipe first aborts what may be queued
// (the bus driver resets only an idle pipe) and resets the pipe, which
// clears the endpoint's halt, and then moves.
TEST_F(TransferFixture, TheTransferAfterAStallResetsThePipeAndMoves)
{
    const struct {
        const char* name;
        ULONG pipe;  // 0 bulk OUT, 1 bulk IN
        ULONG length;
    } cases[] = {{"WholeRead", 1, 100}, {"SplitRead", 1, 600}, {"WholeWrite", 0, 100}, {"SplitWrite", 0, 1924}};
    Watchdog watchdog("the transfers after a stall", std::chrono::seconds(60));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool read = c.pipe != 0;
        const std::uint8_t endpoint = read ? BULK_IN : BULK_OUT;
        File& file = read ? *inFile_ : *outFile_;
        auto transfer = [&](std::vector<std::uint8_t>& buffer) {
            return read ? Read(file, buffer.data(), c.length) : Write(file, buffer.data(), c.length);
        };

        model_.Stall(endpoint);
        std::vector<std::uint8_t> stalledBuffer(c.length, 0xEE);
        IoResult stalled = transfer(stalledBuffer);
        EXPECT_EQ(stalled.status, STATUS_SUCCESS);
        EXPECT_EQ(stalled.information, 0u);
        EXPECT_TRUE(Bus().IsHalted(device_->Pdo(), endpoint));

        ClearUrbs();
        const int resets = model_.EndpointResets(endpoint);
        std::vector<std::uint8_t> data = Pattern(c.length, 4);
        std::vector<std::uint8_t> buffer = read ? std::vector<std::uint8_t>(c.length, 0xEE) : data;
        if (read)
            for (ULONG at = 0; at < c.length; at += 256)
                model_.QueueIn(endpoint, std::vector<std::uint8_t>(data.begin() + at,
                                                                   data.begin() + std::min(c.length, at + 256)));
        IoResult next = transfer(buffer);
        EXPECT_EQ(next.status, STATUS_SUCCESS);
        EXPECT_EQ(next.information, c.length);
        if (read) {
            EXPECT_EQ(buffer, data);
        } else {
            const std::vector<std::uint8_t> out = model_.OutData(endpoint);
            ASSERT_GE(out.size(), data.size());
            EXPECT_EQ(std::vector<std::uint8_t>(out.end() - data.size(), out.end()), data);
        }
        std::vector<usbbus::UrbRecord> urbs = Urbs();
        ASSERT_GE(urbs.size(), 3u);
        EXPECT_EQ(urbs[0].Function, URB_FUNCTION_ABORT_PIPE);
        EXPECT_EQ(urbs[1].Function, URB_FUNCTION_RESET_PIPE);
        EXPECT_EQ(model_.EndpointResets(endpoint), resets + 1) << "the endpoint never heard CLEAR_FEATURE";
        EXPECT_FALSE(Bus().IsHalted(device_->Pdo(), endpoint));
        ExpectPipeIdleAndStoppable(c.pipe);
    }
}

// The 1924 bytes of an adjustment file: all eight pieces are queued in the
// bus before any moves, with a table of nine records (the last one empty).
TEST_F(TransferFixture, AllPiecesQueuedAtOnceWithATableOfNine)
{
    model_.SetGate(BULK_OUT, false);
    std::vector<std::uint8_t> buffer = Pattern(1924, 5);
    auto write = PendingIo::Write(*outFile_, buffer.data(), 1924);
    ASSERT_TRUE(Bus().WaitForQueuedTransfers(device_->Pdo(), BULK_OUT, 8));
    EXPECT_EQ(write->Returned(), STATUS_PENDING);

    // Nothing moves while the gate is closed, so the records stay as they are.
    PPIPE_CONTEXT pipe = PipeOf(*device_, 0, 0);
    KIRQL irql;
    KeAcquireSpinLock(&pipe->TransferLock, &irql);
    const ULONG outstanding = pipe->OutstandingPieces;
    const PIRP transferIrp = pipe->TransferIrp;
    const PTRANSFER_PIECE table = pipe->TransferPieces;
    KeReleaseSpinLock(&pipe->TransferLock, irql);
    EXPECT_EQ(outstanding, 8u);
    EXPECT_NE(transferIrp, nullptr);
    ASSERT_NE(table, nullptr);
    std::size_t tableSize = 0;
    for (const ntk::PoolBlock& block : ntk::OutstandingPool())
        if (block.address == table) tableSize = block.size;
    EXPECT_EQ(tableSize, 9 * sizeof(TRANSFER_PIECE));
    for (int i = 0; i < 8; ++i) {
        EXPECT_NE(table[i].Irp, nullptr);
        EXPECT_NE(table[i].Mdl, nullptr);
        EXPECT_EQ(table[i].Pipe, pipe);
    }
    TRANSFER_PIECE empty{};
    EXPECT_EQ(std::memcmp(&table[8], &empty, sizeof(empty)), 0);
    // A query-stop is refused while pieces are out.
    EXPECT_EQ(device_->Node().SendPnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_UNSUCCESSFUL);

    model_.SetGate(BULK_OUT, true);
    IoResult result = Finish(*write);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 1924u);
    EXPECT_EQ(model_.OutData(BULK_OUT), buffer);
    ExpectPipeIdleAndStoppable(0);
}

TEST_F(TransferFixture, ReadsAndWritesOnTheDeviceHandleAreRefused)
{
    std::vector<std::uint8_t> buffer(1000);
    for (ULONG length : {0u, 10u, 256u, 1000u}) {
        SCOPED_TRACE(length);
        for (bool read : {true, false}) {
            IoResult result =
                read ? Read(*deviceFile_, buffer.data(), length) : Write(*deviceFile_, buffer.data(), length);
            EXPECT_EQ(result.status, STATUS_INVALID_HANDLE);
            EXPECT_EQ(result.information, 0u);
        }
    }
    EXPECT_TRUE(Urbs().empty());
}

// Running out of pool, IRPs or MDLs part-way through a split write: the
// pieces already sent are aborted, the pipe is reset (the bus resets only an
// idle pipe), the request completes with the bytes those pieces moved
// before the abort caught them, and nothing is left behind.
TEST_F(TransferFixture, PieceAllocationFailures)
{
    const struct {
        const char* name;
        ntk::AllocationKind kind;
        unsigned n;
        NTSTATUS status;
        ULONG_PTR count;
        std::size_t piecesSent;
        std::size_t pipeResets;
    } cases[] = {
        {"NoPieceTable", ntk::AllocationKind::Pool, 1, STATUS_INSUFFICIENT_RESOURCES, 0, 0, 0},
        {"NoFirstPieceIrp", ntk::AllocationKind::Irp, 1, STATUS_INSUFFICIENT_RESOURCES, 0, 0, 1},
        {"NoThirdPieceIrp", ntk::AllocationKind::Irp, 3, STATUS_SUCCESS, 512, 2, 1},
        {"NoThirdPieceMdl", ntk::AllocationKind::Mdl, 3, STATUS_SUCCESS, 512, 2, 1},
        {"NoThirdPieceUrb", ntk::AllocationKind::Pool, 4, STATUS_SUCCESS, 512, 2, 1},
        {"NoWholeTransferUrb", ntk::AllocationKind::Pool, 1, STATUS_INSUFFICIENT_RESOURCES, 0, 0, 0},
        {"NoWholeTransferContext", ntk::AllocationKind::Pool, 2, STATUS_INSUFFICIENT_RESOURCES, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool whole = std::string(c.name).find("Whole") != std::string::npos;
        const ULONG length = whole ? 200 : 1024;
        std::vector<std::uint8_t> buffer = Pattern(length, 3);
        ClearUrbs();
        ntk::FailNthAllocation(c.kind, c.n);
        IoResult result = Write(*outFile_, buffer.data(), length);
        ntk::ResetFaultInjection();
        EXPECT_EQ(result.status, c.status);
        std::vector<usbbus::UrbRecord> urbs = Urbs();
        EXPECT_EQ(result.information, BytesMoved(urbs));
        EXPECT_LE(result.information, c.count);
        EXPECT_EQ(TransferLengths(urbs), std::vector<ULONG>(c.piecesSent, 256));
        EXPECT_EQ(CountUrbs(urbs, URB_FUNCTION_ABORT_PIPE), c.pipeResets);
        EXPECT_EQ(CountUrbs(urbs, URB_FUNCTION_RESET_PIPE), c.pipeResets);
        ExpectPipeIdleAndStoppable(0);
    }
}

// The bus refuses a piece outright: nothing more is sent, the pieces already
// sent are aborted and the pipe is reset (the port too when the pipe reset
// fails), and the request completes with the bytes those pieces moved.
TEST_F(TransferFixture, PieceRefusedByTheBus)
{
    for (bool pipeResetFails : {false, true}) {
        SCOPED_TRACE(pipeResetFails);
        ClearUrbs();
        Bus().ClearFaults(device_->Pdo());
        Bus().FailUrb(device_->Pdo(), URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER,
                      usbbus::Fault{1, 1, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, true});
        if (pipeResetFails) Bus().FailUrb(device_->Pdo(), URB_FUNCTION_RESET_PIPE);
        const std::uint32_t portResets = Bus().PortResetCount(device_->Pdo());

        std::vector<std::uint8_t> buffer = Pattern(1024, 8);
        IoResult result = Write(*outFile_, buffer.data(), 1024);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        std::vector<usbbus::UrbRecord> urbs = Urbs();
        EXPECT_EQ(result.information, BytesMoved(urbs));
        EXPECT_LE(result.information, 256u);
        EXPECT_EQ(CountUrbs(urbs, URB_FUNCTION_ABORT_PIPE), 1u);
        EXPECT_EQ(TransferLengths(urbs), (std::vector<ULONG>{256, 256}));
        EXPECT_EQ(CountUrbs(urbs, URB_FUNCTION_RESET_PIPE), 1u);
        EXPECT_EQ(Bus().PortResetCount(device_->Pdo()), portResets + (pipeResetFails ? 1 : 0));
        ExpectPipeIdleAndStoppable(0);
    }
    Bus().ClearFaults(device_->Pdo());
}

// A second long request on a pipe whose split transfer is still running is
// refused and leaves the first alone; a short one goes down beside it and
// is served after the first one's pieces.
TEST_F(TransferFixture, SecondSplitTransferOnABusyPipe)
{
    std::vector<std::uint8_t> first(1024, 0);
    auto firstRead = PendingIo::Read(*inFile_, first.data(), 1024);
    ASSERT_TRUE(Bus().WaitForQueuedTransfers(device_->Pdo(), BULK_IN, 4));

    std::vector<std::uint8_t> second(600, 0);
    IoResult refused = Read(*inFile_, second.data(), 600);
    EXPECT_EQ(refused.status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(refused.information, 0u);

    std::vector<std::uint8_t> third(100, 0);
    auto thirdRead = PendingIo::Read(*inFile_, third.data(), 100);
    ASSERT_TRUE(Bus().WaitForQueuedTransfers(device_->Pdo(), BULK_IN, 5));
    EXPECT_FALSE(firstRead->Done());

    for (unsigned i = 0; i < 4; ++i) model_.QueueIn(BULK_IN, Pattern(256, i));
    model_.QueueIn(BULK_IN, Pattern(100, 9));

    IoResult firstResult = Finish(*firstRead);
    EXPECT_EQ(firstResult.status, STATUS_SUCCESS);
    EXPECT_EQ(firstResult.information, 1024u);
    for (unsigned i = 0; i < 4; ++i)
        EXPECT_EQ(std::vector<std::uint8_t>(first.begin() + i * 256, first.begin() + (i + 1) * 256), Pattern(256, i));
    IoResult thirdResult = Finish(*thirdRead);
    EXPECT_EQ(thirdResult.status, STATUS_SUCCESS);
    EXPECT_EQ(thirdResult.information, 100u);
    EXPECT_EQ(third, Pattern(100, 9));
    ExpectPipeIdleAndStoppable(1);
}

// The device stops while a split read waits for data: the waiting pieces are
// cancelled, the read completes with the bytes of the pieces that had
// finished, and only then does the stop go on.
TEST(TransferStop, StopDuringASplitRead)
{
    for (bool surprise : {false, true}) {
        SCOPED_TRACE(surprise ? "surprise removal" : "stop");
        BulkTestDevice model;
        drivertest::DriverStack stack;
        drivertest::Device* device = stack.Plug(model);
        ASSERT_NE(device, nullptr);
        std::unique_ptr<File> in = device->OpenOrFail(BULK_IN_PIPE);
        ASSERT_TRUE(in);
        model.QueueIn(BULK_IN, Pattern(256, 1));
        model.QueueIn(BULK_IN, Pattern(256, 2));

        std::vector<std::uint8_t> buffer(1024, 0xEE);
        auto read = PendingIo::Read(*in, buffer.data(), 1024);
        // Pieces 3 and 4 are queued and have been answered Nak.
        ASSERT_TRUE(device->Bus().WaitForQueuedTransfers(device->Pdo(), BULK_IN, 2));
        EXPECT_FALSE(read->Done());

        if (surprise) {
            EXPECT_EQ(device->Node().SurpriseRemove(), STATUS_SUCCESS);
        } else {
            EXPECT_EQ(device->SendPnp(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
        }
        EXPECT_TRUE(read->Done()) << "the stop finished before the read it cancelled";
        IoResult result = Finish(*read);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.information, 512u);
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 256), Pattern(256, 1));
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + 256, buffer.begin() + 512), Pattern(256, 2));

        // Nothing more is accepted on the handle.
        std::vector<std::uint8_t> more(600);
        EXPECT_EQ(Read(*in, more.data(), 600).status, STATUS_DELETE_PENDING);
        in->Close();
    }
}

// A pipe handle that outlived its configuration (the device was stopped and
// started again) names no pipe any more.
TEST_F(TransferFixture, HandleFromAnEarlierConfiguration)
{
    ASSERT_EQ(device_->Node().Rebalance(), STATUS_SUCCESS);
    std::vector<std::uint8_t> buffer(600);
    for (ULONG length : {100u, 600u}) {
        IoResult result = Write(*outFile_, buffer.data(), length);
        EXPECT_EQ(result.status, STATUS_INVALID_HANDLE);
        EXPECT_EQ(result.information, 0u);
    }
    // A handle opened now works.
    std::unique_ptr<File> fresh = device_->OpenOrFail(SECOND_BULK_OUT_PIPE);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(Write(*fresh, buffer.data(), 600).information, 600u);
}

}  // namespace
