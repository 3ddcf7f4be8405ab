// The long-running operations of a source group against a daemon and a
// transport service that the test answers: the replica's normal path, its
// cancels and aborts, the snapshot found in progress, the reconnect on a
// sync-start failure, the connecting before a replica or full sync of a
// group without a connection, the refused retire, lost tasks; the snapshot
// cancel's accepted failures; the deactivation; the activation's
// generations; the full sync's restarts.
#include "server/policyEngine/test/SourceGroupOpsFixture.h"
#include "tests/support/TavTestSupport.h"

namespace {

using namespace SourceGroupOpsTesting;

// Pins the pure helpers first, without the fixture: the progress clamp, the abort reason texts and
// the generation parser.
TEST(SourceGroupOpsText, ProgressAbortReasonsAndGenerations)
{
   // Progress while the task runs stays within 1 to 99, so 0 shows as 1 and 100 as 99. The replica
   // test below sees 100 only once the whole operation has ended.
   EXPECT_EQ(DeltaSyncLro::ProgressFromSyncPercent(0), 1u);
   EXPECT_EQ(DeltaSyncLro::ProgressFromSyncPercent(50), 50u);
   EXPECT_EQ(DeltaSyncLro::ProgressFromSyncPercent(100), 99u);
   // A daemon's figure out of range stays within the bounds.
   EXPECT_EQ(DeltaSyncLro::ProgressFromSyncPercent(-5), 1u);
   EXPECT_EQ(DeltaSyncLro::ProgressFromSyncPercent(250), 99u);
   EXPECT_STREQ(DeltaAbortReasonText(0), "none");
   EXPECT_STREQ(DeltaAbortReasonText(5), "paused");
   EXPECT_STREQ(DeltaAbortReasonText(8), "userAbort");
   EXPECT_STREQ(DeltaAbortReasonText(11), "serverAborted");
   EXPECT_STREQ(DeltaAbortReasonText(12), "diskSetMismatch");
   EXPECT_STREQ(DeltaAbortReasonText(13), "Unknown reason for delta abort");

   // The parser skips empty pieces between commas but needs two whole non-negative numbers:
   // ",5,,9," gives 5 and 9, while "5" has one number too few and "5,9z" has trailing text. The
   // outputs are compared just for accepted texts; what a refused text leaves in them is not
   // pinned.
   struct Case {
      const char* text;
      bool ok;
      uint64_t previous, current;
   } cases[] = {{"5,9", true, 5, 9}, {"0,7", true, 0, 7},  {",5,,9,", true, 5, 9}, {"5", false, 0, 0},
                {"", false, 0, 0},   {"5,x", false, 0, 0}, {"-1,2", false, 0, 0},  {"5,9z", false, 0, 0}};
   for (const Case& c : cases) {
      uint64_t p = 0, q = 0;
      TavError err = ParseDiskGenerations(c.text, p, q);
      EXPECT_EQ(!err, c.ok) << c.text;
      if (c.ok) {
         EXPECT_EQ(p, c.previous) << c.text;
         EXPECT_EQ(q, c.current) << c.text;
      }
   }
}

// The normal path in the order the daemon sees it: snapshot, sync of that snapshot, retire. Task
// names are the kind of request plus a running number, so a name such as "sync-1" also states how
// many requests of that kind were expected so far.
TEST_F(SourceGroupOps, ReplicaSnapshotsSyncsRetiresAndMapsProgress)
{
   Outcome out;
   Kernix::Ref<DeltaSyncLro> op = Replica(out);
   EXPECT_EQ(op->Executor()->GetOpId(), "ds-group-1");
   (void)op->Run();
   daemon.Succeed("snap-1");
   // Taken with Wait instead of Succeed because the test drives this task by hand: it reports
   // progress through the callback first and ends the task through done later.
   FakeDaemon::Followed sync = daemon.Wait("sync-1");
   uint32_t percent = 0;
   for (auto [reported, shown] : {std::pair{0, 1u}, {50, 50u}, {100, 99u}}) {
      sync.progress(reported);
      op->GetState(nullptr, &percent);
      EXPECT_EQ(percent, shown) << reported;
   }
   // The success a daemon would report for the sync, handed straight to the callback taken above.
   // Just after it the operation goes on to retire the snapshot.
   Kernix::Ref<Orv::TaskInfo> info(new Orv::TaskInfo());
   info->state = Orv::TaskInfo::success;
   sync.done(info.get(), nullptr);
   daemon.Succeed("retire-1");
   EXPECT_OK(out.Get());
   op->GetState(nullptr, &percent);
   EXPECT_EQ(percent, 100u);
   EXPECT_EQ(daemon.syncSnapshots, std::vector<std::string>{"snapshot-1"});
   EXPECT_EQ(daemon.retired, std::vector<std::string>{"snapshot-1"});
   // A retired snapshot is no longer the group's active one, so nothing is left for a later cancel
   // to find.
   EXPECT_EQ(ActiveSnapshot(), "");
   EXPECT_EQ(out.calls.load(), 1);
   // Let go on the executor's thread once the result was handed on.
   for (int i = 0; i < 500 && op->Executor(); ++i) {
      // 500 rounds of 10 ms give the executor's release about five seconds. The result arrives
      // first, so a check made right after out.Get() would race with the release.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   EXPECT_FALSE(op->Executor()) << "the executor is let go at completion";
}

// A cancel given before Run must be seen before the first request goes out: the result is
// TaskCanceled and the daemon was never asked for a snapshot.
TEST_F(SourceGroupOps, ReplicaCancelledBeforeItRunsTakesNoSnapshot)
{
   Outcome out;
   Kernix::Ref<DeltaSyncLro> op = Replica(out);
   op->Cancel();
   (void)op->Run();
   EXPECT_TRUE(IsTav(out.Get(), TavErrorCode::TaskCanceled));
   EXPECT_EQ(daemon.counts["snap"], 0);
}

// Abort during the snapshot step. The task's cancel comes too late here, the daemon still
// completes the snapshot, and so the operation has to cancel snapshot-1 itself before it ends.
TEST_F(SourceGroupOps, PausedDuringSnapshotCancelsItAndKeepsThePauseReason)
{
   Outcome out;
   Kernix::Ref<DeltaSyncLro> op = Replica(out);
   (void)op->Run();
   // Waiting for the followed task makes sure the abort lands while the snapshot is under way and
   // not before the request, which would be the case of the test above.
   FakeDaemon::Followed snap = daemon.Wait("snap-1");
   daemon.followed["snap-1"] = snap; // put back for Succeed
   op->Abort(5);
   EXPECT_TRUE(daemon.WaitCancelled("snap-1")) << "the snapshot task is cancelled at the daemon";
   // The daemon finishes the snapshot in spite of the cancel. From here on a snapshot exists that
   // someone has to remove, hence the cancel-1 that follows.
   daemon.Succeed("snap-1");
   daemon.Succeed("cancel-1");
   EXPECT_TRUE(IsTav(out.Get(), TavErrorCode::TaskCanceled));
   // Reason 5, "paused", survives the cleanup. The abort during a sync in the next test ends with
   // 11 instead of the reason it was given.
   EXPECT_EQ(op->GetAbortReason(), 5u);
   EXPECT_EQ(daemon.counts["sync"], 0);
   EXPECT_EQ(daemon.cancelledSnapshots, std::vector<std::string>{"snapshot-1"});
   // The group ends inactive, not in a state that belongs to the broken-off replica.
   EXPECT_EQ(State(), static_cast<uint32_t>(GROUP_STATE_INACTIVE));
}

TEST_F(SourceGroupOps, AbortWhileSyncingCancelsTheTaskAndTakesTheServerAbortPath)
{
   Outcome out;
   Kernix::Ref<DeltaSyncLro> op = Replica(out);
   (void)op->Run();
   daemon.Succeed("snap-1");
   FakeDaemon::Followed sync = daemon.Wait("sync-1");
   // Wait takes the entry out of the map, so it is put back for the later Fail to find.
   daemon.followed["sync-1"] = sync;
   op->Abort(8);
   EXPECT_TRUE(daemon.WaitCancelled("sync-1"));
   // The daemon ends a cancelled sync with a fault of its own. The operation turns it into
   // TaskCanceled and then cancels the snapshot that the sync was reading.
   Kernix::Ref<Zulat::MethodFault> interrupted(new Uq::Fault::OperationInterrupted());
   daemon.Fail("sync-1", interrupted);
   daemon.Succeed("cancel-1");
   // The daemon's word for the cancelled sync is the result; the abort path
   // reports it as the server's abort.
   EXPECT_TRUE(IsTav(out.Get(), TavErrorCode::TaskCanceled));
   // The abort was given 8, "userAbort", but the reason reported is 11, "serverAborted".
   EXPECT_EQ(op->GetAbortReason(), 11u);
   EXPECT_EQ(daemon.retired.size(), 0u);
}

TEST_F(SourceGroupOps, SnapshotAlreadyInProgressIsTheOneCancelled)
{
   Outcome out;
   Kernix::Ref<DeltaSyncLro> op = Replica(out);
   (void)op->Run();
   // The daemon refuses a new snapshot because another is active and names it in the fault. The
   // operation owns no snapshot at this point, so the id to cancel can come from the fault alone.
   Kernix::Ref<Uq::Fault::SnapshotInProgress> busy(new Uq::Fault::SnapshotInProgress());
   busy->activeId = "snapshot-old";
   daemon.Fail("snap-1", Kernix::Ref<Zulat::MethodFault>(busy.get()));
   daemon.Succeed("cancel-1");
   // Cancelling the old snapshot does not rescue this run: it still ends with SnapshotExists, and
   // no second snapshot is asked for.
   EXPECT_TRUE(IsTav(out.Get(), TavErrorCode::SnapshotExists));
   EXPECT_EQ(daemon.cancelledSnapshots, std::vector<std::string>{"snapshot-old"});
   EXPECT_EQ(op->GetAbortReason(), 11u);
}

TEST_F(SourceGroupOps, SyncStartFailureReconnectsAndSyncsTheSameSnapshotAgain)
{
   Outcome out;
   Kernix::Ref<DeltaSyncLro> op = Replica(out);
   (void)op->Run();
   daemon.Succeed("snap-1");
   // The flag marks a transport failure at the start of the sync. It leads to a reconnect inside
   // the same operation instead of ending it, so the read and update of an activation come next.
   daemon.Fail("sync-1", TransportFaultWithFlag(TavErrorFlag::OnSyncStart));
   daemon.Succeed("read-1"); // the activation's generations
   daemon.Succeed("update-1");
   daemon.Succeed("sync-2");
   daemon.Succeed("retire-1");
   EXPECT_OK(out.Get());
   // Two syncs of one id: the snapshot outlives the reconnect, and the second sync reuses it
   // instead of taking a new one.
   EXPECT_EQ(daemon.syncSnapshots, (std::vector<std::string>{"snapshot-1", "snapshot-1"}));
   EXPECT_EQ(transport.deactivations.load(), 1) << "reconnect: deactivate, then activate";
   EXPECT_EQ(transport.completes.load(), 1);
   ReadLock lock(group->Lock());
   EXPECT_TRUE(group->IsConnectedLocked());
}

TEST_F(SourceGroupOps, AReplicaOrFullSyncWithoutAConnectionConnectsTheGroupBeforeItAsksTheDaemon)
{
   // The two flags can disagree. In the "closed" cases the group still believes it is connected
   // and only the transport knows better; either sign alone has to lead to a new connection.
   struct Case {
      const char* name;
      bool connected; // the group's own flag
      bool closed;    // the transport found the connection closed
      bool replica;   // else a full sync
   } cases[] = {
      {"replica, the target closed the connection", true, true, true},
      {"replica, the group not connected", false, false, true},
      {"full sync, the target closed the connection", true, true, false},
      {"full sync, the group not connected", false, false, false},
   };
   int round = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ++round;
      const std::string n = std::to_string(round);
      {
         // The rounds share one group, and the round before left it connected, so the starting
         // state is set anew each time, under the write lock that the Locked setters call for.
         WriteLock lock(group->Lock());
         group->SetConnectedLocked(c.connected);
         group->SetStateLocked(GROUP_STATE_INACTIVE);
      }
      transport.connectionClosed = c.closed;
      // The new activation's connection is a live one.
      transport.onDeactivate = [this] { transport.connectionClosed = false; };
      // The transport's counters run on over the rounds, so each round is judged by the difference
      // from the values noted here.
      const int deactivations = transport.deactivations.load();
      const size_t begins = transport.Begins();
      Outcome out;
      Kernix::Ref<TavServer::TavLro> op;
      if (c.replica)
         op = Replica(out);
      else
         op = new FullSyncLro(group.get(), true, out.Done());
      (void)op->Run();
      daemon.Succeed("read-" + n); // the activation's generations
      daemon.Succeed("update-" + n);
      // Snapshot and retire numbers match the round only because the replica cases come first. A
      // replica case placed after the two full syncs would be round 5 but ask for snap-3.
      if (c.replica)
         daemon.Succeed("snap-" + n);
      daemon.Succeed("sync-" + n);
      if (c.replica)
         daemon.Succeed("retire-" + n);
      EXPECT_OK(out.Get());
      // The deactivation is expected even when the group was not connected to begin with, since
      // connecting here takes the reconnect's path: deactivate, then activate.
      EXPECT_EQ(transport.deactivations.load(), deactivations + 1) << "connected as a reconnect does";
      EXPECT_EQ(transport.Begins(), begins + 1);
      EXPECT_EQ(daemon.Attempts("sync"), round) << "the one sync ran on the new connection";
      EXPECT_TRUE(Connected());
   }
}

// A failed connecting must end the replica before any snapshot exists, and the error handed on is
// that of the connecting step, not a plain TaskCanceled.
TEST_F(SourceGroupOps, AReplicaWhoseConnectingFailsEndsWithoutASnapshot)
{
   {
      WriteLock lock(group->Lock());
      group->SetConnectedLocked(false);
   }
   transport.beginErrors.push_back(TavError::New().Comment("target away"));
   Outcome out;
   Kernix::Ref<DeltaSyncLro> op = Replica(out, EventOrigin::Scheduler);
   (void)op->Run();
   // The cancel has to arrive while the activation waits for its read. Given earlier it could stop
   // the operation before it connects, and the "target away" error would never come up.
   daemon.WaitFollowed("read-1");
   // Cancelled while it connects: the connecting gives up after this try.
   op->Cancel();
   // Releasing the read lets the activation reach its begin, which takes the queued error. As the
   // operation is already cancelled, there is no further try.
   daemon.Succeed("read-1");
   TavError err = out.Get();
   EXPECT_NE(TavTest::ErrorText(err).find("target away"), std::string::npos) << TavTest::ErrorText(err);
   EXPECT_EQ(daemon.Attempts("snap"), 0);
   EXPECT_TRUE(daemon.cancelledSnapshots.empty()) << "nothing to cancel";
   EXPECT_FALSE(Connected());
}

TEST_F(SourceGroupOps, RetireRefusedForDiskSetMismatchCancelsAndSucceeds)
{
   Outcome out;
   // Set before Run so that the refusal is in place whenever the retire is asked for; no
   // "retire-1" task is answered in this test.
   daemon.retireRefusal = new Uq::Fault::CancelSnapshotRequired();
   Kernix::Ref<DeltaSyncLro> op = Replica(out);
   (void)op->Run();
   daemon.Succeed("snap-1");
   daemon.Succeed("sync-1");
   daemon.Succeed("cancel-1");
   // The data was synced before the retire was refused, so the replica counts as a success
   // although its snapshot is cancelled and the abort reason reads 11.
   EXPECT_OK(out.Get());
   EXPECT_EQ(op->GetAbortReason(), 11u);
   EXPECT_EQ(daemon.cancelledSnapshots, std::vector<std::string>{"snapshot-1"});
}

// A lost task says nothing about its snapshot, so the retry starts over with a new request, and
// the sync must use snapshot-2 rather than the first id.
TEST_F(SourceGroupOps, LostSnapshotTaskIsRetriedFromANewSnapshot)
{
   Outcome out;
   Kernix::Ref<DeltaSyncLro> op = Replica(out, EventOrigin::Scheduler);
   (void)op->Run();
   daemon.Lose("snap-1");
   daemon.Succeed("snap-2"); // after the first retry interval
   daemon.Succeed("sync-1");
   daemon.Succeed("retire-1");
   EXPECT_OK(out.Get());
   EXPECT_EQ(daemon.syncSnapshots, std::vector<std::string>{"snapshot-2"});
}

TEST_F(SourceGroupOps, CancelSnapshotCountsUnknownSnapshotAsDone)
{
   // A null fault stands for a task that succeeds. SnapshotNotFound counts as success too, as the
   // snapshot is gone either way, while CancelSnapshotRequired is handed on as an error.
   struct Case {
      Kernix::Ref<Zulat::MethodFault> fault;
      bool ok;
   } cases[] = {{nullptr, true},
                {Kernix::Ref<Zulat::MethodFault>(new Uq::Fault::SnapshotNotFound()), true},
                {Kernix::Ref<Zulat::MethodFault>(new Uq::Fault::CancelSnapshotRequired()), false}};
   int n = 0;
   for (const Case& c : cases) {
      Outcome out;
      Kernix::Ref<CancelSnapshotLro> op(new CancelSnapshotLro(group.get(), out.Done()));
      // Cancelling a snapshot is itself cleanup, and the operation reports that it cannot be
      // cancelled.
      EXPECT_FALSE(op->IsCancellable());
      (void)op->Run();
      const std::string task = "cancel-" + std::to_string(++n);
      if (c.fault)
         daemon.Fail(task, c.fault);
      else
         daemon.Succeed(task);
      EXPECT_EQ(!out.Get(), c.ok) << n;
   }
}

TEST_F(SourceGroupOps, CancelSnapshotAsksAgainWhenTheTaskIsLost)
{
   Outcome out;
   Kernix::Ref<CancelSnapshotLro> op(new CancelSnapshotLro(group.get(), out.Done()));
   (void)op->Run();
   // The daemon no longer knows the task, so its outcome is open. The operation repeats the
   // request as cancel-2 instead of guessing.
   daemon.Lose("cancel-1");
   daemon.Succeed("cancel-2");
   EXPECT_OK(out.Get());
}

TEST_F(SourceGroupOps, DeactivationSucceedsWhateverTheTransportSays)
{
   // The transport's refusal is swallowed: the operation still succeeds and the group's connected
   // flag is cleared, so the group does not count as connected after a failed teardown.
   transport.deactivateError = TavError::New().Comment("transport refused");
   Outcome out;
   Kernix::Ref<DeactivateGroupLro> op(new DeactivateGroupLro(group.get(), out.Done()));
   (void)op->Run();
   EXPECT_OK(out.Get());
   EXPECT_EQ(transport.deactivations.load(), 1);
   ReadLock lock(group->Lock());
   EXPECT_FALSE(group->IsConnectedLocked());
}

// A reconnect would try again after a failed step. Once cancelled it lets the running step finish
// and ends with that step's error.
TEST_F(SourceGroupOps, CancelledReconnectEndsWithItsStepsErrorInsteadOfRetrying)
{
   transport.beginError = TavError::New().Comment("target refused");
   Outcome out;
   Kernix::Ref<ReconnectGroupLro> op(new ReconnectGroupLro(group.get(), out.Done()));
   EXPECT_EQ(op->Executor()->GetOpId(), "recg-group-1");
   (void)op->Run();
   // Holding the read open places the cancel in the middle of the activation. The begin that
   // follows is refused, and one begin in total shows that no second round started.
   FakeDaemon::Followed read = daemon.Wait("read-1"); // the activation runs
   op->Cancel();
   Kernix::Ref<Orv::TaskInfo> info(new Orv::TaskInfo());
   info->state = Orv::TaskInfo::success;
   read.done(info.get(), nullptr);
   TavError err = out.Get();
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("target refused"), std::string::npos) << err.Summarize();
   EXPECT_EQ(transport.begins.size(), 1u);
   EXPECT_EQ(transport.deactivations.load(), 1);
}

