#include "tests/two-role/TwoRoleRig.h"

#include <algorithm>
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

std::string TwoRoleRig::Group(size_t machine)
{
   return machine == 0 ? kGroup : std::string(kGroup) + "-" + std::to_string(machine + 1);
}

std::string TwoRoleRig::VmUuid(size_t machine) { return "uuid-" + std::to_string(7 + machine); }

std::string TwoRoleRig::DiskId(size_t machine) { return std::string("disk-") + static_cast<char>('a' + machine); }

namespace {

// The host agent's and the daemon's names of machine m's parts.
std::string VmId(size_t machine) { return "vm-" + std::to_string(7 + machine); }
int DeviceKey(size_t machine) { return 2000 + static_cast<int>(machine); }

} // namespace

size_t TwoRoleRig::Count(const std::string& text, const std::string& what)
{
   size_t n = 0;
   for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
      ++n;
   }
   return n;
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

   std::vector<int> rpos{_options.rpoMinutes};
   rpos.insert(rpos.end(), _options.moreRpoMinutes.begin(), _options.moreRpoMinutes.end());
   _machines.resize(rpos.size());
   for (size_t m = 0; m < _machines.size(); ++m) {
      Machine& machine = _machines[m];
      machine.rpoMinutes = rpos[m];
      std::mt19937_64 rng(_options.seed + m);
      machine.image.assign(_options.diskSize, '\0');
      for (auto& c : machine.image) {
         c = static_cast<char>(rng());
      }
      machine.imagePath = _source.Path("/" + DiskId(m) + ".img");
      machine.history.emplace_back(0, machine.image);
      WriteImage(machine);
   }
}

TwoRoleRig::~TwoRoleRig() = default;

void TwoRoleRig::Start()
{
   StartTarget();
   CreateTargetGroup();
   StartSource();
}

void TwoRoleRig::StartTarget() { StartTarget({}); }

void TwoRoleRig::StartTarget(const std::vector<std::string>& faultPoints)
{
   std::vector<std::string> args{"--mdvport", std::to_string(_targetPort)};
   for (const std::string& point : faultPoints) {
      args.push_back("--stressopt");
      args.push_back(point + "=1");
   }
   _targetTavd = std::make_unique<TavdProcess>(_target, args);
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
   auto soap = LoginTarget();
   for (size_t m = 0; m < _machines.size(); ++m) {
      const std::string group = Group(m);
      const std::string disk = DiskId(m);
      const std::string folder = _target.Path("/kvol/volumes/ds1/" + group);
      std::filesystem::create_directories(folder);
      if (ParvLib_CreateDisk((folder + "/" + disk + ".zimg").c_str(), _options.diskSize / PARVLIB_SECTOR_SIZE,
                             PARVLIB_DISKTYPE_SPARSE, 0, 0) != PARVLIB_SUCCESS) {
         Fail("the replica disk of " + group + " was not made");
      }
      Kernix::Ref<Tav::Replica::GroupSpec> spec = TavSoapClient::SimpleGroupSpec(group, "ds1", {disk});
      spec->vms->items[0]->replicatedDisks->items[0]->contentId = std::string("fffffffe"); // a new disk's
      if (_options.keepInstances >= 0) {
         spec->retentionPolicy = new Tav::Replica::RetentionPolicy();
         spec->retentionPolicy->tiers = new Zulat::DataArray<Tav::Replica::RetentionPolicy::Tier>();
         Kernix::Ref<Tav::Replica::RetentionPolicy::Tier> tier(new Tav::Replica::RetentionPolicy::Tier());
         tier->numSlots = _options.keepInstances; // the newest, at any distance
         spec->retentionPolicy->tiers->push_back(tier);
      }
      Kernix::Ref<Zulat::MoRef> task;
      soap->Stub<Tav::Replica::ReplicationManager>("TavServer")->CreateReplicationGroup(spec.get(), task);
      Kernix::Ref<Tav::Replica::TaskInfo> info;
      if (!soap->WaitTask(task.get(), 60, info)) {
         Fail("the target's CreateReplicationGroup task of " + group + " did not end");
      }
      if (info->state != Tav::Replica::TaskInfo::State::success) {
         Fail("the target's CreateReplicationGroup task of " + group + " failed: " + soap->TaskFailure(task.get(), 1));
      }
      _machines[m].replica =
         std::make_unique<TempGroup>(_target.Path("/kvol/volumes"), "ds1", group, TempGroup::Existing{group});
   }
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
   _wyd = std::make_unique<WydSim>(_source.Path("/wyd-sim"), WydInventory(), runDir + "/proxy-wyd");
   _kelpd = std::make_unique<KelpdSim>(_source, SourceInventory(false));
   LaunchSource();
}

