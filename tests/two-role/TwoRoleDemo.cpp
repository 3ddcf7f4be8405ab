// tavd-two-role-demo: the two roles on this machine, step by step, for the
// README's first command. A target tavd-bin comes up; the replication
// group is created there through its SOAP API, as a management service
// would; a source tavd-bin comes up with the source side on, beside the
// host agent's simulator (one machine whose policy names that group), the
// data-protection daemon's (serving the machine's 64 MiB disk image as its
// snapshot) and the tunnel agent's. The machine's group activates and
// full-syncs by itself while the demo prints the progress the source
// reports for it (QueryReplicationState) beside how much of the disk the
// target holds; then the machine writes, a replica is asked for, its delta
// reaches the target with its progress shown, and each time the target's
// latest instance is compared with the image byte for byte. Both servers stop with SIGTERM and
// must exit with 0.
//
// Exits 0 when every step holds. Otherwise prints what failed, the
// servers' and the daemon's logs, keeps both host folders and exits 1.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernix/Logger.h"
#include "platform/zulat/MethodFault.h"
#include "tests/two-role/TwoRoleRig.h"

using namespace TavTest;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr auto kSyncDeadline = 2min;

__attribute__((format(printf, 1, 2))) void Say(const char* format, ...)
{
   std::va_list args;
   va_start(args, format);
   std::fputs("demo: ", stdout);
   std::vprintf(format, args);
   std::fputs("\n", stdout);
   std::fflush(stdout);
   va_end(args);
}

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

double MiB(uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kMiB); }

// The source group as its manager reports it (QueryReplicationState): its
// state ("" before the group exists) and the progress of its transfer.
struct SourceView {
   std::string state;
   int32_t progress = -1; // none reported
   uint64_t sent = 0;
   uint64_t toSend = 0;

   bool SameProgress(const SourceView& o) const
   {
      return progress == o.progress && sent == o.sent && toSend == o.toSend;
   }
};

SourceView QuerySource(TavTools::TavSoapClient& soap)
{
   SourceView view;
   try {
      Kernix::Ref<Tav::Replica::TavManager::ReplicationVmInfo> info;
      soap.Stub<Tav::Replica::TavManager>("TavManager")->QueryReplicationState(TwoRoleRig::kVmUuid, info);
      if (info) {
         view.state = info->state;
         // All zero: the transport runs no sync of the group.
         const auto& p = info->progressInfo;
         if (p && (p->progress != 0 || p->bytesTransferred != 0 || p->bytesToTransfer != 0)) {
            view.progress = info->progressInfo->progress;
            view.sent = static_cast<uint64_t>(std::max<long>(info->progressInfo->bytesTransferred, 0));
            view.toSend = static_cast<uint64_t>(std::max<long>(info->progressInfo->bytesToTransfer, 0));
         }
      }
   } catch (const std::exception&) {}
   return view;
}

std::string SourceProgressText(const SourceView& view)
{
   if (view.progress < 0) {
      return "the source reports no progress";
   }
   char text[128];
   std::snprintf(text, sizeof(text), "the source reports %3d%% (%.1f of %.1f MiB sent)", view.progress, MiB(view.sent),
                 MiB(view.toSend));
   return text;
}

// Waits for the count-th sync to end, printing the source group's state
// when it changes, the progress the source reports for its transfer and,
// with showHeld, beside it how much of the disk the target holds while that
// grows (a full sync into a new disk; a delta rewrites extents the target
// holds already).
void FollowSync(TwoRoleRig& rig, TavTools::TavSoapClient& soap, size_t count, const char* what, bool showHeld)
{
   const uint64_t disk = rig.Options().diskSize;
   const uint64_t start = rig.TargetBytesHeld();
   const auto began = std::chrono::steady_clock::now();
   const auto deadline = began + kSyncDeadline;
   std::string state;
   uint64_t shown = start;
   // The figures of the sync before stay until this one starts.
   SourceView reported = QuerySource(soap);
   size_t failed = rig.SyncsEnded(2);
   // The disk's share is a stat away and the source's progress one call, and
   // a 64 MiB copy takes a second or two here: both are looked at every
   // 20 ms, the rest every 200 ms.
   for (unsigned tick = 0;; ++tick) {
      SourceView now = QuerySource(soap);
      if (tick % 10 == 0) {
         if (rig.SyncsEnded(0) >= count) {
            break;
         }
         if (rig.SyncsEnded(2) > failed) {
            failed = rig.SyncsEnded(2);
            Say("a sync failed at the transport; the source group retries");
         }
         if (std::chrono::steady_clock::now() > deadline) {
            Fail(std::string("the ") + what + " did not end within two minutes");
         }
         if (!now.state.empty() && now.state != state) {
            state = now.state;
            Say("source group state: %s", state.c_str());
         }
      }
      uint64_t held = showHeld ? rig.TargetBytesHeld() : shown;
      const bool progressed = now.progress >= 0 && !now.SameProgress(reported);
      if (held != shown || progressed) {
         shown = held;
         if (now.progress >= 0) {
            reported = now;
         }
         const uint64_t copied = held > start ? held - start : 0;
         if (showHeld) {
            Say("%s: %6.1f MiB at the target (%3.0f%% of the disk); %s", what, MiB(copied),
                100.0 * static_cast<double>(std::min(copied, disk)) / static_cast<double>(disk),
                SourceProgressText(reported).c_str());
         } else {
            Say("%s: %s", what, SourceProgressText(reported).c_str());
         }
      }
      std::this_thread::sleep_for(20ms);
   }
   const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
   // The last figures may have come after the last look.
   if (SourceView last = QuerySource(soap); last.progress >= 0 && !last.SameProgress(reported)) {
      Say("%s: %s", what, SourceProgressText(last).c_str());
   }
   if (showHeld) {
      const uint64_t held = rig.TargetBytesHeld();
      Say("%s done in %.1f s: %.1f MiB written at the target", what, seconds, MiB(held > start ? held - start : 0));
   } else {
      Say("%s done in %.1f s", what, seconds);
   }
}

