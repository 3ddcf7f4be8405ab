// TwoRoleRig: the two roles on one machine, for the end-to-end tests and the
// demo. A target tavd-bin whose group a management service creates over
// SOAP (with its replica disk made beforehand, as that service does), and a
// source tavd-bin with the source side on, beside the host agent's
// simulator (one machine whose policy names that group and the target), the
// data-protection daemon's simulator (serving the machine's disk image as
// its snapshot, handing each sync to the source's transport provider) and
// the tunnel agent's (the secure path to the target). Once the source is up
// the machine's group activates and full-syncs by itself. More machines may
// be protected beside the first (TwoRoleOptions::moreRpoMinutes), each with
// its own disk image, policy and group at the target; they share the
// source's scheduler and its one bandwidth.
//
// Each host lives in its own temporary layout, removed at destruction
// unless TAVD_KEEP_TEST_DIRS is set (then it is kept, as after a failure).
// Steps that fail throw std::runtime_error naming what did not happen; the
// servers' and the daemon's logs are in Logs().
//
// The rig sets process-wide state of the platform libraries (the
// virtual-disk library, the configuration store the source's trust is
// written to): one rig per process at a time. Used by one thread. Not
// copyable: it owns the processes and folders.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/KelpdSim.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TempHostLayout.h"
#include "tools/soap/TavSoapClient.h"

namespace TavTest {

class TunnelAgentSim;

struct TwoRoleOptions {
   // A whole number of extents (ExtentSize()).
   uint64_t diskSize = 4 << 20;
   // Seeds the image's random bytes.
   uint64_t seed = 37;
   // The policy's recovery point objective.
   int rpoMinutes = 15;
   // One more machine for each value, protected with that recovery point
   // objective (machines 1, 2, ...).
   std::vector<int> moreRpoMinutes = {};
   // The unit the daemon reports the snapshots' extents in; 0: ExtentSize().
   // The disk need not hold a whole number of them; WriteExtents then
   // refuses (its extents are ExtentSize()).
   uint64_t snapshotExtentSize = 0;
   // Each group at the target keeps this many instances besides its latest
   // (the retention policy it is made with); -1: the group's default.
   int32_t keepInstances = -1;
};

class TwoRoleRig {
public:
   // Machine 0's; machine m has Group(m), VmUuid(m) and DiskId(m).
   static constexpr const char* kGroup = "grp-two";
   static constexpr const char* kVmUuid = "uuid-7";
   static constexpr const char* kDiskId = "disk-a";
   static std::string Group(size_t machine);
   static std::string VmUuid(size_t machine);
   static std::string DiskId(size_t machine);
   // The daemon reports changed extents in this unit.
   static constexpr uint64_t ExtentSize() { return 1 << 20; }

   // Lays out both hosts and writes the source's image; starts nothing.
   explicit TwoRoleRig(TwoRoleOptions options = {});
   // Ends whatever still runs (SIGKILL), then removes the folders.
   ~TwoRoleRig();
   TwoRoleRig(const TwoRoleRig&) = delete;
   TwoRoleRig& operator=(const TwoRoleRig&) = delete;

   // The three steps of Start(), in this order. StartTarget also starts the
   // target again after StopTarget or KillTarget, on the same port.
   void StartTarget();
   // The target with these fault points armed (each fires at its first hit,
   // "crash." ones end the server), for this run only.
   void StartTarget(const std::vector<std::string>& faultPoints);
   void CreateTargetGroup();
   void StartSource();
   void Start();
   // An option of the source server (its name without "tavd/"), for its
   // next start.
   void SetSourceOption(const std::string& name, const std::string& value) { _source.SetConfig("tavd/" + name, value); }

   // Ends the target with SIGTERM; throws unless it exits with 0 within a
   // minute. Its log so far is kept for Logs().
   void StopTarget();
   // Ends the target with SIGKILL (nothing flushed), keeping its log.
   void KillTarget();
   // Waits until the target has ended by itself (a fault point fired),
   // keeping its log; false at the deadline (it runs on).
   bool WaitTargetEnded(std::chrono::milliseconds deadline);
   bool TargetRunning() const { return static_cast<bool>(_targetTavd); }
   // Ends the source server with SIGKILL, keeping its log; the simulators
   // beside it run on. RestartSource starts it again beside them.
   void KillSource();
   void RestartSource();
   bool SourceRunning() const { return static_cast<bool>(_sourceTavd); }
   // Ends both servers with SIGTERM, the source first; "" when both exit
   // with 0, else what went wrong.
   std::string Stop();

