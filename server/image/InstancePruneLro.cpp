/*
 * Each disk instance gets a child operation that runs inline on the calling thread, and the
 * children's outcome becomes this operation's result. The constructor fixes the byte total and
 * start time that the completion event later reports. DoWork creates and registers the children,
 * announces the start, runs them and publishes the result before the completion event. Start,
 * progress and completion events carry the group's id, so a reader can tie them together.
 */
#include "server/image/InstancePruneLro.h"

#include <chrono>

#include "platform/kernix/Logger.h"
#include "server/core/StatsEvents.h"
#include "server/core/Timestamp.h"
#include "server/image/InstanceMgmtOptions.h"
#include "server/lro/DiskPruneLro.h"
#include "server/storage/GroupState.h"
#include "shared/TavLogger.h"
#include "shared/TavMsgFmt.h"
#include "shared/TavUUID.h"
#include "types/TavReplica.h"

namespace TavServer {

namespace {

// Steady clock, so a change of the system time cannot distort a duration; a value means something
// only as a difference from another.
int64_t NowUs()
{
   return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

} // namespace

InstancePruneLro::InstancePruneLro(const Kernix::Ref<GroupState>& group,
                                   const std::vector<DbDiskInstance>& diskInstances, const PruneInstanceParams& params)
   : TavLro(false, LroTarget::Group(group->GetGroupId()), InstanceMgmtOptions::groupConsolidateMinStatUpdateSec),
     _group(group),
     _diskInstances(diskInstances),
     _params(params),
     _startUs(NowUs())
{
   // Summed once from the records: the completion event takes its size and throughput from this
   // total, not from the children.
   for (const DbDiskInstance& di : _diskInstances) {
      _totalBytes += di.transferBytes;
   }
}

void InstancePruneLro::DoWork()
{
   LroTaskSpec spec;
   spec.operation = Tav::Replica::TaskInfo::Operation::instancePrune;
   CreateTask(spec);
   // The interface may be null, so marking and clearing both test it. Holding one reference makes
   // the clear reach the object that was marked.
   Kernix::Ref<GroupInternalInterface> group = _group->GetGroupInterface();
   if (group && _params.syncConsolidation) {
      group->MarkSyncPrune();
   }
   std::vector<Kernix::Ref<DiskPruneLro>> children;
   for (const DbDiskInstance& di : _diskInstances) {
      // Inline: the caller may itself run on the consolidation queue, and
      // this operation waits for its children.
      Kernix::Ref<DiskPruneLro> child =
         DiskPruneLro::Create(_group, di, _params, TavWorkQueue::ConsolidationWorkQueue, {}, true);
      // Registered before the first child runs, so the base class can weigh progress over the full
      // set.
      AddChild(child.get());
      children.push_back(child);
   }
   StatsEvent ev;
   ev.Add("eventID", std::string("consolidateStart"));
   ev.Add("groupID", ::ToString(_group->GetGroupId()));
   ev.Add("syncConsolidation", int64_t(_params.syncConsolidation ? 1 : 0));
   StatsEvents::Post(ev);
   // The loop does not stop at a failing child; errors surface in WaitForChildren.
   for (const Kernix::Ref<DiskPruneLro>& child : children) {
      child->RunInt();
   }
   TavError err = WaitForChildren();
   if (err) {
      Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_ERROR, "InstancePrune failed (GroupID=%1)",
          TavMsgFmt(_group->GetGroupId()));
   }
   SetResult(LroResult(err));
   // No return lies between the mark and this point, so a failed prune clears it too.
   if (group && _params.syncConsolidation) {
      group->ClearSyncPrune();
   }
   PostComplete(err);
}

void InstancePruneLro::PostProgressEvent(uint32_t percent, int64_t etaNs)
{
   StatsEvent ev;
   ev.Add("eventID", std::string("consolidateProgress"));
   ev.Add("groupID", ::ToString(_group->GetGroupId()));
   ev.Add("percentCompleted", int64_t(percent));
   ev.Add("ETA", Timestamp::ToCorrectedString(Timestamp(etaNs / 1000000000, 0), nullptr));
   StatsEvents::Post(ev);
}

void InstancePruneLro::PostComplete(const TavError& err)
{
   // Whole seconds, rounded down: 3 GiB in 12.4 s is 3072 MiB over 12, reported as 256. Under one
   // second the throughput is 0, which also avoids dividing by zero.
   const int64_t elapsedUs = NowUs() - _startUs;
   const int64_t seconds = elapsedUs / 1000000;
   StatsEvent ev;
   ev.Add("eventID", std::string("consolidateComplete"));
   ev.Add("groupID", ::ToString(_group->GetGroupId()));
   ev.Add("throughput",
          seconds < 1 ? int64_t(0) : static_cast<int64_t>(static_cast<uint32_t>(_totalBytes >> 20) / seconds));
   ev.Add("duration", seconds);
   ev.Add("bytesTransferred", _totalBytes);
   ev.Add("errorID", int64_t(err ? 1 : 0));
   StatsEvents::Post(ev);
}

} // namespace TavServer
