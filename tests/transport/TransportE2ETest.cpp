// The source side's provider against a started tavd-bin: a group activated
// over the secure (tunnelled) path with the certificate from the
// configuration store, its server state asked, a skipped full sync run
// through the transport library, a sync cancelled by the library while it
// runs, a full sync and a delta of a local image into the replica, and
// deactivation.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <random>
#include <mutex>
#include <thread>

#include "platform/helpers/UnixSocketAddress.h"
#include "platform/kernel/FeatureSwitch.h"
#include "platform/kernix/Config.h"
#include "platform/kexcfgvault/KexCfgVault.h"
#include "platform/lumo/Lumo.h"
#include "platform/uqtransport/UqTransport.h"
#include "server/transport/SyncSubWorkflows.h"
#include "server/transport/TavTransportAdapter.h"
#include "server/transport/TavTransportStatsProvider.h"
#include "server/transport/TransportKeys.h"
#include "shared/JoinableItem.h"
#include "shared/PlainOrSecureSocket.h"
#include "tests/support/LumoTestThreads.h"
#include "tests/support/OneDiskSync.h"
#include "tests/support/UnixSocketClient.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TestManagementService.h"
#include "tests/support/TunnelAgentSim.h"

namespace {

using namespace TavTest;
using namespace TavTransport;
using namespace std::chrono_literals;

const char* kGroup = "transport-group-1";
constexpr uint64_t kDiskSize = 8 << 20;


// A tunnel agent in the test that relays to the target and can stop passing
// the target's answers on, so that a request stays in flight.
class FreezableRelay {
public:
   explicit FreezableRelay(const std::string& path)
      : _path(path)
   {
      _fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr;
      EXPECT_EQ(Plat::MakeUnixSocketAddress(_path, addr), 0);
      EXPECT_EQ(::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      EXPECT_EQ(::listen(_fd, 8), 0);
      PlainOrSecureSocket::SetTunnelAgentPath(_path);
      _accept = std::thread([this] { Accept(); });
   }
   ~FreezableRelay()
   {
      _stop = true;
      ::shutdown(_fd, SHUT_RDWR);
      _accept.join();
      for (auto& t : _relays) {
         t.join();
      }
      ::close(_fd);
      ::unlink(_path.c_str());
      PlainOrSecureSocket::SetTunnelAgentPath("");
   }
   void Freeze(bool on) { _frozen = on; }

private:
   void Accept()
   {
      for (;;) {
         int c = ::accept(_fd, nullptr, nullptr);
         if (c < 0) {
            return;
         }
         _relays.emplace_back([this, c] { Relay(c); });
      }
   }
   void Relay(int client)
   {
      std::string head;
      char ch = 0;
      while (head.find("\r\n\r\n") == std::string::npos && ::read(client, &ch, 1) == 1) {
         head += ch;
      }
      size_t colon = head.find(':', 8);
      int port = colon == std::string::npos ? 0 : std::atoi(head.c_str() + colon + 1);
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
         const char ok[] = "HTTP/1.1 200 Connection Established\r\n\r\n";
         (void)!::write(client, ok, sizeof ok - 1);
         char buf[65536];
         while (!_stop) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, static_cast<short>(_frozen ? 0 : POLLIN), 0}};
            if (::poll(fds, 2, 50) < 0) {
               break;
            }
            if (fds[0].revents != 0) {
               ssize_t n = ::read(client, buf, sizeof buf);
               if (n <= 0 || ::write(server, buf, static_cast<size_t>(n)) != n) {
                  break;
               }
            }
            if (fds[1].revents != 0) {
               ssize_t n = ::read(server, buf, sizeof buf);
               if (n <= 0 || ::write(client, buf, static_cast<size_t>(n)) != n) {
                  break;
               }
            }
         }
      }
      ::close(server);
      ::close(client);
   }

   std::string _path;
   int _fd = -1;
   std::atomic<bool> _stop{false};
   std::atomic<bool> _frozen{false};
   std::thread _accept;
   std::vector<std::thread> _relays;
};

