// The storage manager's copy between two datastores that no one host
// reaches, on two peer hosts each served by its own host agent simulator:
// the destination host's ticket goes with the copy the source host runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "server/host/HostCreds.h"
#include "server/host/HostImpl.h"
#include "server/host/HostServices.h"
#include "server/mgmt/StorageManagerImpl.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TwoHostAgentsScope.h"

namespace {

using TavServer::StorageManagerImpl;

// Gives the manager two hosts that each reach one datastore, so neither can do the copy alone. The
// order in SetUp matters: the simulators run before the hosts connect to them, and the map's hook
// is in place before CreateHost so that no host's report is missed.
class StorageManagerNetworkCopy : public TavTest::TempHostRootTest {
protected:
   void SetUp() override
   {
      TempHostRootTest::SetUp();
      _agents = std::make_unique<TavTest::TwoHostAgentsScope>(_dir.Path(), "dsA", "dsB");
      _map = new TavServer::StorageMap();
      _map->AddDatastore("dsA");
      _map->AddDatastore("dsB");
      // The hosts tell the map what they reach (the map outlives them).
      TavServer::HostServices::Hooks hooks = TavServer::HostServices::Get();
      // The hook holds a plain pointer and does not keep the map alive, so TearDown replaces the
      // hooks while _map still exists.
      hooks.updateHost = std::bind_front(&TavServer::StorageMap::UpdateHost, _map.get());
      TavServer::HostServices::Install(hooks);
      _manager = new StorageManagerImpl(_map);
      Tav_UUID group;
      ASSERT_OK(StringToGroupID("fake-group", group));
      ASSERT_TRUE(_manager->CreateHost(group, _agents->SourceSpec()));
      ASSERT_TRUE(_manager->CreateHost(group, _agents->DestinationSpec()));
      // The hosts report from other threads, so this polls for up to 400 times 25 ms, or 10
      // seconds.
      for (int i = 0; i < 400 && !(_map->DatastoreHasHost("dsA") && _map->DatastoreHasHost("dsB")); ++i)
         std::this_thread::sleep_for(std::chrono::milliseconds(25));
      ASSERT_TRUE(_map->DatastoreHasHost("dsA") && _map->DatastoreHasHost("dsB"));
   }
   void TearDown() override
   {
      // TearDown also runs after a failed assertion in SetUp, when there may be no manager yet.
      if (_manager)
         _manager->Cleanup();
      // Host work may still be winding down on other threads, so the pause comes before the hooks
      // and the agents are taken away.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      TavServer::HostServices::Install(TavServer::HostServices::Hooks());
      _agents.reset();
   }

   // Declared first and so destroyed last, after the agents that work in this directory.
   TavTest::TempDir _dir{"tav-smcopy"};
   std::unique_ptr<TavTest::TwoHostAgentsScope> _agents;
   Kernix::Ref<TavServer::StorageMap> _map;
   Kernix::Ref<StorageManagerImpl> _manager;
};

TEST_F(StorageManagerNetworkCopy, AFileGoesFromTheHostThatReachesItsDatastoreToTheOtherOne)
{
   const Path from("dsA", "g/vm.cfg");
   const Path to("dsB", "g/vm.cfg");
   std::filesystem::create_directories(std::filesystem::path(from.FullPath()).parent_path());
   std::filesystem::create_directories(std::filesystem::path(to.FullPath()).parent_path());
   // The temporary stream closes at the end of the statement, so the content is complete before
   // the copy starts.
   std::ofstream(from.FullPath()) << "the machine's configuration\n";
   Olt::CopySpec spec;
   spec.source.datastorePath = from.BracketPath();
   spec.destination.datastorePath = to.BracketPath();
   ASSERT_OK(_manager->OltManagerCopy({Path("dsA", ""), Path("dsB", "")}, {spec}, {}, true));
   std::ifstream in(to.FullPath());
   EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
             "the machine's configuration\n");
   // Both datastores lie on this machine, so the file's content alone does not show who copied it.
   // The recorded calls do: the destination issued the ticket and received the file, and the
   // source connected to the destination's port.
   EXPECT_TRUE(_agents->Destination().WaitForCall("olt ticket AcquireDatastoreTicket"));
   EXPECT_TRUE(_agents->Destination().WaitForCall("olt received " + to.BracketPath()))
      << "written by the destination's agent";
   EXPECT_TRUE(_agents->Source().WaitForCall("on 127.0.0.1:" + std::to_string(_agents->Destination().Port())));
}

} // namespace
