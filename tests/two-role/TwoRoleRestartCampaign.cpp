// tavd-restart-campaign: kills at random moments of replicas, on the
// two-role rig (tests/two-role/TwoRoleRig.h), and what follows each.
//
//   tavd-restart-campaign [--source N] [--both N] [--target N] [--seed S]
//
// Each round writes a few extents of the machine's disk, asks for a replica
// (CreateInstance), waits a random time (0 to 1.5 s: before the snapshot,
// during the sync, before or after the retire) and kills (SIGKILL) the
// source, the target, or both; notes from the daemon's log which step the
// replica had reached; starts what was killed again; then asks for replicas
// until one completes (the group replicates again: within 3 minutes) and
// reads every instance the target holds, each of which must be the disk's
// image at its snapshot. The rounds of the three kinds are shuffled. It
// prints a line per round and a table of kills by side and step: runs,
// groups replicating again, rounds whose instances were all equal. Exits
// non-zero when any round failed. scripts/restart-campaign builds and runs
// it.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/zulat/MethodFault.h"
#include "tests/two-role/TwoRoleRig.h"

using namespace TavTest;
using namespace std::chrono_literals;

namespace {

enum class Side { kSource, kBoth, kTarget };

const char* SideName(Side s)
{
   switch (s) {
      case Side::kSource: return "source";
      case Side::kBoth: return "both";
      case Side::kTarget: return "target";
   }
   return "?";
}

// The step the replica had reached at the kill, from the daemon's notes
// after `from` lines of its log.
std::string Moment(const TwoRoleRig& rig, size_t from)
{
   const std::vector<std::string> calls = rig.Wyd().Calls();
   bool snapshot = false, sync = false, synced = false, retired = false;
   for (size_t i = from; i < calls.size(); ++i) {
      const std::string& l = calls[i];
      snapshot |= l.rfind("snapshot ", 0) == 0;
      sync |= l.rfind("sync ", 0) == 0;
      synced |= l.rfind("bridged sync TavTransport status=0 ", 0) == 0;
      retired |= l.rfind("retire ", 0) == 0;
   }
   return retired    ? "after the retire"
          : synced   ? "synced, not retired"
          : sync     ? "during the sync"
          : snapshot ? "snapshot, no sync"
                     : "before the snapshot";
}

size_t Retires(const TwoRoleRig& rig)
{
   size_t n = 0;
   for (const std::string& l : rig.Wyd().Calls()) {
      n += l.rfind("retire ", 0) == 0;
   }
   return n;
}

// Asks the source for a replica; false when it refused (one runs, or the
// source is not up yet).
bool AskReplica(TwoRoleRig& rig)
{
   try {
      auto soap = rig.LoginSource();
      Kernix::Ref<Zulat::MoRef> task;
      soap->Stub<Tav::Replica::TavManager>("TavManager")
         ->CreateInstance(TwoRoleRig::kVmUuid, Kernix::Optional<std::string>(), task);
      return static_cast<bool>(task);
   } catch (const std::exception&) {
      return false;
   }
}

bool Idle(TwoRoleRig& rig)
{
   try {
      auto soap = rig.LoginSource();
      Kernix::Ref<Tav::Replica::TavManager::ReplicationVmInfo> info;
      soap->Stub<Tav::Replica::TavManager>("TavManager")->QueryReplicationState(TwoRoleRig::kVmUuid, info);
      return info && info->state == Tav::Replica::TavManager::ReplicationVmInfo::STATE_IDLE;
   } catch (const std::exception&) {
      return false;
   }
}

// A replica completes after the restart (asked again while refused), and
// the group is idle again: within 3 minutes.
bool ReplicatesAgain(TwoRoleRig& rig, size_t retiresAtRestart)
{
   const auto end = std::chrono::steady_clock::now() + 180s;
   while (std::chrono::steady_clock::now() < end) {
      if (Retires(rig) > retiresAtRestart && Idle(rig)) {
         return true;
      }
      if (Idle(rig)) {
         AskReplica(rig);
      }
      std::this_thread::sleep_for(1s);
   }
   return false;
}

struct Cell {
   size_t runs = 0;
   size_t replicating = 0;
   size_t equal = 0;
};

} // namespace

