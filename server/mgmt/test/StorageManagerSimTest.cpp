// The storage manager's host operations against the host-agent simulator:
// the local host connects, reports its datastores to the storage map, and
// file work dispatched through the map runs as the agent's tasks.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "platform/zulat/TypeInfoLoader.h"
#include "server/core/TavWorkQueue.h"
#include "server/host/HostCreds.h"
#include "server/host/HostImpl.h"
#include "server/host/HostServices.h"
#include "server/mgmt/StorageManagerImpl.h"
#include "tests/support/HostAgentSimScope.h"
#include "tests/support/KelpdSim.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

using TavServer::StorageManagerImpl;

class StorageManagerSimTest : public TavTest::TempHostRootTest {
protected:
   void SetUp() override
   {
      TempHostRootTest::SetUp();
      _agent = std::make_unique<TavTest::HostAgentSimScope>(
         _dir.Path() + "/kelpd",
         R"({"datastores":[{"id":"datastore-1","summary":{"name":"ds1","url":"/kvol/volumes/ds1","accessible":true}}]})",
         std::vector<std::string>{"ds1"});
      _map = new TavServer::StorageMap();
      _map->AddDatastore("ds1");
      TavServer::HostServices::Hooks hooks = TavServer::HostServices::Get();
      Kernix::Ref<TavServer::StorageMap> map = _map;
      hooks.updateHost = [map](const std::string& host, const std::set<std::string>& datastores, uint32_t caps,
                               bool force) { map->UpdateHost(host, datastores, caps, force); };
      TavServer::HostServices::Install(hooks);
      _manager = new StorageManagerImpl(_map);
      TavServer::HostCredsSpec local;
      local.hostId = TavServer::StorageMap::kLocalHostId;
      local.addresses = "localhost";
      local.isLocalHost = true;
      Tav_UUID group;
      ASSERT_OK(StringToGroupID("fake-group", group));
      ASSERT_TRUE(_manager->CreateHost(group, local));
   }
   void TearDown() override
   {
      _manager->Cleanup();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      TavServer::HostServices::Install(TavServer::HostServices::Hooks());
      _agent.reset();
   }

   TavTest::TempDir _dir{"tav-smsim"};
   std::unique_ptr<TavTest::HostAgentSimScope> _agent;
   Kernix::Ref<TavServer::StorageMap> _map;
   Kernix::Ref<StorageManagerImpl> _manager;
};

TEST_F(StorageManagerSimTest, FolderAndFileWorkRunsOnTheHostThatReachesTheDatastore)
{
   ASSERT_TRUE(_map->DatastoreHasHost("ds1"));
   const Path dir("ds1", "sm-dir");
   ASSERT_OK(_manager->MakeNewDirectory(dir, false));
   EXPECT_TRUE(std::filesystem::is_directory(dir.FullPath()));
   // The agent refuses a folder that exists; the error names the operation.
   TavError again = _manager->MakeNewDirectory(dir, false);
   EXPECT_NE(again.Summarize().find("make directory on local-host"), std::string::npos) << again.Summarize();

   std::ofstream(dir.Join("a.txt").FullPath()) << "payload\n";
   ASSERT_OK(_manager->MoveFile(dir.Join("a.txt"), dir.Join("b.txt")));
   EXPECT_FALSE(std::filesystem::exists(dir.Join("a.txt").FullPath()));
   EXPECT_TRUE(std::filesystem::exists(dir.Join("b.txt").FullPath()));
   ASSERT_OK(_manager->CopyFile(dir.Join("b.txt"), dir.Join("c.txt")));
   EXPECT_TRUE(std::filesystem::exists(dir.Join("c.txt").FullPath()));
   ASSERT_OK(_manager->DeleteFile(dir.Join("c.txt"), false));
   EXPECT_FALSE(std::filesystem::exists(dir.Join("c.txt").FullPath()));
   // A file that is not there: the agent's fault comes back as the error.
   EXPECT_ERR(_manager->MoveFile(dir.Join("none.txt"), dir.Join("x.txt")));
   ASSERT_OK(_manager->DeleteDirectory(dir, false));
   EXPECT_FALSE(std::filesystem::exists(dir.FullPath()));

   // A datastore no host reaches, and a datastore name that is no name.
   TavError unreachable = _manager->MakeNewDirectory(Path("ds9", "d"), false);
   EXPECT_TAV_CODE(unreachable, TavErrorClass::Tav, TavErrorCode::StorageNotAccessible);
   TavError bad = _manager->MakeNewDirectory(Path("..", "d"), false);
   EXPECT_TAV_CODE(bad, TavErrorClass::Tav, TavErrorCode::InvalidArgument);
}