// Follows one activation through read, begin, update and completion. Device 2000 gets a new answer
// from the target and device 2001 none, which shows how the two sources of generations are merged.
TEST_F(SourceGroupOps, ActivationReadsStoresAndAppliesGenerations)
{
   {
      WriteLock lock(group->Lock());
      // Both full sync marks are cleared first, so that the mark found on 2000 at the end can only
      // come from this activation.
      group->SetConnectedLocked(false);
      group->ConfiguredDisksLocked().FindKey(2000)->needsFullSync = false;
      group->ConfiguredDisksLocked().FindKey(2001)->needsFullSync = false;
   }
   // The target answers for disk-a alone, which is device 2000: previous generation 6, current 10,
   // against the 5 and 9 that the daemon holds.
   transport.answerDisks = {{"disk-a", 6, 10, true}};
   Outcome out;
   Kernix::Ref<ActivateGroupLro> op(new ActivateGroupLro(group.get(), out.Done()));
   (void)op->Run();
   // Builds the daemon's answer to the read: one item per disk, with the device key and a
   // "diskGenerations" value written as "previous,current".
   Zulat::SoapNode result("returnval");
   Zulat::SoapNode& options = result.Add(Zulat::SoapNode("persistentOptions"));
   for (auto [key, value] : {std::pair{2000, "5,9"}, {2001, "1,2"}}) {
      Zulat::SoapNode item("item");
      item.AddInt("deviceKey", key);
      Zulat::SoapNode kv("kv");
      kv.Add("key", "diskGenerations");
      kv.Add("value", value);
      item.Add(std::move(kv));
      options.Add(std::move(item));
   }
   daemon.Succeed("read-1", result);
   {
      std::unique_lock<std::mutex> g(daemon.lock);
      // Waits up to 20 seconds for the update to be under way. That is the moment between the
      // target's answer and the daemon's confirmation, where the group must not show the answer
      // yet.
      daemon.changed.wait_for(g, seconds(20), [&] { return daemon.followed.count("update-1") != 0; });
   }
   {
      ReadLock lock(group->Lock());
      EXPECT_FALSE(group->ConfiguredDisksLocked().FindKey(2000)->needsFullSync)
         << "the target's answer waits for the daemon to hold it";
   }
   daemon.Succeed("update-1");
   EXPECT_OK(out.Get());

   ASSERT_EQ(transport.begins.size(), 1u);
   const BeginOp::Spec& spec = *transport.begins[0];
   EXPECT_TRUE(spec.secure) << "always secure";
   EXPECT_FALSE(spec.compress);
   ASSERT_EQ(spec.disks->size(), 2u);
   // The begin carries what was read from the daemon, 5 and 9; the target's 6 and 10 come back as
   // its answer.
   EXPECT_EQ((*spec.disks)[0]->previousGeneration, 5);
   EXPECT_EQ((*spec.disks)[0]->currentGeneration, 9);
   ASSERT_EQ(transport.updates.size(), 1u);
   const auto& stored = transport.updates[0].persistentOptions.at(0).persistentDataItems;
   ASSERT_EQ(stored.size(), 2u);
   // The update writes every disk, not just the changed one: 2000 with the target's "6,10", and
   // 2001, without an answer, with its old "1,2".
   EXPECT_EQ(stored[0].items.at(0).value, "6,10");
   EXPECT_EQ(stored[1].items.at(0).value, "1,2");

   ReadLock lock(group->Lock());
   EXPECT_TRUE(group->IsConnectedLocked());
   EXPECT_EQ(group->GetStateLocked(), static_cast<uint32_t>(GROUP_STATE_INACTIVE));
   EXPECT_TRUE(group->ConfiguredDisksLocked().FindKey(2000)->needsFullSync);
   EXPECT_EQ(group->ConfiguredDisksLocked().FindKey(2000)->currentGeneration, 10u);
   EXPECT_EQ(transport.deactivations.load(), 0);
}

