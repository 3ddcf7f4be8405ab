// The data-protection daemon's protection service as the source side
// reaches it: through the daemon connection, against the wyd simulator
// (snapshots, syncs, retirements, cancellations, persistent data, task
// faults and progress).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/uq/ProtectionService.h"
#include "server/host/WydConnection.h"
#include "tests/support/KelpdSim.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

using namespace TavServer;
using namespace std::chrono_literals;
using Uq::ProtectionService;

// The least an owner can be for a connection: fixed answers and empty callbacks. Only the removed
// flag changes, and TearDown sets it.
class Owner : public HostConnectionOwner {
public:
   std::string GetId() const override { return "local-host"; }
   bool IsRemoved() const override { return removed.load(); }
   void ClearDatastoresOnReconnect() override {}
   void UpdateConnectivity(bool, TavError) override {}
   void HostPropertyCallback(const std::string&, const PropertyCollectorManager::ObjectUpdates&,
                             Zulat::MethodFault*) override
   {}
   std::string QueryQarnSystemText() override { return "qarn-text"; }
   // Atomic because the connection may ask IsRemoved() on another thread while the test sets it.
   std::atomic<bool> removed{false};
};

// What one followed task reported.
struct Followed {
   // Guards all the fields below, which the task callbacks write and the test reads.
   std::mutex m;
   std::condition_variable cv;
   std::vector<int32_t> progress;
   bool done = false;
   Kernix::Ref<Orv::TaskInfo> info;
   TavError err;

   // Returns false if the task has not ended within 20 s. The predicate also covers a task that
   // ended before the wait began. Once this returns true, info and err are set, because done is
   // written after them under the same lock.
   bool Wait()
   {
      std::unique_lock<std::mutex> l(m);
      return cv.wait_for(l, 20s, [&] { return done; });
   }
};

// One call per line, used as the failure message when an expected call is not found.
std::string CallLog(TavTest::WydSim& sim)
{
   std::string out;
   for (const std::string& c : sim.Calls())
      out += c + "\n";
   return out;
}

// text as the inside of a JSON string.
std::string Json(const std::string& text)
{
   std::string out;
   for (char c : text) {
      if (c == '"' || c == '\\')
         out += '\\';
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and would
      // wrongly count as control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
         char buf[8];
         std::snprintf(buf, sizeof buf, "\\u%04x", c);
         out += buf;
         continue;
      }
      out += c;
   }
   return out;
}

class ProtectionServiceTest : public TavTest::TempHostRootTest {
protected:
   void SetUp() override
   {
      TempHostRootTest::SetUp();
      ::mkdir(HostPath("/var/run/korvan").c_str(), 0755);
      // The connection is given a raw pointer to this lock, so the lock is made first. It is also
      // declared before conn, and so is destroyed after it.
      lock = new RankRWLockableObjectImpl();
      conn = new WydConnection(lock.get(), &owner);
   }
   void TearDown() override
   {
      // Set before Stop, so that the connection already sees its owner as removed while it shuts
      // down.
      owner.removed = true;
      {
         // Stop is called with the write lock held. The inner scope releases it before the
         // connection's reference is dropped.
         Kernix::System::ScopedWriteLock g(*lock);
         conn->Stop();
      }
      conn.Reset();
      sim.reset();
   }
   // Starts the simulator and connects to it with a single heartbeat made by hand, so no test
   // depends on a timer. It returns void because ASSERT_TRUE can only be used in a void function.
   void StartSim(const std::string& inventory)
   {
      sim = std::make_unique<TavTest::WydSim>(dir.Join("wyd"), inventory, HostPath("/var/run/korvan/proxy-wyd"));
      conn->HeartbeatHandler();
      ASSERT_TRUE(conn->IsConnected());
   }
   Kernix::Ref<ProtectionService> Service()
   {
      // The read lock covers only the fetching of the service. The returned reference is used
      // after it is released.
      Kernix::System::ScopedReadLock g(*lock);
      return conn->GetProtectionService();
   }
   // The call's fault as the source side sees it (NONE when it succeeds).
   template <class F>
   static TavError FaultOf(F call)
   {
      try {
         call();
      } catch (const Zulat::MethodFault::Exception& e) {
         // Only method faults are turned into an error; any other exception escapes and fails the
         // test.
         return WydErrorFromFault(e.GetFault());
      }
      return TavError::NONE;
   }
   std::unique_ptr<Followed> Follow(const Kernix::Ref<Zulat::MoRef>& task)
   {
      auto f = std::make_unique<Followed>();
      // The callbacks keep this plain pointer, so the caller must hold on to the returned object
      // until the task is done. Moving the unique_ptr is harmless, as the object stays where it is
      // on the heap.
      Followed* raw = f.get();
      conn->MonitorTask(
         *task,
         [raw](int32_t p) {
            std::lock_guard<std::mutex> g(raw->m);
            raw->progress.push_back(p);
         },
         [raw](Orv::TaskInfo* info, Zulat::MethodFault* fault) {
            std::lock_guard<std::mutex> g(raw->m);
            raw->info = info;
            // A fault of the monitoring itself wins over the one recorded in the task's info. With
            // neither, the task counts as succeeded and err is NONE.
            raw->err =
               fault || (info && info->fault) ? WydErrorFromFault(fault ? fault : info->fault.get()) : TavError::NONE;
            raw->done = true;
            raw->cv.notify_all();
         });
      return f;
   }
   static Kernix::Ref<Uq::VirtualMachineProtectedEntity> Entity(const std::string& id)
   {
      Kernix::Ref<Uq::VirtualMachineProtectedEntity> pe(new Uq::VirtualMachineProtectedEntity());
      pe->id = id;
      // The same two keys are bound to disk ids in the sync test and stored in the persistent data
      // test.
      pe->includedDiskKeys = {2000, 2001};
      pe->includedDisksOnly = true;
      return pe;
   }

