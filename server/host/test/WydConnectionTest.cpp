// The data-protection daemon connection against the wyd simulator (login,
// task polling, a dropped session, cancelling) and its fault translation.
#include "server/host/WydConnection.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/orv/Fault.h"
#include "platform/zulat/Fault.h"
#include "tests/support/KelpdSim.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/TempDir.h"
#include "types/TavReplica.h"

namespace {

using namespace TavServer;
using namespace std::chrono_literals;

// The connection reports to its owner; this one ignores the notifications and answers just the
// questions it is asked.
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
   // Atomic because the test thread sets it in TearDown while the connection's own work may be
   // reading it.
   std::atomic<bool> removed{false};
};

// Collects what the monitor callbacks report. They run outside the test thread, so the mutex
// guards all the fields and each change wakes a waiting test.
struct TaskEvents {
   std::mutex m;
   std::condition_variable cv;
   std::vector<int32_t> progress;
   int completions = 0;
   int32_t state = -1;
   std::string fault;

   // The callback captures this object by pointer, so a TaskEvents has to outlive the monitoring
   // it was passed to.
   WydConnection::ProgressCallback Progress()
   {
      return [this](int32_t p) {
         std::lock_guard<std::mutex> g(m);
         progress.push_back(p);
         cv.notify_all();
      };
   }
   WydConnection::CompletionCallback Completion()
   {
      return [this](Orv::TaskInfo* info, Zulat::MethodFault* f) {
         std::lock_guard<std::mutex> g(m);
         ++completions;
         // A completion without task info is recorded as -1, the same value as before any
         // completion, so tests read it together with the completion count.
         state = info ? info->state : -1;
         // A dynamic_cast of a null pointer gives null, so a completion without a fault falls
         // through to the empty string.
         fault = dynamic_cast<Zulat::Fault::ManagedObjectNotFound*>(f) ? "gone" : f ? "other" : "";
         cv.notify_all();
      };
   }
   // The predicate runs with the mutex held and so can read the fields directly. The result is
   // false if it is still unmet after 20 seconds.
   template <class P>
   bool Wait(P pred)
   {
      std::unique_lock<std::mutex> l(m);
      return cv.wait_for(l, 20s, pred);
   }
};

// Each test gets its own temporary host root, an owner and an unconnected connection; a test that
// needs the daemon starts the simulator itself.
class WydConnectionTest : public TavTest::TempHostRootTest {
protected:
   void SetUp() override
   {
      // The base goes first because the next line already builds a path below the host root.
      TempHostRootTest::SetUp();
      ::mkdir(HostPath("/var/run/korvan").c_str(), 0755);
      lock = new RankRWLockableObjectImpl();
      // The connection gets the raw lock and owner pointers, and the fixture keeps both alive
      // until TearDown has stopped it.
      conn = new WydConnection(lock.get(), &owner);
   }
   void TearDown() override
   {
      // The owner is marked as removed before the stop, so the connection sees an owner that is
      // going away.
      owner.removed = true;
      {
         // Stop is called under the connection's write lock, and the inner block gives the lock
         // back before the reference is dropped.
         Kernix::System::ScopedWriteLock g(*lock);
         conn->Stop();
      }
      conn.Reset();
      // The simulator goes last, so the connection does not lose its peer while it is being
      // stopped.
      sim.reset();
   }
   // The inventory is JSON that describes the daemon's state; SetInventory can replace it while
   // the simulator runs.
   void StartSim(const std::string& inventory)
   {
      sim = std::make_unique<TavTest::WydSim>(dir.Join("wyd"), inventory, HostPath("/var/run/korvan/proxy-wyd"));
   }
   static std::string Tasks(const std::string& tasks) { return R"({"tasks": [)" + tasks + "]}"; }

   TavTest::TempDir dir;
   std::unique_ptr<TavTest::WydSim> sim;
   Owner owner;
   Kernix::Ref<RankRWLockableObjectImpl> lock;
   Kernix::Ref<WydConnection> conn;
};

// No simulator is started, so the heartbeat has nothing to connect to and has to come back without
// throwing.
TEST_F(WydConnectionTest, WithoutTheDaemonTheConnectionStaysDown)
{
   conn->HeartbeatHandler();
   EXPECT_FALSE(conn->IsConnected());
   TavError err = conn->CancelTask(Zulat::MoRef("Task", "task-1"));
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::HostConnectError);
   // The retriable flag tells a caller that the same cancel may work once the daemon is back.
   EXPECT_TRUE(err.HasFlag(TavErrorFlag::Retriable));
}