int main(int argc, char** argv)
{
   size_t counts[3] = {60, 30, 20};
   uint64_t seed = 81;
   for (int i = 1; i + 1 < argc; i += 2) {
      const std::string a = argv[i];
      const uint64_t v = std::strtoull(argv[i + 1], nullptr, 10);
      if (a == "--source") {
         counts[0] = v;
      } else if (a == "--both") {
         counts[1] = v;
      } else if (a == "--target") {
         counts[2] = v;
      } else if (a == "--seed") {
         seed = v;
      } else {
         std::cerr << "unknown option " << a << "\n";
         return 2;
      }
   }
   std::vector<Side> rounds;
   for (int s = 0; s < 3; ++s) {
      rounds.insert(rounds.end(), counts[s], static_cast<Side>(s));
   }
   std::mt19937_64 rng(seed);
   std::shuffle(rounds.begin(), rounds.end(), rng);

   constexpr uint64_t kExtents = 8;
   TwoRoleRig rig(TwoRoleOptions{
      .diskSize = kExtents * TwoRoleRig::ExtentSize(), .seed = seed, .rpoMinutes = 600, .keepInstances = 4});
   std::map<std::pair<std::string, std::string>, Cell> table;
   size_t failures = 0;
   size_t instancesRead = 0;
   try {
      rig.Start();
      // Each extent read waits a little: a replica's steps last long enough
      // to be cut in each.
      rig.SetReadDelay(150ms);
      if (!ReplicatesAgain(rig, 0)) {
         std::cerr << "the group never replicated\n" << rig.Logs();
         return 1;
      }
      for (size_t r = 0; r < rounds.size(); ++r) {
         const Side side = rounds[r];
         std::vector<uint64_t> extents;
         for (uint64_t e = 0; e < kExtents; ++e) {
            if (rng() % 3 == 0) {
               extents.push_back(e);
            }
         }
         if (extents.empty()) {
            extents.push_back(rng() % kExtents);
         }
         rig.WriteExtents(extents, rng());
         const size_t from = rig.Wyd().Calls().size();
         const auto asked = std::chrono::steady_clock::now() + 60s;
         while (!AskReplica(rig) && std::chrono::steady_clock::now() < asked) {
            std::this_thread::sleep_for(500ms);
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
         if (side != Side::kTarget) {
            rig.KillSource();
         }
         if (side != Side::kSource) {
            rig.KillTarget();
         }
         const std::string moment = Moment(rig, from);
         const size_t retires = Retires(rig);
         if (side != Side::kSource) {
            rig.StartTarget();
         }
         if (side != Side::kTarget) {
            rig.RestartSource();
         }
         const bool again = ReplicatesAgain(rig, retires);
         const TwoRoleRig::InstancesCheck check = rig.CheckInstances();
         instancesRead += check.instances;
         const bool equal = check.equal == check.instances;
         Cell& cell = table[{SideName(side), moment}];
         ++cell.runs;
         cell.replicating += again;
         cell.equal += equal;
         failures += !again || !equal;
         std::cout << "round " << r + 1 << "/" << rounds.size() << ": " << SideName(side) << " killed " << moment
                   << "; replicating again: " << (again ? "yes" : "NO") << "; instances equal: " << check.equal << "/"
                   << check.instances << (equal ? "" : " " + check.differences) << std::endl;
      }
   } catch (const std::exception& e) {
      std::cerr << "the campaign stopped: " << e.what() << "\n" << rig.Logs();
      ++failures;
   }
   std::cout << "\n| killed | step at the kill | runs | replicating again | instances all equal |\n"
             << "|---|---|---|---|---|\n";
   for (const auto& [key, cell] : table) {
      std::cout << "| " << key.first << " | " << key.second << " | " << cell.runs << " | " << cell.replicating << " | "
                << cell.equal << " |\n";
   }
   const std::string logs = rig.Logs();
   std::cout << "instance reads: " << instancesRead << "; failed rounds: " << failures
             << "; snapshots a killed source left, cancelled: "
             << TwoRoleRig::Count(logs, "Changing activate snapshot for group")
             << "; instances found complete at the target after a lost answer: "
             << TwoRoleRig::Count(logs, "is already complete at the target") << std::endl;
   if (failures != 0) {
      std::cerr << rig.Logs();
   }
   const std::string stopped = rig.Stop();
   if (!stopped.empty()) {
      std::cerr << stopped << "\n";
      ++failures;
   }
   return failures == 0 ? 0 : 1;
}
