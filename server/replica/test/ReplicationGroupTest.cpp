// The group object over a real group database: configuration-update checks
// and writes, pause, release and the destroy-operation guard.
#include "server/replica/ReplicationGroupImpl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <optional>
#include <thread>

#include <sqlite3.h>

#include "platform/zulat/Fault.h"
#include "platform/zulat/DateTime.h"
#include "platform/zulat/PropertyProvider.h"
#include "platform/zulat/Soap.h"
#include "server/db/BackupModeOptions.h"
#include "server/db/BackupStateHolder.h"
#include "server/db/DbEngineCache.h"
#include "server/db/DistDb.h"
#include "server/db/GroupMapCache.h"
#include "server/lro/LroRegistry.h"
#include "server/lro/TavLro.h"
#include "server/replica/ReplicaTaskManager.h"
#include "server/replica/BaseGroupImplOptions.h"
#include "server/replica/ReplicationGroupImplOptions.h"
#include "server/replica/test/GroupObjectFixture.h"
#include "shared/TavLogger.h"
#include "shared/ZulatObjMemoryConsumption.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/TempGroup.h"

using namespace TavServer;

namespace {

using GroupObject::FaultOf;

// Gives the property a fault blames, for direct comparison. A null fault or one of another type
// becomes a marker text that no expected value equals, and an InvalidArgument that names no
// property gives the empty string.
std::string InvalidProperty(const Kernix::Ref<Zulat::MethodFault>& fault)
{
   auto* ia = dynamic_cast<Zulat::Fault::InvalidArgument*>(fault.get());
   return ia ? ia->invalidProperty.GetValueOr(std::string()) : std::string("<not an invalid-argument fault>");
}

class ReplicationGroupTest : public ::testing::Test {
protected:
   // Prepares the group on disk but does not create the group object, so that a test can first
   // write the rows it wants and then call Load.
   void SetUp() override
   {
      GroupObject::MakeLoadedGroup(_root.Path(), "ds-", "grp-", {{"d1", 1 << 20}}, _datastore, _group, _gid);
   }
   // Builds the group object from the database as it stands.
   void Load()
   {
      // The removal callback just counts, which lets tests check that a group is reported removed
      // exactly once, even when the removal is repeated.
      ASSERT_OK(ReplicationGroupImpl::Create(
         _gid, [this](const Kernix::Ref<GroupState>&, const Kernix::Ref<ReplicationGroupImpl>&) { ++_removed; }, 7,
         _obj));
      ASSERT_TRUE(_obj);
   }
   // Drains background work before the release and again after it, so that nothing still uses the
   // group when the members are destroyed. Tests that have removed or released the group
   // themselves set _obj to null to skip the release.
   void TearDown() override
   {
      TavTest::DrainGroupWork();
      if (_obj) {
         _obj->ReleaseInt(false).Ignored();
      }
      TavTest::DrainGroupWork();
   }

