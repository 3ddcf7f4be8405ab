// The transport provider without a target server: its refusals, the
// activation's certificate and security checks, a group busy while its
// activation hangs in a tunnel that never answers, cancellation there, the
// library's sync refusals, the groups without a connection to sync on, and
// shutdown.
#include "server/transport/TavTransportAdapter.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/helpers/UnixSocketAddress.h"
#include "platform/kernel/FeatureSwitch.h"
#include "platform/kernix/Config.h"
#include "platform/kexcfgvault/KexCfgVault.h"
#include "platform/lumo/Lumo.h"
#include "platform/uqtransport/UqTransport.h"
#include "server/transport/TavTransportStatsProvider.h"
#include "server/transport/TransportKeys.h"
#include "server/transport/TransportSyncWorkflow.h"
#include "shared/PlainOrSecureSocket.h"
#include "tests/support/LumoTestThreads.h"
#include "tests/support/TavTestSupport.h"

namespace {

using namespace TavTransport;
using namespace std::chrono_literals;


thread_local bool tInsideCall = false;

// One completion's outcome, and whether it ran inside the call.
struct Outcome {
   std::promise<TavError> promise;
   std::future<TavError> future = promise.get_future();
   std::atomic<bool> inside{false};
   std::atomic<int> calls{0};
   Completion Fn()
   {
      return [this](TavError err) {
         inside = inside || tInsideCall;
         if (calls++ == 0) {
            promise.set_value(err);
         }
      };
   }
   ActivateCompletion ActivateFn()
   {
      return [this](TavError err, const TavTransportGroupOps::ActivateGroupResult&) { Fn()(err); };
   }
   ServerStateCompletion StateFn()
   {
      return [this](TavError err, const TavTransportGroupOps::GetServerStateResult&) { Fn()(err); };
   }
   TavError Get()
   {
      if (future.wait_for(30s) != std::future_status::ready) {
         ADD_FAILURE() << "completion never ran";
         return TavError::New();
      }
      return future.get();
   }
};

std::string Text(const TavError& err) { return TavTest::ErrorText(err); }

bool Contains(const TavError& err, const std::string& text) { return Text(err).find(text) != std::string::npos; }

// The host's tunnel agent as a peer that reads the CONNECT head and then
// either hangs up or never answers.
class FakeTunnel {
public:
   enum Mode { kHangUp, kSilent };
   FakeTunnel(const std::string& path, Mode mode)
      : _path(path),
        _mode(mode)
   {
      _fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr;
      EXPECT_EQ(Plat::MakeUnixSocketAddress(_path, addr), 0);
      EXPECT_EQ(::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      EXPECT_EQ(::listen(_fd, 8), 0);
      PlainOrSecureSocket::SetTunnelAgentPath(_path);
      _thread = std::thread([this] { Run(); });
   }
   ~FakeTunnel()
   {
      _stop = true;
      ::shutdown(_fd, SHUT_RDWR);
      _thread.join();
      ::close(_fd);
      for (int c : _clients) {
         ::close(c);
      }
      ::unlink(_path.c_str());
      PlainOrSecureSocket::SetTunnelAgentPath("");
   }
   std::string Head()
   {
      std::unique_lock<std::mutex> g(_lock);
      _cv.wait_for(g, 10s, [this] { return !_head.empty(); });
      return _head;
   }

private:
   void Run()
   {
      while (!_stop) {
         int c = ::accept(_fd, nullptr, nullptr);
         if (c < 0) {
            return;
         }
         std::string head;
         char ch = 0;
         while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1) {
            head += ch;
         }
         {
            std::lock_guard<std::mutex> g(_lock);
            _head = head;
         }
         _cv.notify_all();
         if (_mode == kHangUp) {
            ::close(c);
         } else {
            _clients.push_back(c);
         }
      }
   }
   std::string _path;
   Mode _mode;
   int _fd = -1;
   std::atomic<bool> _stop{false};
   std::thread _thread;
   std::vector<int> _clients;
   std::mutex _lock;
   std::condition_variable _cv;
   std::string _head;
};

class TavTransportAdapterTest : public TavTest::TempDirTest {
protected:
   static void SetUpTestSuite() { Lumo_Init(TavTest::LumoCreateThread, TavTest::LumoDestroyThread); }