// With generations already set on all disks the activation skips the read and goes from the begin
// to the update.
TEST_F(SourceGroupOps, ActivationWithKnownGenerationsReadsNothing)
{
   {
      WriteLock lock(group->Lock());
      for (auto& [key, disk] : group->ConfiguredDisksLocked()) {
         disk.previousGeneration = 1;
         disk.currentGeneration = 2;
      }
   }
   Outcome out;
   Kernix::Ref<ActivateGroupLro> op(new ActivateGroupLro(group.get(), out.Done()));
   (void)op->Run();
   daemon.Succeed("update-1");
   EXPECT_OK(out.Get());
   EXPECT_EQ(transport.reads.size(), 0u);
}

TEST_F(SourceGroupOps, ActivationOfDisksTheDaemonHoldsNothingForGoesOnWithZeroGenerations)
{
   Outcome out;
   Kernix::Ref<ActivateGroupLro> op(new ActivateGroupLro(group.get(), out.Done()));
   (void)op->Run();
   // The daemon's answer for a machine never activated: an empty value, and
   // an item without its key/value.
   Zulat::SoapNode result("returnval");
   Zulat::SoapNode& options = result.Add(Zulat::SoapNode("persistentOptions"));
   for (int key : {2000, 2001}) {
      Zulat::SoapNode item("item");
      item.AddInt("deviceKey", key);
      // Device 2000 gets a key with an empty value and 2001 no key at all. The parser refuses an
      // empty text, yet the activation treats both as nothing stored and begins with 0 and 0.
      if (key == 2000) {
         Zulat::SoapNode kv("kv");
         kv.Add("key", "diskGenerations");
         kv.Add("value", "");
         item.Add(std::move(kv));
      }
      options.Add(std::move(item));
   }
   daemon.Succeed("read-1", result);
   {
      std::unique_lock<std::mutex> g(daemon.lock);
      daemon.changed.wait_for(g, seconds(20), [&] { return daemon.followed.count("update-1") != 0; });
   }
   daemon.Succeed("update-1");
   EXPECT_OK(out.Get());
   ASSERT_EQ(transport.begins.size(), 1u);
   ASSERT_EQ(transport.begins[0]->disks->size(), 2u);
   for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ((*transport.begins[0]->disks)[i]->previousGeneration, 0);
      EXPECT_EQ((*transport.begins[0]->disks)[i]->currentGeneration, 0);
   }
}