TEST_F(WydConnectionTest, ATaskReportsProgressThenCompletesOnce)
{
   // State 0 comes without a progress field, which is the case the first progress check looks at.
   StartSim(Tasks(R"({"id": "task-1", "info": {"key": "task-1", "state": 0}})"));
   conn->HeartbeatHandler();
   ASSERT_TRUE(conn->IsConnected());
   EXPECT_EQ(sim->CountCalls("Login uq-session-manager"), 1u);
   TaskEvents ev;
   // Monitoring starts the polling that leads to the callbacks; the test itself asks for nothing
   // more.
   conn->MonitorTask(Zulat::MoRef("Task", "task-1"), ev.Progress(), ev.Completion());
   conn->MonitorTask(Zulat::MoRef("Task", "task-1"), ev.Progress(), ev.Completion()); // kept once
   ASSERT_TRUE(ev.Wait([&] { return !ev.progress.empty(); }));
   EXPECT_EQ(ev.progress[0], 0) << "no progress reported yet reads as 0";
   sim->SetInventory(Tasks(R"({"id": "task-1", "info": {"key": "task-1", "state": 2}})"));
   ASSERT_TRUE(ev.Wait([&] { return ev.completions > 0; }));
   EXPECT_EQ(ev.state, Orv::TaskInfo::success);
   // Gives a second completion time to arrive, either from the duplicate registration or from
   // another poll of the finished task.
   std::this_thread::sleep_for(1500ms);
   // The count is read under the mutex because a callback could still be writing to it.
   std::lock_guard<std::mutex> g(ev.m);
   EXPECT_EQ(ev.completions, 1);
}

TEST_F(WydConnectionTest, AVanishedTaskCompletesWithManagedObjectNotFound)
{
   // An empty inventory knows no tasks, so the lookup of task-9 fails on the daemon's side.
   StartSim("{}");
   conn->HeartbeatHandler();
   ASSERT_TRUE(conn->IsConnected());
   TaskEvents ev;
   conn->MonitorTask(Zulat::MoRef("Task", "task-9"), ev.Progress(), ev.Completion());
   ASSERT_TRUE(ev.Wait([&] { return ev.completions > 0; }));
   EXPECT_EQ(ev.fault, "gone");
   // The fault comes without task info, so the state reads -1 and not a finished state.
   EXPECT_EQ(ev.state, -1);
}

// The monitored task is registered once, before the session is lost, and must go on reporting
// without a second registration.
TEST_F(WydConnectionTest, ADroppedSessionIsLoggedInAgainAndTasksSurvive)
{
   StartSim(Tasks(R"({"id": "task-1", "info": {"key": "task-1", "state": 1, "progress": 40}})"));
   conn->HeartbeatHandler();
   ASSERT_TRUE(conn->IsConnected());
   TaskEvents ev;
   conn->MonitorTask(Zulat::MoRef("Task", "task-1"), ev.Progress(), ev.Completion());
   ASSERT_TRUE(ev.Wait([&] { return !ev.progress.empty(); }));
   // The new session epoch makes the simulator refuse the old login, and the progress of 50 tells
   // reports after the new login from the earlier 40.
   sim->SetInventory(R"({"sessionEpoch": 1, "tasks": [{"id": "task-1", "info": {"state": 1, "progress": 50}}]})");
   ASSERT_TRUE(sim->WaitForCall("fault RetrieveProperty NotAuthenticated"));
   // The simulator logs the fault when it sends it; the short pause lets the connection take it in
   // before the heartbeat looks at the session.
   std::this_thread::sleep_for(200ms);
   conn->HeartbeatHandler(); // "WYD session is not logged in!" -> reconnect
   ASSERT_TRUE(conn->IsConnected());
   // One login from the start and one from the reconnect.
   EXPECT_EQ(sim->CountCalls("Login uq-session-manager"), 2u);
   ASSERT_TRUE(ev.Wait([&] { return !ev.progress.empty() && ev.progress.back() == 50; }));
}

// The three calls cover an accepted cancel, a task the daemon does not know and a fault the daemon
// raises.
TEST_F(WydConnectionTest, CancelTaskAnswersEachFaultWithItsCode)
{
   StartSim(Tasks(R"({"id": "task-1", "info": {"state": 1}})"));
   conn->HeartbeatHandler();
   ASSERT_TRUE(conn->IsConnected());
   EXPECT_OK(conn->CancelTask(Zulat::MoRef("Task", "task-1")));
   EXPECT_TRUE(sim->WaitForCall("cancelled task-1"));
   TavError gone = conn->CancelTask(Zulat::MoRef("Task", "task-2"));
   EXPECT_TAV_CODE(gone, TavErrorClass::Tav, TavErrorCode::ManagedObjectNotFound);
   // The faults entry makes the call fail although the task exists, so the code comes from the
   // fault and not from a lookup.
   sim->SetInventory(R"({"tasks": [{"id": "task-1"}], "faults": {"CancelTask": {"type": "InvalidState"}}})");
   TavError state = conn->CancelTask(Zulat::MoRef("Task", "task-1"));
   EXPECT_TAV_CODE(state, TavErrorClass::Tav, TavErrorCode::InvalidState);
}

