// The source-side manager's directory of groups, with an engine of the
// test's own: adds, removes, duplicates and updates in list order, the
// group count it publishes, power-state changes routed by machine id, and
// the lookup faults of its API methods.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/zulat/Fault.h"
#include "server/core/HostStateChange.h"
#include "server/mgmt/TavManagerImpl.h"

namespace {

using namespace TavPrimary;

// A group that records calls instead of replicating. The tests read its counters and lists through
// the engine's made list, so they see what the manager did to each group.
class FakeGroup : public SourceGroup, public Kernix::ObjectImpl {
public:
   explicit FakeGroup(std::string id)
      : groupId(std::move(id))
   {}
   std::string GetGroupId() const override { return groupId; }
   void OnVmPowerStateChange(int32_t state) override { powerStates.push_back(state); }
   void Destroy() override { ++destroyed; }
   // The task id joins a prefix for the operation with the group id, so one comparison shows both
   // which method ran and on which group.
   Kernix::Ref<Zulat::MoRef> StartFullSyncForManager() override
   {
      ++fullSyncs;
      return Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef("TavTask", "fs-" + groupId));
   }
   Kernix::Ref<Zulat::MoRef> StartInstanceForManager(const Kernix::Optional<std::string>& label) override
   {
      // An unset label is recorded under a marker, which keeps it apart from a label that is set
      // but empty.
      labels.push_back(label.IsSet() ? label.GetValue() : "<none>");
      return Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef("TavTask", "ds-" + groupId));
   }
   Kernix::Ref<Tav::Replica::TavManager::ReplicationVmInfo> QueryReplicationState() override
   {
      Kernix::Ref<Tav::Replica::TavManager::ReplicationVmInfo> info(new Tav::Replica::TavManager::ReplicationVmInfo());
      info->state = "idle";
      // Carries the group id, so a query by machine uuid reveals which group answered it.
      info->imageId = groupId;
      return info;
   }
   Kernix::Ref<Tav::Replica::TavManager::SyncTaskInfo> QuerySyncTaskInfo() override
   {
      return Kernix::Ref<Tav::Replica::TavManager::SyncTaskInfo>(new Tav::Replica::TavManager::SyncTaskInfo());
   }

   const std::string groupId;
   std::vector<int32_t> powerStates;
   std::vector<std::string> labels;
   // A counter, not a flag, so that a group destroyed twice would show.
   int destroyed = 0;
   int fullSyncs = 0;
   int updates = 0;
};

// Takes the place of the tracker, the group factory and the scheduler. It keeps the manager's
// handler, and a test calls that handler with a batch of updates; the manager then calls back into
// this engine on the same thread, and each call leaves a trace to check.
class FakeEngine : public SourceGroupEngine {
public:
   void StartTracker(UpdatesHandler h) override { handler = std::move(h); }
   Kernix::Ref<SourceGroup> CreateGroup(const SourcePolicyUpdate& update) override
   {
      Kernix::Ref<FakeGroup> group(new FakeGroup(update.groupId));
      // The engine holds its own reference, so a group can still be examined after the manager has
      // dropped it.
      made.push_back(group);
      return Kernix::Ref<SourceGroup>(group.get());
   }
   void ApplyUpdate(SourceGroup* group, const SourcePolicyUpdate&) override
   {
      // The counter is not part of the SourceGroup interface. The cast works because CreateGroup
      // above makes the manager's groups.
      ++dynamic_cast<FakeGroup*>(group)->updates;
   }
   void AddToScheduler(SourceGroup* group) override { scheduled.push_back(group->GetGroupId()); }
   void RemoveFromScheduler(const std::string& groupId) override { unscheduled.push_back(groupId); }
   void SetGroupCount(uint32_t n) override { count = n; }

   UpdatesHandler handler;
   std::vector<Kernix::Ref<FakeGroup>> made;
   std::vector<std::string> scheduled;
   std::vector<std::string> unscheduled;
   // Starts at a value no test expects, so a count of 0 after a removal must have been published
   // by the manager.
   uint32_t count = 99;
};

// The kind is a plain number, which lets a test send one that is not defined, such as 7.
SourcePolicyUpdate Update(uint32_t kind, const std::string& vm, const std::string& uuid, const std::string& group)
{
   SourcePolicyUpdate u;
   u.kind = kind;
   u.vmId = vm;
   u.instanceUuid = uuid;
   u.groupId = group;
   return u;
}

class TavManager : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The engine has to be in place first, because the manager hands over its handler while it
      // is being constructed.
      InstallSourceGroupEngine(&engine);
      manager = new TavManagerImpl(TavManagerImpl::kMoId);
      ASSERT_TRUE(engine.handler) << "the manager subscribes to the tracker when it is made";
   }
   void TearDown() override
   {
      // Reverse of SetUp: the manager is released while the engine is still installed, and the
      // engine itself lives on until the fixture is destroyed.
      manager.Reset();
      InstallSourceGroupEngine(nullptr);
   }

   FakeEngine engine;
   Kernix::Ref<TavManagerImpl> manager;
};

