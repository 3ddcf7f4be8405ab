// The two roles end to end: a target tavd-bin whose group a management
// service creates over SOAP, and a source tavd-bin with the source side on,
// beside the host agent's simulator (a machine whose policy names that group
// and the target), the data-protection daemon's simulator (serving the
// machine's disk image as its snapshot) and the tunnel agent's (the secure
// path to the target). The machine's group activates and full-syncs by
// itself; a write to the image then reaches the target with the next
// replica. After each, the target's latest instance holds the image byte for
// byte. Paused, the policy starts no replica.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernix/Config.h"
#include "platform/kernix/StringUtil.h"
#include "platform/kexcfgvault/KexCfgVault.h"
#include "platform/parvlib/ParvLib.h"
#include "platform/uq/ProtectionPolicy.h"
#include "platform/zulat/MethodFault.h"
#include "tests/support/KelpdSim.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TempHostLayout.h"
#include "tools/soap/TavSoapClient.h"

using namespace TavTest;
using namespace std::chrono_literals;
using TavTools::TavSoapClient;

namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef-tworole";
const std::string kGroup = "grp-two";
const std::string kVmUuid = "uuid-7";
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kDiskSize = 4 * kMiB;

// Polls until done() holds; false at the deadline.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline)
{
   auto end = std::chrono::steady_clock::now() + deadline;
   while (!done()) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      std::this_thread::sleep_for(200ms);
   }
   return true;
}

// The tunnel agent's simulator, listening where the source server looks
// for it.
class TunnelAgent {
public:
   explicit TunnelAgent(const std::string& path)
      : _path(path)
   {
      _pid = ::fork();
      if (_pid == 0) {
         std::string bin = TUNNEL_AGENT_BIN;
         std::string flag = "--socket";
         std::vector<char*> argv = {bin.data(), flag.data(), _path.data(), nullptr};
         ::execv(argv[0], argv.data());
         ::_exit(127);
      }
      WaitUntil([&] { return Accepts(); }, 10s);
   }
   ~TunnelAgent()
   {
      ::kill(_pid, SIGTERM);
      ::waitpid(_pid, nullptr, 0);
      ::unlink(_path.c_str());
   }
   TunnelAgent(const TunnelAgent&) = delete;
   TunnelAgent& operator=(const TunnelAgent&) = delete;

private:
   bool Accepts() const
   {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, _path.c_str(), sizeof addr.sun_path - 1);
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      return ok;
   }
   std::string _path;
   pid_t _pid = -1;
};

std::string PolicyText(int targetPort, bool paused)
{
   Kernix::Ref<Uq::VirtualMachineReplicationPolicy> policy(new Uq::VirtualMachineReplicationPolicy());
   policy->groupId = kGroup;
   policy->targetAddress = "127.0.0.1";
   policy->targetPort = targetPort;
   policy->rpoMinutes = 15;
   policy->secure = true;
   policy->paused = paused;
   policy->diskSettings = {{2000, "disk-a"}};
   Kernix::Ref<Uq::ProtectionPolicySet> set(new Uq::ProtectionPolicySet());
   set->policies = {Kernix::Ref<Uq::ProtectionPolicy>(policy.get())};
   return Kernix::StringUtil::Base64Encode(set->ToSoap());
}

// The source host: its replication interface on loopback and one machine
// whose one disk the policy replicates.
std::string SourceInventory(int targetPort, bool paused = false)
{
   return R"({"host":{"runtime.inMaintenanceMode":false,"config.virtualNicManagerInfo.netConfig":{"NetConfig":[)"
          R"({"nicType":"tavReplication","selectedVnic":["vmk1"],"candidateVnic":[{"key":"vmk1","device":"vmk1",)"
          R"("ipAddress":"127.0.0.1"}]}]}},"datastores":[{"id":"datastore-1","summary":{"name":"ds1","url":"/kvol/volumes/ds1","accessible":true}}],)"
          R"("vms":[{"id":"vm-7","config.instanceUuid":")" +
          kVmUuid +
          R"(","config.extraConfig":{"@type":"ArrayOfOptionValue","OptionValue":[)"
          R"({"@type":"OptionValue","key":"uq_protection_policy","value":")" +
          PolicyText(targetPort, paused) +
          R"("}]},"config.hardware.device":{"@type":"ArrayOfVirtualDevice","VirtualDevice":[)"
          R"({"@type":"VirtualDisk","key":2000,"capacityInBytes":)" +
          std::to_string(kDiskSize) +
          R"(,"backing":{"@type":"VirtualDiskFlatVer2BackingInfo","fileName":"[ds1] vm-7/a.vmdk"}}]}}]})";
}

// The daemon's snapshot of the disk: the image, every extent changed or
// only the listed ones.
std::string WydInventory(const std::string& runDir, const std::string& image, const std::vector<uint64_t>& changed)
{
   std::string disk = R"({"imagePath":")" + image + R"(")";
   if (!changed.empty()) {
      disk += R"(,"extentSize":)" + std::to_string(kMiB) + R"(,"changed":[)";
      for (size_t i = 0; i < changed.size(); ++i) {
         disk += (i ? "," : "") + std::to_string(changed[i]);
      }
      disk += "]";
   }
   return R"({"transportBridgeDir":")" + runDir + R"(","syncDisks":{"disk-a":)" + disk + "}}}";
}

