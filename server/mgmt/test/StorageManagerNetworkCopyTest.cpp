// The storage manager's copy between two datastores that no one host
// reaches, on two peer hosts each served by its own host agent simulator:
// the destination host's ticket goes with the copy the source host runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "server/core/TavSSL.h"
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

std::string Inventory(const std::string& id, const std::string& datastore)
{
   return R"({"datastores":[{"id":")" + id + R"(","summary":{"name":")" + datastore + R"(","url":"/kvol/volumes/)" +
          datastore + R"(","accessible":true}}]})";
}

class StorageManagerNetworkCopy : public TavTest::TempHostRootTest {
protected:
   void SetUp() override
   {
      TempHostRootTest::SetUp();
      _source = std::make_unique<TavTest::HostAgentSimScope>(
         _dir.Path() + "/kelpd-a", Inventory("datastore-1", "dsA"), std::vector<std::string>{"dsA", "dsB"});
      _destination = std::make_unique<TavTest::KelpdSim>(_dir.Path() + "/kelpd-b", Inventory("datastore-2", "dsB"));
      const std::string ports =
         "peer-a:80=" + std::to_string(_source->Sim().Port()) + ",peer-b:80=" + std::to_string(_destination->Port());
      ::setenv("TAVD_LOCAL_PORTS", ports.c_str(), 1);
      TavServer::TavSSL::SetIdentityPaths(_source->Sim().Dir() + "/cert.pem", _source->Sim().Dir() + "/key.pem");
      _map = new TavServer::StorageMap();
      _map->AddDatastore("dsA");
      _map->AddDatastore("dsB");
      TavServer::HostServices::Hooks hooks = TavServer::HostServices::Get();
      Kernix::Ref<TavServer::StorageMap> map = _map;
      hooks.updateHost = [map](const std::string& host, const std::set<std::string>& datastores, uint32_t caps,
                               bool force) { map->UpdateHost(host, datastores, caps, force); };
      TavServer::HostServices::Install(hooks);
      _manager = new StorageManagerImpl(_map);
      Tav_UUID group;
      ASSERT_OK(StringToGroupID("fake-group", group));
      ASSERT_TRUE(_manager->CreateHost(group, {"peer-a", "localhost", "peer-a", "-", _source->Sim().Thumbprint()}));
      ASSERT_TRUE(_manager->CreateHost(group, {"peer-b", "localhost", "peer-b", "-", _destination->Thumbprint()}));
      for (int i = 0; i < 400 && !(_map->DatastoreHasHost("dsA") && _map->DatastoreHasHost("dsB")); ++i)
         std::this_thread::sleep_for(std::chrono::milliseconds(25));
      ASSERT_TRUE(_map->DatastoreHasHost("dsA") && _map->DatastoreHasHost("dsB"));
   }
   void TearDown() override
   {
      if (_manager)
         _manager->Cleanup();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      TavServer::HostServices::Install(TavServer::HostServices::Hooks());
      _destination.reset();
      _source.reset();
   }

   TavTest::TempDir _dir{"tav-smcopy"};
   std::unique_ptr<TavTest::HostAgentSimScope> _source;
   std::unique_ptr<TavTest::KelpdSim> _destination;
   Kernix::Ref<TavServer::StorageMap> _map;
   Kernix::Ref<StorageManagerImpl> _manager;
};

TEST_F(StorageManagerNetworkCopy, AFileGoesFromTheHostThatReachesItsDatastoreToTheOtherOne)
{
   const Path from("dsA", "g/vm.cfg");
   const Path to("dsB", "g/vm.cfg");
   std::filesystem::create_directories(std::filesystem::path(from.FullPath()).parent_path());
   std::filesystem::create_directories(std::filesystem::path(to.FullPath()).parent_path());
   std::ofstream(from.FullPath()) << "the machine's configuration\n";
   Olt::CopySpec spec;
   spec.source.datastorePath = from.BracketPath();
   spec.destination.datastorePath = to.BracketPath();
   ASSERT_OK(_manager->OltManagerCopy({Path("dsA", ""), Path("dsB", "")}, {spec}, {}, true));
   std::ifstream in(to.FullPath());
   EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
             "the machine's configuration\n");
   EXPECT_TRUE(_destination->WaitForCall("olt ticket AcquireDatastoreTicket"));
   EXPECT_TRUE(_destination->WaitForCall("olt received " + to.BracketPath())) << "written by the destination's agent";
   EXPECT_TRUE(_source->Sim().WaitForCall("on 127.0.0.1:" + std::to_string(_destination->Port())));
}

} // namespace