template <class R>
struct Outcome {
   std::promise<std::pair<TavError, R>> promise;
   std::future<std::pair<TavError, R>> future = promise.get_future();
   std::pair<TavError, R> Get()
   {
      if (future.wait_for(60s) != std::future_status::ready) {
         ADD_FAILURE() << "completion never ran";
         return {TavError::New(), R()};
      }
      return future.get();
   }
};

// A full-sync disk workflow that runs until it is cancelled.
class HangingWorkflow : public SubWorkflow {
public:
   static std::promise<void>* started;
   explicit HangingWorkflow(Kernix::Ref<TavProgressReporter> reporter)
      : _reporter(std::move(reporter))
   {}
   void Run(Completion completion) override
   {
      std::lock_guard<std::mutex> g(_lock);
      _completion = std::move(completion);
      _self = this;
      _reporter->UpdateExpectedBytes(1000);
      _reporter->UpdateProcessedBytes(400, 100, false);
      started->set_value();
   }
   void Cancel(TavError error) override
   {
      Completion c;
      Kernix::Ref<SyncWorkflow> self;
      {
         std::lock_guard<std::mutex> g(_lock);
         c = std::move(_completion);
         self = std::move(_self);
      }
      if (c) {
         ScheduleJoinableFunc([c, error, self] {
            Kernix::Ref<KvMap> none(new KvMap());
            c(error, *none);
         });
      }
   }

private:
   std::mutex _lock;
   Completion _completion;
   Kernix::Ref<SyncWorkflow> _self;
   Kernix::Ref<TavProgressReporter> _reporter;
};
std::promise<void>* HangingWorkflow::started = nullptr;

class TransportE2E : public TempDirTest {
protected:
   static void SetUpTestSuite() { Lumo_Init(TavTest::LumoCreateThread, TavTest::LumoDestroyThread); }