TEST_F(SourceGroupOps, ActivationFailuresAndTheUndoAtTheTransport)
{
   {
      // Known generations keep the read out of both activations below, so each failure comes from
      // the transport step under test. State NONE is set so that its return can be told from
      // INACTIVE.
      WriteLock lock(group->Lock());
      for (auto& [key, disk] : group->ConfiguredDisksLocked()) {
         disk.previousGeneration = 1;
         disk.currentGeneration = 2;
      }
      group->SetStateLocked(GROUP_STATE_NONE);
      group->SetConnectedLocked(false);
   }
   // A refused begin leaves nothing to undo.
   transport.beginError = TavError::New().Comment("target refused");
   {
      Outcome out;
      Kernix::Ref<ActivateGroupLro> op(new ActivateGroupLro(group.get(), out.Done()));
      (void)op->Run();
      EXPECT_ERR(out.Get());
      EXPECT_EQ(transport.deactivations.load(), 0);
      // After a refused begin the group stays in ACTIVATING, and the second activation starts from
      // there. That one, failing at its completion, ends in NONE.
      EXPECT_EQ(State(), static_cast<uint32_t>(GROUP_STATE_ACTIVATING));
   }
   // A refused completion is undone and the group's state comes back.
   transport.beginError = TavError::NONE;
   transport.completeError = TavError::New().Comment("complete refused");
   {
      Outcome out;
      Kernix::Ref<ActivateGroupLro> op(new ActivateGroupLro(group.get(), out.Done()));
      (void)op->Run();
      // Still number one: the first activation failed at its begin and never got as far as an
      // update.
      daemon.Succeed("update-1");
      TavError err = out.Get();
      ASSERT_ERR(err);
      EXPECT_NE(err.Summarize().find("complete refused"), std::string::npos) << err.Summarize();
      EXPECT_GE(transport.deactivations.load(), 1);
      EXPECT_EQ(State(), static_cast<uint32_t>(GROUP_STATE_NONE));
      ReadLock lock(group->Lock());
      EXPECT_FALSE(group->IsConnectedLocked());
   }
}