// Compares the target's latest instance with the image; a replica (unlike
// the full sync, which fills the group's base) adds an instance to the
// instances seen before.
size_t CheckReplica(TwoRoleRig& rig, std::optional<size_t> instancesBefore)
{
   Say("stopping the target with SIGTERM to read its group (a running server holds the group's database)");
   TwoRoleRig::Replica replica = rig.ReadReplica();
   Say("the target exited with 0 and is up again; its group has %zu instance(s)", replica.instances);
   if (instancesBefore && replica.instances <= *instancesBefore) {
      Fail("the replica added no instance at the target");
   }
   if (!replica.equal) {
      Fail("the target's latest instance differs from the source image");
   }
   if (instancesBefore) {
      Say("its newest instance records %.1f MiB sent", MiB(static_cast<uint64_t>(replica.latestTransferBytes)));
   }
   Say("the target's latest instance equals the source image byte for byte (%.0f MiB)", MiB(rig.Image().size()));
   return replica.instances;
}

void Run(TwoRoleRig& rig)
{
   Say("source host %s, target host %s", rig.SourceHost().Root().c_str(), rig.TargetHost().Root().c_str());
   rig.StartTarget();
   Say("target tavd-bin up, data path on 127.0.0.1:%d", rig.TargetPort());
   rig.CreateTargetGroup();
   Say("replication group %s (disk %s, %.0f MiB) created at the target through its SOAP API", TwoRoleRig::kGroup,
       TwoRoleRig::kDiskId, MiB(rig.Options().diskSize));
   rig.StartSource();
   Say("source tavd-bin up with the source side on; the host agent protects machine %s into %s at the target",
       TwoRoleRig::kVmUuid, TwoRoleRig::kGroup);

   auto soap = rig.LoginSource();
   Say("activation and full sync, started by the source itself");
   FollowSync(rig, *soap, 1, "full sync", true);
   const size_t instances = CheckReplica(rig, std::nullopt);

   const std::vector<uint64_t> extents = {1, 17, 40, 63};
   rig.WriteExtents(extents, 38);
   Say("the machine writes %zu MiB (extents 1, 17, 40 and 63 of its disk)", extents.size());
   Say("asking the source for a replica (CreateInstance), as the management service would");
   Kernix::Ref<Zulat::MoRef> task;
   bool asked = TwoRoleRig::WaitUntil(
      [&] {
         try {
            soap->Stub<Tav::Replica::TavManager>("TavManager")
               ->CreateInstance(TwoRoleRig::kVmUuid, Kernix::Optional<std::string>(), task);
            return static_cast<bool>(task);
         } catch (const Zulat::MethodFault::Exception&) {
            return false; // the group reconnects to the restarted target first
         }
      },
      60s);
   if (!asked) {
      Fail("the source refused the replica for a minute");
   }
   FollowSync(rig, *soap, 2, "delta", false);
   CheckReplica(rig, instances);

   Say("stopping both servers with SIGTERM");
   std::string stopped = rig.Stop();
   if (!stopped.empty()) {
      Fail(stopped);
   }
   Say("both tavd-bin exited with 0");
}

} // namespace

int main()
{
   // The group reads of this process would log each disk they open.
   Kernix::Service::Logger::sDefaultLogger->SetLevel(Kernix::Service::Logger::LEVEL_WARNING);
   try {
      TwoRoleRig rig(TwoRoleOptions{.diskSize = 64 * kMiB, .seed = 37, .rpoMinutes = 15});
      try {
         Run(rig);
      } catch (const std::exception& e) {
         std::fprintf(stderr, "demo: FAILED: %s\n%s\n", e.what(), rig.Logs().c_str());
         ::setenv(kKeepDirsVariable, "1", 1);
         std::fprintf(stderr, "demo: host folders kept: %s %s\n", rig.SourceHost().Root().c_str(),
                      rig.TargetHost().Root().c_str());
         return 1;
      }
   } catch (const std::exception& e) {
      std::fprintf(stderr, "demo: FAILED: %s\n", e.what());
      return 1;
   }
   Say("done");
   return 0;
}