void WriteImage(const std::string& path, const std::string& bytes)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class TwoRoleE2E : public ::testing::Test {
protected:
   void SetUp() override
   {
      for (TempHostLayout* host : {&_target, &_source}) {
         host->SetConfig("tavd/datapathTunnelEnabled", "false");
         host->AddDatastore("ds1");
         std::ofstream(host->Path("/etc/korvan/ssl/tavd-login-token.key")) << kSecret << "\n";
      }
      _targetPort = FreeLocalPort();
      StartTarget();

      // The management service makes the replica disk, then the group, at
      // the target.
      ASSERT_EQ(ParvLib_Init(), PARVLIB_SUCCESS);
      std::filesystem::create_directories(_target.Path("/kvol/volumes/ds1/" + kGroup));
      ASSERT_EQ(ParvLib_CreateDisk(_target.Path("/kvol/volumes/ds1/" + kGroup + "/disk-a.zimg").c_str(),
                                   kDiskSize / PARVLIB_SECTOR_SIZE, PARVLIB_DISKTYPE_SPARSE, 0, 0),
                PARVLIB_SUCCESS);
      Kernix::Ref<Tav::Replica::GroupSpec> spec = TavSoapClient::SimpleGroupSpec(kGroup, "ds1", {"disk-a"});
      spec->vms->items[0]->replicatedDisks->items[0]->contentId = std::string("fffffffe"); // a new disk's
      auto soap = Login(_target);
      Kernix::Ref<Zulat::MoRef> task;
      soap->Stub<Tav::Replica::ReplicationManager>("TavServer")->CreateReplicationGroup(spec.get(), task);
      Kernix::Ref<Tav::Replica::TaskInfo> info;
      ASSERT_TRUE(soap->WaitTask(task.get(), 60, info)) << _targetTavd->Stderr();
      ASSERT_EQ(info->state, Tav::Replica::TaskInfo::State::success) << _targetTavd->Stderr();
      _replica = std::make_unique<TempGroup>(_target.Path("/kvol/volumes"), "ds1", kGroup, TempGroup::Existing{kGroup});

      // The source trusts the target's certificate for its address.
      Kernix::Service::SetConfigStoreDir(_source.Path("/etc/korvan/configstore"));
      KexCfgVault::CfgVault::GetStore()->SetObjects(
         KexCfgVault::FilterSpecObject(KexCfgVault::CfgVaultObjectId("tavsvc_target_info", "services", "kex")),
         {{{"ip", "127.0.0.1"}, {"certificate", ReadFile(_target.Path("/etc/korvan/ssl/kqe.crt"))}}});
      std::ofstream(_source.Path("/etc/korvan/featureSwitches")) << "tavd.sourceSide\n";
      _agent = std::make_unique<TunnelAgent>(_source.Path("/var/run/korvan/tavagent-http-tunnel"));

      std::mt19937_64 rng(37);
      _image.assign(kDiskSize, '\0');
      for (auto& c : _image) {
         c = static_cast<char>(rng());
      }
      _imagePath = _source.Path("/disk-a.img");
      WriteImage(_imagePath, _image);
      const std::string runDir = _source.Path("/var/run/korvan");
      _wyd = std::make_unique<WydSim>(_source.Path("/wyd-sim"), WydInventory(runDir, _imagePath, {}),
                                      runDir + "/proxy-wyd");
      _kelpd = std::make_unique<KelpdSim>(_source.Path("/var/run/kelpd-sim"), SourceInventory(_targetPort));
      _sourceTavd =
         std::make_unique<TavdProcess>(_source, std::vector<std::string>{"--mdvport", std::to_string(FreeLocalPort())},
                                       std::vector<std::string>{"TAVD_LOCAL_PORTS=" + _kelpd->LocalPorts()});
      ASSERT_TRUE(_sourceTavd->WaitForLog("Start-up complete.")) << _sourceTavd->Stderr();
   }

   void TearDown() override
   {
      for (auto* tavd : {&_sourceTavd, &_targetTavd}) {
         if (*tavd) {
            (*tavd)->Signal(SIGTERM);
            auto status = (*tavd)->Wait(60s);
            ASSERT_TRUE(status);
            EXPECT_EQ(status->code, 0) << (*tavd)->Stderr();
         }
      }
   }

   void StartTarget()
   {
      _targetTavd =
         std::make_unique<TavdProcess>(_target, std::vector<std::string>{"--mdvport", std::to_string(_targetPort)});
      ASSERT_TRUE(_targetTavd->WaitForLog("Start-up complete.")) << _targetTavd->Stderr();
   }

   static std::unique_ptr<TavSoapClient> Login(const TempHostLayout& host)
   {
      auto soap = std::make_unique<TavSoapClient>(host.Path("/var/run/korvan/proxy-tav"));
      soap->LoginByJWT("svc", host.Path("/etc/korvan/ssl/tavd-login-token.key"));
      return soap;
   }

   // The target's latest instance, read with the target stopped (a running
   // server holds its group's database): how many instances the group has,
   // and whether its disk holds the image as it stands. The target starts
   // again on its port.
   std::pair<size_t, bool> ReadReplica()
   {
      _targetTavd->Signal(SIGTERM);
      auto status = _targetTavd->Wait(60s);
      EXPECT_TRUE(status && status->code == 0) << _targetTavd->Stderr();
      size_t instances = _replica->Instances().size();
      std::vector<uint8_t> replica = _replica->ReadDisk("disk-a", 0, static_cast<uint32_t>(kDiskSize));
      bool equal = replica.size() == _image.size() && std::memcmp(replica.data(), _image.data(), _image.size()) == 0;
      _targetLogs += _targetTavd->Stderr();
      StartTarget();
      return {instances, equal};
   }

   // Waits for the count-th sync the daemon handed to the provider to end.
   bool WaitForSync(size_t count, int status)
   {
      return WaitUntil(
         [&] { return _wyd->CountCalls("bridged sync TavTransport status=" + std::to_string(status)) >= count; }, 120s);
   }

   std::string Logs() const
   {
      std::string calls;
      for (const std::string& c : _wyd->Calls()) {
         calls += c.substr(0, 400) + "\n";
      }
      return "--- daemon:\n" + calls + "--- source:\n" + _sourceTavd->Stderr() + "\n--- target:\n" + _targetLogs +
             _targetTavd->Stderr();
   }

   TempHostLayout _target;
   TempHostLayout _source;
   int _targetPort = 0;
   std::string _targetLogs;
   std::unique_ptr<TavdProcess> _targetTavd;
   std::unique_ptr<TempGroup> _replica;
   std::unique_ptr<TunnelAgent> _agent;
   std::string _image;
   std::string _imagePath;
   std::unique_ptr<WydSim> _wyd;
   std::unique_ptr<KelpdSim> _kelpd;
   std::unique_ptr<TavdProcess> _sourceTavd;
};