   TavTest::TempDir dir;
   std::unique_ptr<TavTest::WydSim> sim;
   Owner owner;
   Kernix::Ref<RankRWLockableObjectImpl> lock;
   Kernix::Ref<WydConnection> conn;
};

TEST_F(ProtectionServiceTest, ASnapshotIsSyncedWithItsOptionsAndDisksThenRetired)
{
   // The simulator hands these pairs back as the result of each sync, which is what the test
   // compares further down.
   StartSim(R"({"syncResults": {"tav.error.detailed": "", "disk-a-tav.result.currentGeneration": "8"}})");
   Kernix::Ref<ProtectionService> service = Service();
   ASSERT_TRUE(service);

   ProtectionService::SnapshotOp::Spec snap;
   snap.entity = Entity("vm-1");
   ProtectionService::SnapshotOp taken = service->Snapshot(snap);
   ASSERT_TRUE(taken.task);
   ASSERT_FALSE(taken.snapshotId.empty());
   auto snapTask = Follow(taken.task);
   ASSERT_TRUE(snapTask->Wait());
   EXPECT_EQ(snapTask->info->state, Orv::TaskInfo::success);

   // While it exists, only a snapshot naming it as the active one is taken.
   TavError busy = FaultOf([&] { service->Snapshot(snap); });
   EXPECT_TAV_CODE(busy, TavErrorClass::Tav, TavErrorCode::SnapshotExists);

   ProtectionService::SyncOp::Spec sync;
   sync.entity = Entity("vm-1");
   // A delta is taken from an existing snapshot, so the id returned by Snapshot() is carried over
   // here and again into the retirement.
   sync.snapshotId = taken.snapshotId;
   sync.type = ProtectionService::SyncType::delta;
   sync.opId = "g1-op";
   sync.transportProvider = "TavTransport";
   sync.options = {{"tav.group.id", "g1"}, {"tav.target.port", "31031"}, {"disk-a-tav.capacity", "4096"}};
   sync.binding.disks = {{2000, "disk-a"}, {2001, "disk-b"}};
   ProtectionService::SyncOp synced = service->Sync(sync);
   auto syncTask = Follow(synced.task);
   ASSERT_TRUE(syncTask->Wait());
   ASSERT_EQ(syncTask->info->state, Orv::TaskInfo::success) << TavTest::ErrorText(syncTask->err);
   ASSERT_TRUE(syncTask->info->result);
   // The task's result arrives as an untyped node and has to be decoded before the provider's
   // pairs can be read.
   auto results = ProtectionService::SyncOp::TaskResult::FromNode(*syncTask->info->result);
   const std::vector<Uq::KeyValue> want = {{"tav.error.detailed", ""}, {"disk-a-tav.result.currentGeneration", "8"}};
   EXPECT_EQ(results.GetTransportProviderResults(), want);
   // The whole line is matched, so it pins the snapshot id, the order of the options and the disk
   // bindings as well as the type, which the simulator logs as 1 for a delta.
   EXPECT_EQ(sim->CountCalls("sync vm-1 type=1 provider=TavTransport snapshot=" + taken.snapshotId +
                             " options=tav.group.id=g1;tav.target.port=31031;disk-a-tav.capacity=4096; "
                             "disks=2000:disk-a,2001:disk-b,"),
             1u)
      << CallLog(*sim);

   ProtectionService::RetireSnapshotOp::Spec retire;
   retire.entity = Entity("vm-1");
   retire.snapshotId = taken.snapshotId;
   auto retireTask = Follow(service->RetireSnapshot(retire).task);
   ASSERT_TRUE(retireTask->Wait());
   EXPECT_EQ(retireTask->info->state, Orv::TaskInfo::success);
   // Gone once retired: neither a second retirement nor a delta of it.
   TavError gone = FaultOf([&] { service->RetireSnapshot(retire); });
   EXPECT_TAV_CODE(gone, TavErrorClass::Tav, TavErrorCode::DbObjectNotFound);
   // This is the very spec that succeeded above, so the retirement of its snapshot is the only
   // thing that can make it fail now.
   EXPECT_TAV_CODE(FaultOf([&] { service->Sync(sync); }), TavErrorClass::Tav, TavErrorCode::DbObjectNotFound);
   // A new snapshot may be taken now.
   EXPECT_OK(FaultOf([&] { service->Snapshot(snap); }));
}