// Creates a fault of the given class, lets the optional callback fill its fields, and returns it
// as the base type the table stores.
template <class F>
Kernix::Ref<Zulat::MethodFault> Make(std::function<void(F&)> fill = nullptr)
{
   Kernix::Ref<F> f(new F());
   if (fill)
      fill(*f);
   // The base reference is taken while f still holds the object, so it is not freed when f goes
   // out of scope.
   return Kernix::Ref<Zulat::MethodFault>(f.get());
}

TEST(WydErrorFromFault, EachDaemonFaultHasItsCode)
{
   // Builds a protected virtual machine with the given disk keys, returned as the general entity
   // type that the fault's list takes.
   auto vm = [](std::vector<int32_t> keys) {
      Kernix::Ref<Uq::VirtualMachineProtectedEntity> e(new Uq::VirtualMachineProtectedEntity());
      e->includedDiskKeys = std::move(keys);
      return Kernix::Ref<Uq::ProtectedEntity>(e.get());
   };
   // Code 0 stands for a generic error, so a row can expect a retriable error without a specific
   // code.
   struct Case {
      const char* name;
      Kernix::Ref<Zulat::MethodFault> fault;
      int code; // 0: no code
      bool retriable;
   } cases[] = {
      {"snapshot in progress", Make<Uq::Fault::SnapshotInProgress>([](auto& f) { f.activeId = "snap-7"; }), 114, false},
      {"snapshot not found", Make<Uq::Fault::SnapshotNotFound>(), 42, false},
      {"disk closing", Make<Uq::Fault::DiskClosing>(), 0, true},
      {"full sync, one vm", Make<Uq::Fault::FullSyncRequired>([&](auto& f) {
          // One virtual machine with keys 2000 and 2001 gives 160, while two machines, or an entry
          // holding no entity, give 117.
          f.entities = {vm({2000, 2001})};
       }),
       160, false},
      {"full sync, two vms", Make<Uq::Fault::FullSyncRequired>([&](auto& f) {
          f.entities = {vm({1}), vm({2})};
       }),
       117, false},
      {"full sync, no entity", Make<Uq::Fault::FullSyncRequired>([](auto& f) { f.entities = {{}}; }), 117, false},
      {"cancel required", Make<Uq::Fault::CancelSnapshotRequired>(), 161, false},
      {"protection state", Make<Uq::Fault::InvalidProtectionState>(), 154, true},
      {"busy", Make<Uq::Fault::WydBusy>(), 0, true},
      {"pe not found", Make<Uq::Fault::PeNotFound>(), 106, false},
      {"no connection", Make<Tav::Replica::Fault::WydConnectionFault>(), 100, true},
      {"interrupted", Make<Uq::Fault::OperationInterrupted>(), 101, false},
      {"transport, no detail", Make<Uq::Fault::SnapshotTransportFault>(), 0, false},
      {"other", Make<Orv::Fault::InvalidLogin>(), 0, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TavError err = WydErrorFromFault(c.fault.get());
      ASSERT_ERR(err);
      if (c.code) {
         EXPECT_TAV_CODE(err, TavErrorClass::Tav, static_cast<TavErrorCode::ErrNum>(c.code));
      } else {
         EXPECT_TRUE(err.IsGeneric()) << TavTest::ErrorText(err);
      }
      // Checked for both kinds of row, as generic errors such as the busy one can be retriable
      // too.
      EXPECT_EQ(err.HasFlag(TavErrorFlag::Retriable), c.retriable);
   }
   // Even without a fault the translation returns an error, so a failed call cannot be read as
   // success.
   EXPECT_ERR(WydErrorFromFault(nullptr));
}

// An error serialized on the other side has to come through with its own code, where the same
// fault without detail gives a generic error.
TEST(WydErrorFromFault, ATransportFaultCarriesTheSourceSidesError)
{
   TavError inner = TavError::NewTav(TavErrorCode::FullSyncRequired);
   inner.Comment("While reading extents");
   Kernix::Ref<Uq::Fault::SnapshotTransportFault> f(new Uq::Fault::SnapshotTransportFault());
   // The unrelated first entry shows that the detail is found by its key and not by its position.
   f->results =
      std::vector<std::pair<std::string, std::string>>{{"tav.other", "x"}, {"tav.error.detailed", inner.Serialize()}};
   TavError err = WydErrorFromFault(f.get());
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::FullSyncRequired);
}

} // namespace