   // The target's latest instance of a machine, read with the target
   // stopped (a running server holds its group's database), which then
   // starts again.
   struct Replica {
      size_t instances = 0;
      bool equal = false; // the disk holds the image as it stands
      // Where they first differ, or -1 (also when the sizes differ).
      int64_t firstDifference = -1;
      // The machines (other than this one) whose image holds, at that
      // extent, what the replica does.
      std::vector<size_t> extentFrom;
      // What the newest instance records as sent for it; 0 with none.
      int64_t latestTransferBytes = 0;
      // The newest instance's label (the source's replica label); "" with none.
      std::string latestLabel;
   };
   Replica ReadReplica(size_t machine = 0);
   // Every machine's, with one stop of the target.
   std::vector<Replica> ReadReplicas();
   // Each instance the target holds of a machine (not pruned), oldest
   // first: its label and its disk as the instance holds it. Read like
   // ReadReplica.
   struct Instance {
      std::string label;
      std::string disk;
      std::string unreadable; // why the disk could not be read, or ""
   };
   std::vector<Instance> ReadInstances(size_t machine = 0);
   // Every instance the target holds of a machine against the machine's
   // image as it stood when the daemon was first asked to sync the
   // instance's label (the rig's writes being the only changes, and none
   // made while a replica is under way): how many there are, how many are
   // equal, what differs. Read like ReadReplica.
   struct InstancesCheck {
      size_t instances = 0;
      size_t equal = 0;
      std::string latestLabel;
      std::string differences;
   };
   InstancesCheck CheckInstances(size_t machine = 0);

   // Bytes the target's datastore holds for machine 0's disk data now (the
   // allocated size of its links' data files): how far a full sync of a
   // disk with no zero extents has come. Safe while the target runs.
   uint64_t TargetBytesHeld() const;

   // Waits for the count-th sync that the daemon handed to the transport
   // provider to end with status.
   bool WaitForSync(size_t count, int status, std::chrono::milliseconds deadline = std::chrono::minutes(2)) const;
   // Syncs handed to the provider that ended with status so far, of every
   // machine or of one.
   size_t SyncsEnded(int status) const;
   size_t SyncsEnded(int status, size_t machine) const;

   // A write to a machine's disk: the extents get new random bytes from
   // seed, and the daemon's next snapshots report just them as changed.
   void WriteExtents(const std::vector<uint64_t>& extents, uint64_t seed, size_t machine = 0);
   // Slow disks from the daemon's next sync on (before StartSource: from
   // the first): each extent the source reads of a snapshot waits this long
   // first (0: at once), so a sync lasts long enough to be interrupted.
   void SetReadDelay(std::chrono::milliseconds delay);
   // Pauses or resumes machine 0's policy at the host agent.
   void SetPaused(bool paused);
   // The daemon refuses every call of these methods ("Snapshot",
   // "RetireSnapshot", ...) as busy, which the source retries; {} ends it.
   void SetDaemonBusy(const std::vector<std::string>& methods);
   // The labels of the deltas the daemon was asked to sync for a machine, in
   // the order asked (a delta tried again appears again).
   std::vector<std::string> DeltaLabels(size_t machine = 0) const;

   // A management session at each server, logged in as the management
   // service.
   std::unique_ptr<TavTools::TavSoapClient> LoginSource() const { return Login(_source, _sourceKeyFile); }
   std::unique_ptr<TavTools::TavSoapClient> LoginTarget() const { return Login(_target, _targetKeyFile); }

   const std::string& Image(size_t machine = 0) const { return _machines.at(machine).image; }
   size_t Machines() const { return _machines.size(); }
   const TwoRoleOptions& Options() const { return _options; }
   int TargetPort() const { return _targetPort; }
   const TempHostLayout& SourceHost() const { return _source; }
   const TempHostLayout& TargetHost() const { return _target; }
   TavdProcess& SourceTavd() const { return *_sourceTavd; }
   TavdProcess& TargetTavd() const { return *_targetTavd; }
   const WydSim& Wyd() const { return *_wyd; }
   const KelpdSim& Kelpd() const { return *_kelpd; }

   // The daemon's calls, the tunnel agent's output, the source's log and
   // the target's (all its runs).
   std::string Logs() const;

   // Polls until done() holds; false at the deadline.
   static bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline);
   // How often `what` occurs in `text` (a log).
   static size_t Count(const std::string& text, const std::string& what);

private:
   struct Machine {
      int rpoMinutes = 0;
      std::string image;
      std::string imagePath;
      std::vector<uint64_t> changed; // the daemon's changed extents; none: every one
      // The image from each write on: (deltas the daemon had been asked
      // for by then, the image), oldest first.
      std::vector<std::pair<size_t, std::string>> history;
      std::unique_ptr<TempGroup> replica;
   };

   static std::unique_ptr<TavTools::TavSoapClient> Login(const TempHostLayout& host, const std::string& keyFile);
   std::string PolicyText(size_t machine, bool paused) const;
   std::string SourceInventory(bool paused) const;
   std::string WydInventory() const;
   void WriteImage(const Machine& machine) const;
   Replica ReadStoppedReplica(size_t machine) const;
   void EndTarget(int signo);
   void LaunchSource();

   TwoRoleOptions _options;
   TempHostLayout _target;
   TempHostLayout _source;
   std::string _targetKeyFile;
   std::string _sourceKeyFile;
   int _targetPort = 0;
   std::string _targetLogs;
   std::string _sourceLogs;
   std::vector<std::string> _daemonBusy;
   std::unique_ptr<TavdProcess> _targetTavd;
   std::unique_ptr<TunnelAgentSim> _agent;
   std::vector<Machine> _machines;
   std::chrono::milliseconds _readDelay{0};
   std::unique_ptr<WydSim> _wyd;
   std::unique_ptr<KelpdSim> _kelpd;
   std::unique_ptr<TavdProcess> _sourceTavd;
};

} // namespace TavTest
