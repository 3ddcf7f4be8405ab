#include "tests/two-role/TwoRoleRig.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/kernix/Config.h"
#include "platform/kexcfgvault/KexCfgVault.h"
#include "platform/parvlib/ParvLib.h"
#include "platform/uq/ProtectionPolicy.h"
#include "tests/support/PolicyOption.h"
#include "tests/support/TunnelAgentSim.h"

using namespace std::chrono_literals;
using TavTools::TavSoapClient;

namespace TavTest {

namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef-tworole";

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

} // namespace

bool TwoRoleRig::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline)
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

TwoRoleRig::TwoRoleRig(TwoRoleOptions options)
   : _options(options)
{
   if (_options.diskSize == 0 || _options.diskSize % ExtentSize() != 0) {
      Fail("the disk size is no whole number of extents");
   }
   for (TempHostLayout* host : {&_target, &_source}) {
      host->SetConfig("tavd/datapathTunnelEnabled", "false");
      host->AddDatastore("ds1");
   }
   _targetKeyFile = _target.WriteLoginTokenKey(kSecret);
   _sourceKeyFile = _source.WriteLoginTokenKey(kSecret);
   _targetPort = FreeLocalPort();

   std::mt19937_64 rng(_options.seed);
   _image.assign(_options.diskSize, '\0');
   for (auto& c : _image) {
      c = static_cast<char>(rng());
   }
   _imagePath = _source.Path("/disk-a.img");
   WriteImage();
}

TwoRoleRig::~TwoRoleRig() = default;

void TwoRoleRig::Start()
{
   StartTarget();
   CreateTargetGroup();
   StartSource();
}

void TwoRoleRig::StartTarget()
{
   _targetTavd =
      std::make_unique<TavdProcess>(_target, std::vector<std::string>{"--mdvport", std::to_string(_targetPort)});
   if (!_targetTavd->WaitForLog("Start-up complete.")) {
      Fail("the target did not reach \"Start-up complete.\"");
   }
}

void TwoRoleRig::CreateTargetGroup()
{
   // The management service makes the replica disk, then the group.
   if (ParvLib_Init() != PARVLIB_SUCCESS) {
      Fail("the virtual-disk library did not start");
   }
   const std::string folder = _target.Path("/kvol/volumes/ds1/" + std::string(kGroup));
   std::filesystem::create_directories(folder);
   if (ParvLib_CreateDisk((folder + "/" + kDiskId + ".zimg").c_str(), _options.diskSize / PARVLIB_SECTOR_SIZE,
                          PARVLIB_DISKTYPE_SPARSE, 0, 0) != PARVLIB_SUCCESS) {
      Fail("the replica disk was not made");
   }
   Kernix::Ref<Tav::Replica::GroupSpec> spec = TavSoapClient::SimpleGroupSpec(kGroup, "ds1", {kDiskId});
   spec->vms->items[0]->replicatedDisks->items[0]->contentId = std::string("fffffffe"); // a new disk's
   auto soap = LoginTarget();
   Kernix::Ref<Zulat::MoRef> task;
   soap->Stub<Tav::Replica::ReplicationManager>("TavServer")->CreateReplicationGroup(spec.get(), task);
   Kernix::Ref<Tav::Replica::TaskInfo> info;
   if (!soap->WaitTask(task.get(), 60, info)) {
      Fail("the target's CreateReplicationGroup task did not end");
   }
   if (info->state != Tav::Replica::TaskInfo::State::success) {
      Fail("the target's CreateReplicationGroup task failed: " + soap->TaskFailure(task.get(), 1));
   }
   _replica = std::make_unique<TempGroup>(_target.Path("/kvol/volumes"), "ds1", kGroup, TempGroup::Existing{kGroup});
}

void TwoRoleRig::StartSource()
{
   // The source trusts the target's certificate for its address.
   Kernix::Service::SetConfigStoreDir(_source.Path("/etc/korvan/configstore"));
   KexCfgVault::CfgVault::GetStore()->SetObjects(
      KexCfgVault::FilterSpecObject(KexCfgVault::CfgVaultObjectId("tavsvc_target_info", "services", "kex")),
      {{{"ip", "127.0.0.1"}, {"certificate", ReadFile(_target.Path("/etc/korvan/ssl/kqe.crt"))}}});
   std::ofstream(_source.Path("/etc/korvan/featureSwitches")) << "tavd.sourceSide\n";
   // Where the source server looks for the tunnel agent.
   _agent = std::make_unique<TunnelAgentSim>(_source.Path("/var/run/korvan/tavagent-http-tunnel"),
                                             _source.Path("/var/log/korvan/tunnel-agent.log"));

   const std::string runDir = _source.Path("/var/run/korvan");
   _wyd = std::make_unique<WydSim>(_source.Path("/wyd-sim"), WydInventory({}), runDir + "/proxy-wyd");
   _kelpd = std::make_unique<KelpdSim>(_source, SourceInventory(false));
   _sourceTavd =
      std::make_unique<TavdProcess>(_source, std::vector<std::string>{"--mdvport", std::to_string(FreeLocalPort())},
                                    std::vector<std::string>{"TAVD_LOCAL_PORTS=" + _kelpd->LocalPorts()});
   if (!_sourceTavd->WaitForLog("Start-up complete.")) {
      Fail("the source did not reach \"Start-up complete.\"");
   }
}