   void SetUp() override
   {
      _group = std::make_unique<TempGroup>(_host, "ds1", kGroup, std::vector<TempGroup::Disk>{{"disk-a", kDiskSize}});
      _host.SetConfig("tavd/datapathTunnelEnabled", "false");
      _port = FreeLocalPort();
      _tavd = std::make_unique<TavdProcess>(_host, std::vector<std::string>{"--mdvport", std::to_string(_port)});
      ASSERT_TRUE(_tavd->WaitForLog("Start-up complete.")) << _tavd->Stderr();
      ASSERT_EQ(_mgmt.Serve(*_tavd, *_group), "") << _tavd->Stderr();
      // Without the platform's feature switch the server's own provider
      // stays out.
      EXPECT_TRUE(_tavd->WaitForLog("TavTransport is not enabled.")) << _tavd->Stderr();
      _agent = std::make_unique<TunnelAgentSim>(Join("tunnel"));
      PlainOrSecureSocket::SetTunnelAgentPath(_agent->Path());

      std::filesystem::create_directories(Join("store"));
      Kernix::Service::SetConfigStoreDir(Join("store"));
      KexCfgVault::CfgVault::GetStore()->SetObjects(
         KexCfgVault::FilterSpecObject(KexCfgVault::CfgVaultObjectId("tavsvc_target_info", "services", "kex")),
         {{{"ip", "127.0.0.1"}, {"certificate", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"}}});
      FeatureSwitch_Set(kSourceSideFeature, 1);
      RegisterTavTransport(2);
   }

   void TearDown() override
   {
      UnregisterTavTransport();
      FeatureSwitch_Set(kSourceSideFeature, 0);
      SetSubWorkflowFactories(nullptr, nullptr);
      PlainOrSecureSocket::SetTunnelAgentPath("");
      _agent.reset();
      if (_tavd) {
         _tavd->Signal(SIGTERM);
         auto st = _tavd->Wait();
         ASSERT_TRUE(st.has_value());
         EXPECT_EQ(st->code, 0) << _tavd->Stderr();
      }
   }

   Kernix::Ref<TavTransportGroupOps::ActivateGroupOp> Op() const
   {
      Kernix::Ref<TavTransportGroupOps::ActivateGroupOp> op(new TavTransportGroupOps::ActivateGroupOp());
      op->groupId = TavWireType::GroupId::FromString(kGroup);
      op->instanceUuid = "vm-instance-1";
      op->targetAddress = "127.0.0.1";
      op->targetPort = static_cast<uint32_t>(_port);
      op->encrypt = true;
      op->disks.push_back(
         {TavWireType::DiskId::FromString("disk-a"), kDiskSize, _generation, _generation ? _generation - 1 : 0});
      return op;
   }

   TavTransportGroupOps::ActivateGroupResult Activate(const std::function<void()>& betweenHalves = nullptr)
   {
      Outcome<TavTransportGroupOps::ActivateGroupResult> begin;
      BeginActivateGroup(Op(), [&](TavError e, const TavTransportGroupOps::ActivateGroupResult& r) {
         begin.promise.set_value({e, r});
      });
      auto [err, result] = begin.Get();
      EXPECT_OK(err) << _tavd->Stderr();
      if (betweenHalves) {
         betweenHalves();
      }
      Outcome<int> complete;
      CompleteActivateGroup(kGroup, [&](TavError e) { complete.promise.set_value({e, 0}); });
      EXPECT_OK(complete.Get().first) << _tavd->Stderr();
      return result;
   }

   std::pair<TavError, TavTransportGroupOps::GetServerStateResult> ServerState()
   {
      Outcome<TavTransportGroupOps::GetServerStateResult> state;
      GetServerState(kGroup, [&](TavError e, const TavTransportGroupOps::GetServerStateResult& r) {
         state.promise.set_value({e, r});
      });
      return state.Get();
   }

   TavError Deactivate()
   {
      Outcome<int> done;
      DeactivateGroup(kGroup, [&](TavError e) { done.promise.set_value({e, 0}); });
      return done.Get().first;
   }

   UqSyncData* StartSync(uint32_t type, std::map<std::string, std::string> extra = {}, uint8_t pe = 0x11)
   {
      return StartOneDiskSync(
         type, {.group = kGroup, .extra = std::move(extra), .image = _host.Path("/no-such-image"), .pe = pe});
   }

   static std::map<std::string, std::string> Results(UqSyncData* sync, int& status)
   {
      std::map<std::string, std::string> items;
      if (UqTransportDriver_WaitComplete(sync, 60000, &status) != 1) {
         ADD_FAILURE() << "sync never completed";
         return items;
      }
      const UqTransportMetadata* list = UqTransportDriver_GetResults(sync);
      for (auto it = UqTransportMetadata_Begin(list); !UqTransportMetadata_IsEnd(&it); UqTransportMetadata_Next(&it)) {
         items[UqTransportMetadata_GetKey(&it)] = UqTransportMetadata_GetValue(&it);
      }
      return items;
   }

   TempHostLayout _host;
   TestManagementService _mgmt{_host};
   std::unique_ptr<TempGroup> _group;
   int _port = 0;
   uint64_t _generation = 0; // the source's disk generation; the target's is 0
   std::unique_ptr<TavdProcess> _tavd;
   std::unique_ptr<TunnelAgentSim> _agent;
};

TEST_F(TransportE2E, ActivatesQueriesSyncsAndDeactivatesAGroup)
{
   TavTransportGroupOps::ActivateGroupResult activated = Activate([this] {
      // Between the halves of the activation a second begin is refused.
      Outcome<int> again;
      BeginActivateGroup(Op(), [&](TavError e, const TavTransportGroupOps::ActivateGroupResult&) {
         again.promise.set_value({e, 0});
      });
      TavError err = again.Get().first;
      EXPECT_NE(ErrorText(err).find("Group activation has begun"), std::string::npos) << ErrorText(err);
   });
   // After it too; completing a complete activation again succeeds.
   Outcome<int> again, complete;
   BeginActivateGroup(Op(), [&](TavError e, const TavTransportGroupOps::ActivateGroupResult&) {
      again.promise.set_value({e, 0});
   });
   EXPECT_NE(ErrorText(again.Get().first).find("Group activation is already complete"), std::string::npos);
   CompleteActivateGroup(kGroup, [&](TavError e) { complete.promise.set_value({e, 0}); });
   EXPECT_OK(complete.Get().first);
   ASSERT_EQ(activated.disks.size(), 1u);
   EXPECT_EQ(activated.disks[0].diskId.ToString(), "disk-a");
   EXPECT_EQ(activated.disks[0].capacityBytes, kDiskSize);
   EXPECT_TRUE(TavTransportStatsProvider::IsRegistered(kGroup));

   auto [err, state] = ServerState();
   ASSERT_OK(err) << _tavd->Stderr();
   EXPECT_FALSE(activated.disks[0].needsFullSync);

   // A skipped full sync sends nothing and reports every disk at 0 bytes.
   UqSyncData* sync = StartSync(UQ_SYNC_TYPE_FULL, {{Keys::kFullSyncSkip, "1"}});
   ASSERT_NE(sync, nullptr);
   int status = -1;
   auto results = Results(sync, status);
   EXPECT_EQ(status, 0);
   EXPECT_EQ(results[Keys::DiskKey("disk-a", Keys::kBytesTransferred)], "0");
   ASSERT_EQ(results.count(Keys::kErrorDetailed), 1u);
   EXPECT_OK(TavError::Deserialize(results[Keys::kErrorDetailed]));
   UqTransportDriver_Release(sync);

   // A sync of another protected entity is not bound to the group's
   // workflow, and the group stays active.
   UqSyncData* other = StartSync(UQ_SYNC_TYPE_FULL, {{Keys::kFullSyncSkip, "1"}}, 0x22);
   ASSERT_NE(other, nullptr);
   results = Results(other, status);
   EXPECT_EQ(status, 2);
   EXPECT_EQ(results.size(), 1u);
   EXPECT_NE(ErrorText(TavError::Deserialize(results[Keys::kErrorDetailed])).find("UpdateSyncOp: peId mismatch"),
             std::string::npos);
   UqTransportDriver_Release(other);

   // Still active: the disk no longer needs a full sync.
   auto [err2, state2] = ServerState();
   ASSERT_OK(err2);
   EXPECT_TRUE(state2.disksNeedingFullSync.empty());

   EXPECT_OK(Deactivate());
   EXPECT_FALSE(TavTransportStatsProvider::IsRegistered(kGroup));
   auto [err3, state3] = ServerState();
   EXPECT_NE(ErrorText(err3).find("Group not active"), std::string::npos) << ErrorText(err3);
   // The group can be activated again on a new connection.
   Activate();
   EXPECT_OK(Deactivate());
}

TEST_F(TransportE2E, LibraryCancelDuringASyncDeactivatesTheGroup)
{
   std::promise<void> started;
   HangingWorkflow::started = &started;
   SetSubWorkflowFactories(
      [](const FullSyncDiskParams& p) { return Kernix::Ref<SyncWorkflow>(new HangingWorkflow(p.reporter)); }, nullptr);
   Activate();
   UqSyncData* sync = StartSync(UQ_SYNC_TYPE_FULL);
   ASSERT_NE(sync, nullptr);
   ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);
   // The disk's progress reaches the library and the management API.
   EXPECT_EQ(UqTransportDriver_GetProgress(sync), 50u);
   auto info = GetProgressInfo(kGroup);
   EXPECT_EQ(info->progress, 50);
   EXPECT_EQ(info->bytesTransferred, 400);
   EXPECT_EQ(info->bytesToTransfer, 1000);
   ASSERT_TRUE(info->checksumTotalBytes.IsSet());
   EXPECT_EQ(info->checksumTotalBytes.GetValue(), static_cast<long>(kDiskSize));
   EXPECT_EQ(UqTransportDriver_CancelSync(sync, 1), 0);
   int status = -1;
   auto results = Results(sync, status);
   EXPECT_EQ(status, 2);
   TavError err = TavError::Deserialize(results[Keys::kErrorDetailed]);
   EXPECT_NE(ErrorText(err).find("Cancel request type 1 for groupId 'transport-group-1'"), std::string::npos)
      << ErrorText(err);
   EXPECT_TRUE(err.HasFlag(TavErrorFlag::OnSyncStart));
   EXPECT_EQ(UqTransportDriver_CancelSync(sync, 1), 2);
   UqTransportDriver_Release(sync);
   auto [err2, state] = ServerState();
   EXPECT_NE(ErrorText(err2).find("Group not active"), std::string::npos) << ErrorText(err2);
   EXPECT_FALSE(TavTransportStatsProvider::IsRegistered(kGroup));
   HangingWorkflow::started = nullptr;
}

TEST_F(TransportE2E, DeltaNeedsFullSyncedDisksAndFailsOnASnapshotItCannotOpen)
{
   // A source generation the target does not have: the disk needs a full
   // sync, and a delta fails before it starts and deactivates the group.
   _generation = 5;
   TavTransportGroupOps::ActivateGroupResult activated = Activate();
   ASSERT_EQ(activated.disks.size(), 1u);
   EXPECT_TRUE(activated.disks[0].needsFullSync);
   int status = -1;
   {
      UqSyncData* sync = StartSync(UQ_SYNC_TYPE_DELTA);
      ASSERT_NE(sync, nullptr);
      auto results = Results(sync, status);
      EXPECT_EQ(status, 2);
      TavError err = TavError::Deserialize(results[Keys::kErrorDetailed]);
      EXPECT_NE(ErrorText(err).find("One or more disks requires fullsync"), std::string::npos) << ErrorText(err);
      UqTransportDriver_Release(sync);
      auto [err2, state] = ServerState();
      EXPECT_NE(ErrorText(err2).find("Group not active"), std::string::npos);
   }
   // A (skipped) full sync clears the mark; the delta then runs, and fails
   // on the snapshot the library cannot open.
   Activate();
   UqSyncData* full = StartSync(UQ_SYNC_TYPE_FULL, {{Keys::kFullSyncSkip, "1"}});
   ASSERT_NE(full, nullptr);
   Results(full, status);
   EXPECT_EQ(status, 0);
   UqTransportDriver_Release(full);
   UqSyncData* sync =
      StartSync(UQ_SYNC_TYPE_DELTA, {{Keys::kInstanceLabel, "replica-1"}, {Keys::kInstanceSeq, "12345"}});
   ASSERT_NE(sync, nullptr);
   auto results = Results(sync, status);
   EXPECT_EQ(status, 2);
   TavError err = TavError::Deserialize(results[Keys::kErrorDetailed]);
   EXPECT_NE(ErrorText(err).find("On getting snapshot handle"), std::string::npos) << ErrorText(err);
   UqTransportDriver_Release(sync);
   // A failed sync drops the group; its workflow has deactivated it.
   auto [err2, state] = ServerState();
   EXPECT_NE(ErrorText(err2).find("Group not active"), std::string::npos);
   Activate();
   EXPECT_OK(Deactivate());
}

TEST_F(TransportE2E, DeactivationCancelsACompletionOrAServerStateInFlight)
{
   _agent.reset();
   FreezableRelay relay(Join("relay"));
   for (bool duringState : {false, true}) {
      SCOPED_TRACE(duringState ? "server state" : "complete activation");
      Outcome<TavTransportGroupOps::ActivateGroupResult> begin;
      BeginActivateGroup(Op(), [&](TavError e, const TavTransportGroupOps::ActivateGroupResult& r) {
         begin.promise.set_value({e, r});
      });
      ASSERT_OK(begin.Get().first);
      Outcome<int> request;
      if (duringState) {
         Outcome<int> complete;
         CompleteActivateGroup(kGroup, [&](TavError e) { complete.promise.set_value({e, 0}); });
         ASSERT_OK(complete.Get().first);
         relay.Freeze(true);
         GetServerState(kGroup, [&](TavError e, const TavTransportGroupOps::GetServerStateResult&) {
            request.promise.set_value({e, 0});
         });
      } else {
         relay.Freeze(true);
         CompleteActivateGroup(kGroup, [&](TavError e) { request.promise.set_value({e, 0}); });
      }
      ASSERT_EQ(request.future.wait_for(300ms), std::future_status::timeout); // held by the relay
      EXPECT_OK(Deactivate());
      TavError err = request.Get().first;
      EXPECT_NE(ErrorText(err).find("DeactivateGroup"), std::string::npos) << ErrorText(err);
      EXPECT_FALSE(TavTransportStatsProvider::IsRegistered(kGroup));
      relay.Freeze(false);
      auto [err2, state] = ServerState();
      EXPECT_NE(ErrorText(err2).find("Group not active"), std::string::npos);
   }
}

TEST_F(TransportE2E, ShutdownDeactivatesActiveGroupsAndWaits)
{
   Activate();
   UnregisterTavTransport();
   EXPECT_FALSE(TavTransportStatsProvider::IsRegistered(kGroup));
   auto [err, state] = ServerState();
   EXPECT_NE(ErrorText(err).find("Shutdown in progress"), std::string::npos);
}

// A sync of the local image at `image` (1 MiB extents unless extentSize
// says otherwise; `changed` empty means every extent) with the machine's
// files.
UqSyncData* StartImageSync(uint32_t type, const std::map<std::string, std::string>& extra, const std::string& image,
                           uint64_t extentSize, const std::vector<uint64_t>& changed,
                           const std::vector<UqTransportDriverFile>& files)
{
   return StartOneDiskSync(type, {.group = kGroup,
                                  .extra = extra,
                                  .image = image,
                                  .extentSize = extentSize,
                                  .changed = changed.empty() ? nullptr : &changed,
                                  .files = files});
}

void WriteImage(const std::string& path, const std::string& bytes)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(TransportE2E, AFullSyncAndADeltaLeaveTheReplicaEqualToTheSourceImage)
{
   _generation = 5; // the target needs a full sync of the disk
   TavTransportGroupOps::ActivateGroupResult activated = Activate();
   ASSERT_EQ(activated.disks.size(), 1u);
   ASSERT_TRUE(activated.disks[0].needsFullSync);

   // The source image: random data with two zero extents the snapshot does
   // not hold (3 and 5) and one extent of zeroes it does hold (6).
   std::mt19937_64 rng(7);
   std::string image(kDiskSize, '\0');
   for (auto& c : image) {
      c = static_cast<char>(rng());
   }
   constexpr uint64_t kMiB = 1 << 20;
   for (uint64_t e : {3, 5, 6}) {
      std::memset(image.data() + e * kMiB, 0, kMiB);
   }
   std::string path = Join("source.img");
   WriteImage(path, image);

   // Full sync in regions of 2 MiB with 1 MiB checksum regions.
   int status = -1;
   UqSyncData* full = StartImageSync(
      UQ_SYNC_TYPE_FULL, {{Keys::kFullSyncRegionSize, "2097152"}, {Keys::kFullSyncChecksumRegionSize, "1048576"}}, path,
      0, {0, 1, 2, 4, 6, 7}, {});
   ASSERT_NE(full, nullptr);
   auto results = Results(full, status);
   EXPECT_EQ(status, 0) << ErrorText(TavError::Deserialize(results[Keys::kErrorDetailed])) << _tavd->Stderr();
   // Extent 6 is zeroes on both sides: its checksums match and it is not sent.
   EXPECT_EQ(results[Keys::DiskKey("disk-a", Keys::kBytesTransferred)], std::to_string(5 * kMiB));
   EXPECT_EQ(results[Keys::DiskKey("disk-a", Keys::kBytesChecksumMatched)], std::to_string(kMiB));
   EXPECT_EQ(results.count(Keys::DiskKey("disk-a", Keys::kDurationUsecs)), 1u);
   UqUuid key;
   std::memset(key.bytes, 0x2a, 16);
   EXPECT_TRUE(UqTransportDriver_IsRetired(full, &key, 0, 2));
   UqTransportDriver_Release(full);
   auto [err, state] = ServerState();
   ASSERT_OK(err);
   EXPECT_TRUE(state.disksNeedingFullSync.empty());
   {
      std::vector<uint8_t> replica = _group->ReadDisk("disk-a", 0, static_cast<uint32_t>(kDiskSize));
      ASSERT_EQ(replica.size(), image.size());
      EXPECT_TRUE(std::memcmp(replica.data(), image.data(), image.size()) == 0) << "replica differs after full sync";
   }

   // A delta of 64 KiB extents: 10, 11 and 13 changed, every third from 20
   // on, and the disk's last extent; one extent per read, so the batches
   // outnumber their contexts. With the configuration file and the nvram.
   constexpr uint64_t kExtent = 65536;
   std::vector<uint64_t> changed = {10, 11, 13};
   for (uint64_t e = 20; e < kDiskSize / kExtent - 1; e += 3) {
      changed.push_back(e);
   }
   changed.push_back(kDiskSize / kExtent - 1);
   for (uint64_t e : changed) {
      for (uint64_t i = 0; i < kExtent; ++i) {
         image[e * kExtent + i] = static_cast<char>(rng());
      }
   }
   WriteImage(path, image);
   std::string qcfPath = "/vmfs/volumes/ds1/vm/vm.qcf";
   std::string qcf = "displayName = \"vm\"\nscsi0:0.fileName = \"disk-a.zimg\"\nscsi0:1.fileName = \"other.zimg\"";
   std::string nvramPath = "/vmfs/volumes/ds1/vm/vm.nvram";
   std::string nvram(1000, 'n');
   std::vector<UqTransportDriverFile> files = {{3, 0, qcfPath.data(), qcfPath.size()},
                                               {2, 0, qcf.data(), qcf.size()},
                                               {1, 0, nvramPath.data(), nvramPath.size()},
                                               {0, 0, nvram.data(), nvram.size()}};
   UqSyncData* delta = StartImageSync(
      UQ_SYNC_TYPE_DELTA,
      {{Keys::kInstanceLabel, "replica-1"}, {Keys::kInstanceSeq, "12345"}, {Keys::kDeltaReadBufferSize, "65536"}}, path,
      kExtent, changed, files);
   ASSERT_NE(delta, nullptr);
   results = Results(delta, status);
   EXPECT_EQ(status, 0) << ErrorText(TavError::Deserialize(results[Keys::kErrorDetailed])) << _tavd->Stderr();
   EXPECT_EQ(results[Keys::DiskKey("disk-a", Keys::kBytesTransferred)], std::to_string(changed.size() * kExtent));
   // The qcf padded to a multiple of 8 plus its injected line (the other
   // disk is not replicated), the nvram as it is.
   std::string injected = "scsi0:0.tav_filter.rdid = \"disk-a\"\n";
   EXPECT_EQ(results[Keys::kConfigBytesTransferred], std::to_string((qcf.size() + 7) / 8 * 8 + injected.size() + 1000));
   EXPECT_NE(results[Keys::DiskKey("disk-a", Keys::kReadStats)].find("ReaderStats[IO("), std::string::npos);
   for (uint64_t e : changed) {
      EXPECT_TRUE(UqTransportDriver_IsRetired(delta, &key, e, e)) << e;
   }
   UqTransportDriver_Release(delta);
   {
      std::vector<uint8_t> replica = _group->ReadDisk("disk-a", 0, static_cast<uint32_t>(kDiskSize));
      ASSERT_EQ(replica.size(), image.size());
      EXPECT_TRUE(std::memcmp(replica.data(), image.data(), image.size()) == 0) << "replica differs after delta";
   }
   EXPECT_OK(Deactivate());
}

TEST_F(TransportE2E, AFullSyncOfAnyExtentSizeSendsEachByteOnceAndLeavesTheReplicaEqualToTheImage)
{
   _generation = 5;
   ASSERT_TRUE(Activate().disks.at(0).needsFullSync);
   constexpr uint64_t kKiB = 1024;
   constexpr uint64_t kMiB = 1 << 20;
   constexpr uint64_t kNone = UINT64_MAX;
   struct Case {
      uint64_t extentSize;
      uint64_t inside;   // an extent wholly in one checksum region: retired
      uint64_t straddle; // one reaching over a region's end: left changed
   };
   // 8 MiB in checksum regions of 1 MiB; every size but 4 KiB leaves a last
   // extent cut at the disk's end.
   const Case cases[] = {
      {4 * kKiB, 0, kNone}, {124 * kKiB, 0, 8}, {132 * kKiB, 0, 7}, {192 * kKiB, 3, 5}, {1028 * kKiB, kNone, 0},
   };
   UqUuid key;
   std::memset(key.bytes, 0x2a, 16);
   std::string path = Join("source.img");
   std::string image;
   for (const Case& c : cases) {
      SCOPED_TRACE("extent size " + std::to_string(c.extentSize));
      std::mt19937_64 rng(c.extentSize);
      image.assign(kDiskSize, '\0');
      for (auto& ch : image) {
         ch = static_cast<char>(rng());
      }
      // Zeroes on both sides from the second case on: their chunks match.
      std::memset(image.data() + 3 * kMiB, 0, kMiB);
      WriteImage(path, image);
      int status = -1;
      UqSyncData* full = StartImageSync(
         UQ_SYNC_TYPE_FULL, {{Keys::kFullSyncRegionSize, "2097152"}, {Keys::kFullSyncChecksumRegionSize, "1048576"}},
         path, c.extentSize, {}, {});
      ASSERT_NE(full, nullptr);
      auto results = Results(full, status);
      EXPECT_EQ(status, 0) << ErrorText(TavError::Deserialize(results[Keys::kErrorDetailed])) << _tavd->Stderr();
      const uint64_t sent = std::stoull(results[Keys::DiskKey("disk-a", Keys::kBytesTransferred)]);
      const uint64_t matched = std::stoull(results[Keys::DiskKey("disk-a", Keys::kBytesChecksumMatched)]);
      EXPECT_EQ(sent + matched, kDiskSize) << sent << " sent, " << matched << " matched";
      if (c.inside != kNone) {
         EXPECT_TRUE(UqTransportDriver_IsRetired(full, &key, c.inside, c.inside));
      }
      if (c.straddle != kNone) {
         EXPECT_FALSE(UqTransportDriver_IsRetired(full, &key, c.straddle, c.straddle));
      }
      UqTransportDriver_Release(full);
      std::vector<uint8_t> replica = _group->ReadDisk("disk-a", 0, static_cast<uint32_t>(kDiskSize));
      ASSERT_EQ(replica.size(), image.size());
      EXPECT_TRUE(std::memcmp(replica.data(), image.data(), image.size()) == 0) << "replica differs";
   }

   // An extent larger than the transport's IO memory cannot be read: the
   // sync fails saying so, and the replica keeps what it held.
   std::string other(kDiskSize, '\x5a');
   WriteImage(path, other);
   int status = -1;
   UqSyncData* full = StartImageSync(UQ_SYNC_TYPE_FULL, {}, path, 64 * kMiB, {}, {});
   ASSERT_NE(full, nullptr);
   auto results = Results(full, status);
   EXPECT_NE(status, 0);
   const std::string error = ErrorText(TavError::Deserialize(results[Keys::kErrorDetailed]));
   EXPECT_NE(error.find("The snapshot extent size 67108864 of disk disk-a is larger than the transport IO memory"),
             std::string::npos)
      << error;
   UqTransportDriver_Release(full);
   std::vector<uint8_t> replica = _group->ReadDisk("disk-a", 0, static_cast<uint32_t>(kDiskSize));
   EXPECT_TRUE(replica.size() == image.size() && std::memcmp(replica.data(), image.data(), image.size()) == 0);
   EXPECT_OK(Deactivate());
}

TEST(TransportSwitchE2E, OnTheServerRegistersTheProviderAndUnregistersItAtStop)
{
   TempHostLayout host;
   host.SetConfig("tavd/ioServicePoolThreadCount", "3");
   ASSERT_TRUE(WriteFile(host.Path("/etc/korvan/featureSwitches"), "# host features\ntavd.sourceSide\n"));
   TavdProcess tavd(host, {"--mdvport", std::to_string(FreeLocalPort())});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   EXPECT_TRUE(tavd.WaitForLog("Transport API handle create complete with status 0")) << tavd.Stderr();
   EXPECT_TRUE(tavd.WaitForLog("requested num: 3")) << tavd.Stderr();
   EXPECT_EQ(tavd.Stderr().find("TavTransport is not enabled."), std::string::npos);
   tavd.Signal(SIGTERM);
   auto st = tavd.Wait();
   ASSERT_TRUE(st.has_value());
   EXPECT_EQ(st->code, 0) << tavd.Stderr();
   EXPECT_NE(tavd.Stderr().find("UqTransportDestroy complete."), std::string::npos) << tavd.Stderr();
}

} // namespace