void TwoRoleRig::LaunchSource()
{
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

bool TwoRoleRig::WaitTargetEnded(std::chrono::milliseconds deadline)
{
   if (!_targetTavd->Wait(deadline)) {
      return false;
   }
   _targetLogs += _targetTavd->Stderr();
   _targetTavd.reset();
   return true;
}

void TwoRoleRig::KillSource()
{
   _sourceTavd->Signal(SIGKILL);
   if (!_sourceTavd->Wait(60s)) {
      Fail("the source did not end within a minute of SIGKILL");
   }
   _sourceLogs += _sourceTavd->Stderr();
   _sourceTavd.reset();
}

void TwoRoleRig::RestartSource() { LaunchSource(); }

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

TwoRoleRig::Replica TwoRoleRig::ReadReplica(size_t machine)
{
   StopTarget();
   Replica out = ReadStoppedReplica(machine);
   StartTarget();
   return out;
}

std::vector<TwoRoleRig::Replica> TwoRoleRig::ReadReplicas()
{
   StopTarget();
   std::vector<Replica> out;
   for (size_t m = 0; m < _machines.size(); ++m) {
      out.push_back(ReadStoppedReplica(m));
   }
   StartTarget();
   return out;
}

std::vector<TwoRoleRig::Instance> TwoRoleRig::ReadInstances(size_t machine)
{
   StopTarget();
   const Machine& m = _machines.at(machine);
   std::vector<DbGroupInstance> instances = m.replica->Instances();
   std::sort(instances.begin(), instances.end(), [](const DbGroupInstance& a, const DbGroupInstance& b) {
      return DbKey::Compare(a.groupInstanceKey, b.groupInstanceKey) < 0;
   });
   std::vector<Instance> out;
   for (const DbGroupInstance& i : instances) {
      if (!i.completionTime.IsSet() || i.isPruned) {
         continue; // in progress, aborted or pruned: no point in time
      }
      try {
         std::vector<uint8_t> disk = m.replica->ReadDiskInstance(DiskId(machine), i.groupInstanceKey, 0,
                                                                 static_cast<uint32_t>(_options.diskSize));
         out.push_back({i.instanceLabel, std::string(disk.begin(), disk.end()), ""});
      } catch (const std::exception& e) {
         out.push_back({i.instanceLabel, "", e.what()});
      }
   }
   StartTarget();
   return out;
}

TwoRoleRig::InstancesCheck TwoRoleRig::CheckInstances(size_t machine)
{
   const std::vector<std::string> labels = DeltaLabels(machine);
   const std::vector<std::pair<size_t, std::string>>& history = _machines.at(machine).history;
   InstancesCheck out;
   for (const Instance& i : ReadInstances(machine)) {
      ++out.instances;
      out.latestLabel = i.label;
      const size_t asked = std::find(labels.begin(), labels.end(), i.label) - labels.begin();
      if (asked == labels.size()) {
         out.differences += "instance " + i.label + " was never asked of the daemon; ";
         continue;
      }
      const std::string* image = &history.front().second;
      for (const auto& [from, version] : history) {
         if (from <= asked) {
            image = &version;
         }
      }
      if (!i.unreadable.empty()) {
         out.differences += "instance " + i.label + " cannot be read: " + i.unreadable + "; ";
      } else if (i.disk == *image) {
         ++out.equal;
      } else {
         out.differences += "instance " + i.label + " differs from the image at its snapshot; ";
      }
   }
   return out;
}

TwoRoleRig::Replica TwoRoleRig::ReadStoppedReplica(size_t machine) const
{
   const Machine& m = _machines.at(machine);
   Replica out;
   std::vector<DbGroupInstance> instances = m.replica->Instances();
   out.instances = instances.size();
   const DbGroupInstance* latest = nullptr;
   for (const DbGroupInstance& i : instances) {
      if (!latest || DbKey::Compare(i.groupInstanceKey, latest->groupInstanceKey) > 0) {
         latest = &i;
      }
   }
   out.latestTransferBytes = latest ? latest->transferBytes : 0;
   out.latestLabel = latest ? latest->instanceLabel : std::string();
   std::vector<uint8_t> replica = m.replica->ReadDisk(DiskId(machine), 0, static_cast<uint32_t>(_options.diskSize));
   out.equal = replica.size() == m.image.size() && std::memcmp(replica.data(), m.image.data(), m.image.size()) == 0;
   if (!out.equal && replica.size() == m.image.size()) {
      const auto at = std::mismatch(replica.begin(), replica.end(), m.image.begin(),
                                    [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
      out.firstDifference = at.first - replica.begin();
      const uint64_t extent = static_cast<uint64_t>(out.firstDifference) / ExtentSize() * ExtentSize();
      for (size_t other = 0; other < _machines.size(); ++other) {
         const std::string& image = _machines[other].image;
         if (other != machine && image.size() >= extent + ExtentSize() &&
             std::memcmp(replica.data() + extent, image.data() + extent, ExtentSize()) == 0) {
            out.extentFrom.push_back(other);
         }
      }
   }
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
   return _wyd->CountCalls("bridged sync TavTransport status=" + std::to_string(status) + " ");
}

size_t TwoRoleRig::SyncsEnded(int status, size_t machine) const
{
   return _wyd->CountCalls("bridged sync TavTransport status=" + std::to_string(status) + " pe=" + VmUuid(machine));
}

void TwoRoleRig::WriteExtents(const std::vector<uint64_t>& extents, uint64_t seed, size_t machine)
{
   if (_options.snapshotExtentSize != 0) {
      Fail("writes are made in ExtentSize() units, which the daemon then no longer reports in");
   }
   Machine& m = _machines.at(machine);
   std::mt19937_64 rng(seed);
   for (uint64_t e : extents) {
      if ((e + 1) * ExtentSize() > m.image.size()) {
         Fail("extent " + std::to_string(e) + " is past the disk's end");
      }
      for (uint64_t i = 0; i < ExtentSize(); ++i) {
         m.image[e * ExtentSize() + i] = static_cast<char>(rng());
      }
   }
   WriteImage(m);
   m.history.emplace_back(_wyd ? DeltaLabels(machine).size() : 0, m.image);
   m.changed = extents;
   _wyd->SetInventory(WydInventory());
}

void TwoRoleRig::SetReadDelay(std::chrono::milliseconds delay)
{
   _readDelay = delay;
   if (_wyd) {
      _wyd->SetInventory(WydInventory());
   }
}

void TwoRoleRig::SetPaused(bool paused) { _kelpd->SetInventory(SourceInventory(paused)); }

void TwoRoleRig::SetDaemonBusy(const std::vector<std::string>& methods)
{
   _daemonBusy = methods;
   _wyd->SetInventory(WydInventory());
}

std::vector<std::string> TwoRoleRig::DeltaLabels(size_t machine) const
{
   const std::string call = "sync " + VmUuid(machine) + " type=1 ";
   const std::string key = "tav.instance.label=";
   std::vector<std::string> labels;
   for (const std::string& line : _wyd->Calls()) {
      if (line.find(call) == std::string::npos) {
         continue;
      }
      const size_t at = line.find(key);
      if (at != std::string::npos) {
         labels.push_back(line.substr(at + key.size(), line.find(';', at) - at - key.size()));
      }
   }
   return labels;
}

std::unique_ptr<TavSoapClient> TwoRoleRig::Login(const TempHostLayout& host, const std::string& keyFile)
{
   auto soap = std::make_unique<TavSoapClient>(host.Path("/var/run/korvan/proxy-tav"));
   soap->LoginByJWT("svc", keyFile);
   return soap;
}

std::string TwoRoleRig::PolicyText(size_t machine, bool paused) const
{
   Kernix::Ref<Uq::VirtualMachineReplicationPolicy> policy(new Uq::VirtualMachineReplicationPolicy());
   policy->groupId = Group(machine);
   policy->targetAddress = "127.0.0.1";
   policy->targetPort = _targetPort;
   policy->rpoMinutes = _machines.at(machine).rpoMinutes;
   policy->secure = true;
   policy->paused = paused;
   policy->diskSettings = {{DeviceKey(machine), DiskId(machine)}};
   return PolicyOptionText(policy);
}

// The source host: its replication interface on loopback and the machines,
// each with one disk that its policy replicates; paused pauses machine 0's.
std::string TwoRoleRig::SourceInventory(bool paused) const
{
   std::string vms;
   for (size_t m = 0; m < _machines.size(); ++m) {
      vms += std::string(m == 0 ? "" : ",") + R"({"id":")" + VmId(m) + R"(","config.instanceUuid":")" + VmUuid(m) +
             R"(","config.extraConfig":{"@type":"ArrayOfOptionValue","OptionValue":[)"
             R"({"@type":"OptionValue","key":"uq_protection_policy","value":")" +
             PolicyText(m, paused && m == 0) +
             R"("}]},"config.hardware.device":{"@type":"ArrayOfVirtualDevice","VirtualDevice":[)"
             R"({"@type":"VirtualDisk","key":)" +
             std::to_string(DeviceKey(m)) + R"(,"capacityInBytes":)" + std::to_string(_options.diskSize) +
             R"(,"backing":{"@type":"VirtualDiskFlatVer2BackingInfo","fileName":"[ds1] )" + VmId(m) +
             R"(/a.vmdk"}}]}})";
   }
   return R"({"host":{"runtime.inMaintenanceMode":false,"config.virtualNicManagerInfo.netConfig":{"NetConfig":[)"
          R"({"nicType":"tavReplication","selectedVnic":["vmk1"],"candidateVnic":[{"key":"vmk1","device":"vmk1",)"
          R"("ipAddress":"127.0.0.1"}]}]}},"datastores":[{"id":"datastore-1","summary":{"name":"ds1","url":"/kvol/volumes/ds1","accessible":true}}],)"
          R"("vms":[)" +
          vms + "]}";
}