// Text that is present but unreadable stops the activation, unlike an empty value. It fails before
// the begin, so the transport has neither a connection to set up nor one to undo.
TEST_F(SourceGroupOps, ActivationFailsOnUnreadableGenerations)
{
   Outcome out;
   Kernix::Ref<ActivateGroupLro> op(new ActivateGroupLro(group.get(), out.Done()));
   (void)op->Run();
   Zulat::SoapNode result("returnval");
   Zulat::SoapNode& options = result.Add(Zulat::SoapNode("persistentOptions"));
   Zulat::SoapNode item("item");
   item.AddInt("deviceKey", 2000);
   Zulat::SoapNode kv("kv");
   kv.Add("key", "diskGenerations");
   kv.Add("value", "5,x");
   item.Add(std::move(kv));
   options.Add(std::move(item));
   daemon.Succeed("read-1", result);
   EXPECT_ERR(out.Get());
   EXPECT_EQ(transport.begins.size(), 0u);
   EXPECT_EQ(transport.deactivations.load(), 0);
}

TEST_F(SourceGroupOps, FullSyncRestartsAfterCancellingASnapshotInProgress)
{
   Outcome out;
   Kernix::Ref<FullSyncLro> op(new FullSyncLro(group.get(), true, out.Done()));
   EXPECT_EQ(op->Executor()->GetOpId(), "fs-group-1");
   (void)op->Run();
   Kernix::Ref<Uq::Fault::SnapshotInProgress> busy(new Uq::Fault::SnapshotInProgress());
   busy->activeId = "snapshot-old";
   daemon.Fail("sync-1", Kernix::Ref<Zulat::MethodFault>(busy.get()));
   // Taken before the failure is handed over, so the measured time cannot come out shorter than
   // the real wait. The 900 ms bound leaves some slack below the one second pause.
   const auto cancelFailed = std::chrono::steady_clock::now();
   daemon.Fail("cancel-1", Kernix::Ref<Zulat::MethodFault>(new Uq::Fault::CancelSnapshotRequired()));
   FakeDaemon::Followed sync = daemon.Wait("sync-2");
   // A failed cancel leaves the snapshot: the next start waits a second.
   EXPECT_GE(std::chrono::steady_clock::now() - cancelFailed, std::chrono::milliseconds(900));
   // The restarted sync reports progress as usual: 40 lies within the clamp and passes unchanged.
   sync.progress(40);
   uint32_t percent = 0;
   op->GetState(nullptr, &percent);
   EXPECT_EQ(percent, 40u);
   Kernix::Ref<Orv::TaskInfo> info(new Orv::TaskInfo());
   info->state = Orv::TaskInfo::success;
   sync.done(info.get(), nullptr);
   EXPECT_OK(out.Get()) << "the cancel's failure does not stop the full sync";
   EXPECT_EQ(daemon.cancelledSnapshots, std::vector<std::string>{"snapshot-old"});
}