// A datastore first configured while no host could answer has its
// capabilities asked for again when they are wanted, without the datastores
// lock: a host slow to answer holds up no other user of the datastores.
TEST_F(StorageManagerSimTest, ACapabilitiesQueryWaitingOnAHostHoldsUpNoOtherDatastoreUser)
{
   Kernix::Ref<TavServer::HostImpl> local = _manager->GetHost(TavServer::StorageMap::kLocalHostId);
   ASSERT_TRUE(local);
   auto maintenance = [&](bool on) {
      Kernix::System::ScopedWriteLock lock(local->HostLock());
      local->ApplyMaintenanceMode(on);
   };
   uint32_t caps = 0;
   std::future<TavError> query;
   using HostLockHeld = Kernix::System::ScopedWriteLock<RankRWLockableObjectImpl>;
   std::unique_ptr<HostLockHeld> busy;
   for (int attempt = 0; attempt < 5 && !query.valid(); ++attempt) {
      maintenance(true);
      ASSERT_TRUE(_manager->AddConfiguredDatastore("ds1")) << "configured, its capabilities unknown";
      maintenance(false);
      // The host is busy: the query waits for it.
      busy = std::make_unique<HostLockHeld>(local->HostLock());
      auto asked = std::async(std::launch::async, [&] { return _manager->GetDatastoreCapabilities("ds1", caps); });
      if (asked.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout) {
         query = std::move(asked);
         break;
      }
      // The host's first report, still on its way, ended the maintenance
      // mode before the configuration asked: the capabilities were known.
      busy.reset();
      EXPECT_OK(asked.get());
      _manager->RemoveConfiguredDatastore("ds1");
   }
   ASSERT_TRUE(query.valid()) << "no configuration was left without the capabilities";
   auto other = std::async(std::launch::async, [&] {
      EXPECT_FALSE(_manager->AddConfiguredDatastore("ds1"));
      _manager->RemoveConfiguredDatastore("ds1");
   });
   EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the datastores lock is held across the host query";
   EXPECT_EQ(query.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
   busy.reset();
   ASSERT_EQ(query.wait_for(std::chrono::seconds(30)), std::future_status::ready);
   ASSERT_OK(query.get());
   // Kept: the next caller is answered without a host.
   uint32_t again = 0;
   {
      Kernix::System::ScopedWriteLock stillBusy(local->HostLock());
      EXPECT_OK(_manager->GetDatastoreCapabilities("ds1", again));
   }
   EXPECT_EQ(again, caps);
   _manager->RemoveConfiguredDatastore("ds1");
}

TEST_F(StorageManagerSimTest, WithoutALocalHostTheLocalOperationsAreRefused)
{
   Kernix::Ref<StorageManagerImpl> empty(new StorageManagerImpl(_map));
   const Path disk("ds1", "nohost/d.zimg");
   TavError err =
      empty->DeleteDisk(disk, TavServer::kDefaultDiskOpFlags, TavServer::FileSystemDisk::DeleteDiskParams(), {});
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::NoCapableHost);
   // A combine is refused through its completion, once, off the caller's thread.
   std::mutex lock;
   std::condition_variable done;
   int calls = 0;
   TavError result;
   empty->CombineDisks(disk, Path("ds1", "nohost/base.zimg"),
                       [&](TavError e) {
                          std::lock_guard<std::mutex> g(lock);
                          result = e;
                          ++calls;
                          done.notify_all();
                       },
                       {});
   std::unique_lock<std::mutex> g(lock);
   ASSERT_TRUE(done.wait_for(g, std::chrono::seconds(10), [&] { return calls > 0; }));
   EXPECT_TAV_CODE(result, TavErrorClass::Tav, TavErrorCode::NoCapableHost);
   g.unlock();
   std::this_thread::sleep_for(std::chrono::milliseconds(50));
   g.lock();
   EXPECT_EQ(calls, 1);
   g.unlock();
   empty->Cleanup();
}

} // namespace