   // Sets the RPO and nothing else. Passing it unchanged therefore also says that the group has no
   // retention policy, which one test uses to drop the policy.
   Kernix::Ref<Tav::Replica::ReplicationConfig> Config(int32_t rpo)
   {
      Kernix::Ref<Tav::Replica::ReplicationConfig> c(new Tav::Replica::ReplicationConfig());
      c->rpo = rpo;
      return c;
   }
   // The group row through the server's own database handle.
   DbGroupInfo Row()
   {
      DbGroupInfo row;
      // EXPECT rather than ASSERT, because an ASSERT returns without a value and cannot be used in
      // a function that returns one. After a failure the caller gets a row with default values.
      EXPECT_OK(DistDb::RouteAnd(_gid, [&](DistDb& db) { return db.GetGroupInfo(_gid, row); }));
      return row;
   }
   // Waits for the background update to reach the database.
   bool WaitFor(const std::function<bool(const DbGroupInfo&)>& done)
   {
      // Reads the row afresh on every pass, 200 passes 20 ms apart, so about 4 s at the least
      // before it gives up. The caller has to check the result, as running out of time is not a
      // failure here.
      for (int i = 0; i < 200; ++i) {
         if (done(Row())) {
            return true;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return false;
   }

   // Completed instances i1 (the oldest) .. in<count>, one a day; those in
   // prepared are marked prepared.
   void AddCompletedInstances(int count, const std::set<int>& prepared = {})
   {
      ASSERT_OK(DistDb::RouteAnd(_gid, [&](DistDb& db) {
         for (int i = 1; i <= count; ++i) {
            // Filled in by StartNewInstance and needed by the calls that complete and mark the
            // same instance.
            DbKey key;
            const Timestamp start(1767225600 + i * 86400, 0);
            // Appending the number after the zero gives a valid date for one digit only, so count
            // must stay below 10.
            const std::string snap = std::string("2026-01-0").append(std::to_string(i)).append(" 00:00:00 UTC");
            const std::string label = std::string("i").append(std::to_string(i));
            if (TavError err = db.StartNewInstance(_gid, label, i, 0, 0, start, snap, key)) {
               return err;
            }
            // The transferred size is 100 times the number, which tells the instances apart by
            // their statistics. An error leaves the lambda at once and reaches the ASSERT_OK
            // around it.
            if (TavError err = db.CompleteInstance(_gid, key, 100 * i, start, start, 1, 0, false, false)) {
               return err;
            }
            if (prepared.count(i) != 0) {
               if (TavError err = db.MarkInstancePrepared(_gid, key)) {
                  return err;
               }
            }
         }
         return TavError::NONE;
      }));
   }
   // Has to run before Load, because the group object takes its kind from the stored policy when
   // it is created.
   void MakeIndependent()
   {
      Kernix::Ref<Tav::Replica::IndependentRetentionPolicy> policy(new Tav::Replica::IndependentRetentionPolicy());
      policy->providerUuid = "provider-1";
      ASSERT_OK(DistDb::RouteAnd(
         _gid, [&](DistDb& db) { return db.SetGroupRetentionPolicy(_gid, RetentionPolicyRef(policy.get())); }));
   }
   // Counts the rows in the database, not the object's list, so tests can tell what was really
   // deleted.
   size_t StoredInstances()
   {
      std::vector<DbGroupInstance> rows;
      EXPECT_OK(
         DistDb::RouteAnd(_gid, [&](DistDb& db) { return db.GetGroupInstances(_gid, DbInstanceFilter(), rows); }));
      return rows.size();
   }

   // Declared first and so destroyed last: members go in reverse order, and the group object and
   // its database must be gone before the directory under them.
   TavTest::TempDir _root{"tav-replgrp"};
   std::string _datastore;
   std::unique_ptr<TavTest::TempGroup> _group;
   Tav_UUID _gid{};
   Kernix::Ref<ReplicationGroupImpl> _obj;
   // How often the removal callback passed to Create has run.
   int _removed = 0;
};

TEST_F(ReplicationGroupTest, RefusedConfigurationsChangeNothing)
{
   Load();
   ASSERT_TRUE(_obj);
   Kernix::Ref<Tav::Replica::IndependentRetentionPolicy> independent(new Tav::Replica::IndependentRetentionPolicy());
   independent->providerUuid = "provider-1";
   struct Case {
      const char* name;
      int32_t rpo;
      Tav::Replica::RetentionPolicy* policy;
      std::optional<int32_t> maxIncremental;
      const char* property; // of the InvalidArgument fault
   };
   // The values sit right at the edges: 1441 is one more than the 1440 minutes of a day, 0 and 251
   // lie on either side of 1 to 250. In each case one field is wrong, so the property in the fault
   // shows which check refused it.
   const Case cases[] = {
      {"rpo above a day", 1441, nullptr, std::nullopt, "newRpo"},
      {"negative rpo", -1, nullptr, std::nullopt, "newRpo"},
      {"to an independent policy", 10, independent.get(), std::nullopt, "retentionPolicy"},
      // What a group's creation refuses: 1 to 250.
      {"no incremental snapshots", 10, nullptr, 0, "maxIncrementalSnapshots"},
      {"negative incremental snapshots", 10, nullptr, -1, "maxIncrementalSnapshots"},
      {"251 incremental snapshots", 10, nullptr, 251, "maxIncrementalSnapshots"},
      {"100000 incremental snapshots", 10, nullptr, 100000, "maxIncrementalSnapshots"},
   };
   const int64_t rpoBefore = Row().rpo;
   const int64_t incrementalBefore = Row().maxIncrementalSnapshots;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Kernix::Ref<Tav::Replica::ReplicationConfig> config = Config(c.rpo);
      config->policy = c.policy;
      if (c.maxIncremental) {
         config->maxIncrementalSnapshots = *c.maxIncremental;
      }
      // A fresh reference for each case. It must stay null, since a refusal comes from the call
      // itself and leaves no task behind.
      Kernix::Ref<Zulat::MoRef> task;
      Kernix::Ref<Zulat::MethodFault> fault = FaultOf([&] { _obj->UpdateRepConfigV2(config.get(), task); });
      ASSERT_TRUE(fault);
      EXPECT_EQ(InvalidProperty(fault), c.property);
      EXPECT_FALSE(task);
   }
   // The older call refuses even a configuration whose RPO of 10 is valid.
   EXPECT_TRUE(FaultOf([&] { _obj->UpdateRepConfig(Config(10).get()); }));
   // Gives an update that was started by mistake the time to reach the database; without the wait
   // the row would look unchanged either way.
   std::this_thread::sleep_for(std::chrono::milliseconds(100));
   EXPECT_EQ(Row().rpo, rpoBefore);
   EXPECT_EQ(Row().maxIncrementalSnapshots, incrementalBefore);
   // The limits themselves are taken.
   for (int32_t n : {1, 250}) {
      // Keeps the stored RPO, so that the snapshot limit is the one value this update is watched
      // for.
      Kernix::Ref<Tav::Replica::ReplicationConfig> config = Config(static_cast<int32_t>(rpoBefore));
      config->maxIncrementalSnapshots = n;
      Kernix::Ref<Zulat::MoRef> task;
      _obj->UpdateRepConfigV2(config.get(), task);
      EXPECT_TRUE(WaitFor([n](const DbGroupInfo& row) { return row.maxIncrementalSnapshots == n; })) << n;
   }
}

// A configuration without a policy leaves the group with what its row reads
// back as, so that the group is the same before and after a restart.
TEST_F(ReplicationGroupTest, DroppingThePolicyHoldsWhatARestartReads)
{
   Load();
   ASSERT_TRUE(_obj);
   Kernix::Ref<Tav::Replica::RetentionPolicy> tiers(new Tav::Replica::RetentionPolicy());
   Kernix::Ref<Tav::Replica::RetentionPolicy::Tier> tier(new Tav::Replica::RetentionPolicy::Tier());
   tier->granularityMinutes = 60;
   tier->numSlots = 4;
   // One tier is enough to tell the policy from an empty one, as both waits below look at the
   // number of tiers.
   tiers->GetTiers()->items.push_back(tier);
   Kernix::Ref<Tav::Replica::ReplicationConfig> config = Config(15);
   config->policy = tiers.get();
   Kernix::Ref<Zulat::MoRef> task;
   _obj->UpdateRepConfigV2(config.get(), task);
   // The first update must be stored before the next is sent; otherwise the wait for an empty
   // policy could be met by the row as it was before either.
   ASSERT_TRUE(WaitFor([](const DbGroupInfo& row) {
      return row.retentionPolicy && row.retentionPolicy->tiers && row.retentionPolicy->tiers->items.size() == 1;
   }));
   _obj->UpdateRepConfigV2(Config(15).get(), task);
   ASSERT_TRUE(WaitFor([](const DbGroupInfo& row) {
      return row.retentionPolicy && (!row.retentionPolicy->tiers || row.retentionPolicy->tiers->items.empty());
   }));
   // The row and the object in memory are not changed at the same instant, so the object is polled
   // separately, for about 1 s.
   Kernix::Ref<Tav::Replica::ReplicationConfig> shown;
   for (int i = 0; i < 100; ++i) {
      _obj->GetRepConfig(shown);
      if (shown->policy && (!shown->policy->tiers || shown->policy->tiers->items.empty())) {
         break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   const DbGroupInfo row = Row();
   ASSERT_TRUE(shown->policy);
   // Compares the configuration in memory with the row, which is what a restart would build the
   // group from.
   EXPECT_TRUE(shown->policy->_IsEqual(row.retentionPolicy.get(), false));
}

// A changed RPO recomputes the published violation at once: watchers see it
// without waiting for a timer the old RPO would have set.
TEST_F(ReplicationGroupTest, AnRpoChangePublishesTheViolation)
{
   ASSERT_OK(DistDb::RouteAnd(_gid, [&](DistDb& db) {
      DbKey key;
      // Puts the start 20 * 60 = 1200 s in the past. The instance is stored before Load, so the
      // group knows of it from the beginning.
      const Timestamp start(static_cast<int64_t>(std::time(nullptr)) - 20 * 60, 0);
      TavError err = db.StartNewInstance(_gid, "i1", 1, 0, 0, start, "", key);
      return err ? err : db.CompleteInstance(_gid, key, 100, start, start, 1, 0, false, false);
   }));
   Load();
   ASSERT_TRUE(_obj);
   // The listener may be called on the thread that runs the update while the test reads the
   // counter, so both take this lock.
   std::mutex lock;
   int assigned = 0;
   const std::string moId = _obj->GetMoId();
   const uint64_t listener = Zulat::PropertyCollector::Get().AddListener([&](const Zulat::PropertyUpdate& u) {
      if (u.moId != moId) {
         return;
      }
      std::lock_guard<std::mutex> g(lock);
      for (const Zulat::PropertyChange& c : u.changes) {
         // Counts publications, not values: the value may be the same as before, as 0 can be in
         // the first step, and a publication is still expected.
         assigned += c.path == "currentRpoViolation" ? 1 : 0;
      }
   });
   // 20 minutes old: within 30, 10 past 10, nothing to track at 0.
   const struct {
      int32_t rpo;
      int violation;
   } steps[] = {{30, 0}, {10, 10}, {0, 0}};
   for (const auto& step : steps) {
      SCOPED_TRACE(step.rpo);
      {
         std::lock_guard<std::mutex> g(lock);
         // Cleared before the update is sent, so that a publication from an earlier step cannot
         // satisfy this one.
         assigned = 0;
      }
      Kernix::Ref<Zulat::MoRef> task;
      _obj->UpdateRepConfigV2(Config(step.rpo).get(), task);
      ASSERT_TRUE(WaitFor([&](const DbGroupInfo& row) { return row.rpo == step.rpo; }));
      bool seen = false;
      // The stored RPO does not prove that the violation has been published yet, so the test waits
      // for up to about 2 s more.
      for (int i = 0; i < 200 && !seen; ++i) {
         {
            std::lock_guard<std::mutex> g(lock);
            seen = assigned > 0;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(seen) << "no currentRpoViolation change published";
      Kernix::Optional<int> now = _obj->GetCurrentRpoViolation();
      // The value is set even where it is 0: with an instance 20 minutes old, an RPO of 30 gives
      // 0, one of 10 gives 20 - 10 = 10, and an RPO of 0 gives 0 again.
      ASSERT_TRUE(now.IsSet());
      EXPECT_EQ(now.GetValue(), step.violation);
   }
   // The listener refers to local variables and must be gone before they are.
   Zulat::PropertyCollector::Get().RemoveListener(listener);
}

TEST_F(ReplicationGroupTest, ReconfigurePauseAndRelease)
{
   Load();
   ASSERT_TRUE(_obj);
   // A day is the longest RPO; encryption moves the group to secure sessions.
   Kernix::Ref<Tav::Replica::ReplicationConfig> config = Config(1440);
   config->clientEncryptionRequired = true;
   config->autoPin = true;
   config->trustedSite = "site-b";
   Kernix::Ref<Zulat::MoRef> task;
   _obj->UpdateRepConfigV2(config.get(), task);
   // All four fields are awaited in one condition, so a row that holds only part of the update
   // does not pass.
   ASSERT_TRUE(WaitFor([](const DbGroupInfo& row) {
      return row.rpo == 1440 && row.clientEncryptionReq && row.autoPin && row.trustedSite == "site-b";
   }));
   // The object may follow the database a moment later, so its own answer is polled as well.
   for (int i = 0; i < 100 && !_obj->RequiresSecureConnection(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   EXPECT_TRUE(_obj->RequiresSecureConnection());
   // The interface reached through the group state must give the new values too, as it stands for
   // the same group.
   Kernix::Ref<GroupInternalInterface> viaState = _obj->GetGroupState()->GetGroupInterface();
   ASSERT_TRUE(viaState);
   EXPECT_TRUE(viaState->RequiresSecureConnection());
   EXPECT_EQ(viaState->GetTrustedSite(), "site-b");
   EXPECT_EQ(viaState->GetRpo(), 1440u);

   // The longest pause is 2^31 - 1 s (68 years): a longer or negative one is
   // refused before anything starts, and the longest one does not wrap into
   // a pause that ends at once.
   const struct {
      long duration;
      bool accepted;
   } pauses[] = {
      {-1L, false},
      {2147483648L, false},
      {9200000000000L, false}, // what the timer's nanoseconds could never hold
      {std::numeric_limits<long>::max(), false},
      {2147483647L, true},
   };
   for (const auto& p : pauses) {
      SCOPED_TRACE(p.duration);
      Kernix::Ref<Zulat::MoRef> pauseTask;
      Kernix::Ref<Zulat::MethodFault> fault = FaultOf([&] { _obj->PauseReplication(p.duration, pauseTask); });
      if (!p.accepted) {
         EXPECT_EQ(InvalidProperty(fault), "duration");
         EXPECT_FALSE(pauseTask);
         EXPECT_FALSE(_obj->Configuration().IsReplicationPaused());
         continue;
      }
      EXPECT_FALSE(fault);
      EXPECT_TRUE(pauseTask);
      // A duration that had wrapped to a negative or very small one would have ended the pause
      // within this time.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_TRUE(_obj->Configuration().IsReplicationPaused());
   }
   // A long pause replaced by a short one ends with the short one.
   _obj->Configuration().DoPauseReplication(600);
   EXPECT_TRUE(_obj->Configuration().IsReplicationPaused());
   // A duration of 0 replaces the 600 s and ends the pause, though not necessarily before the call
   // returns, so the end is polled for.
   _obj->Configuration().DoPauseReplication(0);
   bool ended = false;
   for (int i = 0; i < 200 && !ended; ++i) {
      ended = !_obj->Configuration().IsReplicationPaused();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   EXPECT_TRUE(ended);

   // Shows that the handler exists while the group is loaded, so that its absence after the
   // release means something.
   ASSERT_TRUE(GroupClientHandler::Find(_gid));
   ASSERT_OK(_obj->ReleaseInt(true));
   EXPECT_EQ(_removed, 1);
   EXPECT_FALSE(GroupClientHandler::Find(_gid));
   EXPECT_FALSE(ReplicationGroupImpl::Lookup(_gid));
   // A second release of a released group succeeds at once.
   EXPECT_OK(_obj->ReleaseInt(true));
   EXPECT_EQ(_removed, 1);
   // TearDown then has no group left to release.
   _obj = nullptr;
}

TEST_F(ReplicationGroupTest, ReleaseIsRefusedWhileAnotherDestroyOperationRuns)
{
   Load();
   ASSERT_TRUE(_obj);
   EXPECT_OK(_obj->SetDestroyOp("Remove"));
   bool recorded = false;
   _obj->TrySetDestroyOp("Remove", &recorded);
   EXPECT_TRUE(recorded);
   // Naming the operation that is already recorded is accepted again; it is the release below that
   // meets a different one and fails with TaskInProgress.
   EXPECT_OK(_obj->SetDestroyOp("Remove"));
   TavError err = _obj->ReleaseInt(true);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::TaskInProgress);
   // The refusal comes before any teardown: no callback has run and the client handler is still
   // there.
   EXPECT_EQ(_removed, 0);
   EXPECT_TRUE(GroupClientHandler::Find(_gid));
   // The teardown the test's release would do.
   _obj->ReleaseFailedLoad();
   _obj = nullptr;
}

// The fault a task ended with, once it ended (null: it did not within 10 s
// or ended well).
Kernix::Ref<Zulat::MethodFault> TaskFault(const Kernix::Ref<Zulat::MoRef>& task)
{
   // A call that was refused outright gives no task, so there is nothing to wait for.
   if (!task) {
      return nullptr;
   }
   for (int i = 0; i < 1000; ++i) {
      // Looks the task up again on every pass; while it is not found, info stays null and the loop
      // goes on waiting.
      auto* t = dynamic_cast<Tav::Replica::Task*>(LookupServerObject(task->GetId()).get());
      Kernix::Ref<Tav::Replica::TaskInfo> info;
      if (t != nullptr) {
         t->GetInfo(info);
      }
      if (info && info->state == Tav::Replica::TaskInfo::State::error) {
         return info->error;
      }
      if (info && info->state == Tav::Replica::TaskInfo::State::success) {
         return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   return nullptr;
}

// Gives the reason of a GroupDestructionPending fault. Other faults, and null, become a text with
// the fault's type, so a failed comparison shows what came instead.
std::string DestructionReason(const Kernix::Ref<Zulat::MethodFault>& fault)
{
   auto* pending = dynamic_cast<Tav::Replica::Fault::GroupDestructionPending*>(fault.get());
   return pending != nullptr ? pending->reason
                             : std::string("not GroupDestructionPending: ") +
                                  (fault ? fault->_GetDataType()->GetName() : std::string("no fault"));
}

// Removals of one group never wait for each other: one started while
// another runs fails at once with GroupDestructionPending and the running
// one's reason, whether its body starts or the registry, the group marked
// as going away, does not let it start at all.
TEST_F(ReplicationGroupTest, ARemovalStartedWhileAnotherRunsIsRefusedWithItsReason)
{
   // TaskFault finds tasks by their id, and it is the task manager that makes them reachable. The
   // fixture does not create one, so this test does, before the first operation.
   ReplicaTaskManager::Create();
   Load();
   ASSERT_TRUE(_obj);
   // Records the operation by hand without running it. The expected reason is this name with
   // "Pending" added.
   ASSERT_OK(_obj->Removal().BeginDestroyOp("Unconfigure"));
   Kernix::Ref<Zulat::MoRef> task;
   // The refusal does not come as a fault of the call; it ends the task that the call returns.
   _obj->Remove(Kernix::Optional<bool>(), task);
   EXPECT_EQ(DestructionReason(TaskFault(task)), "UnconfigurePending");
   // A release meets the same recorded operation but ends with TaskInProgress instead.
   _obj->Release(task);
   Kernix::Ref<Zulat::MethodFault> release = TaskFault(task);
   EXPECT_TRUE(dynamic_cast<Tav::Replica::Fault::TaskInProgress*>(release.get()))
      << (release ? release->_GetDataType()->GetName() : "no fault");

   // One operation of the group runs; the group goes away around it.
   std::promise<void> letGo;
   // A shared future can be copied into the lambda that is the operation's body, which a plain
   // future cannot.
   std::shared_future<void> released = letGo.get_future().share();
   std::atomic<bool> running{false};
   // Its body reports that it runs and then waits until the test lets it go, which keeps an
   // operation of the group alive for as long as needed.
   Kernix::Ref<TavLro> blocker(new GroupRoleLro<GroupRemoval>(
      "BlockerLro", GroupRoleRef<GroupRemoval>(Kernix::Ref<Kernix::Object>(_obj.get()), _gid, _obj->Removal()),
      [&running, released](GroupRemoval&, TavLro& op) {
         running = true;
         released.wait();
         op.SetResult(LroResult(TavError::NONE));
      }));
   std::promise<void> ended;
   blocker->RunInBackground([&ended](TavError) { ended.set_value(); });
   // The blocker has to be inside its body before the registry is asked to wait; otherwise it
   // might not have been let start.
   for (int i = 0; i < 500 && !running; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   ASSERT_TRUE(running);
   // The blocker is passed as the one operation not to wait for, so the call returns while it
   // still runs. From then on the registry starts no operation for this group.
   GetLroRegistry().WaitForGroupLros(_gid, blocker.get());
   _obj->Unconfigure(task);
   EXPECT_EQ(DestructionReason(TaskFault(task)), "UnconfigurePending") << "refused by the registry";
   // The blocker has to end inside the test, as its completion callback uses the local promise
   // ended.
   letGo.set_value();
   ended.get_future().wait();
   // Clears the operation recorded at the beginning, so that TearDown can release the group.
   _obj->Removal().EndDestroyOp();
   EXPECT_EQ(_removed, 0);
   ReplicaTaskManager::Destroy();
}

TEST_F(ReplicationGroupTest, IndependentGroupsKeepTheirKindAndProvider)
{
   Kernix::Ref<Tav::Replica::IndependentRetentionPolicy> policy(new Tav::Replica::IndependentRetentionPolicy());
   policy->providerUuid = "provider-1";
   // Auto pin is stored as true on purpose: the configuration shown must leave it out because of
   // the group's kind, not because it was never set.
   ASSERT_OK(DistDb::RouteAnd(_gid, [&](DistDb& db) {
      TavError err = db.SetGroupRetentionPolicy(_gid, RetentionPolicyRef(policy.get()));
      if (!err) {
         err = db.SetGroupAutoPin(_gid, true);
      }
      return err;
   }));
   Load();
   ASSERT_TRUE(_obj);
   EXPECT_TRUE(_obj->IsIndependent());
   // The limit in force when the stored policy names none; the refused update with a limit of 0
   // must leave it at 30.
   EXPECT_EQ(_obj->Instances().GetMaxInstancesToReport(), 30u);
   Kernix::Ref<Tav::Replica::ReplicationConfig> shown;
   _obj->GetRepConfig(shown);
   EXPECT_FALSE(shown->autoPin.IsSet()) << "independent groups show no auto pin";
   EXPECT_FALSE(shown->maxIncrementalSnapshots.IsSet());

   // Builds an independent policy; without a second argument the report limit stays unset.
   auto independent = [](const char* provider, std::optional<long> report = std::nullopt) {
      Kernix::Ref<Tav::Replica::IndependentRetentionPolicy> p(new Tav::Replica::IndependentRetentionPolicy());
      p->providerUuid = provider;
      if (report) {
         p->maxInstancesToReport = *report;
      }
      return p;
   };
   struct Case {
      const char* name;
      Kernix::Ref<Tav::Replica::ReplicationConfig> config;
      const char* property; // of the InvalidArgument fault; null: another fault
   };
   std::vector<Case> cases;
   // Returns a reference to the same configuration it has just put in the list, so a field set on
   // the result changes the stored case as well.
   auto add = [&](const char* name, Kernix::Ref<Tav::Replica::RetentionPolicy> p, const char* property) {
      Kernix::Ref<Tav::Replica::ReplicationConfig> c = Config(16);
      c->policy = p;
      cases.push_back({name, c, property});
      return c;
   };
   // The empty property means an InvalidArgument that blames no single field, since here it is the
   // combination that is refused.
   add("with auto pin", independent("provider-1"), "")->autoPin = true;
   add("with max snapshots", independent("provider-1"), "")->maxSnapshots = 3;
   add("another provider", independent("provider-2"), "retentionPolicy");
   add("to tiers", nullptr, "retentionPolicy");
   // A report limit below one is refused in the call: no task is left queued.
   add("report limit 0", independent("provider-1", 0L), nullptr);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Kernix::Ref<Zulat::MoRef> task;
      Kernix::Ref<Zulat::MethodFault> fault = FaultOf([&] { _obj->UpdateRepConfigV2(c.config.get(), task); });
      ASSERT_TRUE(fault);
      if (c.property != nullptr) {
         EXPECT_EQ(InvalidProperty(fault), c.property);
      }
      EXPECT_FALSE(task);
   }
   // The refused limit must not have reached the group on its way to the fault.
   EXPECT_EQ(_obj->Instances().GetMaxInstancesToReport(), 30u);
   std::this_thread::sleep_for(std::chrono::milliseconds(100));
   EXPECT_NE(Row().rpo, 16);

   // An accepted limit applies before the update runs.
   Kernix::Ref<Tav::Replica::ReplicationConfig> ok = Config(16);
   ok->policy = independent("provider-1", 5L);
   Kernix::Ref<Zulat::MoRef> task;
   _obj->UpdateRepConfigV2(ok.get(), task);
   // Read straight after the call, with no wait, unlike the RPO below, which needs the background
   // update to get to the database.
   EXPECT_EQ(_obj->Instances().GetMaxInstancesToReport(), 5u);
   EXPECT_TRUE(WaitFor([](const DbGroupInfo& row) { return row.rpo == 16; }));
}

// Counters that keep what the group hands them at load, as the statistics
// service's do.
class StoredStatsCounters : public BasicGroupStats {
public:
   // Returns a new object each time, made under the lock, so a caller can change it freely. Before
   // anything was loaded it is an empty set of counters.
   Kernix::Ref<Tav::Replica::GroupStats> GetStatsCopy() const override
   {
      std::lock_guard<std::mutex> g(_lock);
      return Kernix::Ref<Tav::Replica::GroupStats>(_loaded ? new Tav::Replica::GroupStats(*_loaded)
                                                           : new Tav::Replica::GroupStats());
   }
   // Keeps a copy, because the object passed in belongs to the caller.
   void LoadStats(const Tav::Replica::GroupStats& stats) override
   {
      std::lock_guard<std::mutex> g(_lock);
      _loaded = new Tav::Replica::GroupStats(stats);
   }

private:
   // Mutable so that the const GetStatsCopy can lock it.
   mutable std::mutex _lock;
   Kernix::Ref<Tav::Replica::GroupStats> _loaded;
};

class StoredStatistics : public ReplicationGroupTest {
protected:
   void SetUp() override
   {
      ReplicationGroupTest::SetUp();
      // Comes after the base SetUp, which creates no group object, and before a test calls Load,
      // when the group gets its counters.
      GroupStatsInt::SetMaker([](const Tav_UUID&) { return Kernix::Ref<GroupStatsInt>(new StoredStatsCounters()); });
   }
   void TearDown() override
   {
      // The group is released first and the maker reset afterwards. The maker is shared by all
      // groups, so it must not outlast these tests.
      ReplicationGroupTest::TearDown();
      GroupStatsInt::SetMaker(nullptr);
   }
   // Writes the text as given, without a check, so that a test can store something that is not
   // statistics at all.
   void Store(const std::string& text)
   {
      ASSERT_OK(DistDb::RouteAnd(_gid, [&](DistDb& db) { return db.SetGroupSerializedStats(_gid, text); }));
   }
   Kernix::Ref<Tav::Replica::GroupStats> Loaded()
   {
      Load();
      Kernix::Ref<Tav::Replica::GroupStats> stats;
      _obj->GetGroupStats(stats);
      return stats;
   }
};

TEST_F(StoredStatistics, TheCountersAGroupStoredComeBackAtLoad)
{
   // As an instance's completion stores them.
   Tav::Replica::GroupStats stored;
   stored.instancesCompletedCount = 5;
   stored.instancesAbortedCount = 2;
   stored.imagesCreatedCount = 1;
   stored.groupErrorCount = 3;
   stored.numDisksConfigured = 1;
   stored.mdv = new Tav::Replica::NetworkStats();
   // Larger than 32 bits can hold (4294967295), so a counter cut short while being stored or read
   // would show.
   stored.mdv->inbound = 123456789012;
   stored.mdv->inboundOps = 77;
   stored.startCounterCollect = Zulat::DateTimeFromXsd("2026-01-02T03:04:05Z");
   const auto& versions = Tav::Replica::officialVersions.all;
   // Writes in the second listed version if there is one and otherwise in the current one, so the
   // load has to cope with the version found in the text.
   Store(Zulat::SerializeObjectToSoap(&stored,
                                      versions.size() > 1 ? versions[1] : Tav::Replica::officialVersions.version));
   Kernix::Ref<Tav::Replica::GroupStats> loaded = Loaded();
   ASSERT_TRUE(loaded);
   EXPECT_EQ(loaded->instancesCompletedCount, 5);
   EXPECT_EQ(loaded->instancesAbortedCount, 2);
   EXPECT_EQ(loaded->imagesCreatedCount, 1);
   EXPECT_EQ(loaded->groupErrorCount, 3);
   ASSERT_TRUE(loaded->mdv);
   EXPECT_EQ(loaded->mdv->inbound, 123456789012);
   EXPECT_EQ(loaded->mdv->inboundOps, 77);
   // The time goes from text to value, through the stored form and back to text, and must come out
   // unchanged.
   EXPECT_EQ(Zulat::ToXsd(loaded->startCounterCollect), "2026-01-02T03:04:05Z");
}

TEST_F(StoredStatistics, UnreadableStoredStatisticsLoadAsEmpty)
{
   Store("<obj>not stats</obj>");
   Kernix::Ref<Tav::Replica::GroupStats> loaded = Loaded();
   ASSERT_TRUE(loaded);
   EXPECT_EQ(loaded->instancesCompletedCount, 0);
   EXPECT_EQ(loaded->groupErrorCount, 0);
   // The nested network counters stay unset, where the plain counters read as 0.
   EXPECT_FALSE(loaded->mdv);
   // The group itself loads whole.
   Kernix::Ref<Tav::Replica::ReplicationConfig> config;
   _obj->GetRepConfig(config);
   EXPECT_EQ(config->rpo, static_cast<int32_t>(Row().rpo));
}

TEST_F(ReplicationGroupTest, InstanceListQueriesAndPins)
{
   // Four completed instances, one a day, i1 the oldest.
   ASSERT_OK(DistDb::RouteAnd(_gid, [&](DistDb& db) {
      for (int i = 1; i <= 4; ++i) {
         DbKey key;
         // Start times and snapshot names both grow with i, and the size is 100 * i. The checks
         // below use all of this: order by time, and 400 bytes for i4.
         const Timestamp start(1767225600 + i * 86400, 0);
         const std::string snap = "2026-01-0" + std::to_string(i) + " 00:00:00 UTC";
         if (TavError err = db.StartNewInstance(_gid, "i" + std::to_string(i), i, 0, 0, start, snap, key)) {
            return err;
         }
         if (TavError err = db.CompleteInstance(_gid, key, 100 * i, start, start, 1, 0, false, false)) {
            return err;
         }
      }
      return TavError::NONE;
   }));
   Load();
   ASSERT_TRUE(_obj);

   Kernix::Ref<Zulat::DataArray<Tav::Replica::GroupInstanceData>> latest;
   _obj->GetLatestInstances(latest);
   ASSERT_EQ(latest->items.size(), 4u);
   const char* keys[] = {"i4", "i3", "i2", "i1"};
   for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(latest->items[i]->key, keys[i]);
      // The list runs from newest to oldest, so the parent of entry i is entry i + 1: i4 has i3.
      // The last entry, i1, has none.
      EXPECT_EQ(latest->items[i]->parentId.IsSet(), i < 3);
      if (i < 3) {
         EXPECT_EQ(latest->items[i]->parentId.GetValue(), keys[i + 1]);
      }
   }
   EXPECT_EQ(latest->items[0]->instanceStats->transferBytes, 400);

   // Fields that are not given stay unset, which leaves that end of the range open or the number
   // unlimited.
   auto spec = [](std::optional<std::string> start, std::optional<std::string> end, std::optional<long> max) {
      Kernix::Ref<Tav::Replica::InstanceQuerySpec> q(new Tav::Replica::InstanceQuerySpec());
      if (start) {
         q->startTime = *start;
      }
      if (end) {
         q->endTime = *end;
      }
      if (max) {
         q->maxInstances = *max;
      }
      return q;
   };
   Kernix::Ref<Tav::Replica::InstanceQueryResult> result;
   EXPECT_TRUE(FaultOf([&] { _obj->GetInstances(spec("not a time", std::nullopt, std::nullopt).get(), result); }));
   // Both times can be read, but the start lies after the end, which is refused instead of giving
   // an empty list.
   EXPECT_TRUE(FaultOf(
      [&] { _obj->GetInstances(spec("2026-01-03 00:00:00", "2026-01-02 00:00:00", std::nullopt).get(), result); }));
   // Three of four match the limit: the newest are kept, i4 to i2, and truncated tells that
   // something was left out.
   _obj->GetInstances(spec(std::nullopt, std::nullopt, 3L).get(), result);
   ASSERT_EQ(result->instances->items.size(), 3u);
   EXPECT_EQ(result->instances->items[0]->key, "i4");
   EXPECT_TRUE(result->truncated);
   // The count takes no notice of maxInstances and gives 4 for the same query that listed 3.
   EXPECT_EQ(_obj->GetInstanceCount(spec(std::nullopt, std::nullopt, 3L).get()), 4);
   // The range is matched against the snapshot times and includes both ends: i2 lies on the start
   // and i3 on the end.
   _obj->GetInstances(spec("2026-01-02 00:00:00", "2026-01-03 00:00:00", std::nullopt).get(), result);
   ASSERT_EQ(result->instances->items.size(), 2u);
   EXPECT_EQ(result->instances->items[0]->key, "i3");
   EXPECT_FALSE(result->truncated);

   // Returns the keys of one page. The offset counts from the newest instance, starting at 0, so
   // offset 2 in i4, i3, i2, i1 begins at i2, and a limit of 3 finds two left.
   auto paged = [&](int32_t offset, int32_t limit) {
      Tav::Replica::InstanceQuerySpecEx q;
      q.offset = offset;
      q.limit = limit;
      Kernix::Ref<Tav::Replica::InstanceQueryResultEx> r;
      _obj->GetInstancesEx(&q, r);
      std::vector<std::string> got;
      for (const auto& inst : r->instances->items) {
         got.push_back(inst->key);
      }
      return got;
   };
   EXPECT_EQ(paged(2, 3), (std::vector<std::string>{"i2", "i1"}));
   // An offset equal to the number of instances gives an empty page; a limit of 0 or a negative
   // offset is a fault.
   EXPECT_EQ(paged(4, 3), std::vector<std::string>{});
   EXPECT_TRUE(FaultOf([&] { paged(0, 0); }));
   EXPECT_TRUE(FaultOf([&] { paged(-1, 2); }));

   Kernix::Ref<Tav::Replica::GroupInstanceDataEx> ex;
   // An unknown key is not a fault here but gives a null result, whereas pinning an unknown key
   // does fault.
   _obj->GetInstanceDataEx("no-such-key", ex);
   EXPECT_FALSE(ex);
   _obj->GetInstanceDataEx("i3", ex);
   ASSERT_TRUE(ex);
   EXPECT_EQ(ex->parentId.GetValueOr(std::string()), "i2");
   ASSERT_TRUE(ex->virtualMachines);
   EXPECT_EQ(ex->virtualMachines->items.size(), 1u);

   EXPECT_TRUE(FaultOf([&] { _obj->PinInstance("no-such-key"); }));
   _obj->PinInstance("i2");
   // The list was fetched before the pin, and its third entry, i2, shows it all the same: the
   // entries are the group's own instance objects, not copies.
   EXPECT_TRUE(latest->items[2]->pinned.GetValueOr(false));
   std::vector<DbGroupInstance> rows;
   // The pin must also be in the instance rows, not just on the object in memory.
   ASSERT_OK(_obj->LookupInstances(rows));
   bool pinned = false;
   for (const DbGroupInstance& r : rows) {
      pinned = pinned || (r.instanceLabel == "i2" && r.isPinned);
   }
   EXPECT_TRUE(pinned);
}

} // namespace

// Only the reporting window of the newest instances is published element by
// element: a completed instance enters it and the oldest one there leaves,
// while the list keeps every instance.
TEST_F(ReplicationGroupTest, CompletingAnInstanceMovesTheReportingWindow)
{
   const int saved = BaseGroupImplOptions::maxNumOfReportedLatestInstances;
   BaseGroupImplOptions::maxNumOfReportedLatestInstances = 3;
   // One instance more than the window of 3: it shows i4, i3 and i2, with i1 in the list but
   // outside the window.
   AddCompletedInstances(4);
   Load();
   std::mutex lock;
   std::vector<Zulat::PropertyChange> changes;
   const std::string moId = _obj->GetMoId();
   // Added after Load, so the changes that the load itself publishes are not among those
   // collected.
   const uint64_t listener = Zulat::PropertyCollector::Get().AddListener([&](const Zulat::PropertyUpdate& u) {
      if (u.moId == moId) {
         std::lock_guard<std::mutex> g(lock);
         changes.insert(changes.end(), u.changes.begin(), u.changes.end());
      }
   });
   DbKey key;
   // Writes i5 to the database behind the group's back; the object learns of it from
   // AddCompletedInstance below.
   ASSERT_OK(DistDb::RouteAnd(_gid, [&](DistDb& db) {
      const Timestamp start(1767225600 + 5 * 86400, 0);
      TavError err = db.StartNewInstance(_gid, "i5", 5, 0, 0, start, "2026-01-05 00:00:00 UTC", key);
      return err ? err : db.CompleteInstance(_gid, key, 500, start, start, 1, 0, false, false);
   }));
   ASSERT_OK(_obj->Instances().AddCompletedInstance(key));
   Zulat::PropertyCollector::Get().RemoveListener(listener);
   using Op = Zulat::PropertyChange::Op;
   std::vector<std::pair<Op, std::string>> elements;
   bool latestAssigned = false;
   for (const Zulat::PropertyChange& c : changes) {
      // Adds and removes are allowed for array paths only, which end in "[]"; a plain property can
      // just be assigned.
      EXPECT_TRUE(c.op == Op::assign || c.path.ends_with("[]")) << c.path;
      if (c.path == "latestInstances[]" && c.op != Op::assign) {
         elements.emplace_back(c.op, c.key);
      }
      latestAssigned = latestAssigned || (c.path == "latestInstance" && c.op == Op::assign);
   }
   // The window goes from i4, i3, i2 to i5, i4, i3. The element that leaves is published first,
   // and the two that stay are not mentioned.
   EXPECT_EQ(elements, (std::vector<std::pair<Op, std::string>>{{Op::remove, "i2"}, {Op::add, "i5"}}));
   EXPECT_TRUE(latestAssigned);
   Kernix::Ref<Zulat::DataArray<Tav::Replica::GroupInstanceData>> latest;
   _obj->GetLatestInstances(latest);
   ASSERT_EQ(latest->items.size(), 3u);
   EXPECT_EQ(latest->items[0]->key, "i5");
   EXPECT_EQ(latest->items[0]->parentId.GetValueOr(""), "i4");
   // i2 has left the window and i1 was outside it from the start, yet the group still knows how
   // they are linked.
   EXPECT_EQ(_obj->ParentKeyOf("i2"), std::optional<std::string>("i1"));
   BaseGroupImplOptions::maxNumOfReportedLatestInstances = saved;
}

// With the diagnostic channel at level 6, every change of the instance list
// states the group's instance count and the memory its list and index hold:
// each object counted once per container, plus the index keys' lengths.
TEST_F(ReplicationGroupTest, InstanceListChangeLogsItsMemoryOnTheDiagChannel)
{
   Kernix::Service::Logger* diag = TavLogger::DiagLog();
   const int savedLevel = diag->GetLevel();
   AddCompletedInstances(3);
   // One step too low for the memory line, so that loading three instances must not write it.
   diag->SetLevel(Kernix::Service::Logger::LEVEL_INFO);
   {
      TavTest::LogCapture quiet;
      Load();
      EXPECT_EQ(quiet.Count("instances taking"), 0u);
   }
   diag->SetLevel(Kernix::Service::Logger::LEVEL_VERBOSE);
   TavTest::LogCapture log;
   DbKey key;
   ASSERT_OK(DistDb::RouteAnd(_gid, [&](DistDb& db) {
      const Timestamp start(1767225600 + 5 * 86400, 0);
      TavError err = db.StartNewInstance(_gid, "i4", 4, 0, 0, start, "2026-01-05 00:00:00 UTC", key);
      return err ? err : db.CompleteInstance(_gid, key, 500, start, start, 1, 0, false, false);
   }));
   ASSERT_OK(_obj->Instances().AddCompletedInstance(key));
   // Put back before the checks, so that a failed ASSERT cannot leave the channel verbose for
   // other tests.
   diag->SetLevel(savedLevel);
   Kernix::Ref<Zulat::DataArray<Tav::Replica::GroupInstanceData>> latest;
   _obj->GetLatestInstances(latest);
   ASSERT_EQ(latest->items.size(), 4u);
   // The line is written before the new instance is linked to its parent.
   const auto parent = latest->items[0]->parentId;
   // The parent's key adds to the measured size of the object, so it is taken out for the sum. The
   // entries are the group's own objects, which is why it is put back right after.
   latest->items[0]->parentId = Kernix::Optional<std::string>();
   // The part that does not depend on the objects: with four instances 24 + 32 + 48 = 104.
   int64_t expected = 24 + 8 * 4 + 48;
   for (const auto& inst : latest->items) {
      // Each object counts twice, as both the list and the index hold it, and its key adds 2
      // characters in the index, as "i4" does.
      expected += 2 * GetZulatObjectMemoryConsumption(inst.get()) + static_cast<int64_t>(inst->key.size());
   }
   latest->items[0]->parentId = parent;
   // Four keys of two characters make 8, so if every object were measured as 0 the sum would be
   // just 104 + 8 = 112, and this would fail. It keeps the log check from passing on empty
   // measurements.
   EXPECT_GT(expected, 24 + 8 * 4 + 48 + 4 * 2);
   const std::vector<std::string> lines = log.Matching("instances taking");
   ASSERT_EQ(lines.size(), 1u);
   EXPECT_NE(lines[0].find(Kernix::ASPrint("Group %1 has 4 instances taking %2 bytes", ::ToString(_gid), expected)),
             std::string::npos)
      << lines[0];
}

// A wipe that a restart cut short is redone when the group is loaded, under
// its own recorded operation; the session's request wipes a loaded group.
TEST_F(ReplicationGroupTest, WipesEveryInstanceAndFinishesAnInterruptedWipeAtLoad)
{
   AddCompletedInstances(3);
   // Leaves the database as a server stopped in the middle of a wipe would: the operation
   // recorded, the instances still there.
   ASSERT_OK(DistDb::RouteAnd(_gid, [&](DistDb& db) { return db.AddOpInProgress(_gid, DistDb::OpWipeInstances); }));
   Load();
   // No wait is needed: the load finishes the wipe before it returns.
   EXPECT_EQ(StoredInstances(), 0u);
   std::string op;
   TavError err = DistDb::RouteAnd(_gid, [&](DistDb& db) { return db.GetOpInProgress(_gid, op); });
   // The record must be gone as well, or each later load would wipe the group again.
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::DbObjectNotFound) << op;
   Kernix::Ref<Tav::Replica::GroupInstanceData> latest;
   _obj->GetLatestInstance(latest);
   EXPECT_FALSE(latest);
   EXPECT_EQ(_obj->GetDestroyOp(), "NONE") << "a wipe is no destroy operation";

   AddCompletedInstances(2);
   // The new rows were written past the object, which has to read them before it has a latest
   // instance again.
   ASSERT_OK(_obj->RefreshInstances(false));
   _obj->GetLatestInstance(latest);
   ASSERT_TRUE(latest);
   _obj->NotifyWipeAllInstances();
   // The request returns without waiting for the wipe, so the rows are polled for about 2 s.
   for (int i = 0; i < 200 && StoredInstances() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   EXPECT_EQ(StoredInstances(), 0u);
}

// Independent instances: the newest without a base disk is never handed
// out, a prepared older one is; removal that keeps instances and
// unconfigure see the prepared ones but the newest as unclaimed.
TEST_F(ReplicationGroupTest, IndependentInstanceLookupAndUnclaimedInstances)
{
   MakeIndependent();
   // All three are prepared, so when i3 is refused below it is for being the newest and not for
   // lacking the mark.
   AddCompletedInstances(3, {1, 2, 3});
   std::mutex changesLock;
   std::vector<Zulat::PropertyUpdate> updates;
   // Added before Load, because the adds published during the load are part of what is checked.
   // The object does not exist yet and its id is not known, so every update is kept and sorted out
   // at the end.
   const uint64_t listener = Zulat::PropertyCollector::Get().AddListener([&](const Zulat::PropertyUpdate& u) {
      std::lock_guard<std::mutex> g(changesLock);
      updates.push_back(u);
   });
   Load();
   EXPECT_FALSE(_obj->Instances().FindIndependentInstance("i3")) << "the newest, no base disk";
   EXPECT_TRUE(_obj->Instances().FindIndependentInstance("i2"));
   EXPECT_FALSE(_obj->Instances().FindIndependentInstance("no-such-key"));
   std::string found;
   EXPECT_TRUE(_obj->Removal().HasUnclaimedInstances(found));
   // The text lists the unclaimed instances from newest to oldest, each in brackets with commas
   // between: i2, then i1. The newest, i3, is left out.
   const std::string expected = "[" + _obj->Instances().FindIndependentInstance("i2")->ToString() + "],[" +
                                _obj->Instances().FindIndependentInstance("i1")->ToString() + "]";
   EXPECT_EQ(found, expected);

   // Unknown and newest keys are skipped, not failed; an older prepared one
   // is released (pruned) and leaves the list.
   std::mutex lock;
   std::condition_variable cv;
   std::optional<LroResult> result;
   Kernix::Ref<Zulat::MoRef> task;
   // The callback may run on another thread, so it copies the result under the lock and wakes the
   // test.
   _obj->Instances().ReleaseGroupInstances({"no-such-key", "i3", "i1"}, task, [&](TavLro& lro) {
      std::lock_guard<std::mutex> g(lock);
      result = lro.GetResult();
      cv.notify_all();
   });
   {
      std::unique_lock<std::mutex> g(lock);
      // The predicate is checked before waiting, so a release that finished before the test got
      // here is not missed.
      ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return result.has_value(); }));
   }
   ASSERT_OK(result->error);
   // The result holds the keys that could not be released; the unknown one and the newest must not
   // appear in it.
   auto* failed = dynamic_cast<Zulat::Array<std::string>*>(result->value.get());
   ASSERT_TRUE(failed);
   // The message after the check is evaluated only when the check fails, so front() is not called
   // on an empty list.
   EXPECT_TRUE(failed->values.empty()) << failed->values.front();
   EXPECT_FALSE(_obj->Instances().FindIndependentInstance("i1"));
   EXPECT_TRUE(_obj->Instances().FindIndependentInstance("i2"));
   std::vector<DbGroupInstance> rows;
   EXPECT_OK(DistDb::RouteAnd(_gid, [&](DistDb& db) { return db.GetGroupInstances(_gid, DbInstanceFilter(), rows); }));
   // The other independent instances stay: only the client lets them go.
   std::set<std::string> left;
   for (const DbGroupInstance& r : rows) {
      left.insert(r.instanceLabel);
   }
   EXPECT_EQ(left, (std::set<std::string>{"i2", "i3"}));

   // What a management client saw: the instances and the independent ones
   // came as elements, and the released one left the independent ones.
   Zulat::PropertyCollector::Get().RemoveListener(listener);
   using Op = Zulat::PropertyChange::Op;
   // Sets, because changes may be published more than once or in another order; what counts is
   // which ones occurred.
   std::set<std::pair<Op, std::string>> latest, independent;
   for (const Zulat::PropertyUpdate& u : updates) {
      if (u.moId != _obj->GetMoId()) {
         continue;
      }
      for (const Zulat::PropertyChange& c : u.changes) {
         EXPECT_TRUE(c.op == Op::assign || c.path.ends_with("[]")) << c.path;
         if (c.path == "latestInstances[]") {
            latest.emplace(c.op, c.key);
         } else if (c.path == "latestIndependentInstances[]") {
            independent.emplace(c.op, c.key);
         }
      }
   }
   // Adds only: the release of i1 is published as a remove from the independent instances, not
   // from this list.
   EXPECT_EQ(latest, (std::set<std::pair<Op, std::string>>{{Op::add, "i1"}, {Op::add, "i2"}, {Op::add, "i3"}}));
   EXPECT_EQ(independent.count({Op::remove, "i1"}), 1u);
   EXPECT_EQ(independent.count({Op::add, "i2"}), 1u);
}

// In backup mode the recovery file keeps following the database until a
// removal is recorded: a refused removal leaves it maintained.
TEST_F(ReplicationGroupTest, ARefusedRemovalKeepsTheRecoveryFileMaintained)
{
   const std::string saved = BackupLocalFileOptions::backupMode;
   // Set before Load, so that the group is in backup mode from its creation.
   BackupLocalFileOptions::backupMode = "backup_mode_on";
   Load();
   // Records another kind of operation, which makes the removal below fail before it gets to
   // record its own.
   _obj->TrySetDestroyOp("Release");
   TavError err = _obj->Removal().RemoveInternal(true, nullptr);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::GroupBeingDestroyed);
   Kernix::Ref<BackupStateHolder> holder = BackupStateHolder::Get(_gid, false);
   {
      // The state is read under its lock, and the block ends the hold before the group is used
      // again.
      BackupStateLock hold(holder.get());
      EXPECT_FALSE(holder->BackupDisabled());
   }
   EXPECT_TRUE(ReplicationGroupImpl::Lookup(_gid));
   BackupLocalFileOptions::backupMode = saved;
}

// A removal that finds the group already gone succeeds at once; a second
// removal of another kind is refused.
TEST_F(ReplicationGroupTest, RemovalIsRefusedWhileAnotherDestroyOperationIsRecorded)
{
   AddCompletedInstances(2);
   Load();
   // The removal with true belongs to this recorded operation and goes ahead; the one with false
   // counts as another kind and is refused.
   _obj->TrySetDestroyOp("Remove");
   TavError err = _obj->Removal().RemoveInternal(false, nullptr);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::GroupBeingDestroyed);
   // The refused removal has not touched the rows.
   EXPECT_EQ(StoredInstances(), 2u);
   ASSERT_OK(_obj->Removal().RemoveInternal(true, nullptr));
   EXPECT_EQ(_removed, 1);
   EXPECT_FALSE(ReplicationGroupImpl::Lookup(_gid));
   EXPECT_FALSE(std::filesystem::exists(_group->GroupDbPath()));
   ASSERT_OK(_obj->Removal().RemoveInternal(true, nullptr)) << "idempotent";
   // The repeated call succeeds without reporting the group removed a second time.
   EXPECT_EQ(_removed, 1);
   _obj = nullptr;
}

// A removal that fails after it marked the group's mapping (its rows cannot
// be deleted) leaves a loaded group whose database no new handle reaches:
// the same removal asked again finishes it while the server runs (the
// fault still there), and only once.
TEST_F(ReplicationGroupTest, ARemovalThatFailedAfterItsMarkFinishesWhenAskedAgain)
{
   AddCompletedInstances(1);
   Load();
   // The trigger makes SQLite abort the deletion of the group's row, so the removal fails at a
   // step that comes after the mark.
   _group->Exec("CREATE TRIGGER refuse BEFORE DELETE ON ReplicationGroup BEGIN SELECT RAISE(ABORT, 'injected'); END;");
   EXPECT_ERR(_obj->Removal().RemoveInternal(true, nullptr));
   EXPECT_TRUE(DistDb::IsMarkedRemoving(_gid));
   // Once the idle purge has closed the engine, no new handle reaches the
   // database.
   DbEngineCache::Get().RemoveGroup(_gid);
   DistDb db;
   EXPECT_TAV_CODE(DistDb::Route(db, _gid), TavErrorClass::Tav, TavErrorCode::DbObjectNotFound);
   // The group is still loaded and has not been reported removed, so the client can ask again.
   EXPECT_TRUE(ReplicationGroupImpl::Lookup(_gid));
   EXPECT_EQ(_removed, 0);

   // Nothing was repaired in between: the trigger is still in the database file, so finishing
   // cannot depend on deleting that row.
   ASSERT_OK(_obj->Removal().RemoveInternal(true, nullptr));
   EXPECT_EQ(_removed, 1);
   EXPECT_FALSE(ReplicationGroupImpl::Lookup(_gid));
   EXPECT_FALSE(std::filesystem::exists(_group->GroupDbPath()));
   GroupMapCache::Mapping m;
   EXPECT_TAV_CODE(GroupMapCache::Get()->Lookup(_gid, m), TavErrorClass::Tav, TavErrorCode::DbObjectNotFound);
   // The mark goes together with the mapping, so nothing of the removal is left behind for this
   // id.
   EXPECT_FALSE(DistDb::IsMarkedRemoving(_gid));
   ASSERT_OK(_obj->Removal().RemoveInternal(true, nullptr)) << "idempotent";
   EXPECT_EQ(_removed, 1);
   _obj = nullptr;
}

namespace {

// The commit of a group database reported failed once it is durable: the
// write that zeroes the journal's header (the commit point) is made, then
// answered as a full disk (nothing written, ENOSPC), once; SQLite reports
// SQLITE_FULL, which is not retried.
std::atomic<bool> gFailCommitPoint{false};

// Recognizes the write that commits: at offset 0, at least the 28 bytes of the journal's header,
// all zero, and to the journal of a group database. The flag is read first, so other writes cost
// little, and the file name, which needs a system call, is looked at last.
bool IsCommitPoint(int fd, off_t offset, const void* buf, size_t n)
{
   if (!gFailCommitPoint.load() || offset != 0 || n < 28) {
      return false;
   }
   const auto* bytes = static_cast<const unsigned char*>(buf);
   if (std::any_of(bytes, bytes + n, [](unsigned char b) { return b != 0; })) {
      return false;
   }
   char link[4096];
   const std::string proc = "/proc/self/fd/" + std::to_string(fd);
   // The result of readlink has no terminating zero, so the length it returns is used to build the
   // path.
   const ssize_t len = ::readlink(proc.c_str(), link, sizeof(link) - 1);
   if (len <= 0) {
      return false;
   }
   const std::string path(link, static_cast<size_t>(len));
   const std::string suffix = "groupdb.db-journal";
   // The size check comes first because the subtraction after it would wrap for a shorter path.
   // The exchange stands last, so the flag is used up by a write that matches everything, and by
   // one write only.
   return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0 &&
          gFailCommitPoint.exchange(false);
}

// Stands in for pwrite: the real write is made in either case, so the data is in the file, and
// just the answer is changed. If the real write fails, its own error is passed on.
ssize_t PwriteLandedButRefused(int fd, const void* buf, size_t n, off_t offset)
{
   const bool refuse = IsCommitPoint(fd, offset, buf, n);
   const ssize_t done = ::pwrite(fd, buf, n, offset);
   if (refuse && done >= 0) {
      errno = ENOSPC;
      return 0;
   }
   return done;
}

ssize_t WriteLandedButRefused(int fd, const void* buf, size_t n)
{
   // A plain write is given no offset, so the current position is asked for by seeking 0 bytes
   // from it. This has to happen before the write, which moves the position.
   const bool refuse = IsCommitPoint(fd, ::lseek(fd, 0, SEEK_CUR), buf, n);
   const ssize_t done = ::write(fd, buf, n);
   if (refuse && done >= 0) {
      errno = ENOSPC;
      return 0;
   }
   return done;
}

} // namespace

// A removal whose record landed although its commit was reported failed:
// the record decides, so the removal goes on and finishes, rather than
// failing while the next load would remove the group with every instance
// acknowledged meanwhile.
TEST_F(ReplicationGroupTest, ARemovalWhoseRecordLandedDespiteAFailedCommitGoesOn)
{
   AddCompletedInstances(1);
   Load();
   sqlite3_vfs* unixVfs = sqlite3_vfs_find("unix");
   ASSERT_NE(unixVfs, nullptr);
   // Which of the two names SQLite writes through depends on how it was built, so both are
   // replaced, and plain write below as well.
   for (const char* call : {"pwrite", "pwrite64"}) {
      unixVfs->xSetSystemCall(unixVfs, call, reinterpret_cast<sqlite3_syscall_ptr>(&PwriteLandedButRefused));
   }
   unixVfs->xSetSystemCall(unixVfs, "write", reinterpret_cast<sqlite3_syscall_ptr>(&WriteLandedButRefused));
   // Armed after the load and after the calls are in place, so the first matching commit is one
   // the removal makes.
   gFailCommitPoint = true;
   TavError err = _obj->Removal().RemoveInternal(true, nullptr);
   // A flag that is already false means a commit was refused. The exchange also disarms it in case
   // none was.
   const bool hit = !gFailCommitPoint.exchange(false);
   for (const char* call : {"pwrite", "pwrite64", "write"}) {
      // Null restores SQLite's own call. The replaced calls apply to the whole process, so this
      // comes before the first ASSERT, which could leave the test early.
      unixVfs->xSetSystemCall(unixVfs, call, nullptr);
   }
   // Without this the test would pass even if the removal had met no failure at all.
   ASSERT_TRUE(hit) << "no commit was refused";
   EXPECT_OK(err);
   EXPECT_EQ(_removed, 1);
   EXPECT_FALSE(ReplicationGroupImpl::Lookup(_gid));
   EXPECT_FALSE(std::filesystem::exists(_group->GroupDbPath()));
   _obj = nullptr;
}

// Unclaimed independent instances (prepared, not released, not the newest)
// stop a removal that keeps instances and an unconfigure; a plain removal
// deletes the group with them.
TEST_F(ReplicationGroupTest, UnclaimedInstancesStopRemovalThatKeepsInstancesAndUnconfigure)
{
   MakeIndependent();
   AddCompletedInstances(3, {1, 2, 3});
   Load();
   std::mutex lock;
   std::vector<std::string> refusals;
   // Both refusals are observed through their log lines, so the sink keeps those two messages. It
   // copies the text, as the record holds just a view of it, and takes the lock, as the operations
   // log from other threads.
   int sink = Kernix::Service::LogManager::sInstance->AddSink([&](const Kernix::Service::LogRecord& r) {
      if (r.text.find("Cannot remove group") != std::string_view::npos ||
          r.text.find("Cannot unconfigure group") != std::string_view::npos) {
         std::lock_guard<std::mutex> g(lock);
         refusals.emplace_back(r.text);
      }
   });
   // Waits until at least n refusals have been logged in total, not n new ones, for about 5 s. The
   // lock is let go before each sleep, so that the sink can add to the list.
   auto waitRefusals = [&](size_t n) {
      for (int i = 0; i < 500; ++i) {
         {
            std::lock_guard<std::mutex> g(lock);
            if (refusals.size() >= n) {
               return true;
            }
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
   };
   Kernix::Ref<Zulat::MoRef> task;
   // True asks to keep the instances, and that is refused while i1 and i2 are unclaimed. The same
   // call without a value, further down, goes through.
   _obj->Remove(Kernix::Optional<bool>(true), task);
   EXPECT_TRUE(waitRefusals(1));
   _obj->Unconfigure(task);
   EXPECT_TRUE(waitRefusals(2));
   // The sink uses the local lock and list and has to go before them.
   Kernix::Service::LogManager::sInstance->RemoveSink(sink);
   {
      std::lock_guard<std::mutex> g(lock);
      for (const std::string& r : refusals) {
         EXPECT_NE(r.find("unclaimed instances"), std::string::npos) << r;
      }
   }
   EXPECT_TRUE(ReplicationGroupImpl::Lookup(_gid));
   EXPECT_EQ(StoredInstances(), 3u);

   _obj->Remove(Kernix::Optional<bool>(), task);
   // The removal runs in the background; the group is done once it can no longer be looked up.
   for (int i = 0; i < 500 && ReplicationGroupImpl::Lookup(_gid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   EXPECT_FALSE(ReplicationGroupImpl::Lookup(_gid));
   EXPECT_EQ(_removed, 1);
   EXPECT_FALSE(std::filesystem::exists(_group->GroupDbPath()));
   _obj = nullptr;
}

TEST_F(ReplicationGroupTest, ReleasingInstancesOfAGroupWithoutIndependentPolicyFails)
{
   AddCompletedInstances(2);
   Load();
   EXPECT_FALSE(_obj->Instances().FindIndependentInstance("i1"));
   std::string found;
   EXPECT_FALSE(_obj->Removal().HasUnclaimedInstances(found));
   std::mutex lock;
   std::condition_variable cv;
   std::optional<LroResult> result;
   Kernix::Ref<Zulat::MoRef> task;
   // The missing policy is not a fault of this call; it arrives as the result's error in the
   // callback.
   _obj->Instances().ReleaseGroupInstances({"i1"}, task, [&](TavLro& lro) {
      std::lock_guard<std::mutex> g(lock);
      result = lro.GetResult();
      cv.notify_all();
   });
   std::unique_lock<std::mutex> g(lock);
   // Waiting lets go of the lock, without which the callback could not store its result.
   ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return result.has_value(); }));
   EXPECT_TAV_CODE(result->error, TavErrorClass::Tav, TavErrorCode::InvalidState);
   EXPECT_EQ(StoredInstances(), 2u);
}

namespace {

TEST(GroupProgressReporter, ReportsAfterEachIntervalUntilStopped)
{
   const int saved = ReplicationGroupImplOptions::cfgProgressReportBkgndFrequency;
   // Set before the reporter is created; the times slept below are chosen around this interval of
   // 1 s.
   ReplicationGroupImplOptions::cfgProgressReportBkgndFrequency = 1;
   // Atomic because the reporter does not call back on the test's own thread.
   std::atomic<int> reports{0};
   std::atomic<int> last{-1};
   {
      ReplicationGroupImpl::ProgressReporter reporter([&](int p) {
         last = p;
         ++reports;
         return true;
      });
      reporter.Start(5);
      reporter.Start(7); // a started reporter keeps its percentage
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_EQ(reports.load(), 0) << "nothing before the first interval";
      std::this_thread::sleep_for(std::chrono::milliseconds(1800));
      // By now 500 + 1800 = 2300 ms have passed, room for two reports. One is enough for the
      // check, so that a slow machine does not fail it.
      EXPECT_GE(reports.load(), 1);
      EXPECT_EQ(last.load(), 5);
      reporter.Stop();
   }
   const int stopped = reports.load();
   // Longer than one interval, so a timer still running after Stop would have reported in this
   // time.
   std::this_thread::sleep_for(std::chrono::milliseconds(1300));
   EXPECT_EQ(reports.load(), stopped) << "no report after Stop";
   ReplicationGroupImplOptions::cfgProgressReportBkgndFrequency = saved;
}

} // namespace

// A group that could not write a record its resume reads refuses changes
// with the fault that names it, and takes them again once the write can be
// made.
TEST_F(ReplicationGroupTest, FencedGroupRefusesChangesUntilItsRecordCanBeWritten)
{
   Load();
   ASSERT_TRUE(_obj);
   // Captured by reference in the callback given to Fence, so the test can later let the missing
   // write succeed.
   bool refuse = true;
   (void)_obj->GetGroupState()->Fence("the prune phase 2 of disk instance 5", TavError::New().Comment("injected"),
                                      [&] { return refuse ? TavError::New().Comment("refused") : TavError::NONE; });
   const int64_t rpoBefore = Row().rpo;
   // Picks a value that differs from the stored one, so that both the refused and the accepted
   // change can be told from the row: 25 if it holds 20, else 20.
   const int64_t rpo = rpoBefore == 20 ? 25 : 20;
   Kernix::Ref<Zulat::MoRef> task;
   EXPECT_TRUE(FaultOf([&] { _obj->UpdateRepConfigV2(Config(static_cast<int32_t>(rpo)).get(), task); }));
   // Refused in the call, before a task is made.
   EXPECT_FALSE(task);
   EXPECT_TRUE(FaultOf([&] { _obj->PauseReplication(60, task); }));
   EXPECT_TRUE(FaultOf([&] { _obj->PinInstance("no-such-instance"); }));
   std::this_thread::sleep_for(std::chrono::milliseconds(100));
   EXPECT_EQ(Row().rpo, rpoBefore);

   // From now on the callback reports success. The next change tries the write again, which lifts
   // the fence, and then goes through without being sent a second time.
   refuse = false;
   _obj->UpdateRepConfigV2(Config(static_cast<int32_t>(rpo)).get(), task);
   EXPECT_TRUE(WaitFor([rpo](const DbGroupInfo& row) { return row.rpo == rpo; }));
   EXPECT_FALSE(_obj->GetGroupState()->IsFenced());
}