// The same plain fault with both values of the constructor's flag: with true the full sync ends at
// once, with false it starts another sync by itself.
TEST_F(SourceGroupOps, FullSyncFromTheSystemRetriesWhatTheServerGivesUpOn)
{
   Kernix::Ref<Zulat::MethodFault> plain(new Uq::Fault::OperationInterrupted());
   {
      Outcome out;
      Kernix::Ref<FullSyncLro> op(new FullSyncLro(group.get(), true, out.Done()));
      (void)op->Run();
      daemon.Fail("sync-1", plain);
      EXPECT_ERR(out.Get()) << "a server-started full sync ends on a plain error";
   }
   {
      Outcome out;
      Kernix::Ref<FullSyncLro> op(new FullSyncLro(group.get(), false, out.Done()));
      (void)op->Run();
      // The numbering runs on from the first block, so this operation's first sync is sync-2 and
      // its retry sync-3.
      daemon.Fail("sync-2", plain);
      daemon.Succeed("sync-3");
      EXPECT_OK(out.Get());
   }
}

TEST_F(SourceGroupOps, FullSyncWithNothingToSyncEndsAtOnce)
{
   {
      WriteLock lock(group->Lock());
      // Without configured disks there is nothing to ask for: the operation succeeds with no sync
      // request, so the test answers no daemon task.
      group->ConfiguredDisksLocked().Clear();
   }
   Outcome out;
   Kernix::Ref<FullSyncLro> op(new FullSyncLro(group.get(), true, out.Done()));
   (void)op->Run();
   TavError err = out.Get();
   EXPECT_OK(err);
   EXPECT_EQ(daemon.counts["sync"], 0);
}

} // namespace
