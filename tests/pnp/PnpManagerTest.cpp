// The Plug and Play manager's sequences as a function driver and a bus
// driver see them.
#include "PnpFixture.h"

#include <gtest/gtest.h>

namespace {

using Log = std::vector<std::string>;
using ntpnp::NodeState;

// Each driver logs a request on arrival, before passing it on, so the log shows the order of
// delivery and not of completion. The PDO and the FDO attached above it must both lead to the same
// node.
TEST_F(PnpFixture, PlugCallsAddDeviceThenStartsTheStackTopDown)
{
    ASSERT_EQ(ntpnp::PlugDevice(pdo_, function_, &node_), STATUS_SUCCESS);
    EXPECT_EQ(testdrv::TakeLog(), (Log{"fdo add-device", "fdo start", "pdo start"}));
    EXPECT_EQ(node_->State(), NodeState::Started);
    EXPECT_EQ(ntpnp::FindNode(pdo_), node_);
    EXPECT_EQ(ntpnp::FindNode(ntk::TopOfStack(pdo_)), node_);
}

TEST_F(PnpFixture, FailedStartAtPlugTearsTheStackDownAgain)
{
    // The FDO sends the start down first and fails it only once the PDO has succeeded. That is why
    // "pdo start" is in the log of a start that fails.
    testdrv::CurrentBehaviour().failStart = true;
    EXPECT_EQ(ntpnp::PlugDevice(pdo_, function_, &node_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(testdrv::TakeLog(), (Log{"fdo add-device", "fdo start", "pdo start", "fdo remove", "pdo remove"}));
    EXPECT_EQ(node_->State(), NodeState::Removed);
    // With the FDO detached and deleted, the PDO is the top of its own stack again.
    EXPECT_EQ(ntk::TopOfStack(pdo_), pdo_);
    EXPECT_EQ(ntpnp::FindNode(pdo_), nullptr);
}

TEST_F(PnpFixture, AStartThatFailedCanBeSentAgain)
{
    testdrv::CurrentBehaviour().failStart = true;
    // AddDevice builds the stack without starting it. PlugDevice would remove the stack after the
    // failed start and leave nothing to start again.
    ASSERT_EQ(ntpnp::AddDevice(pdo_, function_, &node_), STATUS_SUCCESS);
    EXPECT_EQ(node_->Start(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(node_->State(), NodeState::Added);
    testdrv::CurrentBehaviour().failStart = false;
    EXPECT_EQ(node_->Start(), STATUS_SUCCESS);
    EXPECT_EQ(node_->State(), NodeState::Started);
}

// One row of the sequence table. A null arrange keeps the default behaviour; act runs on a started
// node, and the last three fields are what it must return, log and leave behind. The lambdas
// convert to plain function pointers, so they cannot capture anything.
struct SequenceCase {
    const char* name;
    void (*arrange)(testdrv::Behaviour&);
    NTSTATUS (*act)(ntpnp::DeviceNode&);
    NTSTATUS status;
    Log log;
    NodeState state;
};

class PnpSequence : public PnpFixture, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(PnpSequence, SendsTheRequestsInTheRealManagersOrder)
{
    const SequenceCase& c = GetParam();
    // Set before the plug, which is harmless because the rows change only how queries are
    // answered, not how the device starts.
    if (c.arrange) c.arrange(testdrv::CurrentBehaviour());
    ASSERT_EQ(ntpnp::PlugDevice(pdo_, function_, &node_), STATUS_SUCCESS);
    // Drops the entries of the plug, so that the log compared below holds only what act caused.
    testdrv::TakeLog();
    if (c.state == NodeState::Removed) testdrv::MarkMissing(pdo_);
    EXPECT_EQ(c.act(*node_), c.status);
    EXPECT_EQ(testdrv::TakeLog(), c.log);
    EXPECT_EQ(node_->State(), c.state);
}

// A refused query is completed by the FDO and never reaches the PDO, yet the cancel goes through
// the whole stack. StopRefusedIsCancelled therefore expects three entries: one query, from the
// FDO, and two cancels. Surprise removal sends no query, since nobody can refuse it.
const SequenceCase sequenceCases[] = {
    {"StopAccepted",
     nullptr,
     [](ntpnp::DeviceNode& n) { return n.Stop(); },
     STATUS_SUCCESS,
     {"fdo query-stop", "pdo query-stop", "fdo stop", "pdo stop"},
     NodeState::Stopped},
    {"StopRefusedIsCancelled",
     [](testdrv::Behaviour& b) { b.refuseQueryStop = true; },
     [](ntpnp::DeviceNode& n) { return n.Stop(); },
     STATUS_UNSUCCESSFUL,
     {"fdo query-stop", "fdo cancel-stop", "pdo cancel-stop"},
     NodeState::Started},
    {"Rebalance",
     nullptr,
     [](ntpnp::DeviceNode& n) { return n.Rebalance(); },
     STATUS_SUCCESS,
     {"fdo query-stop", "pdo query-stop", "fdo stop", "pdo stop", "fdo start", "pdo start"},
     NodeState::Started},
    {"RemoveAccepted",
     nullptr,
     [](ntpnp::DeviceNode& n) { return n.Remove(); },
     STATUS_SUCCESS,
     {"fdo query-remove", "pdo query-remove", "fdo remove", "pdo remove"},
     NodeState::Removed},
    {"RemoveRefusedIsCancelled",
     [](testdrv::Behaviour& b) { b.refuseQueryRemove = true; },
     [](ntpnp::DeviceNode& n) { return n.Remove(); },
     STATUS_UNSUCCESSFUL,
     {"fdo query-remove", "fdo cancel-remove", "pdo cancel-remove"},
     NodeState::Started},
    {"SurpriseRemovalWithoutHandlesRemovesAtOnce",
     nullptr,
     [](ntpnp::DeviceNode& n) { return n.SurpriseRemove(); },
     STATUS_SUCCESS,
     {"fdo surprise-removal", "pdo surprise-removal", "fdo remove", "pdo remove"},
     NodeState::Removed},
};

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Sequences, PnpSequence, ::testing::ValuesIn(sequenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PnpFixture, OrderlyRemovalIsVetoedWhileAHandleIsOpen)
{
    ASSERT_EQ(ntpnp::PlugDevice(pdo_, function_, &node_), STATUS_SUCCESS);
    testdrv::TakeLog();
    ASSERT_TRUE(node_->AcquireHandle());
    // The empty log shows that the open handle is checked before any request is sent, so there is
    // nothing to cancel.
    EXPECT_EQ(node_->Remove(), STATUS_DEVICE_BUSY);
    EXPECT_TRUE(testdrv::TakeLog().empty());
    EXPECT_EQ(node_->State(), NodeState::Started);
    node_->ReleaseHandle();
    EXPECT_EQ(node_->Remove(), STATUS_SUCCESS);
    EXPECT_FALSE(node_->AcquireHandle());
}

TEST_F(PnpFixture, SurpriseRemovalSendsTheRemoveWhenTheLastHandleCloses)
{
    ASSERT_EQ(ntpnp::PlugDevice(pdo_, function_, &node_), STATUS_SUCCESS);
    // Two handles are needed to tell the last close from any close: the first release must log
    // nothing, the second must send the remove.
    ASSERT_TRUE(node_->AcquireHandle());
    ASSERT_TRUE(node_->AcquireHandle());
    testdrv::TakeLog();
    testdrv::MarkMissing(pdo_);

    EXPECT_EQ(node_->SurpriseRemove(), STATUS_SUCCESS);
    EXPECT_EQ(testdrv::TakeLog(), (Log{"fdo surprise-removal", "pdo surprise-removal"}));
    EXPECT_EQ(node_->State(), NodeState::SurpriseRemoved);
    // Requests of the manager's own are not sent to a device that has gone.
    EXPECT_EQ(node_->Stop(), STATUS_NO_SUCH_DEVICE);

    node_->ReleaseHandle();
    EXPECT_TRUE(testdrv::TakeLog().empty());
    node_->ReleaseHandle();
    EXPECT_EQ(testdrv::TakeLog(), (Log{"fdo remove", "pdo remove"}));
    EXPECT_EQ(node_->State(), NodeState::Removed);
    EXPECT_EQ(ntk::TopOfStack(pdo_), pdo_);
    EXPECT_FALSE(node_->AcquireHandle());
}

TEST_F(PnpFixture, APnpRequestCompletedTwiceIsReported)
{
    ASSERT_EQ(ntpnp::PlugDevice(pdo_, function_, &node_), STATUS_SUCCESS);
    // Set after the plug. The FDO then completes the query itself, twice, without passing it down.
    testdrv::CurrentBehaviour().completeQueryStopTwice = true;
    ntk::ViolationCapture capture;
    node_->SendPnp(IRP_MN_QUERY_STOP_DEVICE);
    EXPECT_TRUE(capture.Saw(ntk::rule::IrpCompletedTwice));
}

}  // namespace