// The daemon's snapshot of each machine's disk: its image, every extent
// changed or only the listed ones.
std::string TwoRoleRig::WydInventory() const
{
   std::string disks;
   for (size_t m = 0; m < _machines.size(); ++m) {
      const Machine& machine = _machines[m];
      std::string disk = R"({"imagePath":")" + machine.imagePath + R"(")";
      if (_options.snapshotExtentSize != 0) {
         disk += R"(,"extentSize":)" + std::to_string(_options.snapshotExtentSize);
      }
      if (!machine.changed.empty()) {
         if (_options.snapshotExtentSize == 0) {
            disk += R"(,"extentSize":)" + std::to_string(ExtentSize());
         }
         disk += R"(,"changed":[)";
         for (size_t i = 0; i < machine.changed.size(); ++i) {
            if (i != 0)
               disk += ',';
            disk += std::to_string(machine.changed[i]);
         }
         disk += "]";
      }
      if (_readDelay.count() > 0) {
         disk += R"(,"readDelayMs":)" + std::to_string(_readDelay.count());
      }
      disks += std::string(m == 0 ? "" : ",") + "\"" + DiskId(m) + "\":" + disk + "}";
   }
   std::string busy;
   for (const std::string& method : _daemonBusy) {
      busy += std::string(busy.empty() ? "" : ",") + "\"" + method + R"(":{"type":"WydBusy","message":"busy"})";
   }
   return R"({"transportBridgeDir":")" + _source.Path("/var/run/korvan") + R"(","faults":{)" + busy +
          R"(},"syncDisks":{)" + disks + "}}";
}

void TwoRoleRig::WriteImage(const Machine& machine) const
{
   // Rewritten in place, never truncated: a sync reading the image at the
   // same time must not find the extents that did not change missing.
   const bool exists = std::filesystem::exists(machine.imagePath);
   std::ofstream out(machine.imagePath, exists ? std::ios::binary | std::ios::in | std::ios::out
                                               : std::ios::binary | std::ios::out | std::ios::trunc);
   out.write(machine.image.data(), static_cast<std::streamsize>(machine.image.size()));
   if (!out.flush()) {
      Fail("cannot write the source's image " + machine.imagePath);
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
          "--- source:\n" + _sourceLogs + (_sourceTavd ? _sourceTavd->Stderr() : std::string()) + "\n--- target:\n" +
          _targetLogs + (_targetTavd ? _targetTavd->Stderr() : std::string());
}

} // namespace TavTest
