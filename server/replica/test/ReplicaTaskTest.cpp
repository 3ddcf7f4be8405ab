// Task objects, their retention by the task manager, and the managed-object
// base they stand on (publication of one write section, lock release on a
// fault).

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/zulat/Fault.h"
#include "platform/zulat/Soap.h"
#include "server/config/TavConfigManager.h"
#include "server/core/OpIdUtil.h"
#include "server/core/TavWorkQueue.h"
#include "server/lro/LroRegistry.h"
#include "server/lro/TavLro.h"
#include "server/replica/ReplicaTaskImpl.h"
#include "server/replica/ReplicaTaskManager.h"
#include "server/replica/ReplicaTaskManagerOptions.h"
#include "server/replica/TaskReporter.h"
#include "server/storage/MoCallContext.h"
#include "tests/support/TavTestSupport.h"

namespace TavServer {

// A task manager whose clock and timer are the test's.
class ReplicaTaskManagerTestAccess : public ReplicaTaskManager {
public:
   // Read through Now(), so a test moves time by assigning it. A task that completes at 1000 with
   // a retention of 600 expires at 1600, whatever the real clock says.
   int64_t now = 1000;
   // ScheduleCleanup only records the delay here and arms nothing, so a cleanup run happens when a
   // test calls RunCleanup itself. The last entry is the delay most recently asked for.
   std::vector<int64_t> scheduled; // delays asked for, in order

