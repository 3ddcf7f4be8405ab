// Service directories on object-store datastores in a started tavd-bin: the
// object-store stand-ins present a distributed-storage datastore and a
// virtual-volume datastore of the host folder as object storage, and the
// object-store daemon's simulator deletes their namespace objects. The
// server finds the service folders by listing the namespace objects (the
// duplicate-folder check of the local host's datastores) and removes a
// service directory (the server manager's cleanupServiceDirectory) by
// deleting its namespace object through the daemon.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/trus/ObjectStoreVolumes.h"
#include "shared/Digest.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/KelpdSim.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempHostLayout.h"
#include "tools/soap/TavSoapClient.h"

using namespace TavTest;
using TavTools::TavSoapClient;
using namespace Tav::Replica;
namespace fs = std::filesystem;

namespace {

const std::string kQarn = "qarn:0123456789abcdef-fedcba9876543210";
const std::string kNbox = "nbox:00112233445566ff-8899aabbccddeeff";
const char* const kService = "svc-objstore";

// The service directory's name as every server derives it.
std::string ServiceDirName(const std::string& serviceId)
{
   return ".tavroot_" + TavShared::Sha512Hex(serviceId).substr(0, 64);
}

void MakeServiceDir(const std::string& dir, const std::string& serviceId)
{
   fs::create_directories(dir);
   std::ofstream(dir + "/serviceId.dat", std::ios::binary) << serviceId;
   std::ofstream(dir + "/mapping.db", std::ios::binary) << "not read here";
}

// The object-store daemon's simulator, deleting entries of the presented
// datastores' folders.
class FsdSim {
public:
   FsdSim(const TempHostLayout& host)
      : _socket(host.Path("/QBFSD_IPC")),
        _record(host.Path("/fsd-requests.bin"))
   {
      int error = 0;
      _pid = SpawnChild(
         {OBJSTORE_FSD_BIN, "--socket", _socket, "--volumes", host.Path("/kvol/volumes"), "--record", _record}, true,
         error);
      for (int i = 0; _pid > 0 && i < 200 && !fs::exists(_socket); ++i) {
         std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
   }
   ~FsdSim()
   {
      if (_pid > 0) {
         ::kill(_pid, SIGTERM);
         WaitChild(_pid);
      }
   }
   bool ok() const { return _pid > 0 && fs::exists(_socket); }
   // Each request record received: (provider, object uuid text, name).
   struct Request {
      std::string provider, uuid, name;
   };
   std::vector<Request> Requests() const
   {
      std::ifstream in(_record, std::ios::binary);
      std::vector<char> all((std::istreambuf_iterator<char>(in)), {});
      std::vector<Request> out;
      for (size_t at = 0; at + 458 <= all.size(); at += 458) {
         const char* r = all.data() + at;
         out.push_back({std::string(r + 264, strnlen(r + 264, 8)), std::string(r + 8, strnlen(r + 8, 128)),
                        std::string(r + 136, strnlen(r + 136, 128))});
      }
      return out;
   }

private:
   std::string _socket;
   std::string _record;
   pid_t _pid = -1;
};

TEST(ObjectStoreServiceDirE2E, ServiceFoldersAreNamespaceObjectsListedAndDeleted)
{
   TempHostLayout host;
   host.SetConfig("tavd/datapathTunnelEnabled", "false");
   host.SetConfig("tavd/hostDupFolderCheckFrequency", "1");
   host.SetConfig("log/level", "verbose");
   const std::string key = host.WriteLoginTokenKey("0123456789abcdef0123456789abcdef-objs");
   const std::string name = ServiceDirName(kService);
   for (const std::string& ds : {kQarn, kNbox}) {
      host.AddDatastore(ds);
      MakeServiceDir(host.Path("/kvol/volumes/" + ds + "/" + name), kService);
      MakeServiceDir(host.Path("/kvol/volumes/" + ds + "/.tavroot_other"), "svc-other");
   }
   FsdSim fsd(host);
   ASSERT_TRUE(fsd.ok());
   KelpdSim sim(host, KelpdSim::LocalHostInventory({kQarn, kNbox}));
   TavdProcess tavd(host, {"--mdvport", std::to_string(FreeLocalPort())},
                    {"TAVD_LOCAL_PORTS=" + sim.LocalPorts(),
                     std::string(TrusVolumes::kDatastoresVariable) + "=" + kQarn + "," + kNbox});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();

   // Once the host agent has reported the datastores, the periodic check
   // lists their namespace objects.
   for (const std::string& ds : {kQarn, kNbox}) {
      for (const std::string& folder : {name, std::string(".tavroot_other")}) {
         const std::string path = host.Path("/kvol/volumes/" + ds + "/" + folder);
         EXPECT_TRUE(tavd.WaitForLog("Found possible service folder '" + path + "'", std::chrono::seconds(40)))
            << path << "\n"
            << tavd.Stderr();
      }
   }

   TavSoapClient soap(host.Path("/var/run/korvan/proxy-tav"));
   soap.LoginByJWT(kService, key);
   Kernix::Ref<Zulat::Array<std::string>> datastores(new Zulat::Array<std::string>());
   datastores->values = {kQarn, kNbox};
   Kernix::Ref<Zulat::MoRef> task;
   soap.Stub<ServerManager>("TavServerManager")->CleanupServiceDirectory(datastores.get(), true, task);
   ASSERT_EQ(soap.TaskFailure(task.get(), 60), "") << tavd.Stderr();

   for (const std::string& ds : {kQarn, kNbox}) {
      EXPECT_FALSE(fs::exists(host.Path("/kvol/volumes/" + ds + "/" + name))) << ds;
      EXPECT_TRUE(fs::exists(host.Path("/kvol/volumes/" + ds + "/.tavroot_other/serviceId.dat"))) << ds;
   }
   // The distributed storage's object goes by the id its listing gave; the
   // virtual volume by its whole name, which only the id field holds.
   uint8_t id[16];
   TrusVolumes::ObjectUuid(name, id);
   const std::vector<FsdSim::Request> requests = fsd.Requests();
   ASSERT_EQ(requests.size(), 2u);
   EXPECT_EQ(requests[0].provider, "qarn");
   EXPECT_EQ(requests[0].uuid, TrusVolumes::CanonicalUuid(id));
   EXPECT_EQ(requests[1].provider, "nbox");
   EXPECT_EQ(requests[1].uuid, name);
   EXPECT_TRUE(tavd.WaitForLog("Deleting namespace object c:'" + kQarn + "'")) << tavd.Stderr();
}

} // namespace
