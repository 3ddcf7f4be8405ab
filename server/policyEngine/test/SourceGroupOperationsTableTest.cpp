// The state tables of a source group's operations, row by row: each step's
// retries (and a retry policy that runs out), the abort and cancel paths of
// the replica with the reasons they leave, the full sync's restarts by
// origin, the activation's daemon failures and its undo, the reconnect's
// retried activation, the snapshot cancel's accepted and refused answers,
// and the names every executor prints.
#include "platform/orv/Fault.h"
#include "server/policyEngine/test/SourceGroupOpsFixture.h"
#include "tests/support/TavTestSupport.h"

namespace {

using namespace SourceGroupOpsTesting;
using Fixture = SourceGroupOps;

// In the tables below Busy and Closing are the faults a step is retried for, while NotFound ends
// most operations. Interrupted stands for a daemon task that was broken off, and CancelRequired
// for a retire that asks for the snapshot to be cancelled instead.
FaultRef Busy() { return FaultRef(new Uq::Fault::WydBusy()); }
FaultRef Closing() { return FaultRef(new Uq::Fault::DiskClosing()); }
FaultRef NotFound() { return FaultRef(new Orv::Fault::NotFound()); }
FaultRef CancelRequired() { return FaultRef(new Uq::Fault::CancelSnapshotRequired()); }
FaultRef Interrupted() { return FaultRef(new Uq::Fault::OperationInterrupted()); }
// The id decides what the operation does next: with "old" it cancels that snapshot, with an empty
// id it has nothing to cancel and just fails.
FaultRef InProgress(const std::string& active)
{
   // The id is a field of the concrete fault type, so it is set before the fault is handed on as a
   // plain FaultRef.
   Kernix::Ref<Uq::Fault::SnapshotInProgress> fault(new Uq::Fault::SnapshotInProgress());
   fault->activeId = active;
   return FaultRef(fault.get());
}
// The transport's detailed error with a code and, optionally, a flag.
FaultRef TransportCode(TavErrorCode::ErrNum code, std::optional<TavErrorFlag::FlagNum> flag = std::nullopt)
{
   TavError inner = TavError::NewTav(code);
   if (flag)
      inner.SetFlag(*flag);
   return TransportFault(inner);
}

// An answer for the daemon's cancelAnswers. The flag is what makes an operation ask for the task's
// cancel again.
TavError Retriable(const char* text)
{
   TavError err = TavError::New().Comment("%1", text);
   err.SetFlag(TavErrorFlag::Retriable);
   return err;
}

// Two quick grants, then the policy is used up: stands for a budget spent.
const ::Retry::Spec kTwoQuickRetries = {"Two quick retries", 1000, 0, 0, 2, 0, false};

// What a row expects of the result: no error, any error, a code, a text.
struct Result {
   int code = 0; // 0: no error; -1: any error; else the code
   const char* text = nullptr;
   // Compared in both directions: a row that leaves it false also demands that the error does not
   // carry the flag. The rows that set it are those whose retry policy is used up.
   bool alreadyRetried = false;
};

// For a row that expects success the other fields are not looked at. The ASSERT below leaves only
// this function, so the checks that follow the call in a test still run.
void ExpectResult(const TavError& err, const Result& want)
{
   if (want.code == 0) {
      EXPECT_OK(err);
      return;
   }
   ASSERT_ERR(err);
   if (want.code > 0) {
      EXPECT_TAV_CODE(err, TavErrorClass::Tav, static_cast<TavErrorCode::ErrNum>(want.code));
   }
   if (want.text) {
      EXPECT_NE(err.Summarize().find(want.text), std::string::npos) << err.Summarize();
   }
   EXPECT_EQ(err.HasFlag(TavErrorFlag::AlreadyRetried), want.alreadyRetried) << err.Summarize();
}

// ---- the replica's retries: each resumes its own step and ends well ----

struct ReplicaRetryRow {
   // Also becomes the test's name, so it must be unique in its table and made of letters, digits
   // and underscores.
   const char* name;
   // Runs before the replica is made, to prepare the daemon's refusals; null when the row needs
   // none.
   std::function<void(Fixture&)> before;
   // Runs after the start and gives the daemon's answers in the order the replica is expected to
   // ask for them.
   std::function<void(Fixture&)> drive;
   // One snapshot id for each sync the daemon accepted. A refused start leaves no entry, so
   // SyncStartBusy lists one, while a sync whose task failed and ran again is listed twice. The
   // same holds for retired.
   std::vector<std::string> synced;
   std::vector<std::string> retired;
};

// GoogleTest finds this by the argument's type and prints the name in failures; without it the row
// would be shown as raw bytes.
void PrintTo(const ReplicaRetryRow& row, std::ostream* os) { *os << row.name; }

// Each row gets a fixture of its own, so the daemon's task numbers start again at 1 in every row.
class ReplicaRetries : public Fixture, public ::testing::WithParamInterface<ReplicaRetryRow> {};

// A task is named by its kind and a number that counts accepted starts. A refused start uses no
// number, so after Busy the first task is still snap-1, while a task that failed or was lost has
// used its number and the retry runs as number 2.
const ReplicaRetryRow kReplicaRetryRows[] = {
   {"SnapshotStartBusy",
    [](Fixture& f) { f.daemon.Refuse("snap", Busy()); },
    [](Fixture& f) {
       f.daemon.Succeed("snap-1");
       f.daemon.Succeed("sync-1");
       f.daemon.Succeed("retire-1");
    },
    {"snapshot-1"},
    {"snapshot-1"}},
   {"SnapshotTaskRetriable",
    nullptr,
    [](Fixture& f) {
       // The failed task left no snapshot to go on with, so a new one is taken, and the sync and
       // the retire must both use the second id.
       f.daemon.Fail("snap-1", Closing());
       f.daemon.Succeed("snap-2");
       f.daemon.Succeed("sync-1");
       f.daemon.Succeed("retire-1");
    },
    {"snapshot-2"},
    {"snapshot-2"}},
   {"SyncStartBusy",
    [](Fixture& f) { f.daemon.Refuse("sync", Busy()); },
    [](Fixture& f) {
       f.daemon.Succeed("snap-1");
       f.daemon.Succeed("sync-1");
       f.daemon.Succeed("retire-1");
    },
    {"snapshot-1"},
    {"snapshot-1"}},
   {"SyncTaskRetriableSyncsTheSnapshotAgain",
    nullptr,
    [](Fixture& f) {
       f.daemon.Succeed("snap-1");
       // The snapshot outlives its failed sync: sync-2 carries snapshot-1 again and no second
       // snapshot is taken.
       f.daemon.Fail("sync-1", Closing());
       f.daemon.Succeed("sync-2");
       f.daemon.Succeed("retire-1");
    },
    {"snapshot-1", "snapshot-1"},
    {"snapshot-1"}},
   {"SyncTaskLostSyncsTheSnapshotAgain",
    nullptr,
    [](Fixture& f) {
       f.daemon.Succeed("snap-1");
       // A lost task gives no result at all. The replica treats it like a retriable failure and
       // starts the sync again.
       f.daemon.Lose("sync-1");
       f.daemon.Succeed("sync-2");
       f.daemon.Succeed("retire-1");
    },
    {"snapshot-1", "snapshot-1"},
    {"snapshot-1"}},
   {"RetireStartBusy",
    [](Fixture& f) { f.daemon.Refuse("retire", Busy()); },
    [](Fixture& f) {
       f.daemon.Succeed("snap-1");
       f.daemon.Succeed("sync-1");
       f.daemon.Succeed("retire-1");
    },
    {"snapshot-1"},
    {"snapshot-1"}},
   {"RetireTaskRetriable",
    nullptr,
    [](Fixture& f) {
       f.daemon.Succeed("snap-1");
       f.daemon.Succeed("sync-1");
       // Only the retire is repeated. The sync before it is done, so synced keeps a single entry.
       f.daemon.Fail("retire-1", Closing());
       f.daemon.Succeed("retire-2");
    },
    {"snapshot-1"},
    {"snapshot-1", "snapshot-1"}},
   {"RetireTaskLost",
    nullptr,
    [](Fixture& f) {
       f.daemon.Succeed("snap-1");
       f.daemon.Succeed("sync-1");
       f.daemon.Lose("retire-1");
       f.daemon.Succeed("retire-2");
    },
    {"snapshot-1"},
    {"snapshot-1", "snapshot-1"}},
};

// Beyond the good result, a retry must leave no trace: no snapshot cancelled, no abort reason, and
// no active snapshot left on the group.
TEST_P(ReplicaRetries, ResumeTheirStepAndEndWell)
{
   const ReplicaRetryRow& row = GetParam();
   if (row.before)
      row.before(*this);
   Outcome out;
   Kernix::Ref<DeltaSyncLro> op = Replica(out);
   (void)op->Run();
   row.drive(*this);
   TavError err = out.Get();
   EXPECT_OK(err);
   EXPECT_EQ(daemon.syncSnapshots, row.synced);
   EXPECT_EQ(daemon.retired, row.retired);
   EXPECT_TRUE(daemon.cancelledSnapshots.empty());
   EXPECT_EQ(op->GetAbortReason(), 0u);
   EXPECT_EQ(ActiveSnapshot(), "");
}

INSTANTIATE_TEST_SUITE_P(SourceGroupOps, ReplicaRetries, ::testing::ValuesIn(kReplicaRetryRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the replica's failures, aborts and cancels ----

struct ReplicaEndRow {
   // Here both functions also get the operation, since some rows change its retry policy or abort
   // it midway.
   const char* name;
   std::function<void(Fixture&, DeltaSyncLro*)> before;
   std::function<void(Fixture&, DeltaSyncLro*)> drive;
   Result result;
   // The snapshots the daemon was asked to cancel, whether or not that cancel then succeeded.
   std::vector<std::string> cancelledSnapshots;
   // 11 is what remains wherever a failure led the replica to cancel a snapshot, even if an abort
   // had given another reason before. An abort's own reason stays only when the replica ends at a
   // cancel check or finishes, and 0 means neither happened.
   uint32_t abortReason;
   // A reconnect deactivates the group before activating it again, so 1 marks the rows that went
   // through a reconnect.
   int deactivations;
};

void PrintTo(const ReplicaEndRow& row, std::ostream* os) { *os << row.name; }

class ReplicaEnds : public Fixture, public ::testing::WithParamInterface<ReplicaEndRow> {};

// Brings the replica into its reconnect and stops there, with read-1 running but not yet answered,
// so that a row can abort at exactly this point.
void SyncLosesTheRemoteGroup(Fixture& f)
{
   f.daemon.Succeed("snap-1");
   // The flag says the sync failed at its start on the remote side, which sends the replica to
   // reconnect instead of failing.
   f.daemon.Fail("sync-1", TransportFaultWithFlag(TavErrorFlag::OnSyncStart));
   f.daemon.WaitFollowed("read-1"); // the reconnect's activation runs
}

// A snapshot's cancel is a daemon task like the others: a row that expects one has to answer
// cancel-1, or the replica would not finish.
const ReplicaEndRow kReplicaEndRows[] = {
   // A snapshot the daemon names as still in progress (left by a server
   // that ended before its retire) is cancelled, whether the start or the
   // task names it; one it does not name is left alone.
   {"SnapshotStartFindsOneInProgress",
    [](Fixture& f, DeltaSyncLro*) { f.daemon.Refuse("snap", InProgress("old")); },
    [](Fixture& f, DeltaSyncLro*) { f.daemon.Succeed("cancel-1"); },
    {TavErrorCode::SnapshotExists},
    {"old"},
    11,
    0},
   {"SnapshotStartFindsOneInProgressItsCancelFails",
    [](Fixture& f, DeltaSyncLro*) { f.daemon.Refuse("snap", InProgress("old")); },
    [](Fixture& f, DeltaSyncLro*) { f.daemon.Fail("cancel-1", Interrupted()); },
    {TavErrorCode::SnapshotExists},
    {"old"},
    11,
    0},
   {"SnapshotStartFindsOneInProgressUnnamed",
    [](Fixture& f, DeltaSyncLro*) { f.daemon.Refuse("snap", InProgress("")); },
    [](Fixture&, DeltaSyncLro*) {},
    {TavErrorCode::SnapshotExists},
    {},
    0,
    0},
   // Before a snapshot exists nothing is cancelled.
   {"SnapshotTaskFails",
    nullptr,
    [](Fixture& f, DeltaSyncLro*) { f.daemon.Fail("snap-1", NotFound()); },
    {TavErrorCode::ManagedObjectNotFound},
    {},
    0,
    0},
   {"SnapshotStartRetriesRunOut",
    [](Fixture& f, DeltaSyncLro* op) {
       // The first step is the one under test, so its policy can be set before the run. Two grants
       // allow three attempts; the third refusal ends the replica with an error marked as already
       // retried.
       op->Executor()->SetTransitionRetry(kTwoQuickRetries);
       f.daemon.Refuse("snap", Busy(), 3);
    },
    [](Fixture&, DeltaSyncLro*) {},
    {-1, nullptr, true},
    {},
    0,
    0},
   // After it, a failed sync cancels it and reports its own cause.
   {"SyncStartRefused",
    [](Fixture& f, DeltaSyncLro*) { f.daemon.Refuse("sync", NotFound()); },
    [](Fixture& f, DeltaSyncLro*) {
       f.daemon.Succeed("snap-1");
       f.daemon.Succeed("cancel-1");
    },
    {TavErrorCode::ManagedObjectNotFound},
    {"snapshot-1"},
    11,
    0},
   {"SyncStartRetriesRunOut",
    [](Fixture& f, DeltaSyncLro* op) {
       // The budget is the sync step's own: set once that step runs.
       f.daemon.onStart = [op](const std::string& kind, int attempt) {
          // The hook sees every start with its kind and attempt number. Setting the policy at the
          // first attempt only puts it in place before that attempt is refused.
          if (kind == "sync" && attempt == 1)
             op->Executor()->SetTransitionRetry(kTwoQuickRetries);
       };
       f.daemon.Refuse("sync", Busy(), 3);
    },
    [](Fixture& f, DeltaSyncLro*) {
       f.daemon.Succeed("snap-1");
       f.daemon.Succeed("cancel-1");
    },
    {-1, nullptr, true},
    {"snapshot-1"},
    11,
    0},
   {"SyncTaskNeedsAFullSyncDespiteTheStartFlag",
    nullptr,
    [](Fixture& f, DeltaSyncLro*) {
       f.daemon.Succeed("snap-1");
       // The code outweighs the flag. A reconnect would not help a replica that needs a full sync,
       // so it fails at once and deactivations stays 0.
       f.daemon.Fail("sync-1", TransportCode(TavErrorCode::FullSyncRequired, TavErrorFlag::OnSyncStart));
       f.daemon.Succeed("cancel-1");
    },
    {TavErrorCode::FullSyncRequired},
    {"snapshot-1"},
    11,
    0},
   {"SyncTaskFailsAndSoDoesItsCancel",
    nullptr,
    [](Fixture& f, DeltaSyncLro*) {
       f.daemon.Succeed("snap-1");
       f.daemon.Fail("sync-1", NotFound());
       // The second failure must not hide the first: the result is the sync's NotFound, not the
       // cancel's Interrupted.
       f.daemon.Fail("cancel-1", Interrupted());
    },
    {TavErrorCode::ManagedObjectNotFound},
    {"snapshot-1"},
    11,
    0},
   {"AbortAsksTheDaemonAgainWhileItIsBusy",
    [](Fixture& f, DeltaSyncLro*) { f.daemon.cancelAnswers.push_back(Retriable("daemon busy")); },
    [](Fixture& f, DeltaSyncLro* op) {
       // The abort has to find a running sync task, hence the wait. Its first cancel request gets
       // the busy answer, the second is accepted, and the task then ends as interrupted. The
       // replica reports TaskCanceled rather than the task's fault, and the 8 given here has
       // become 11 by the end.
       f.daemon.Succeed("snap-1");
       f.daemon.WaitFollowed("sync-1");
       op->Abort(8);
       EXPECT_TRUE(f.daemon.WaitCancelled("sync-1", 2)) << "asked again a second later";
       f.daemon.Fail("sync-1", Interrupted());
       f.daemon.Succeed("cancel-1");
    },
    {TavErrorCode::TaskCanceled},
    {"snapshot-1"},
    11,
    0},
   // A reconnect that fails cancels the snapshot with the reconnect's error;
   // one cancelled while it succeeds ends at the next cancel check, which
   // keeps the reason the abort gave.
   {"ReconnectFails",
    [](Fixture& f, DeltaSyncLro*) { f.transport.beginError = TavError::New().Comment("refused"); },
    [](Fixture& f, DeltaSyncLro* op) {
       // The abort comes while the disks are being read. Once the read is answered the transport
       // refuses the activation, and only read-1 and cancel-1 are answered here, so the aborted
       // reconnect must not try again.
       SyncLosesTheRemoteGroup(f);
       op->Abort(5);
       f.daemon.Succeed("read-1");
       f.daemon.Succeed("cancel-1");
    },
    {-1, "refused"},
    {"snapshot-1"},
    11,
    1},
   {"AbortDuringASuccessfulReconnect",
    nullptr,
    [](Fixture& f, DeltaSyncLro* op) {
       // The reconnect runs to its end in spite of the abort. The replica would now sync again,
       // but the check before that step finds the abort, so sync stays at one attempt.
       SyncLosesTheRemoteGroup(f);
       op->Abort(5);
       f.daemon.Succeed("read-1");
       f.daemon.Succeed("update-1");
       f.daemon.Succeed("cancel-1");
       EXPECT_EQ(f.daemon.Attempts("sync"), 1) << "no sync after the cancel check";
    },
    {TavErrorCode::TaskCanceled},
    {"snapshot-1"},
    5,
    1},
   // The retire has no cancel check and no cancel action.
   {"AbortDuringRetireFinishesTheReplica",
    nullptr,
    [](Fixture& f, DeltaSyncLro* op) {
       // Once the retire runs, the abort is only noted: the daemon gets no cancel request, the
       // replica ends without error, and the 5 can still be read afterwards.
       f.daemon.Succeed("snap-1");
       f.daemon.Succeed("sync-1");
       f.daemon.WaitFollowed("retire-1");
       op->Abort(5);
       f.daemon.Succeed("retire-1");
       EXPECT_TRUE(f.daemon.cancelled.empty());
    },
    {},
    {},
    5,
    0},
   {"RetireStartRetriesRunOutWithoutCancel",
    [](Fixture& f, DeltaSyncLro* op) {
       // As for the sync, the policy is put in place when the retire step makes its first attempt.
       f.daemon.onStart = [op](const std::string& kind, int attempt) {
          if (kind == "retire" && attempt == 1)
             op->Executor()->SetTransitionRetry(kTwoQuickRetries);
       };
       f.daemon.Refuse("retire", Busy(), 3);
    },
    [](Fixture& f, DeltaSyncLro*) {
       // The data is already synced at this point, so a retire that cannot start fails the replica
       // but leaves the snapshot alone: no cancel is asked for and the reason stays 0.
       f.daemon.Succeed("snap-1");
       f.daemon.Succeed("sync-1");
    },
    {-1, nullptr, true},
    {},
    0,
    0},
   {"RetireStartFailsWithoutCancel",
    [](Fixture& f, DeltaSyncLro*) { f.daemon.Refuse("retire", NotFound()); },
    [](Fixture& f, DeltaSyncLro*) {
       f.daemon.Succeed("snap-1");
       f.daemon.Succeed("sync-1");
    },
    {TavErrorCode::ManagedObjectNotFound},
    {},
    0,
    0},
   {"RetireTaskRefusedForDiskSetMismatch",
    nullptr,
    [](Fixture& f, DeltaSyncLro*) {
       f.daemon.Succeed("snap-1");
       f.daemon.Succeed("sync-1");
       // Here the daemon asks for a cancel in place of the retire. The replica does so and still
       // ends well, since its sync succeeded.
       f.daemon.Fail("retire-1", CancelRequired());
       f.daemon.Succeed("cancel-1");
    },
    {},
    {"snapshot-1"},
    11,
    0},
   // With no cause of its own the replica fails with its cancel's error.
   {"RetireRefusedAndItsCancelFails",
    [](Fixture& f, DeltaSyncLro*) { f.daemon.retireRefusal = CancelRequired(); },
    [](Fixture& f, DeltaSyncLro*) {
       // Compare SyncTaskFailsAndSoDoesItsCancel: there the sync's error is kept, here the refusal
       // alone is not an error, so the cancel's NotFound is the only one to report.
       f.daemon.Succeed("snap-1");
       f.daemon.Succeed("sync-1");
       f.daemon.Fail("cancel-1", NotFound());
    },
    {TavErrorCode::ManagedObjectNotFound},
    {"snapshot-1"},
    11,
    0},
};

// The operation is made before the row's preparation, as that may need it. The last check makes
// sure the result was delivered once, although several rows pass through more than one failure.
TEST_P(ReplicaEnds, TakeTheirPath)
{
   const ReplicaEndRow& row = GetParam();
   Outcome out;
   Kernix::Ref<DeltaSyncLro> op = Replica(out);
   if (row.before)
      row.before(*this, op.get());
   (void)op->Run();
   row.drive(*this, op.get());
   ExpectResult(out.Get(), row.result);
   EXPECT_EQ(daemon.cancelledSnapshots, row.cancelledSnapshots);
   EXPECT_EQ(op->GetAbortReason(), row.abortReason);
   EXPECT_EQ(transport.deactivations.load(), row.deactivations);
   EXPECT_EQ(out.calls.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(SourceGroupOps, ReplicaEnds, ::testing::ValuesIn(kReplicaEndRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the full sync's paths by origin ----

struct FullSyncRow {
   const char* name;
   // True for a full sync asked for by the server, false for one the system started itself. The
   // first reports a refused start to its caller; the second keeps trying until it succeeds, is
   // cancelled or the group is destroyed.
   bool fromServer;
   std::function<void(Fixture&, FullSyncLro*)> before;
   std::function<void(Fixture&, FullSyncLro*)> drive;
   Result result;
   // Counts attempts, refused ones included: two refusals and then a success make 3.
   int syncStarts;
   int deactivations;
};

void PrintTo(const FullSyncRow& row, std::ostream* os) { *os << row.name; }

class FullSyncPaths : public Fixture, public ::testing::WithParamInterface<FullSyncRow> {};

// The whole way through a reconnect: the failed sync, the disks read, the generations stored, and
// the second sync, which succeeds.
void FullSyncLosesTheRemoteGroup(Fixture& f, FaultRef fault)
{
   f.daemon.Fail("sync-1", fault);
   f.daemon.Succeed("read-1");
   f.daemon.Succeed("update-1");
   f.daemon.Succeed("sync-2");
}

// Rows that differ only in fromServer, or in a flag, are meant to be read together: the same event
// ends differently for the two origins.
const FullSyncRow kFullSyncRows[] = {
   {"CancelledBeforeItRuns",
    true,
    [](Fixture&, FullSyncLro* op) { op->Cancel(); },
    [](Fixture&, FullSyncLro*) {},
    {TavErrorCode::TaskCanceled},
    0,
    0},
   // A cancel while the task runs cancels it at the daemon (again while the
   // daemon is busy); the server's ends with the task's error, the system's
   // retries and ends at its next start.
   {"ServerCancelWhileTheTaskRuns",
    true,
    [](Fixture& f, FullSyncLro*) { f.daemon.cancelAnswers.push_back(Retriable("daemon busy")); },
    [](Fixture& f, FullSyncLro* op) {
       // The cancel needs a running task to act on. The first request is answered as busy, so a
       // second one must follow. The task's own error is then the result, because a server's full
       // sync does not go on after it.
       f.daemon.WaitFollowed("sync-1");
       op->Cancel();
       EXPECT_TRUE(f.daemon.WaitCancelled("sync-1", 2)) << "asked again a second later";
       f.daemon.Fail("sync-1", NotFound());
    },
    {TavErrorCode::ManagedObjectNotFound},
    1,
    0},
   {"SystemCancelWhileTheTaskRuns",
    false,
    nullptr,
    [](Fixture& f, FullSyncLro* op) {
       // The same fault as in the server's row. Here it leads to a retry, and the retry finds the
       // cancel before it asks the daemon, so one start is counted and the result is TaskCanceled.
       f.daemon.WaitFollowed("sync-1");
       op->Cancel();
       EXPECT_TRUE(f.daemon.WaitCancelled("sync-1"));
       f.daemon.Fail("sync-1", NotFound());
    },
    {TavErrorCode::TaskCanceled},
    1,
    0},
   {"CancelWhileASnapshotInProgressIsCancelled",
    true,
    nullptr,
    [](Fixture& f, FullSyncLro* op) {
       // The sync task names a snapshot that is in the way. The full sync cancels it and would
       // then start again; the cancel given meanwhile lets the snapshot's cancel finish but stops
       // the new start.
       f.daemon.Fail("sync-1", InProgress("old"));
       f.daemon.WaitFollowed("cancel-1");
       op->Cancel();
       f.daemon.Succeed("cancel-1");
       EXPECT_EQ(f.daemon.cancelledSnapshots, std::vector<std::string>{"old"});
    },
    {TavErrorCode::TaskCanceled},
    1,
    0},
   {"LostTaskStartsAgain",
    true,
    nullptr,
    [](Fixture& f, FullSyncLro*) {
       // A lost task is no failure for either origin's sake: even the server's full sync, which
       // ends on a plain task error, starts again here.
       f.daemon.Lose("sync-1");
       f.daemon.Succeed("sync-2");
    },
    {},
    2,
    0},
   {"RemoteSideLostTheGroup",
    true,
    nullptr,
    [](Fixture& f, FullSyncLro*) { FullSyncLosesTheRemoteGroup(f, TransportFaultWithFlag(TavErrorFlag::OnSyncStart)); },
    {},
    2,
    1},
   // Unlike the replica's, a full sync reconnects on 160 with the start flag.
   {"FullSyncRequiredWithTheStartFlagReconnects",
    true,
    nullptr,
    [](Fixture& f, FullSyncLro*) {
       // The flag is what matters: the row below sends the same code without it and fails after
       // one start, with no reconnect.
       FullSyncLosesTheRemoteGroup(f, TransportCode(TavErrorCode::FullSyncRequired, TavErrorFlag::OnSyncStart));
    },
    {},
    2,
    1},
   {"FullSyncRequiredWithoutTheFlagFails",
    true,
    nullptr,
    [](Fixture& f, FullSyncLro*) { f.daemon.Fail("sync-1", TransportCode(TavErrorCode::FullSyncRequired)); },
    {TavErrorCode::FullSyncRequired},
    1,
    0},
   {"ReconnectFails",
    true,
    [](Fixture& f, FullSyncLro*) { f.transport.beginError = TavError::New().Comment("refused"); },
    [](Fixture& f, FullSyncLro* op) {
       // The transport refuses the activation after the cancel has been given. The result is the
       // transport's error and not TaskCanceled, and the activation is not tried a second time.
       f.daemon.Fail("sync-1", TransportFaultWithFlag(TavErrorFlag::OnSyncStart));
       f.daemon.WaitFollowed("read-1");
       op->Cancel();
       f.daemon.Succeed("read-1");
    },
    {-1, "refused"},
    1,
    1},
   {"ServerStartRefused",
    true,
    [](Fixture& f, FullSyncLro*) { f.daemon.Refuse("sync", NotFound()); },
    [](Fixture&, FullSyncLro*) {},
    {TavErrorCode::ManagedObjectNotFound},
    1,
    0},
   {"SystemStartRefusedUntilItSucceeds",
    false,
    [](Fixture& f, FullSyncLro*) { f.daemon.Refuse("sync", NotFound(), 2); },
    [](Fixture& f, FullSyncLro*) { f.daemon.Succeed("sync-1"); },
    {},
    3,
    0},
   {"SystemStartOnADestroyedGroupFails",
    false,
    [](Fixture& f, FullSyncLro*) { f.group->Destroy(); },
    [](Fixture&, FullSyncLro*) {},
    {TavErrorCode::GroupBeingDestroyed},
    0,
    0},
   {"ServerStartRetriesRunOut",
    true,
    [](Fixture& f, FullSyncLro* op) {
       // The first attempt and two granted retries make the three refused starts. This happens for
       // a busy daemon even with the server's origin, which gives up at once on other refusals.
       op->Executor()->SetTransitionRetry(kTwoQuickRetries);
       f.daemon.Refuse("sync", Busy(), 3);
    },
    [](Fixture&, FullSyncLro*) {},
    {-1, nullptr, true},
    3,
    0},
};

// Each row runs a full sync made directly with its origin. The start and deactivation counts show
// whether it retried in place or went through a reconnect, which the result alone would not tell.
TEST_P(FullSyncPaths, EndAsTheirOriginWants)
{
   const FullSyncRow& row = GetParam();
   Outcome out;
   Kernix::Ref<FullSyncLro> op(new FullSyncLro(group.get(), row.fromServer, out.Done()));
   if (row.before)
      row.before(*this, op.get());
   (void)op->Run();
   row.drive(*this, op.get());
   ExpectResult(out.Get(), row.result);
   EXPECT_EQ(daemon.Attempts("sync"), row.syncStarts);
   EXPECT_EQ(transport.deactivations.load(), row.deactivations);
}

INSTANTIATE_TEST_SUITE_P(SourceGroupOps, FullSyncPaths, ::testing::ValuesIn(kFullSyncRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the activation's daemon failures ----

struct ActivationRow {
   const char* name;
   std::function<void(Fixture&)> before;
   std::function<void(Fixture&, ActivateGroupLro*)> drive;
   Result result;
   // How often the activation got as far as the transport; 0 means it ended before or during the
   // reading of the disks.
   size_t begins;
   bool undone; // deactivated at the transport
   bool connected;
};

void PrintTo(const ActivationRow& row, std::ostream* os) { *os << row.name; }

class ActivationPaths : public Fixture, public ::testing::WithParamInterface<ActivationRow> {};

// An activation reads the disks' state (read), begins at the transport, then has the daemon store
// the generations (update). What has to be undone depends on whether the transport was reached.
const ActivationRow kActivationRows[] = {
   {"ReadTaskFailsAndTheDisksKeepTheirGenerations",
    nullptr,
    [](Fixture& f, ActivateGroupLro*) {
       // A read that fails is not fatal: the activation goes on with the generations the disks
       // already have and connects. In the next row a lost read does end it, before the transport
       // is asked.
       f.daemon.Fail("read-1", NotFound());
       f.daemon.Succeed("update-1");
    },
    {},
    1,
    false,
    true},
   {"ReadTaskLost", nullptr, [](Fixture& f, ActivateGroupLro*) { f.daemon.Lose("read-1"); }, {-1}, 0, false, false},
   {"NoDaemonConnection",
    [](Fixture&) { GetSourceGroupOpsBackend().readPersistentData = DefaultSourceGroupOpsBackend().readPersistentData; },
    [](Fixture&, ActivateGroupLro*) {},
    {TavErrorCode::HostConnectError},
    0,
    false,
    false},
   {"StoreTaskFailsAndIsUndone",
    nullptr,
    [](Fixture& f, ActivateGroupLro*) {
       // The transport has accepted the activation by now, so a failed store must be taken back
       // there, or the target would hold a group the daemon knows nothing of.
       f.daemon.Succeed("read-1");
       f.daemon.Fail("update-1", NotFound());
    },
    {TavErrorCode::ManagedObjectNotFound},
    1,
    true,
    false},
   {"StoreTaskLostAndIsUndone",
    nullptr,
    [](Fixture& f, ActivateGroupLro*) {
       // Without an answer nobody knows whether the generations were stored, and this too counts
       // as a failure and is undone.
       f.daemon.Succeed("read-1");
       f.daemon.Lose("update-1");
    },
    {-1},
    1,
    true,
    false},
   {"DestroyedGroupStopsAtOnce",
    [](Fixture& f) { f.group->Destroy(); },
    [](Fixture&, ActivateGroupLro*) {},
    {TavErrorCode::TaskCanceled},
    0,
    false,
    false},
   // A cancel is only recorded: the activation runs to its end.
   {"CancelledWhileReading",
    nullptr,
    [](Fixture& f, ActivateGroupLro* op) {
       f.daemon.WaitFollowed("read-1");
       op->Cancel();
       f.daemon.Succeed("read-1");
       f.daemon.Succeed("update-1");
    },
    {},
    1,
    false,
    true},
};

// One daemon script per row, then four views of the outcome: the result, the calls at the
// transport, the group's connection and the disk's flag. They must agree with each other.
TEST_P(ActivationPaths, EndAsTheDaemonAnswers)
{
   const ActivationRow& row = GetParam();
   {
      WriteLock lock(group->Lock());
      // The group starts disconnected and with no disk marked, so whatever the checks find at the
      // end was put there by this activation.
      group->SetConnectedLocked(false);
      for (auto& [key, disk] : group->ConfiguredDisksLocked())
         disk.needsFullSync = false;
   }
   // The target answers that the disk needs a full sync; the last check looks for that mark on the
   // disk with key 2000.
   transport.answerDisks = {{"disk-a", 6, 10, true}};
   if (row.before)
      row.before(*this);
   Outcome out;
   Kernix::Ref<ActivateGroupLro> op(new ActivateGroupLro(group.get(), out.Done()));
   (void)op->Run();
   row.drive(*this, op.get());
   TavError err = out.Get();
   ExpectResult(err, row.result);
   // Without a connection to the daemon the activation may work later, so this error has to tell
   // its caller that it can be retried.
   if (row.result.code == static_cast<int>(TavErrorCode::HostConnectError)) {
      EXPECT_TRUE(err.HasFlag(TavErrorFlag::Retriable));
   }
   EXPECT_EQ(transport.Begins(), row.begins);
   EXPECT_EQ(transport.deactivations.load() > 0, row.undone);
   EXPECT_EQ(Connected(), row.connected);
   ReadLock lock(group->Lock());
   // The mark is expected only if the activation succeeded. In the two store rows the target has
   // given the same answer, yet the disk must stay unmarked.
   EXPECT_EQ(group->ConfiguredDisksLocked().FindKey(2000)->needsFullSync, !err && row.begins > 0)
      << "the target's answer reaches the disks only once the daemon holds it";
}

INSTANTIATE_TEST_SUITE_P(SourceGroupOps, ActivationPaths, ::testing::ValuesIn(kActivationRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- reconnect, deactivation, snapshot cancel ----

TEST_F(SourceGroupOps, ReconnectRetriesARefusedActivationAndShowsItsProgress)
{
   // One error in the list refuses one activation, so the second is accepted.
   transport.beginErrors.push_back(TavError::New().Comment("target not ready"));
   Outcome out;
   Kernix::Ref<ReconnectGroupLro> op(new ReconnectGroupLro(group.get(), out.Done()));
   (void)op->Run();
   daemon.Succeed("read-1");
   daemon.WaitFollowed("read-2"); // the activation again, a second later
   uint32_t percent = 0;
   op->GetState(nullptr, &percent);
   // The progress is read while the second activation waits for its disks: the retry shows 20, and
   // 100 comes only with the end.
   EXPECT_EQ(percent, 20u);
   daemon.Succeed("read-2");
   daemon.Succeed("update-1");
   EXPECT_OK(out.Get());
   op->GetState(nullptr, &percent);
   EXPECT_EQ(percent, 100u);
   EXPECT_EQ(transport.Begins(), 2u);
   EXPECT_EQ(transport.deactivations.load(), 1) << "the deactivation is not repeated";
   EXPECT_TRUE(Connected());
}

// The three parts run on one group, each from the state the one before left: connected by the
// first, disconnected by the second, and still disconnected in the third.
TEST_F(SourceGroupOps, CancelsOfTheGroupStepsAreOnlyRecorded)
{
   {
      Outcome out;
      Kernix::Ref<ReconnectGroupLro> op(new ReconnectGroupLro(group.get(), out.Done()));
      (void)op->Run();
      daemon.WaitFollowed("read-1");
      op->Cancel();
      daemon.Succeed("read-1");
      daemon.Succeed("update-1");
      EXPECT_OK(out.Get()) << "a reconnect whose steps succeed ends well";
      EXPECT_TRUE(Connected());
   }
   {
      Outcome out;
      Kernix::Ref<DeactivateGroupLro> op(new DeactivateGroupLro(group.get(), out.Done()));
      // The cancel is given from inside the transport's call, so it surely arrives while the
      // deactivation is at work.
      transport.onDeactivate = [&op] { op->Cancel(); };
      (void)op->Run();
      EXPECT_OK(out.Get());
      // The hook refers to op, which ends with this block, so it is taken out before then.
      transport.onDeactivate = nullptr;
      // One from the reconnect above and one from this deactivation.
      EXPECT_EQ(transport.deactivations.load(), 2);
      EXPECT_FALSE(Connected());
   }
   {
      // A group that is no longer (or never was) connected: the same.
      Outcome out;
      Kernix::Ref<DeactivateGroupLro> op(new DeactivateGroupLro(group.get(), out.Done()));
      (void)op->Run();
      EXPECT_OK(out.Get());
      EXPECT_FALSE(Connected());
   }
}

// The same answer counts differently by where it comes from. A task that finds no snapshot has
// reached its goal and ends well, while a request refused for that reason is reported as an error.
// A busy daemon is asked again.
TEST_F(SourceGroupOps, SnapshotCancelAnswersFromTheRequestAndItsTask)
{
   struct Row {
      const char* name;
      FaultRef refusal; // of the request, once
      bool taskRuns;
      FaultRef taskFault;
      Result result;
      // Requests made, refused ones included: the busy row needs 2 to get its one task.
      int requests;
   } rows[] = {
      {"task finds another task in progress", nullptr, true, TransportCode(TavErrorCode::TaskInProgress), {}, 1},
      {"task finds no snapshot", nullptr, true, FaultRef(new Uq::Fault::SnapshotNotFound()), {}, 1},
      {"request finds no snapshot",
       FaultRef(new Uq::Fault::SnapshotNotFound()),
       false,
       nullptr,
       {TavErrorCode::DbObjectNotFound},
       1},
      {"request refused by a busy daemon, then asked again", Busy(), true, nullptr, {}, 2},
   };
   for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      // The rows share one daemon whose attempts add up, so each row is judged by the difference.
      const int before = daemon.Attempts("cancel");
      if (row.refusal)
         daemon.Refuse("cancel", row.refusal);
      std::string task;
      {
         std::lock_guard<std::mutex> g(daemon.lock);
         // The name the next accepted cancel will get, worked out before the operation starts.
         // Refusals use no number: the first two rows take cancel-1 and cancel-2, the third gets
         // no task, and the last one runs as cancel-3.
         task = "cancel-" + std::to_string(daemon.counts["cancel"] + 1);
      }
      Outcome out;
      Kernix::Ref<CancelSnapshotLro> op(new CancelSnapshotLro(group.get(), out.Done()));
      (void)op->Run();
      if (row.taskRuns) {
         if (row.taskFault)
            daemon.Fail(task, row.taskFault);
         else
            daemon.Succeed(task);
      }
      ExpectResult(out.Get(), row.result);
      EXPECT_EQ(daemon.Attempts("cancel") - before, row.requests);
   }
}

// ---- names, sync-task information, the executor let go ----

// The executor is let go on the executor's own thread after the result.
template <class Op>
void ExpectExecutorReleased(Op* op)
{
   // Waits up to 500 x 10 ms = 5 s, so a result that arrives just before the release does not fail
   // the test.
   for (int i = 0; i < 500 && op->Executor(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   EXPECT_FALSE(op->Executor());
}

// None of these operations is run: the information has to be there from construction on. Only the
// replica that was given a label shows one; an unlabelled replica, a full sync and an activation
// leave it unset.
TEST_F(SourceGroupOps, SyncTaskInformationCarriesTheReplicasLabel)
{
   Outcome out;
   Kernix::Ref<DeltaSyncLro> labelled(
      new DeltaSyncLro(group.get(), Kernix::Optional<std::string>("inst-7"), EventOrigin::Scheduler, out.Done()));
   Kernix::Ref<Tav::Replica::TavManager::SyncTaskInfo> info = labelled->GetSyncTaskInfo();
   ASSERT_TRUE(info->imageId.IsSet());
   EXPECT_EQ(info->imageId.GetValue(), "inst-7");
   EXPECT_FALSE(Replica(out)->GetSyncTaskInfo()->imageId.IsSet());
   Kernix::Ref<FullSyncLro> full(new FullSyncLro(group.get(), true, out.Done()));
   EXPECT_FALSE(full->GetSyncTaskInfo()->imageId.IsSet());
   Kernix::Ref<ActivateGroupLro> activate(new ActivateGroupLro(group.get(), out.Done()));
   EXPECT_FALSE(activate->GetSyncTaskInfo()->imageId.IsSet());
}

// Names are asked of a living executor, so each part holds its operation at an unanswered daemon
// task while it checks them. The parts share a daemon, and the task numbers run on from one to the
// next.
TEST_F(SourceGroupOps, ExecutorsAndStatesAreNamed)
{
   using Names = std::map<int, std::string>;
   auto expectNames = [](StateExecutor* ex, const Names& names) {
      for (const auto& [state, name] : names)
         EXPECT_EQ(ex->GetStateName(state), name) << ex->GetOpId() << " " << state;
      // 7 and 8 have the same names in every executor. A number without a name, such as 150, is
      // printed as it is.
      EXPECT_EQ(ex->GetStateName(7), "kError") << ex->GetOpId();
      EXPECT_EQ(ex->GetStateName(8), "kCanceled") << ex->GetOpId();
      EXPECT_EQ(ex->GetStateName(150), "150") << ex->GetOpId();
   };
   {
      Outcome out;
      Kernix::Ref<DeltaSyncLro> op = Replica(out);
      (void)op->Run();
      daemon.WaitFollowed("snap-1");
      EXPECT_EQ(op->Executor()->GetOpId(), "ds-group-1");
      expectNames(op->Executor().get(), {{101, "kStartSnapshot"},
                                         {102, "kWaitSnapshot"},
                                         {103, "kStartDeltaSync"},
                                         {104, "kWaitDeltaSync"},
                                         {105, "kStartRetire"},
                                         {106, "kWaitRetire"},
                                         {107, "kCancelSnapshot"},
                                         {108, "kReconnect"},
                                         {109, "kComplete"}});
      daemon.Succeed("snap-1");
      daemon.Succeed("sync-1");
      daemon.Succeed("retire-1");
      EXPECT_OK(out.Get());
      ExpectExecutorReleased(op.get());
      WriteLock lock(group->Lock());
      // The parts share the group as well: the full sync below begins from this state, whatever
      // the replica left behind.
      group->SetStateLocked(GROUP_STATE_INACTIVE);
   }
   {
      Outcome out;
      Kernix::Ref<FullSyncLro> op(new FullSyncLro(group.get(), true, out.Done()));
      (void)op->Run();
      // sync-1 was the replica's, so the full sync's first task is number 2.
      daemon.WaitFollowed("sync-2");
      EXPECT_EQ(op->Executor()->GetOpId(), "fs-group-1");
      expectNames(op->Executor().get(), {{101, "kStartFullSync"},
                                         {102, "kWaitFullSync"},
                                         {103, "kComplete"},
                                         {104, "kReconnect"},
                                         {105, "kCancelSnapshot"}});
      daemon.Succeed("sync-2");
      EXPECT_OK(out.Get());
      ExpectExecutorReleased(op.get());
   }
   {
      Outcome out;
      Kernix::Ref<ReconnectGroupLro> op(new ReconnectGroupLro(group.get(), out.Done()));
      (void)op->Run();
      daemon.WaitFollowed("read-1");
      EXPECT_EQ(op->Executor()->GetOpId(), "recg-group-1");
      expectNames(op->Executor().get(), {{101, "kDeactivateGroup"}, {102, "kActivateGroup"}, {103, "kComplete"}});
      daemon.Succeed("read-1");
      daemon.Succeed("update-1");
      EXPECT_OK(out.Get());
      ExpectExecutorReleased(op.get());
   }
   {
      // With the generations known the activation goes straight to the store.
      {
         // With both generations set the activation has nothing to read, so no read-2 is waited
         // for and the next task is update-2, after the reconnect's update-1.
         WriteLock lock(group->Lock());
         for (auto& [key, disk] : group->ConfiguredDisksLocked()) {
            disk.previousGeneration = 1;
            disk.currentGeneration = 2;
         }
      }
      Outcome out;
      Kernix::Ref<ActivateGroupLro> op(new ActivateGroupLro(group.get(), out.Done()));
      // This executor exists before the run, unlike those above, which are read only once their
      // operation is under way.
      EXPECT_EQ(op->Executor()->GetOpId(), "act-group-1");
      // A deactivation has the same id as an activation of the group. It is made only to read that
      // id and never run, so its callback is empty.
      Kernix::Ref<DeactivateGroupLro> deactivate(new DeactivateGroupLro(group.get(), [](TavServer::TavLro*) {}));
      EXPECT_EQ(deactivate->Executor()->GetOpId(), "act-group-1");
      (void)op->Run();
      daemon.WaitFollowed("update-2");
      expectNames(op->Executor().get(), {{101, "kActivatePrepare"},
                                         {102, "kReadDiskState"},
                                         {103, "kBeginActivate"},
                                         {104, "kStoreGenerations"},
                                         {105, "kCompleteActivate"},
                                         {106, "kDeactivateGroup"},
                                         {107, "kComplete"}});
      daemon.Succeed("update-2");
      EXPECT_OK(out.Get());
      ExpectExecutorReleased(op.get());
   }
   {
      Outcome out;
      Kernix::Ref<CancelSnapshotLro> op(new CancelSnapshotLro(group.get(), out.Done()));
      (void)op->Run();
      // The first cancel of this test: the replica above retired its snapshot and never asked for
      // one.
      daemon.WaitFollowed("cancel-1");
      EXPECT_EQ(op->Executor()->GetOpId(), "rcs-group-1");
      expectNames(op->Executor().get(), {{101, "kCancelSnapshot"}, {102, "kComplete"}});
      daemon.Succeed("cancel-1");
      EXPECT_OK(out.Get());
      ExpectExecutorReleased(op.get());
   }
}

} // namespace
