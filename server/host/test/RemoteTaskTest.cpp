// The remote task's reading of the agent's task updates, driven through its
// filter callback with a connection that never connects.
#include "server/host/RemoteTask.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/orv/FileFault.h"
#include "platform/zulat/Fault.h"
#include "server/host/AgentConnection.h"
#include "server/host/HostImpl.h"
#include "tests/support/TavTestSupport.h"

namespace TavServer {
namespace {

using Zulat::SoapNode;
using Zulat::Core::ObjectUpdate;
using Zulat::Core::PropertyChange;

// Supplies the pure overrides a remote task needs from its connection, with no transport behind
// them; the tests feed updates to the task by hand.
class IdleConnection : public AgentConnection {
public:
   IdleConnection()
      : AgentConnection(new RankRWLockableObjectImpl(), nullptr, nullptr, "idle")
   {}
   std::string GetHostId() const override { return "local-host"; }
   std::string GetConnectedAddress() const override { return std::string(); }
   std::string GetAddress() const override { return std::string(); }

protected:
   // Reports a failure without setting a user agent, so a login cannot get any further.
   TavError CreateLoginSpec(bool&, Kernix::Ref<Kernix::Http::UserAgent>&) override { return TavError::New(); }
   void GetTunnelPath(std::string&) override {}
   void CreateStubAdapter(Kernix::Http::UserAgent*) override {}
   void Login(Kernix::Http::UserAgent*) override {}
   void CreateStubs() override {}
   void RegisterFilters() override {}
   void CleanupConnection() override {}
   // Throwing makes a heartbeat fail, so it cannot make this connection look alive.
   void Heartbeat() override { throw Kernix::InvalidStateException("idle"); }
   // An hour is far longer than the test runs, so no periodic heartbeat falls inside it.
   int32_t GetHeartbeatIntervalSec() override { return 3600; }
   void ConnectionStateChanged(bool) override {}
   bool IsHostBeingCleanedUp() override { return true; }
};

// The node is taken by value and moved, so a caller can pass a temporary or keep its own copy, as
// the shared fault node below does.
PropertyChange Change(const std::string& name, SoapNode value)
{
   PropertyChange c;
   c.name = name;
   c.val = std::move(value);
   return c;
}

// Wraps a single update for task-1 in the shared constant array that the filter callback takes.
// The object reference names the same task as MakeTask does.
PropertyCollectorManager::ObjectUpdates Updates(ObjectUpdate::Kind kind, std::vector<PropertyChange> changes)
{
   ObjectUpdate u;
   u.kind = kind;
   u.obj = Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef("Task", "task-1"));
   u.changeSet = std::move(changes);
   return std::make_shared<const Zulat::Core::ObjectUpdateArray>(Zulat::Core::ObjectUpdateArray{u});
}

// Builds a fresh task for each case, because a completed task ignores later updates and could not
// be used for the next one.
Kernix::Ref<RemoteTask> MakeTask()
{
   HostCredsSpec spec;
   spec.hostId = "local-host";
   spec.isLocalHost = true;
   Kernix::Ref<HostImpl> host(new HostImpl(spec));
   Kernix::Ref<Orv::TaskInfo> info(new Orv::TaskInfo);
   info->key = "task-1";
   std::vector<RemoteTask::DatastoreDependency> deps;
   // The single dependency names the host and leaves its second part empty.
   deps.push_back({host, {}});
   return Kernix::Ref<RemoteTask>(new RemoteTask(Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef("Task", "task-1")), info,
                                                 std::move(deps), Kernix::Ref<AgentConnection>(new IdleConnection),
                                                 false, nullptr));
}

// What the wait ends with: the result's text, or the name of the fault
// class it throws.
std::string Outcome(RemoteTask& task)
{
   // The two specific faults are caught before their base MethodFault; with the base first, both
   // would end up as its message text.
   try {
      RemoteTask::Result result;
      task.WaitForResult(result);
      return result ? "result:" + result->text : "no result";
   } catch (const Zulat::Fault::ManagedObjectNotFound::Exception&) {
      return "not found";
   } catch (const Orv::Fault::FileNotFound::Exception&) {
      return "file not found";
   } catch (const Zulat::MethodFault::Exception& e) {
      return std::string("fault:") + e.GetFault()->GetMessage();
   }
}

// Each row is one way a task can end, and each must give the same outcome however often it is
// waited for.
TEST(RemoteTask, OutcomesOfTheFilterUpdates)
{
   // The node carries the fault's type name along with its fields, and the test expects the task
   // to turn it into the matching typed exception.
   SoapNode fault("info.error", std::string(), "FileNotFound");
   fault.Add("file", "[ds1] a");
   fault.Add("msg", "gone");
   // The table holds a raw pointer to this fault, so the reference must live as long as the loop.
   Kernix::Ref<Zulat::Fault::ManagedObjectNotFound> vanished(new Zulat::Fault::ManagedObjectNotFound);
   // In these rows state "1" leaves the task running, "2" ends it with success and "3" with the
   // fault from info.error. The result stands before the state in its change set. A fault argument
   // or a leave update ends the task without any state.
   const struct {
      const char* name;
      PropertyCollectorManager::ObjectUpdates updates;
      Zulat::MethodFault* fault;
      std::string want;
   } cases[] = {
      {"success with its result in one change set",
       Updates(ObjectUpdate::Kind::modify,
               {Change("info.result", SoapNode("info.result", "42")), Change("info.state", SoapNode("s", "2"))}),
       nullptr, "result:42"},
      {"error state with the task's fault",
       Updates(ObjectUpdate::Kind::modify, {Change("info.error", fault), Change("info.state", SoapNode("s", "3"))}),
       nullptr, "file not found"},
      {"the task vanished", nullptr, vanished.get(), "not found"},
      {"the task left the view", Updates(ObjectUpdate::Kind::leave, {}), nullptr, "not found"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Kernix::Ref<RemoteTask> task = MakeTask();
      // A running state and a value-less change end nothing.
      task->OnFilterCallback(
         "filter-1", Updates(ObjectUpdate::Kind::enter, {Change("info.state", SoapNode("s", "1")), PropertyChange{}}),
         nullptr);
      // The update comes from a second thread, as the main thread is about to block in the wait.
      // Whether the update or the wait comes first, the outcome has to be the same. The lambda
      // captures by reference, so the join must stay inside this iteration.
      std::thread feeder([&] { task->OnFilterCallback("filter-1", c.updates, c.fault); });
      EXPECT_EQ(Outcome(*task), c.want);
      feeder.join();
      // Later updates of a completed task are ignored.
      task->OnFilterCallback("filter-1",
                             Updates(ObjectUpdate::Kind::modify, {Change("info.state", SoapNode("s", "2"))}), nullptr);
      // For the failed rows this matters most: a late success state must not turn the stored fault
      // into a result.
      EXPECT_EQ(Outcome(*task), c.want);
   }
}

} // namespace
} // namespace TavServer