TEST_F(ProtectionServiceTest, DiskGenerationsSurviveARestartOfTheDaemon)
{
   StartSim("{}");
   const char* key = Uq::VirtualMachineDiskPersistentDataItem::VIRTUALMACHINEPERSISTENTDATAKEY_DISKGENERATIONS;
   ProtectionService::PersistentDataOp::UpdateSpec update;
   update.entity = Entity("vm-2");
   // One entity's options: two disks, each with a single pair under the same key. The different
   // values show later that the disks are not mixed up.
   update.persistentOptions = {{{{2000, {{key, "0,7"}}}, {2001, {{key, "3,4"}}}}}};
   auto stored = Follow(Service()->UpdatePersistentData(update).task);
   ASSERT_TRUE(stored->Wait());
   EXPECT_EQ(stored->info->state, Orv::TaskInfo::success);

   // The daemon goes away and comes back between the write and the read, so the value read below
   // must have outlived the run that stored it.
   sim->Stop();
   sim->Start();
   // A fresh start connects on one heartbeat. After a restart two are made before the connection
   // is expected to be up again.
   conn->HeartbeatHandler();
   conn->HeartbeatHandler();
   ASSERT_TRUE(conn->IsConnected());

   ProtectionService::PersistentDataOp::ReadSpec read;
   read.entity = Entity("vm-2");
   // The read names its keys with empty values. Disk 2001 was stored and 2002 was not, while 2000
   // was stored but is not asked for, so exactly two items must come back.
   read.persistentOptions = {{{{2001, {{key, ""}}}, {2002, {{key, ""}}}}}};
   auto readTask = Follow(Service()->ReadPersistentData(read).task);
   ASSERT_TRUE(readTask->Wait());
   ASSERT_TRUE(readTask->info->result);
   auto result = ProtectionService::PersistentDataOp::TaskResult::FromNode(*readTask->info->result);
   ASSERT_EQ(result.GetPePersistentOptions().size(), 1u);
   const auto& items = result.GetPePersistentOptions()[0].GetPersistentDataItems();
   ASSERT_EQ(items.size(), 2u);
   EXPECT_EQ(items[0].deviceKey, 2001);
   EXPECT_EQ(items[0].GetItems(), (std::vector<Uq::KeyValue>{{key, "3,4"}}));
   // A disk never stored reads empty.
   EXPECT_EQ(items[1].GetItems(), (std::vector<Uq::KeyValue>{{key, ""}}));
}

TEST_F(ProtectionServiceTest, AFailedSyncCarriesTheTransportErrorAndACancelledTaskIsInterrupted)
{
   TavError transport = TavError::NewTav(TavErrorCode::InvalidState);
   transport.Comment("Target refused the delta");
   // The serialized error travels inside a JSON string, hence the escaping. The 2500 ms duration
   // keeps each task running long enough to report progress here and to be cancelled further down.
   StartSim(R"({"syncStatus": 2, "taskDurationMs": 2500, "syncResults": {"tav.error.detailed": ")" +
            Json(transport.Serialize()) + R"("}})");
   Kernix::Ref<ProtectionService> service = Service();
   ProtectionService::SyncOp::Spec sync;
   sync.entity = Entity("vm-3");
   sync.transportProvider = "TavTransport";
   auto syncTask = Follow(service->Sync(sync).task);
   ASSERT_TRUE(syncTask->Wait());
   EXPECT_EQ(syncTask->info->state, Orv::TaskInfo::error);
   // The code is the one the transport put into its results, so the detailed error reaches the
   // source side instead of a general failure.
   EXPECT_TAV_CODE(syncTask->err, TavErrorClass::Tav, TavErrorCode::InvalidState);
   {
      // Progress is appended by another callback than the one that sets done, so it is read under
      // the lock.
      std::lock_guard<std::mutex> g(syncTask->m);
      ASSERT_FALSE(syncTask->progress.empty());
      EXPECT_GT(syncTask->progress.back(), 0) << "progress moves while the task runs";
   }

   ProtectionService::SnapshotOp::Spec snap;
   snap.entity = Entity("vm-3");
   Kernix::Ref<Zulat::MoRef> task = service->Snapshot(snap).task;
   auto snapTask = Follow(task);
   // The task runs for 2.5 s, so the cancellation reaches it while it is still under way.
   EXPECT_OK(conn->CancelTask(*task));
   ASSERT_TRUE(snapTask->Wait());
   // A cancelled task has no state of its own here: it ends as an error, and only the code tells
   // it from a failure.
   EXPECT_EQ(snapTask->info->state, Orv::TaskInfo::error);
   EXPECT_TAV_CODE(snapTask->err, TavErrorClass::Tav, TavErrorCode::TaskCanceled);
}

} // namespace