TEST_F(TavManager, AnAddThenARemoveLeavesNoGroupAndACountOfZero)
{
   // One add passes through all the steps within this call: a group is created and filed, its id
   // goes to the scheduler, and the new count is published.
   engine.handler({Update(SourcePolicyUpdate::Add, "vm-1", "uuid-1", "g-1")});
   EXPECT_EQ(manager->GroupCountForTest(), 1u);
   EXPECT_EQ(engine.count, 1u);
   EXPECT_EQ(engine.scheduled, std::vector<std::string>{"g-1"});

   Kernix::Ref<Tav::Replica::TavManager::ReplicationVmInfo> info;
   // The API methods find a group by the instance uuid, whereas power events find it by machine
   // id.
   manager->QueryReplicationState("uuid-1", info);
   ASSERT_TRUE(info);
   EXPECT_EQ(info->imageId.GetValue(), "g-1");
   Kernix::Ref<Zulat::MoRef> task;
   manager->CreateInstance("uuid-1", Kernix::Optional<std::string>("label-1"), task);
   manager->FullSync("uuid-1", task);
   // Both calls write to the same reference, so this also shows that FullSync replaced the earlier
   // task, ds-g-1.
   EXPECT_EQ(task->GetId(), "fs-g-1");
   EXPECT_EQ(engine.made[0]->labels, std::vector<std::string>{"label-1"});

   engine.handler({Update(SourcePolicyUpdate::Remove, "vm-1", "uuid-1", "g-1")});
   EXPECT_EQ(manager->GroupCountForTest(), 0u);
   EXPECT_EQ(engine.count, 0u);
   EXPECT_EQ(engine.unscheduled, std::vector<std::string>{"g-1"});
   EXPECT_EQ(engine.made[0]->destroyed, 1);
}

TEST_F(TavManager, AnAddThatRepeatsAnIdOfTheDirectoryChangesNothing)
{
   engine.handler({Update(SourcePolicyUpdate::Add, "vm-1", "uuid-1", "g-1")});
   // Same group id, same machine id, same uuid: each one alone keeps the
   // entry out.
   engine.handler({Update(SourcePolicyUpdate::Add, "vm-2", "uuid-2", "g-1"),
                   Update(SourcePolicyUpdate::Add, "vm-1", "uuid-3", "g-3"),
                   Update(SourcePolicyUpdate::Add, "vm-4", "uuid-1", "g-4")});
   // The count stays at 1 after a batch of three, so a refused entry does not stop the ones after
   // it from being looked at.
   EXPECT_EQ(manager->GroupCountForTest(), 1u);
   Kernix::Ref<Tav::Replica::TavManager::ReplicationVmInfo> info;
   manager->QueryReplicationState("uuid-1", info);
   EXPECT_EQ(info->imageId.GetValue(), "g-1");

   // The refused groups are destroyed and leave the scheduler, but the filed
   // group's id stays scheduled.
   ASSERT_EQ(engine.made.size(), 4u);
   // Four groups were made for one that is filed: the engine creates a group for each add,
   // including those refused. The filed one must not be destroyed along with its duplicates.
   EXPECT_EQ(engine.made[0]->destroyed, 0);
   for (size_t i = 1; i < 4; ++i)
      EXPECT_EQ(engine.made[i]->destroyed, 1) << i;
   // The scheduler works by id, so taking off g-1 for the refused duplicate would also unschedule
   // the filed group. Only ids that belong to no filed group are removed.
   EXPECT_EQ(engine.unscheduled, (std::vector<std::string>{"g-3", "g-4"}));
}

TEST_F(TavManager, UpdatesAndPowerStatesReachOnlyTheirOwnGroup)
{
   engine.handler({Update(SourcePolicyUpdate::Add, "vm-1", "uuid-1", "g-1"),
                   Update(SourcePolicyUpdate::Add, "vm-2", "uuid-2", "g-2")});
   // One valid update is mixed with three entries that must have no effect: an update for an
   // unknown group, an undefined kind for a known group and a removal of an unknown group.
   engine.handler({Update(SourcePolicyUpdate::Update, "vm-2", "uuid-2", "g-2"),
                   Update(SourcePolicyUpdate::Update, "vm-9", "uuid-9", "g-9"), Update(7, "vm-1", "uuid-1", "g-1"),
                   Update(SourcePolicyUpdate::Remove, "vm-9", "uuid-9", "g-9")});
   EXPECT_EQ(engine.made[0]->updates, 0);
   EXPECT_EQ(engine.made[1]->updates, 1);
   EXPECT_EQ(manager->GroupCountForTest(), 2u) << "unknown groups and kinds change nothing";

   Kernix::Ref<TavServer::VmPowerStateChange> on(new TavServer::VmPowerStateChange("vm-1", 1));
   // No group has machine vm-3, so this event must be dropped without reaching either group.
   Kernix::Ref<TavServer::VmPowerStateChange> other(new TavServer::VmPowerStateChange("vm-3", 0));
   manager->OnVmEvent(on.get());
   manager->OnVmEvent(other.get());
   EXPECT_EQ(engine.made[0]->powerStates, std::vector<int32_t>{1});
   EXPECT_TRUE(engine.made[1]->powerStates.empty());
}

TEST_F(TavManager, AMachineWithoutAGroupIsAnInvalidArgumentWhenTheHostCannotFindIt)
{
   Kernix::Ref<Zulat::MoRef> task;
   try {
      manager->FullSync("uuid-unknown", task);
      // Needed because a call that returned normally would otherwise skip the handler and let the
      // test pass without a check.
      FAIL() << "no fault";
   } catch (const Zulat::Fault::InvalidArgument::Exception& e) {
      // The exception only carries the fault; the property name is on the fault object, reached by
      // a cast that gives null for another type.
      auto* fault = dynamic_cast<Zulat::Fault::InvalidArgument*>(e.GetFault());
      ASSERT_TRUE(fault && fault->invalidProperty.IsSet());
      // The fault names the argument that was wrong, so the caller learns that the uuid matched
      // nothing.
      EXPECT_EQ(fault->invalidProperty.GetValue(), "vmUuid");
   }
}

} // namespace
