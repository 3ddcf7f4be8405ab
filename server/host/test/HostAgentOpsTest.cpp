// The host object against the host-agent simulator: the first connection and
// datastore fetch, pushed datastore changes, maintenance mode, file
// operations followed as agent tasks, and a task that times out.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/kernel/FeatureSwitch.h"
#include "platform/kernix/App.h"
#include "platform/zulat/TypeInfoLoader.h"
#include "server/core/TavWorkQueue.h"
#include "server/host/HostImpl.h"
#include "server/host/HostServices.h"
#include "server/host/RemoteTaskOptions.h"
#include "server/host/TransportServiceClient.h"
#include "server/host/WydConnection.h"
#include "tests/support/HostAgentSimScope.h"
#include "tests/support/KelpdSim.h"
#include "tests/support/TavTestSupport.h"

namespace TavServer {
namespace {

// The storage map as the host tells it, with a wait for a given set.
class MapRecorder {
public:
   // The hooks capture this, so the recorder must stay in place while they are installed. The
   // destructor installs empty hooks, and later calls then no longer go to a destroyed object.
   MapRecorder()
   {
      HostServices::Hooks hooks;
      // Only the latest set is kept, so a set that is quickly replaced can be missed by WaitFor.
      // Tests should wait for a state that lasts.
      hooks.updateHost = [this](const std::string&, const std::set<std::string>& ds, uint32_t, bool) {
         std::lock_guard<std::mutex> g(_lock);
         _last = ds;
         ++_pushes;
      };
      hooks.hostReaches = [this](const std::string&, const std::vector<std::string>&) { return reachable.load(); };
      HostServices::Install(hooks);
   }
   ~MapRecorder() { HostServices::Install({}); }
   std::atomic<bool> reachable{true};
   // Polls up to 400 times with 25 ms between, about 10 seconds in all, and returns false when the
   // set never shows up. The lock is released before each sleep, since the hook needs it to record
   // a push.
   bool WaitFor(const std::set<std::string>& want)
   {
      for (int i = 0; i < 400; ++i) {
         {
            std::lock_guard<std::mutex> g(_lock);
            // The push count tells an empty set that was really pushed from the empty set _last
            // starts with. Without it, waiting for {} would succeed before the host had said
            // anything.
            if (_pushes > 0 && _last == want)
               return true;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      return false;
   }

private:
   std::mutex _lock;
   std::set<std::string> _last;
   int _pushes = 0;
};

// Builds the agent's inventory as JSON with ds1 in it. The extra text goes inside the still open
// datastores array, right after ds1, so it must begin with a comma and hold complete elements. The
// closing brackets are added last.
std::string Inventory(const std::string& extra = std::string(), bool maintenance = false)
{
   std::string inv =
      R"({"host":{"runtime.inMaintenanceMode":)" + std::string(maintenance ? "true" : "false") +
      R"(},"datastores":[{"id":"datastore-1","summary":{"name":"ds1","url":"/kvol/volumes/ds1","accessible":true}})";
   inv += extra;
   return inv + "]}";
}
// The leading comma is needed because Inventory places this straight after its first datastore.
const char* kSecondDatastore =
   R"(,{"id":"datastore-2","summary":{"name":"ds2","url":"/kvol/volumes/ds2","accessible":true}})";

// Runs a local host against a simulated agent. Each test changes the simulator's inventory and
// then watches the host or the recorded pushes, which follow with some delay; hence the many
// bounded waits.
class HostAgentOps : public TavTest::TempHostRootTest {
protected:
   void SetUp() override
   {
      TempHostRootTest::SetUp();
      // The simulator is up before the host's Init, which starts the connection. It is given both
      // datastore names, while the first inventory announces only ds1; tests announce ds2 later
      // through kSecondDatastore.
      agent = std::make_unique<TavTest::HostAgentSimScope>(dir.Path() + "/kelpd", Inventory(),
                                                           std::vector<std::string>{"ds1", "ds2"});
      sim = &agent->Sim();
      HostCredsSpec spec;
      spec.hostId = "local-host";
      spec.addresses = "localhost";
      spec.isLocalHost = true;
      host = Kernix::Ref<HostImpl>(new HostImpl(spec));
      host->Init();
   }
   void TearDown() override
   {
      // Some tests have already removed the host themselves, so OnHostRemoved has to accept a
      // second call. The host is let go before the simulator it talks to, and the borrowed sim
      // pointer is cleared before its owner is reset.
      host->OnHostRemoved();
      // The connection's last filter callback (the collector manager's stop)
      // arrives on its delivery loop after the removal.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      host.Reset();
      sim = nullptr;
      agent.reset();
   }

   // Declared first so that the hooks are in place before SetUp creates the host, and destroyed
   // last, after the host and the simulator.
   MapRecorder map;
   TavTest::TempDir dir{"tav-hostops"};
   std::unique_ptr<TavTest::HostAgentSimScope> agent;
   // Borrowed from agent and valid only as long as agent is.
   TavTest::KelpdSim* sim = nullptr;
   Kernix::Ref<HostImpl> host;
};

TEST_F(HostAgentOps, ConnectsFetchesAndFollowsTheDatastores)
{
   ASSERT_TRUE(host->IsAccessible());
   EXPECT_TRUE(map.WaitFor({"ds1"}));
   sim->SetInventory(Inventory(kSecondDatastore));
   EXPECT_TRUE(map.WaitFor({"ds1", "ds2"})) << "a datastore the agent adds is pushed to the storage map";
   // Both datastores are still accessible in this inventory; only the maintenance flag differs, so
   // the empty set can come from nothing else.
   sim->SetInventory(Inventory(kSecondDatastore, true));
   EXPECT_TRUE(map.WaitFor({})) << "maintenance mode pushes an empty set";
   // The flag is polled on its own for up to 5 seconds (200 times 25 ms), so the test does not
   // depend on the flag being visible as soon as the empty set is pushed.
   for (int i = 0; i < 200 && !host->IsInMaintenanceMode(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
   EXPECT_TRUE(host->IsInMaintenanceMode());
   sim->SetInventory(Inventory(kSecondDatastore));
   EXPECT_TRUE(map.WaitFor({"ds1", "ds2"}));
   // Read once without polling: this relies on the flag being cleared no later than the push of
   // the restored set.
   EXPECT_FALSE(host->IsInMaintenanceMode());
}

TEST_F(HostAgentOps, DatastoreCapacityAndCapabilities)
{
   sim->SetInventory(R"({"datastores":[{"id":"datastore-1","summary":{"name":"ds1","url":"/kvol/volumes/ds1",)"
                     R"("accessible":true,"capacity":1000,"freeSpace":400,"type":"NFS"},)"
                     R"("capability":{"directoryHierarchySupported":true,"seSparseSupported":true}}]})");
   ASSERT_TRUE(map.WaitFor({"ds1"}));
   int64_t capacity = 0, freeSpace = 0;
   ASSERT_OK(host->GetDatastoreCapacity("ds1", capacity, freeSpace));
   EXPECT_EQ(capacity, 1000);
   EXPECT_EQ(freeSpace, 400);
   DatastoreCapabilities caps = 0;
   ASSERT_OK(host->GetDatastoreCapabilities("ds1", caps));
   // The two supported flags give 1 and 16 and the NFS type gives 8, so the result is 25. Bit 4
   // stays clear although the inventory leaves its flag out, because for this type an absent flag
   // does not count as support.
   EXPECT_EQ(caps, 1u | 8u | 16u) << "NFS without the optional flag: bit 8, not bit 4";
   // An unknown name is an error that names the datastore, not a success with zero sizes.
   TavError unknown = host->GetDatastoreCapacity("no-such-ds", capacity, freeSpace);
   EXPECT_NE(unknown.Summarize().find("Failed to get capacity for datastore 'no-such-ds'"), std::string::npos)
      << TavTest::ErrorText(unknown);
}

TEST_F(HostAgentOps, VirtualMachinesByUuidAndTheirEvents)
{
   sim->SetInventory(
      R"({"vms":[{"id":"vm-7","name":"web-1","config.instanceUuid":"5000aaaa-0000-0000-0000-000000000007"}]})");
   Kernix::Ref<Zulat::MoRef> vm;
   ASSERT_OK(host->FindVmByInstanceUuid("5000aaaa-0000-0000-0000-000000000007", vm));
   ASSERT_TRUE(vm);
   EXPECT_EQ(vm->GetId(), "vm-7");
   Kernix::Ref<Zulat::MoRef> none;
   // A uuid that matches no machine is not an error: the call succeeds and leaves the reference
   // null, so callers must test the reference as well as the result.
   ASSERT_OK(host->FindVmByInstanceUuid("5000aaaa-0000-0000-0000-00000000ffff", none));
   EXPECT_FALSE(none);

   ASSERT_OK(host->PostEvent(host->NewVmEvent(vm.get())));
   // The event was built from a reference holding only the id vm-7; the name web-1 in the recorded
   // call shows that the host looked it up.
   EXPECT_TRUE(sim->WaitForCall("event vm-7 web-1"));
   // A machine the agent cannot name.
   Kernix::Ref<Zulat::MoRef> ghost(Zulat::MakeMoRef("VirtualMachine", "vm-gone"));
   // A failed name lookup does not stop the event from being built. The placeholder goes both into
   // the event itself and into its vm node, and the two must agree.
   const Zulat::SoapNode event = host->NewVmEvent(ghost.get());
   EXPECT_EQ(event.Get("objectName"), "unknownVmName");
   ASSERT_NE(event.Find("vm"), nullptr);
   EXPECT_EQ(event.Find("vm")->Get("name"), "unknownVmName");
}

TEST_F(HostAgentOps, PropertyFiltersOfOtherUnits)
{
   sim->SetInventory(R"({"vms":[{"id":"vm-8","runtime.powerState":"poweredOn"}]})");
   Zulat::Core::FilterSpec spec;
   spec.propSet.push_back({"VirtualMachine", false, {"runtime.powerState"}});
   Zulat::Core::ObjectSpec object;
   object.obj = Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef("VirtualMachine", "vm-8"));
   spec.objectSet.push_back(object);
   // Guards seen, which the filter callback writes and the loop below reads, possibly on different
   // threads.
   std::mutex lock;
   std::string seen;
   std::string id;
   ASSERT_OK(host->CreatePropertyCollectorFilter(
      spec, true,
      [&](const std::string&, const PropertyCollectorManager::ObjectUpdates& updates, Zulat::MethodFault*) {
         std::lock_guard<std::mutex> g(lock);
         // An update may come without a list, with an empty list, with an object that has no
         // changes, or with a change that carries no value. Each is ruled out before the next
         // level is read.
         if (updates && !updates->empty() && !(*updates)[0].changeSet.empty() && (*updates)[0].changeSet[0].val)
            seen = (*updates)[0].changeSet[0].val->text;
      },
      id));
   EXPECT_FALSE(id.empty());
   // Waits at most 5 seconds. The lock is taken only for the check, so the callback can get in
   // during the sleep.
   for (int i = 0; i < 200; ++i) {
      {
         std::lock_guard<std::mutex> g(lock);
         if (!seen.empty())
            break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
   }
   {
      std::lock_guard<std::mutex> g(lock);
      EXPECT_EQ(seen, "poweredOn");
   }
   // The callback refers to this test's local variables, so the filter is destroyed while they
   // still exist. The lock is not held across the call, so a callback still in progress can
   // finish.
   host->DestroyPropertyCollectorFilter(id);
   // After removal a destroy only logs.
   host->OnHostRemoved();
   host->DestroyPropertyCollectorFilter("filter-x");
   std::string none;
   // Creating a filter on a removed host reports an error, unlike destroying one, which has no
   // result to report through.
   EXPECT_ERR(host->CreatePropertyCollectorFilter(spec, true, nullptr, none));
}

TEST_F(HostAgentOps, NetworkFileCopyTickets)
{
   // Cuts the final brace off the inventory so that oltTicket becomes another member of the outer
   // object. Of the two braces that end the added text, the first closes the ticket and the second
   // replaces the one cut off.
   sim->SetInventory(Inventory().substr(0, Inventory().size() - 1) +
                     R"(,"oltTicket":{"host":"192.0.2.9","sslThumbprint":"AA:BB"}})");
   ASSERT_TRUE(map.WaitFor({"ds1"}));
   HostImpl::OltTicket ticket;
   // The local host is reached as "localhost" whatever the ticket names; a
   // ticket without a port gives 443.
   ASSERT_OK(host->GetOltSystemTicket(Path("ds1", "g/disk.zimg"), ticket));
   EXPECT_EQ(ticket.host, "localhost");
   EXPECT_EQ(ticket.port, 443);
   EXPECT_EQ(ticket.sslThumbprint, "AA:BB");
   EXPECT_FALSE(ticket.sessionId.empty());
   EXPECT_TRUE(sim->WaitForCall("olt ticket AcquireDatastoreTicket"));
   // The datastore name has to be turned into the agent's id before a ticket can be asked for, so
   // an unknown name fails at that step.
   TavError err = host->GetOltSystemTicket(Path("unknown-ds", "x"), ticket);
   EXPECT_NE(err.Summarize().find("Failed to get moid of datastore 'unknown-ds'"), std::string::npos)
      << TavTest::ErrorText(err);
}

TEST_F(HostAgentOps, FileOperationsRunAsAgentTasks)
{
   ASSERT_TRUE(host->IsAccessible());
   // The results are checked on the real file system through FullPath, so the simulator has to
   // carry the operations out and not just answer them.
   const Path dir("ds1", "g1/sub");
   ASSERT_OK(host->MakeDirectory(dir, true));
   EXPECT_TRUE(std::filesystem::is_directory(dir.FullPath()));
   // Passing true does not make a repeated call succeed: a directory that is already there is
   // still reported as AlreadyExists.
   TavError again = host->MakeDirectory(dir, true);
   EXPECT_TAV_CODE(again, TavErrorClass::Tav, TavErrorCode::AlreadyExists);

   const Path file("ds1", "g1/sub/a.txt");
   std::ofstream(file.FullPath()) << "x";
   const Path moved("ds2", "b.txt");
   // Moves from ds1 to ds2, so source and destination are on different datastores. The copy back
   // can then use the old path, which the move has left free.
   ASSERT_OK(host->MoveFile(file, moved));
   EXPECT_TRUE(std::filesystem::exists(moved.FullPath()));
   ASSERT_OK(host->CopyFile(moved, file));
   // With default options the delete goes through the agent. HostDiskOpsTest passes {true} instead
   // and gets the file system path, with a different error text.
   ASSERT_OK(host->DeleteFile(moved, {}));
   EXPECT_FALSE(std::filesystem::exists(moved.FullPath()));
   TavError gone = host->DeleteFile(moved, {});
   EXPECT_TAV_CODE(gone, TavErrorClass::Tav, TavErrorCode::FileNotFound);
   EXPECT_NE(gone.Summarize().find("Failed to delete file"), std::string::npos) << TavTest::ErrorText(gone);
   // Tasks that failed must leave the active list just like those that succeeded, so the count is
   // zero after both kinds.
   EXPECT_EQ(host->ActiveTaskCountForTest(), 0u);
}

TEST_F(HostAgentOps, ATaskThatMakesNoProgressTimesOut)
{
   ASSERT_TRUE(host->IsAccessible());
   // The option is shared by the whole process. It is put back right after the delete and before
   // the first assertion on the result, because a failing ASSERT leaves the test at once and would
   // pass the 1 second limit on to later tests.
   const long saved = RemoteTaskOptions::taskNoProgressTimeoutSec;
   RemoteTaskOptions::taskNoProgressTimeoutSec = 1;
   // The fileTasks entry scripts the agent's answer to the delete, and the task then never
   // completes, so the operation can end only through the time-out.
   sim->SetInventory(
      R"({"datastores":[{"id":"datastore-1","summary":{"name":"ds1","url":"/kvol/volumes/ds1","accessible":true}}],)"
      R"("fileTasks":{"DeleteDatastoreFile_Task":{"state":1}}})");
   const auto start = std::chrono::steady_clock::now();
   TavError err = host->DeleteFile(Path("ds1", "never.txt"), {});
   const auto took = std::chrono::steady_clock::now() - start;
   RemoteTaskOptions::taskNoProgressTimeoutSec = saved;
   ASSERT_ERR(err);
   // The seconds are counted from the start of the wait, and the deadline
   // from the task's last progress, which came before it: a loaded machine
   // may see 0 there.
   EXPECT_TRUE(err.Summarize().find("timed out after 0 sec (connectivity=true)") != std::string::npos ||
               err.Summarize().find("timed out after 1 sec (connectivity=true)") != std::string::npos)
      << TavTest::ErrorText(err);
   EXPECT_TRUE(err.HasFlag(TavErrorFlag::Retriable));
   // A wide bound that allows for a slow machine but still shows that the shortened limit was the
   // one applied.
   EXPECT_LT(took, std::chrono::seconds(10));
   // A task given up on after a time-out is also taken off the active list.
   EXPECT_EQ(host->ActiveTaskCountForTest(), 0u);
}

TEST_F(HostAgentOps, ATaskWhoseDatastoreStaysUnreachableTimesOut)
{
   ASSERT_TRUE(host->IsAccessible());
   const long saved = RemoteTaskOptions::taskNoDsTimeoutSec;
   // Only the limit for an unreachable datastore is shortened here; the no-progress limit keeps
   // its value, so an end after 1 second shows which of the two was used.
   RemoteTaskOptions::taskNoDsTimeoutSec = 1;
   sim->SetInventory(
      R"({"datastores":[{"id":"datastore-1","summary":{"name":"ds1","url":"/kvol/volumes/ds1","accessible":true}}],)"
      R"("fileTasks":{"DeleteDatastoreFile_Task":{"state":1}}})");
   // Makes the hostReaches hook answer false, which shows up as connectivity=false in the message.
   // The agent itself stays connected. It is switched back after the call so that teardown sees a
   // normal host.
   map.reachable = false;
   TavError err = host->DeleteFile(Path("ds1", "never.txt"), {});
   map.reachable = true;
   RemoteTaskOptions::taskNoDsTimeoutSec = saved;
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("timed out after 1 sec (connectivity=false)"), std::string::npos)
      << TavTest::ErrorText(err);
}

// The server's transport service as the in-process client sees it: it
// counts the deactivations it is asked for.
class CountingTransportService : public Kernix::ObjectImpl,
                                 public virtual Tav::Replica::TransportService,
                                 public TransportServiceCalls {
public:
   using BeginActivateGroupOp = TransportServiceCalls::BeginActivateGroupOp;
   using CompleteActivateGroupOp = TransportServiceCalls::CompleteActivateGroupOp;
   using QueryServerStateOp = TransportServiceCalls::QueryServerStateOp;

   Kernix::Ref<Zulat::MoRef> _GetRef() const override
   {
      return Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef("TavTransportService", "TavTransportService"));
   }
   // The operations with empty bodies leave their result references untouched and never call a
   // completion. Code under test that waited for one of them would wait forever; this test uses
   // only DeactivateGroupAsync.
   void GetActiveGroups(Kernix::Ref<Zulat::DataArray<ActiveGroupInfo>>&) override {}
   void GetRecentTasks(Kernix::Ref<Zulat::DataArray<Zulat::MoRef>>&) override {}
   void BeginActivateGroup(BeginActivateGroupOp::Spec*, Kernix::Ref<BeginActivateGroupOp>&) override {}
   void CompleteActivateGroup(CompleteActivateGroupOp::Spec*, Kernix::Ref<CompleteActivateGroupOp>&) override {}
   void DeactivateGroup(const std::string&, Kernix::Ref<Zulat::MoRef>&) override {}
   void QueryServerState(QueryServerStateOp::Spec*, Kernix::Ref<QueryServerStateOp>&) override {}
   void BeginActivateGroupAsync(BeginActivateGroupOp::Spec*, BeginActivateCompletion,
                                Kernix::Ref<BeginActivateGroupOp>&) override
   {}
   void CompleteActivateGroupAsync(CompleteActivateGroupOp::Spec*, CompleteActivateCompletion,
                                   Kernix::Ref<CompleteActivateGroupOp>&) override
   {}
   void QueryServerStateAsync(QueryServerStateOp::Spec*, QueryServerStateCompletion,
                              Kernix::Ref<QueryServerStateOp>&) override
   {}
   // Calls the completion before it returns, so the test can check the outcome on the next line
   // without waiting. The returned task reference is null.
   Kernix::Ref<Zulat::MoRef> DeactivateGroupAsync(const std::string& groupId, DeactivateCompletion done) override
   {
      deactivated.push_back(groupId);
      done(TavError::NONE);
      return {};
   }
   std::vector<std::string> deactivated;
};

TEST_F(HostAgentOps, TheDataProtectionConnectionsExistOnlyWithTheSourceSideOn)
{
   EXPECT_FALSE(host->GetWydConnection()) << "the switch is off";
   EXPECT_FALSE(host->GetTransportClient()) << "the switch is off";
   Kernix::Ref<CountingTransportService> service(new CountingTransportService());
   // An earlier test in the same process may have set up the app already, so it is initialised
   // only when needed.
   if (!Kernix::Service::IsAppInitialized())
      Kernix::Service::InitApp(nullptr);
   // Registered before the local host's Init, so that the service can be found once the host sets
   // up its connections.
   Kernix::Service::GetApp()->RegisterObject("TavTransportService", service.get());
   // The switch is on only while the two hosts are constructed and is off again before Init. That
   // the local host still gets its connections shows that the choice is made in the constructor.
   FeatureSwitch_Set(FEATURE_SWITCH_SOURCE_SIDE, 1);
   HostCredsSpec spec;
   spec.hostId = "local-host";
   spec.addresses = "localhost";
   spec.isLocalHost = true;
   Kernix::Ref<HostImpl> local(new HostImpl(spec));
   // The same specification is reused with another id and the local flag cleared, so a difference
   // between the hosts comes from these two fields.
   spec.hostId = "peer-7";
   spec.isLocalHost = false;
   Kernix::Ref<HostImpl> peer(new HostImpl(spec));
   FeatureSwitch_Set(FEATURE_SWITCH_SOURCE_SIDE, 0);
   local->Init();
   EXPECT_TRUE(local->GetWydConnection());
   EXPECT_FALSE(peer->GetWydConnection()) << "only the local host has one";
   // The local host's transport service client calls the service its
   // data-protection manager connection holds.
   Kernix::Ref<TransportServiceClient> client = local->GetTransportClient();
   ASSERT_TRUE(client && client->HasService());
   // Starts from an error and not from NONE, so the check for success passes only if the
   // completion has really run.
   TavError deactivated = TavError::New();
   client->DeactivateGroup("g-1", [&](TavError e) { deactivated = e; });
   EXPECT_OK(deactivated);
   EXPECT_EQ(service->deactivated, std::vector<std::string>{"g-1"});
   EXPECT_FALSE(peer->GetTransportClient()) << "only the local host has one";
   // The app is shared by the process, so the service is taken out again and later tests do not
   // find it.
   Kernix::Service::GetApp()->RemoveObject("TavTransportService");
   local->OnHostRemoved();
   // The local host lives as long as the server: its daemon connections'
   // timers and poller may still ask it whether it is removed.
   static auto* kept = new std::vector<Kernix::Ref<HostImpl>>;
   // The vector is allocated once and never freed, so no destructor releases the host at exit
   // either.
   kept->push_back(local);
}

TEST_F(HostAgentOps, AnOperationAfterRemovalFailsWithoutAskingTheAgent)
{
   host->OnHostRemoved();
   // Counted after the removal, so that earlier calls do not matter: an unchanged count shows that
   // the operation failed inside the host and sent no request.
   const size_t before = sim->CountCalls("MakeDirectory");
   TavError err = host->MakeDirectory(Path("ds1", "x"), false);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::HostConnectError);
   EXPECT_TRUE(err.HasFlag(TavErrorFlag::Retriable));
   EXPECT_EQ(sim->CountCalls("MakeDirectory"), before);
}

} // namespace
} // namespace TavServer