   void SetUp() override
   {
      std::filesystem::create_directories(Join("store"));
      Kernix::Service::SetConfigStoreDir(Join("store"));
      FeatureSwitch_Set(kSourceSideFeature, 1);
      RegisterTavTransport(2);
   }
   void TearDown() override
   {
      UnregisterTavTransport();
      FeatureSwitch_Set(kSourceSideFeature, 0);
   }

   static void SetTargets(const std::vector<std::map<std::string, std::string>>& objects)
   {
      KexCfgVault::CfgVault::GetStore()->SetObjects(
         KexCfgVault::FilterSpecObject(KexCfgVault::CfgVaultObjectId("tavsvc_target_info", "services", "kex")),
         objects);
   }

   static Kernix::Ref<TavTransportGroupOps::ActivateGroupOp> Op(const std::string& gid, bool secure = true)
   {
      Kernix::Ref<TavTransportGroupOps::ActivateGroupOp> op(new TavTransportGroupOps::ActivateGroupOp());
      op->groupId = TavWireType::GroupId::FromString(gid);
      op->instanceUuid = "vm-uuid-1";
      op->targetAddress = "127.0.0.1";
      op->targetPort = 1; // the tunnel is asked to connect; nothing listens
      op->encrypt = secure;
      op->disks.push_back({TavWireType::DiskId::FromString("disk-1"), 1 << 20, 7, 6});
      return op;
   }

   // A sync toward the provider; the caller releases it.
   static UqSyncData* StartSync(const std::map<std::string, std::string>& options, uint32_t type = 0,
                                const char* diskId = "disk-1")
   {
      UqTransportMetadata* list = UqTransport_CreateMetadata();
      for (const auto& [k, v] : options) {
         UqTransport_AddMetadataItem(list, k.c_str(), v.c_str());
      }
      UqTransportDriverDisk disk{};
      std::memset(disk.diskKey.bytes, 3, 16);
      disk.diskId = diskId;
      const std::string image = TavTest::ProcessHostRoot() + "/no-such-image";
      disk.imagePath = image.c_str();
      UqTransportDriverSync req{kProviderName, type, {}, list, &disk, 1, nullptr, 0};
      UqSyncData* sync = UqTransportDriver_StartSync(&req);
      UqTransport_DestroyMetadata(list);
      return sync;
   }