void TwoRoleRig::EndTarget(int signo)
{
   _targetTavd->Signal(signo);
   auto status = _targetTavd->Wait(60s);
   _targetLogs += _targetTavd->Stderr();
   if (!status) {
      Fail("the target did not end within a minute of signal " + std::to_string(signo));
   }
   if (signo == SIGTERM && !(status->exited && status->code == 0)) {
      Fail("the target exited with " + std::to_string(status->code) + " (signal " + std::to_string(status->signal) +
           ") at SIGTERM");
   }
   _targetTavd.reset();
}

void TwoRoleRig::StopTarget() { EndTarget(SIGTERM); }

void TwoRoleRig::KillTarget() { EndTarget(SIGKILL); }

std::string TwoRoleRig::Stop()
{
   std::string failures;
   for (auto* tavd : {&_sourceTavd, &_targetTavd}) {
      if (!*tavd) {
         continue;
      }
      const char* name = tavd == &_sourceTavd ? "the source" : "the target";
      (*tavd)->Signal(SIGTERM);
      auto status = (*tavd)->Wait(60s);
      if (!status) {
         failures += std::string(name) + " did not end within a minute of SIGTERM; ";
      } else if (!status->exited || status->code != 0) {
         failures += std::string(name) + " exited with " + std::to_string(status->code) + " (signal " +
                     std::to_string(status->signal) + ") at SIGTERM; ";
      }
   }
   return failures;
}

TwoRoleRig::Replica TwoRoleRig::ReadReplica()
{
   StopTarget();
   Replica out;
   std::vector<DbGroupInstance> instances = _replica->Instances();
   out.instances = instances.size();
   const DbGroupInstance* latest = nullptr;
   for (const DbGroupInstance& i : instances) {
      if (!latest || DbKey::Compare(i.groupInstanceKey, latest->groupInstanceKey) > 0) {
         latest = &i;
      }
   }
   out.latestTransferBytes = latest ? latest->transferBytes : 0;
   out.latestLabel = latest ? latest->instanceLabel : std::string();
   std::vector<uint8_t> replica = _replica->ReadDisk(kDiskId, 0, static_cast<uint32_t>(_options.diskSize));
   out.equal = replica.size() == _image.size() && std::memcmp(replica.data(), _image.data(), _image.size()) == 0;
   StartTarget();
   return out;
}

uint64_t TwoRoleRig::TargetBytesHeld() const
{
   namespace fs = std::filesystem;
   const std::string suffix = "-sparse.zimg";
   uint64_t bytes = 0;
   std::error_code ec;
   // Links come and go while the target runs: a file gone between listing
   // and stat counts as nothing.
   for (fs::recursive_directory_iterator it(_target.Path("/kvol/volumes/ds1/" + std::string(kGroup)), ec), end;
        !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      struct stat st {};
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
          ::stat(it->path().c_str(), &st) == 0) {
         bytes += static_cast<uint64_t>(st.st_blocks) * 512;
      }
   }
   return bytes;
}

bool TwoRoleRig::WaitForSync(size_t count, int status, std::chrono::milliseconds deadline) const
{
   return WaitUntil([&] { return SyncsEnded(status) >= count; }, deadline);
}

size_t TwoRoleRig::SyncsEnded(int status) const
{
   return _wyd->CountCalls("bridged sync TavTransport status=" + std::to_string(status));
}

void TwoRoleRig::WriteExtents(const std::vector<uint64_t>& extents, uint64_t seed)
{
   std::mt19937_64 rng(seed);
   for (uint64_t e : extents) {
      if ((e + 1) * ExtentSize() > _image.size()) {
         Fail("extent " + std::to_string(e) + " is past the disk's end");
      }
      for (uint64_t i = 0; i < ExtentSize(); ++i) {
         _image[e * ExtentSize() + i] = static_cast<char>(rng());
      }
   }
   WriteImage();
   _changed = extents;
   _wyd->SetInventory(WydInventory(extents));
}