   // Installs the manager through the base class but hands back the derived type, so that the test
   // can reach now and scheduled while the server code uses the same object.
   static Kernix::Ref<ReplicaTaskManagerTestAccess> Install()
   {
      Kernix::Ref<ReplicaTaskManagerTestAccess> m(new ReplicaTaskManagerTestAccess());
      // The qualified name is needed: this class's own Install hides the inherited one, and an
      // unqualified call would not find the overload that takes a manager.
      ReplicaTaskManager::Install(Kernix::Ref<ReplicaTaskManager>(m.get()));
      return m;
   }

protected:
   int64_t Now() override { return now; }
   void ScheduleCleanup(int64_t delaySec) override { scheduled.push_back(delaySec); }
};

namespace {

using Tav::Replica::TaskInfo;

// Building the task is enough to have it tracked and reachable as "Tav.Replica.Task." plus id; no
// test registers one by hand. A null object means the task names no object that could list it as
// its reporter.
Kernix::Ref<ReplicaTaskImpl> NewTask(const std::string& id, Zulat::MoRef* object = nullptr)
{
   return Kernix::Ref<ReplicaTaskImpl>(
      new ReplicaTaskImpl(id, TaskInfo::Operation::forceCleanup, object, "forceCleanup", nullptr));
}

class ReplicaTaskTest : public ::testing::Test {
protected:
   // A new manager for each test lets counts start from zero, which the check for exactly one
   // completed task in OperationDrivesItsTask relies on.
   void SetUp() override { ReplicaTaskManager::Create(); }
   void TearDown() override { ReplicaTaskManager::Destroy(); }
};

TEST_F(ReplicaTaskTest, InfoProgressAndCopies)
{
   Kernix::Ref<ReplicaTaskImpl> task = NewTask("t-info");
   Kernix::Ref<TaskInfo> info;
   task->GetInfo(info);
   ASSERT_TRUE(info);
   EXPECT_EQ(info->operation, "forceCleanup");
   EXPECT_EQ(info->method.GetValue(), "forceCleanup");
   EXPECT_EQ(info->state, TaskInfo::State::queued);
   EXPECT_EQ(info->task->GetId(), "Tav.Replica.Task.t-info");
   EXPECT_FALSE(info->progress.IsSet());
   EXPECT_TRUE(LookupServerObject("Tav.Replica.Task.t-info")) << "a tracked task answers calls";

   std::vector<std::vector<std::string>> published;
   // Collects one list of paths per publication, so the expected value shows both how often
   // something was published and what. The 50 gives one list and the 40 gives none.
   task->AddChangeListener([&](const std::string&, const std::vector<std::string>& p) { published.push_back(p); });
   task->SetProgress(50);
   task->SetProgress(40);
   task->GetInfo(info);
   EXPECT_EQ(info->progress.GetValue(), 50) << "progress never goes down";
   EXPECT_EQ(published, (std::vector<std::vector<std::string>>{{"info.progress"}}))
      << "a lower percent records nothing";

   // Writes into the object GetInfo returned; the next GetInfo must still answer 50 from the
   // task's own state.
   info->progress = 7;
   Kernix::Ref<TaskInfo> again;
   task->GetInfo(again);
   EXPECT_EQ(again->progress.GetValue(), 50) << "GetInfo returns a copy";
}

TEST_F(ReplicaTaskTest, CancelFaultsAndHandler)
{
   Kernix::Ref<ReplicaTaskImpl> task = NewTask("t-cancel");
   EXPECT_THROW(task->Cancel(), Zulat::Fault::NotSupported::Exception) << "no cancel handler yet";

   int calls = 0;
   task->SetCancelHandler([&] { ++calls; });
   task->SetRunning();
   // Canceling sets the canceled flag and runs the handler but leaves the state at running, since
   // ending the task is up to the work behind it. The second call finds the handler gone and still
   // does not throw, unlike the call made before any handler was set.
   task->Cancel();
   task->Cancel();
   EXPECT_EQ(calls, 1) << "the first cancel took the handler";
   Kernix::Ref<TaskInfo> info;
   task->GetInfo(info);
   EXPECT_TRUE(info->canceled);
   EXPECT_TRUE(info->cancelable);
   EXPECT_EQ(info->state, TaskInfo::State::running);

   // The error ends the task. From here on Cancel faults with InvalidState instead of
   // NotSupported, and a late SetResult cannot turn the error into a success.
   task->SetError(TavError::NewTav(TavErrorCode::TaskCanceled).GetZulatFault().get());
   EXPECT_TRUE(task->IsDone());
   EXPECT_THROW(task->Cancel(), Tav::Replica::Fault::InvalidState::Exception);
   task->SetResult(nullptr);
   task->GetInfo(info);
   EXPECT_EQ(info->state, TaskInfo::State::error) << "a done task stays as it ended";

   // A body that throws leaves the object unlocked.
   std::atomic<bool> locked{false};
   // The lock is tried from another thread because the thread that holds a write section may enter
   // it again, so a lock left behind by the throwing Cancel would go unnoticed here. Such a lock
   // would show as a join that does not return.
   std::thread other([&] {
      Kernix::System::ScopedWriteLock lock(*task);
      locked = true;
   });
   other.join();
   EXPECT_TRUE(locked);
}

TEST_F(ReplicaTaskTest, OneWriteSectionIsOneUpdate)
{
   Kernix::Ref<ReplicaTaskImpl> task = NewTask("t-section");
   std::vector<Zulat::PropertyUpdate> updates;
   // The collector reports changes of other objects too, so the listener keeps only the updates of
   // this task.
   uint64_t id = Zulat::PropertyCollector::Get().AddListener([&](const Zulat::PropertyUpdate& u) {
      if (u.moId == "Tav.Replica.Task.t-section") {
         updates.push_back(u);
      }
   });
   {
      // SetProgress and SetRunning nest inside an outer write section.
      Kernix::System::ScopedWriteLock lock(*task);
      task->SetRunning();
      task->SetProgress(10);
      // Both setters have closed their own nested sections by now; publication waits for the
      // outermost one, which ends with this block.
      EXPECT_TRUE(updates.empty()) << "nothing is published before the section ends";
   }
   Zulat::PropertyCollector::Get().RemoveListener(id);
   ASSERT_EQ(updates.size(), 1u);
   // SetRunning records "info" and SetProgress records "info.progress"; the single update lists
   // them in the order they were made.
   ASSERT_EQ(updates[0].changes.size(), 2u);
   EXPECT_EQ(updates[0].changes[0].path, "info");
   EXPECT_EQ(updates[0].changes[1].path, "info.progress");
}

// An object with an array property, as the replication manager's
// "replicationGroups[]".
class Listing : public TavServerManagedObjectImpl {
public:
   Listing()
      : TavServerManagedObjectImpl("listing")
   {}
   // Records four changes in one section, of which three are published: the second assign of
   // serverStats folds into the first and keeps its place between the add and the remove. The add
   // and the remove stay apart, as they carry different keys.
   void Change()
   {
      Kernix::System::ScopedWriteLock lock(*this);
      RecordAdd("replicationGroups[]", "g1");
      RecordAssign("serverStats");
      RecordRemove("replicationGroups[]", "g0");
      RecordAssign("serverStats");
   }
};

TEST_F(ReplicaTaskTest, KeyedArrayChangesKeepTheirOrder)
{
   Kernix::Ref<Listing> listing(new Listing());
   std::vector<Zulat::PropertyChange> seen;
   uint64_t id = Zulat::PropertyCollector::Get().AddListener([&](const Zulat::PropertyUpdate& u) {
      if (u.moId == "listing") {
         seen = u.changes;
      }
   });
   listing->Change();
   Zulat::PropertyCollector::Get().RemoveListener(id);
   using Op = Zulat::PropertyChange::Op;
   EXPECT_EQ(seen, (std::vector<Zulat::PropertyChange>{{Op::add, "replicationGroups[]", "g1"},
                                                       {Op::assign, "serverStats", ""},
                                                       {Op::remove, "replicationGroups[]", "g0"}}));
}

// The framework drives its operation's task: running, progress, result,
// and cancellation through the task's Cancel.
class TaskedLro : public TavLro {
public:
   TaskedLro()
      : TavLro(true, LroTarget::Generic("tasked"))
   {}

protected:
   // Publishes 30 and then holds the operation in the running state until it is canceled, so the
   // test can look at both without racing the end. It ends with an error result, which is why the
   // task finishes in the error state.
   void DoWork() override
   {
      SetProgress(30);
      while (!IsCancelRequested()) {
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      SetResult(LroResult(TavError::NewTav(TavErrorCode::TaskCanceled)));
   }
};

TEST_F(ReplicaTaskTest, OperationDrivesItsTask)
{
   TavWorkQueue::CreateAll();
   ScopedLroRegistryForTest registry;
   Kernix::Ref<TaskedLro> lro(new TaskedLro());
   LroTaskSpec spec;
   spec.taskId = "t-lro";
   spec.operation = TaskInfo::Operation::forceCleanup;
   spec.methodName = "forceCleanup";
   Kernix::Ref<LroTask> made = lro->CreateTask(spec);
   ASSERT_TRUE(made);
   // CreateTask returns the general task interface; the checks need the concrete class for GetInfo
   // and Cancel.
   Kernix::Ref<ReplicaTaskImpl> task(dynamic_cast<ReplicaTaskImpl*>(made.get()));
   ASSERT_TRUE(task);
   std::atomic<bool> done{false};
   lro->RunInBackground([&](TavError) { done = true; });
   Kernix::Ref<TaskInfo> info;
   // The operation runs on another thread, so the test polls until the progress appears, for at
   // least 5 s (5000 waits of 1 ms). If it does not appear, the checks after the loop fail.
   for (int i = 0; i < 5000; ++i) {
      task->GetInfo(info);
      if (info->progress.IsSet()) {
         break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   EXPECT_EQ(info->state, TaskInfo::State::running);
   EXPECT_EQ(info->progress.GetValue(), 30);
   // The cancel goes in through the task and comes out in DoWork as IsCancelRequested, which ends
   // its loop.
   task->Cancel();
   for (int i = 0; i < 5000 && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   ASSERT_TRUE(done);
   // Read again after the completion callback, because the copy in info still shows the running
   // task. The checks rely on the task having ended before the callback is made.
   task->GetInfo(info);
   EXPECT_EQ(info->state, TaskInfo::State::error);
   EXPECT_EQ(task->GetTaskId(), "t-lro");
   EXPECT_TRUE(info->canceled);
   EXPECT_TRUE(info->error);
   // Ending the task raises the progress from 30 to 100 although it ended with an error.
   EXPECT_EQ(info->progress.GetValue(), 100);
   EXPECT_EQ(ReplicaTaskManager::Get()->GetCompletedCount(), 1u);
}

// The client's "operationID" in the request context of its call is the id
// the call's work logs with, down to the operation it cancels.
class OpIdRecordingLro : public TavLro {
public:
   OpIdRecordingLro()
      : TavLro(true, LroTarget::Generic("recording"))
   {}
   std::string cancelOpId;

protected:
   void DoWork() override { SetResult(LroResult()); }
   // Records the operation id in force at the moment of the cancel, which is the id the request
   // being handled runs under. DoWork plays no part, since the test does not run these operations.
   void OnCancel() override { cancelOpId = GetLogContextOpId(); }
};

TEST_F(ReplicaTaskTest, TheClientsOperationIdReachesTheCall)
{
   Kernix::Ref<OpIdRecordingLro> lro(new OpIdRecordingLro());
   LroTaskSpec spec;
   spec.taskId = "t-opid";
   Kernix::Ref<LroTask> task = lro->CreateTask(spec);
   ASSERT_TRUE(task);
   Kernix::Ref<Zulat::MoRef> ref = task->GetTaskRef();
   // A task without a name gets a new UUID.
   Kernix::Ref<OpIdRecordingLro> unnamed(new OpIdRecordingLro());
   const std::string unnamedId = unnamed->CreateTask(LroTaskSpec{})->GetTaskRef()->GetId();
   // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters, after the 17 of the
   // prefix: 53 in all.
   EXPECT_EQ(unnamedId.size(), std::string("Tav.Replica.Task.").size() + 36) << unnamedId;
   const Zulat::ManagedMethod* cancel = Zulat::GetMoType<Tav::Replica::Task>()->FindMethod("cancel");
   ASSERT_NE(cancel, nullptr);
   // Turns the reference named in the request into the live task by its id; both requests use it.
   auto resolve = [](const Zulat::MoRef& r) { return LookupServerObject(r.GetId()); };

   Kernix::Ref<Zulat::RequestContext> context(new Zulat::RequestContext());
   context->Set("operationID", "client-op-17");
   // The context travels inside the serialized request, so the id passes through the same parsing
   // as a client's call would.
   const std::string request = Zulat::Soap::SerializeRequest(*ref, cancel, Zulat::ArgVector(), context.get());
   int status = 0;
   Zulat::Soap::HandleRequest(request, resolve, nullptr, status);
   EXPECT_EQ(status, 200);
   EXPECT_EQ(lro->cancelOpId, "client-op-17");

   // Without it the call makes its own.
   Kernix::Ref<OpIdRecordingLro> other(new OpIdRecordingLro());
   spec.taskId = "t-opid-2";
   Kernix::Ref<Zulat::MoRef> otherRef = other->CreateTask(spec)->GetTaskRef();
   Zulat::Soap::HandleRequest(Zulat::Soap::SerializeRequest(*otherRef, cancel, Zulat::ArgVector()), resolve, nullptr,
                              status);
   // A search with rfind from position 0 can match only at the start, so 0 means the id begins
   // with "tv-".
   EXPECT_EQ(other->cancelOpId.rfind("tv-", 0), 0u) << other->cancelOpId;
}

// ---- the task manager ----------------------------------------------------

class Reporter : public Kernix::ObjectImpl, public virtual Tav::Replica::Task, public TaskReporter {
public:
   // Only to be a managed object registered under an id; never called.
   void GetInfo(Kernix::Ref<TaskInfo>&) override {}
   void Cancel() override {}
   // Every instance answers with the same id, "reporter". The registration test uses this to put
   // one object in the place of another.
   Kernix::Ref<Zulat::MoRef> _GetRef() const override
   {
      return Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef("tav.replica.Task", "reporter"));
   }
   void AddTask(Zulat::MoRef* task) override { tasks.insert(task->GetId()); }
   void RemoveTask(Zulat::MoRef* task) override { tasks.erase(task->GetId()); }
   // The ids of the tasks currently listed, as the manager adds and removes them.
   std::set<std::string> tasks;
};

class ReplicaTaskManagerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The options are static and outlive the test, so their values are kept here and put back in
      // TearDown.
      _savedRetention = ReplicaTaskManagerOptions::taskRetentionSec;
      _savedCleanup = ReplicaTaskManagerOptions::taskCleanupSec;
      _manager = ReplicaTaskManagerTestAccess::Install();
   }
   void TearDown() override
   {
      // Runs a second time after ReporterListsItsTasksUntilCleanup, which destroys the manager
      // itself, so Destroy has to accept having nothing left to do.
      ReplicaTaskManager::Destroy();
      ReplicaTaskManagerOptions::taskRetentionSec = _savedRetention;
      ReplicaTaskManagerOptions::taskCleanupSec = _savedCleanup;
      ASSERT_OK(TavConfigManager::GetInstance()->SetOption("maxCompletedTasks", "2000", true));
   }

   Kernix::Ref<ReplicaTaskManagerTestAccess> _manager;
   long _savedRetention = 0;
   long _savedCleanup = 0;
};

TEST_F(ReplicaTaskManagerTest, RetentionTimerAndCleanupRuns)
{
   ReplicaTaskManagerOptions::taskRetentionSec = 600;
   ReplicaTaskManagerOptions::taskCleanupSec = 60;
   Kernix::Ref<ReplicaTaskImpl> a = NewTask("r-a"), b = NewTask("r-b"), c = NewTask("r-c");
   EXPECT_EQ(_manager->GetActiveCount(), 3u);

   // Completions at 1000, 1010 and 1500: expiries 1600, 1610, 2100.
   a->SetResult(nullptr);
   EXPECT_EQ(_manager->scheduled, (std::vector<int64_t>{600})) << "the first completion arms the timer";
   _manager->now = 1010;
   b->SetResult(nullptr);
   _manager->now = 1500;
   c->SetResult(nullptr);
   EXPECT_EQ(_manager->scheduled.size(), 1u) << "later completions leave the timer alone";
   EXPECT_EQ(_manager->GetCompletedCount(), 3u);
   EXPECT_EQ(_manager->GetActiveCount(), 0u);

   // Exactly the expiry of r-a, and the limit is inclusive, so it goes. The next expiry, 1610, is
   // 10 s away and is raised to the cleanup period of 60.
   _manager->now = 1600;
   _manager->RunCleanup();
   EXPECT_FALSE(LookupServerObject("Tav.Replica.Task.r-a"));
   EXPECT_TRUE(LookupServerObject("Tav.Replica.Task.r-b"));
   EXPECT_EQ(_manager->scheduled.back(), 60) << "10 s away: not before the cleanup period";

   // Past the 1610 of r-b. The remaining wait for r-c is 2100 - 1660 = 440, longer than the
   // period, so it is used unchanged.
   _manager->now = 1660;
   _manager->RunCleanup();
   EXPECT_FALSE(LookupServerObject("Tav.Replica.Task.r-b"));
   EXPECT_EQ(_manager->scheduled.back(), 440);

   _manager->now = 2100;
   size_t runs = _manager->scheduled.size();
   _manager->RunCleanup();
   EXPECT_EQ(_manager->GetCompletedCount(), 0u);
   EXPECT_EQ(_manager->scheduled.size(), runs) << "an empty list disarms the timer";
   EXPECT_FALSE(LookupServerObject("Tav.Replica.Task.r-c"));
}

TEST_F(ReplicaTaskManagerTest, TooManyCompletedDropsTheOldestAtOnce)
{
   ASSERT_OK(TavConfigManager::GetInstance()->SetOption("maxCompletedTasks", "2", true));
   Kernix::Ref<ReplicaTaskImpl> a = NewTask("m-a"), b = NewTask("m-b"), c = NewTask("m-c");
   a->SetResult(nullptr);
   b->SetResult(nullptr);
   EXPECT_TRUE(LookupServerObject("Tav.Replica.Task.m-a"));
   // The third completion exceeds the limit of 2 and drops m-a in the same call, with no cleanup
   // run and no time passed.
   c->SetResult(nullptr);
   EXPECT_FALSE(LookupServerObject("Tav.Replica.Task.m-a"));
   EXPECT_TRUE(LookupServerObject("Tav.Replica.Task.m-b"));
   EXPECT_EQ(_manager->GetCompletedCount(), 2u);

   // A task completed twice is not counted twice.
   c->SetError(nullptr);
   EXPECT_EQ(_manager->GetCompletedCount(), 2u);
}

TEST_F(ReplicaTaskManagerTest, ATaskUnderARunningTasksIdIsTheOneCleanedUp)
{
   Kernix::Ref<ReplicaTaskImpl> first = NewTask("same"), second = NewTask("same");
   EXPECT_EQ(LookupServerObject("Tav.Replica.Task.same").get(), static_cast<Zulat::ManagedObject*>(second.get()));
   // Tracking goes by id, so the second task takes the first one's place instead of adding to the
   // count.
   EXPECT_EQ(_manager->GetActiveCount(), 1u);
   second->SetResult(nullptr);
   EXPECT_EQ(_manager->GetCompletedCount(), 1u);
   // Moves the clock to the exact moment at which the second task expires.
   _manager->now += ReplicaTaskManagerOptions::taskRetentionSec;
   _manager->RunCleanup();
   EXPECT_FALSE(LookupServerObject("Tav.Replica.Task.same")) << "the registered task is cleaned up";
   first->SetResult(nullptr);
   EXPECT_EQ(_manager->GetCompletedCount(), 0u) << "the replaced task is no longer tracked";
}

TEST_F(ReplicaTaskManagerTest, ReporterListsItsTasksUntilCleanup)
{
   Kernix::Ref<Reporter> reporter(new Reporter());
   // Must come before NewTask: the reporter is found through its registered id when the task is
   // created.
   RegisterServerObject(reporter.get());
   Kernix::Ref<Zulat::MoRef> ref = reporter->_GetRef();
   Kernix::Ref<ReplicaTaskImpl> task = NewTask("p-a", ref.get());
   // Names an object that is not registered. The task gets no reporter, yet it is tracked,
   // completed and cleaned up like the other one.
   Kernix::Ref<ReplicaTaskImpl> orphan = NewTask("p-b", Zulat::MakeMoRef("tav.replica.Task", "gone"));
   EXPECT_EQ(reporter->tasks, (std::set<std::string>{"Tav.Replica.Task.p-a"}));
   task->SetResult(nullptr);
   orphan->SetResult(nullptr);
   EXPECT_EQ(reporter->tasks.size(), 1u) << "a completed task stays listed until it is cleaned up";
   // Shutdown's final cleanup takes every completed task.
   ReplicaTaskManager::Destroy();
   // The clock still stands at 1000 and no retention has run out, so it is Destroy itself that
   // removed the tasks and told the reporter.
   EXPECT_TRUE(reporter->tasks.empty());
   EXPECT_FALSE(LookupServerObject("Tav.Replica.Task.p-a"));
   EXPECT_FALSE(LookupServerObject("Tav.Replica.Task.p-b"));
   UnregisterServerObject(reporter.get());
}

TEST(ServerObjectRegistrationTest, AStaleObjectUnderTheIdIsReplaced)
{
   Kernix::Ref<Reporter> stale(new Reporter()), fresh(new Reporter());
   RegisterServerObject(stale.get());
   RegisterServerObject(fresh.get());
   // Reporter has several bases, so both sides are compared as pointers to the same base,
   // ManagedObject.
   EXPECT_EQ(LookupServerObject("reporter").get(), static_cast<Zulat::ManagedObject*>(fresh.get()));
   // Retiring the replaced object leaves its successor reachable.
   UnregisterServerObject(stale.get());
   EXPECT_EQ(LookupServerObject("reporter").get(), static_cast<Zulat::ManagedObject*>(fresh.get()));
   UnregisterServerObject(fresh.get());
   EXPECT_FALSE(LookupServerObject("reporter"));
}

TEST(MoCallContextGroupTest, GroupContextSetsAndRestoresTheGroupId)
{
   EXPECT_EQ(GetLogContextGroupId(), "");
   {
      // The context lives as long as this block; its destructor puts back the empty group id that
      // was there before.
      GroupOpLogContext call(std::string("group-7"));
      EXPECT_EQ(GetLogContextGroupId(), "group-7");
      EXPECT_EQ(call.OpId().rfind("tv-", 0), 0u);
   }
   EXPECT_EQ(GetLogContextGroupId(), "");
}

} // namespace
} // namespace TavServer