   // The status and the error in "tav.error.detailed" of a completed sync;
   // fails when the list holds anything else.
   static TavError SyncOutcome(UqSyncData* sync, int& status, bool onlyDetailed)
   {
      if (UqTransportDriver_WaitComplete(sync, 30000, &status) != 1) {
         ADD_FAILURE() << "sync never completed";
         return TavError::New();
      }
      std::map<std::string, std::string> items;
      const UqTransportMetadata* list = UqTransportDriver_GetResults(sync);
      for (auto it = UqTransportMetadata_Begin(list); !UqTransportMetadata_IsEnd(&it); UqTransportMetadata_Next(&it)) {
         items[UqTransportMetadata_GetKey(&it)] = UqTransportMetadata_GetValue(&it);
      }
      EXPECT_EQ(items.count(Keys::kErrorDetailed), 1u);
      if (onlyDetailed) {
         EXPECT_EQ(items.size(), 1u);
      }
      EXPECT_EQ(UqTransportDriver_CompleteCount(sync), 1u);
      return TavError::Deserialize(items[Keys::kErrorDetailed]);
   }
};

TEST(TavTransportSwitch, OffRegistersNothing)
{
   FeatureSwitch_Set(kSourceSideFeature, 0);
   RegisterTavTransport(2);
   UqTransportDriverSync req{kProviderName, 0, {}, nullptr, nullptr, 0, nullptr, 0};
   EXPECT_EQ(UqTransportDriver_StartSync(&req), nullptr);
   EXPECT_FALSE(TargetConnectionClosed("g-1")) << "without a provider no group has a connection to lose";
   UnregisterTavTransport(); // nothing to undo
}

TEST_F(TavTransportAdapterTest, RefusalsCompleteOutsideTheCall)
{
   Outcome complete, state, begin, deactivate;
   tInsideCall = true;
   CompleteActivateGroup("g-unknown", complete.Fn());
   GetServerState("g-unknown", state.StateFn());
   BeginActivateGroup(Op(""), begin.ActivateFn());
   DeactivateGroup("g-unknown", deactivate.Fn());
   tInsideCall = false;
   TavError err = complete.Get();
   EXPECT_TRUE(Contains(err, "CompleteActivation group not found")) << Text(err);
   EXPECT_TRUE(Contains(err, "In CompleteActivateGroup"));
   EXPECT_EQ(err.GetPrimitiveArgument<std::string>("groupId"), "g-unknown");
   err = state.Get();
   EXPECT_TRUE(Contains(err, "Group not active")) << Text(err);
   EXPECT_TRUE(Contains(err, "In GetServerState"));
   err = begin.Get();
   EXPECT_TRUE(Contains(err, "Invalid groupId ''")) << Text(err);
   EXPECT_TRUE(Contains(err, "In BeginActivateGroup"));
   EXPECT_OK(deactivate.Get());
   for (Outcome* o : {&complete, &state, &begin, &deactivate}) {
      EXPECT_FALSE(o->inside);
      EXPECT_EQ(o->calls, 1);
   }
   Kernix::Ref<Tav::Replica::TavManager::ReplicationVmInfo::ProgressInfo> info = GetProgressInfo("g-unknown");
   ASSERT_TRUE(info);
   EXPECT_EQ(info->progress, 0);
   // A group the provider holds no activation for has no connection to sync on.
   EXPECT_TRUE(TargetConnectionClosed("g-unknown"));
}

TEST_F(TavTransportAdapterTest, ActivationIsSecureOnlyAndNeedsACertificate)
{
   Outcome insecure;
   BeginActivateGroup(Op("g-1", false), insecure.ActivateFn());
   TavError err = insecure.Get();
   EXPECT_TRUE(Contains(err, "Insecure connections unsupported")) << Text(err);
   EXPECT_TRUE(Contains(err, "During kOpSetup"));

   // No record for the target, then one without a certificate.
   SetTargets({{{"ip", "10.0.0.9"}, {"certificate", "OTHER"}}, {{"ip", "127.0.0.1"}}});
   Outcome missing;
   BeginActivateGroup(Op("g-1"), missing.ActivateFn());
   err = missing.Get();
   EXPECT_TRUE(Contains(err, "Secure Cert for broker 127.0.0.1 not found")) << Text(err);
   EXPECT_TRUE(Contains(err, "Invalid or missing connection certificate"));
   EXPECT_TRUE(Contains(err, "During kOpSetup"));
   // The failed activations left nothing behind: the group may begin again,
   // and no statistics view holds a workflow.
   EXPECT_FALSE(TavTransportStatsProvider::IsRegistered("g-1"));

   // A store that cannot be read, and a record whose address is not text.
   struct Broken {
      const char* xml;
      const char* text;
   };
   for (const Broken& b : {Broken{"<config><object", "Config exception: "},
                           Broken{"<config><object id=\"1\"><ip><v4>1</v4></ip></object></config>",
                                  "Config store property mismatch: "}}) {
      SCOPED_TRACE(b.text);
      std::ofstream(Join("store/kex.services.tavsvc_target_info.xml")) << b.xml;
      Outcome broken;
      BeginActivateGroup(Op("g-1"), broken.ActivateFn());
      err = broken.Get();
      EXPECT_TRUE(Contains(err, b.text)) << Text(err);
      EXPECT_TRUE(Contains(err, "Invalid or missing connection certificate"));
   }

   // The first record of the target that has a certificate is the one used.
   SetTargets({{{"ip", "127.0.0.1"}},
               {{"ip", "127.0.0.1"}, {"certificate", "CERT-B"}},
               {{"ip", "127.0.0.1"}, {"certificate", "CERT-C"}}});
   FakeTunnel tunnel(Join("tunnel"), FakeTunnel::kHangUp);
   Outcome hungUp;
   BeginActivateGroup(Op("g-1"), hungUp.ActivateFn());
   err = hungUp.Get();
   EXPECT_ERR(err);
   std::string head = tunnel.Head();
   EXPECT_NE(head.find("x-korvan-certificate: CERT-B"), std::string::npos) << head;
   EXPECT_NE(head.find("x-korvan-group-id: g-1"), std::string::npos) << head;
   EXPECT_FALSE(TavTransportStatsProvider::IsRegistered("g-1"));
   Outcome state;
   GetServerState("g-1", state.StateFn());
   EXPECT_TRUE(Contains(state.Get(), "Group not active"));
}

TEST_F(TavTransportAdapterTest, BusyGroupRefusesAndDeactivationCancelsTheActivation)
{
   SetTargets({{{"ip", "127.0.0.1"}, {"certificate", "CERT"}}});
   FakeTunnel tunnel(Join("tunnel"), FakeTunnel::kSilent);
   Outcome begin;
   BeginActivateGroup(Op("g-2"), begin.ActivateFn());
   ASSERT_FALSE(tunnel.Head().empty()); // the activation waits for the tunnel
   EXPECT_TRUE(TavTransportStatsProvider::IsRegistered("g-2"));

   // Nothing is asked of a connection an operation is using.
   EXPECT_FALSE(TargetConnectionClosed("g-2"));
   Outcome again, complete, state;
   BeginActivateGroup(Op("g-2"), again.ActivateFn());
   CompleteActivateGroup("g-2", complete.Fn());
   GetServerState("g-2", state.StateFn());
   EXPECT_TRUE(Contains(again.Get(), "Group busy"));
   EXPECT_TRUE(Contains(complete.Get(), "Group busy"));
   EXPECT_TRUE(Contains(state.Get(), "Group busy"));
   UqSyncData* sync = StartSync({{Keys::kGroupId, "g-2"},
                                 {Keys::kGroupStatsKey, "vm-uuid-1"},
                                 {Keys::DiskKey("disk-1", Keys::kSourceDiskPath), "disk1.zimg"}});
   ASSERT_NE(sync, nullptr);
   int status = -1;
   TavError err = SyncOutcome(sync, status, true);
   EXPECT_EQ(status, 2);
   EXPECT_TRUE(Contains(err, "Sync in progress")) << Text(err);
   EXPECT_TRUE(err.HasFlag(TavErrorFlag::OnSyncStart));
   EXPECT_EQ(UqTransportDriver_CancelSync(sync, 1), 2); // a finished sync is no longer known
   UqTransportDriver_Release(sync);

   // Deactivating the busy group cancels its activation and reports success.
   Outcome deactivate;
   DeactivateGroup("g-2", deactivate.Fn());
   EXPECT_OK(deactivate.Get());
   err = begin.Get();
   EXPECT_ERR(err);
   EXPECT_TRUE(Contains(err, "DeactivateGroup")) << Text(err);
   EXPECT_TRUE(Contains(err, "In BeginActivateGroup"));
   EXPECT_FALSE(TavTransportStatsProvider::IsRegistered("g-2"));
   // The group is in no map any more.
   Outcome complete2;
   CompleteActivateGroup("g-2", complete2.Fn());
   EXPECT_TRUE(Contains(complete2.Get(), "CompleteActivation group not found"));
}

TEST_F(TavTransportAdapterTest, SyncsThatCannotStartCarryOnlyTheirError)
{
   struct Case {
      const char* name;
      std::map<std::string, std::string> options;
      const char* diskId;
      const char* text;
   };
   const std::string path = Keys::DiskKey("disk-1", Keys::kSourceDiskPath);
   const Case cases[] = {
      {"no group", {{Keys::kGroupStatsKey, "s"}, {path, "p"}}, "disk-1", "While looking up key 'tav.group.id'"},
      {"bad group", {{Keys::kGroupId, ""}, {Keys::kGroupStatsKey, "s"}, {path, "p"}}, "disk-1", "Invalid GroupId: "},
      {"no stats key", {{Keys::kGroupId, "g-3"}, {path, "p"}}, "disk-1", "While looking up key 'tav.group.statsKey'"},
      {"bad disk", {{Keys::kGroupId, "g-3"}, {Keys::kGroupStatsKey, "s"}}, "", "Invalid DiskId: "},
      {"no disk path",
       {{Keys::kGroupId, "g-3"}, {Keys::kGroupStatsKey, "s"}},
       "disk-1",
       "While looking up key 'disk-1-tav.sourceDiskPath'"},
      {"not active",
       {{Keys::kGroupId, "g-3"}, {Keys::kGroupStatsKey, "s"}, {path, "p"}},
       "disk-1",
       "Sync requires complete activation"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      UqSyncData* sync = StartSync(c.options, 1, c.diskId);
      ASSERT_NE(sync, nullptr);
      int status = -1;
      TavError err = SyncOutcome(sync, status, true);
      EXPECT_EQ(status, 2);
      EXPECT_TRUE(Contains(err, c.text)) << Text(err);
      EXPECT_TRUE(Contains(err, "On sync start"));
      EXPECT_TRUE(err.HasFlag(TavErrorFlag::OnSyncStart));
      UqTransportDriver_Release(sync);
   }
}

TEST_F(TavTransportAdapterTest, AfterShutdownEverythingIsRefused)
{
   UnregisterTavTransport();
   UnregisterTavTransport(); // once is enough
   Outcome begin, complete, state, deactivate;
   BeginActivateGroup(Op("g-4"), begin.ActivateFn());
   CompleteActivateGroup("g-4", complete.Fn());
   GetServerState("g-4", state.StateFn());
   DeactivateGroup("g-4", deactivate.Fn());
   EXPECT_TRUE(Contains(begin.Get(), "Shutdown in progress"));
   EXPECT_TRUE(Contains(complete.Get(), "Shutdown in progress"));
   EXPECT_TRUE(Contains(state.Get(), "Shutdown in progress"));
   EXPECT_OK(deactivate.Get());
   EXPECT_FALSE(TargetConnectionClosed("g-4"));
   UqTransportDriverSync req{kProviderName, 0, {}, nullptr, nullptr, 0, nullptr, 0};
   EXPECT_EQ(UqTransportDriver_StartSync(&req), nullptr); // the provider has left the library
}

TEST_F(TavTransportAdapterTest, WorkflowResultsAskedBeforeTheirStepsAreRefused)
{
   Kernix::Ref<TransportSync> wf = CreateTransportSyncWorkflow(Op("g-5"));
   EXPECT_TRUE(TavTransportStatsProvider::IsRegistered("g-5"));
   EXPECT_EQ(wf->GetGroupId(), "g-5");
   EXPECT_EQ(wf->GetStatsKey(), "vm-uuid-1"); // no sync bound yet
   TavTransportGroupOps::ActivateGroupResult activated;
   EXPECT_TRUE(Contains(wf->GetActivateGroupResult(activated), "BeginActivateGroup not completed"));
   TavTransportGroupOps::GetServerStateResult state;
   EXPECT_TRUE(Contains(wf->GetServerStateResult(state), "GetServerState not completed"));
   EXPECT_EQ(state.staleness, -1);
   TavError status;
   Kernix::Ref<KvMap> results = wf->GetSyncResult(status);
   EXPECT_TRUE(Contains(status, "Sync not completed"));
   std::string detailed;
   ASSERT_OK(results->Get(Keys::kErrorDetailed, detailed));
   EXPECT_TRUE(Contains(TavError::Deserialize(detailed), "Sync not completed"));
   // A sync naming a disk the group does not have is not bound.
   Kernix::Ref<SyncOp> op(new SyncOp());
   op->peId = "pe-1";
   op->options = new KvMap();
   op->diskIds.push_back(TavWireType::DiskId::FromString("disk-9"));
   EXPECT_TRUE(Contains(wf->UpdateSyncOp(op), "UpdateSyncOp: tavDiskId 'disk-9' missing from sourceDisks"));
   op->sourceDisks["disk9.zimg"] = "disk-9";
   EXPECT_TRUE(Contains(wf->UpdateSyncOp(op), "UpdateSyncOp: tavDiskId 'disk-9' missing from ctx diskList"));
   wf->WaitForCompletion(); // a workflow that never ran does not block
   TavTransportStatsProvider::Unregister("g-5", wf.get());
}

} // namespace