TEST_F(TwoRoleE2E, TheMachineActivatesFullSyncsAndItsWritesFollowToTheTarget)
{
   // Activation and the full sync need no step of the test.
   ASSERT_TRUE(WaitForSync(1, 0)) << Logs();
   // The full sync fills the replica's base; instances come with replicas.
   auto [afterFullSync, equal] = ReadReplica();
   EXPECT_TRUE(equal) << "the replica holds the image after the full sync";

   // A write to the machine's disk: extents 1 and 3 change.
   std::mt19937_64 rng(38);
   for (uint64_t e : {1, 3}) {
      for (uint64_t i = 0; i < kMiB; ++i) {
         _image[e * kMiB + i] = static_cast<char>(rng());
      }
   }
   WriteImage(_imagePath, _image);
   _wyd->SetInventory(WydInventory(_source.Path("/var/run/korvan"), _imagePath, {1, 3}));

   // The schedule's next replica is minutes away: the replica is asked for.
   auto soap = Login(_source);
   Kernix::Ref<Zulat::MoRef> task;
   ASSERT_TRUE(WaitUntil(
      [&] {
         try {
            soap->Stub<Tav::Replica::TavManager>("TavManager")
               ->CreateInstance(kVmUuid, Kernix::Optional<std::string>(), task);
            return static_cast<bool>(task);
         } catch (const Zulat::MethodFault::Exception&) {
            return false; // the group reconnects to the restarted target first
         }
      },
      60s))
      << Logs();
   ASSERT_TRUE(WaitForSync(2, 0)) << Logs();
   auto [afterDelta, equalAfterDelta] = ReadReplica();
   EXPECT_GT(afterDelta, afterFullSync);
   EXPECT_TRUE(equalAfterDelta) << "the replica holds the image after the delta";

   // Paused, the policy starts no replica: the asked-for one is refused and
   // the daemon is asked for no sync.
   _kelpd->SetInventory(SourceInventory(_targetPort, true));
   ASSERT_TRUE(WaitUntil(
      [&] {
         Kernix::Ref<Tav::Replica::TavManager::ReplicationVmInfo> info;
         soap->Stub<Tav::Replica::TavManager>("TavManager")->QueryReplicationState(kVmUuid, info);
         return info && info->state == Tav::Replica::TavManager::ReplicationVmInfo::STATE_PAUSED;
      },
      60s))
      << Logs();
   const size_t syncs = _wyd->CountCalls("sync " + kVmUuid + " ");
   // Refused by the call or by its task.
   bool refused = false;
   try {
      soap->Stub<Tav::Replica::TavManager>("TavManager")
         ->CreateInstance(kVmUuid, Kernix::Optional<std::string>(), task);
      Kernix::Ref<Tav::Replica::TaskInfo> info;
      refused = soap->WaitTask(task.get(), 60, info) && info->state != Tav::Replica::TaskInfo::State::success;
   } catch (const Zulat::MethodFault::Exception&) {
      refused = true;
   }
   EXPECT_TRUE(refused) << "a paused policy starts no replica" << Logs();
   EXPECT_EQ(_wyd->CountCalls("sync " + kVmUuid + " "), syncs) << Logs();
}

} // namespace
