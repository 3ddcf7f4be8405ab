// HostAgentSimScope: the host agent's simulator for a test that makes host
// objects in its own process, with what those objects need around them:
// the managed-object types and the work queues (made once per program), the
// volumes root inside the test's host root with a folder per datastore, and
// TAVD_LOCAL_PORTS pointing the host agent's port at the simulator.
//
// Ending the scope stops the simulator, drops TAVD_LOCAL_PORTS and puts the
// volumes root back. REQUIRES: the test's host root is set up
// (TavTest::TempHostRootTest::SetUp ran). One test thread uses it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/zulat/TypeInfoLoader.h"
#include "server/core/TavWorkQueue.h"
#include "shared/HostLayout.h"
#include "shared/Path.h"
#include "tests/support/KelpdSim.h"

namespace TavTest {

class HostAgentSimScope {
public:
   // Starts the simulator in dir with inventory, after making the folder of
   // each of datastores under the volumes root.
   HostAgentSimScope(const std::string& dir, const std::string& inventory, const std::vector<std::string>& datastores)
      : _previousRoot(Path::VolumesRoot())
   {
      Zulat::InitializeStaticTypes();
      static const bool queues = [] {
         TavWorkQueue::CreateAll();
         return true;
      }();
      (void)queues;
      const std::string volumes = TavShared::HostLayout::Resolve("/kvol/volumes");
      Path::SetVolumesRoot(volumes + "/");
      for (const std::string& ds : datastores)
         std::filesystem::create_directories(volumes + "/" + ds);
      _sim = std::make_unique<KelpdSim>(dir, inventory);
      ::setenv("TAVD_LOCAL_PORTS", _sim->LocalPorts().c_str(), 1);
   }
   ~HostAgentSimScope()
   {
      _sim.reset();
      ::unsetenv("TAVD_LOCAL_PORTS");
      Path::SetVolumesRoot(_previousRoot);
   }
   HostAgentSimScope(const HostAgentSimScope&) = delete;
   HostAgentSimScope& operator=(const HostAgentSimScope&) = delete;

   KelpdSim& Sim() { return *_sim; }

private:
   const std::string _previousRoot;
   std::unique_ptr<KelpdSim> _sim;
};

} // namespace TavTest