void TwoRoleRig::SetReadDelay(std::chrono::milliseconds delay)
{
   _readDelay = delay;
   if (_wyd) {
      _wyd->SetInventory(WydInventory(_changed));
   }
}

void TwoRoleRig::SetPaused(bool paused) { _kelpd->SetInventory(SourceInventory(paused)); }

std::unique_ptr<TavSoapClient> TwoRoleRig::Login(const TempHostLayout& host, const std::string& keyFile)
{
   auto soap = std::make_unique<TavSoapClient>(host.Path("/var/run/korvan/proxy-tav"));
   soap->LoginByJWT("svc", keyFile);
   return soap;
}

std::string TwoRoleRig::PolicyText(bool paused) const
{
   Kernix::Ref<Uq::VirtualMachineReplicationPolicy> policy(new Uq::VirtualMachineReplicationPolicy());
   policy->groupId = kGroup;
   policy->targetAddress = "127.0.0.1";
   policy->targetPort = _targetPort;
   policy->rpoMinutes = _options.rpoMinutes;
   policy->secure = true;
   policy->paused = paused;
   policy->diskSettings = {{2000, kDiskId}};
   return PolicyOptionText(policy);
}

// The source host: its replication interface on loopback and one machine
// whose one disk the policy replicates.
std::string TwoRoleRig::SourceInventory(bool paused) const
{
   return R"({"host":{"runtime.inMaintenanceMode":false,"config.virtualNicManagerInfo.netConfig":{"NetConfig":[)"
          R"({"nicType":"tavReplication","selectedVnic":["vmk1"],"candidateVnic":[{"key":"vmk1","device":"vmk1",)"
          R"("ipAddress":"127.0.0.1"}]}]}},"datastores":[{"id":"datastore-1","summary":{"name":"ds1","url":"/kvol/volumes/ds1","accessible":true}}],)"
          R"("vms":[{"id":"vm-7","config.instanceUuid":")" +
          std::string(kVmUuid) +
          R"(","config.extraConfig":{"@type":"ArrayOfOptionValue","OptionValue":[)"
          R"({"@type":"OptionValue","key":"uq_protection_policy","value":")" +
          PolicyText(paused) +
          R"("}]},"config.hardware.device":{"@type":"ArrayOfVirtualDevice","VirtualDevice":[)"
          R"({"@type":"VirtualDisk","key":2000,"capacityInBytes":)" +
          std::to_string(_options.diskSize) +
          R"(,"backing":{"@type":"VirtualDiskFlatVer2BackingInfo","fileName":"[ds1] vm-7/a.vmdk"}}]}}]})";
}

// The daemon's snapshot of the disk: the image, every extent changed or
// only the listed ones.
std::string TwoRoleRig::WydInventory(const std::vector<uint64_t>& changed) const
{
   std::string disk = R"({"imagePath":")" + _imagePath + R"(")";
   if (!changed.empty()) {
      disk += R"(,"extentSize":)" + std::to_string(ExtentSize()) + R"(,"changed":[)";
      for (size_t i = 0; i < changed.size(); ++i) {
         if (i != 0)
            disk += ',';
         disk += std::to_string(changed[i]);
      }
      disk += "]";
   }
   if (_readDelay.count() > 0) {
      disk += R"(,"readDelayMs":)" + std::to_string(_readDelay.count());
   }
   return R"({"transportBridgeDir":")" + _source.Path("/var/run/korvan") + R"(","syncDisks":{")" + kDiskId + R"(":)" +
          disk + "}}}";
}

void TwoRoleRig::WriteImage() const
{
   std::ofstream out(_imagePath, std::ios::binary | std::ios::trunc);
   out.write(_image.data(), static_cast<std::streamsize>(_image.size()));
   if (!out.flush()) {
      Fail("cannot write the source's image " + _imagePath);
   }
}

std::string TwoRoleRig::Logs() const
{
   std::string calls;
   if (_wyd) {
      for (const std::string& c : _wyd->Calls()) {
         calls += c.substr(0, 400) + "\n";
      }
   }
   return "--- daemon:\n" + calls + "--- tunnel agent:\n" + (_agent ? _agent->Output() : std::string()) +
          "--- source:\n" + (_sourceTavd ? _sourceTavd->Stderr() : std::string()) + "\n--- target:\n" + _targetLogs +
          (_targetTavd ? _targetTavd->Stderr() : std::string());
}

} // namespace TavTest
