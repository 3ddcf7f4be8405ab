/*
 * Bridges the policy tracker and the source-side manager. Tracker updates are converted into
 * manager records, each carrying the original update inside an opaque object; when the manager
 * hands a record back to create or update a group, that original is unpacked again. The scheduler
 * and statistics calls do nothing while their provider is absent.
 */
#include "server/policyEngine/PolicyEngineSourceGroups.h"

#include "server/policyEngine/PeStatsProvider.h"
#include "server/policyEngine/PolicyConfigChangeTracker.h"
#include "server/policyEngine/ReplicationScheduler.h"
#include "server/policyEngine/SourceReplicationGroup.h"

namespace Tav::PolicyEngine {

namespace {

// The tracker's update, carried through the manager unchanged.
class UpdateRecord : public Kernix::ObjectImpl {
public:
   explicit UpdateRecord(PolicyEngineUpdate u)
      : update(std::move(u))
   {}
   const PolicyEngineUpdate update;
};

// Null for a record that is empty or of another type. The pointer leads into the record object, so
// it is valid only as long as something holds that object.
const PolicyEngineUpdate* RecordOf(const TavPrimary::SourcePolicyUpdate& update)
{
   auto* record = dynamic_cast<UpdateRecord*>(update.record.get());
   return record ? &record->update : nullptr;
}

} // namespace

std::vector<TavPrimary::SourcePolicyUpdate>
PolicyEngineSourceGroups::ToManagerUpdates(const std::vector<PolicyEngineUpdate>& updates)
{
   std::vector<TavPrimary::SourcePolicyUpdate> out;
   for (const PolicyEngineUpdate& update : updates) {
      if (!update.vm || !update.policy)
         continue;
      TavPrimary::SourcePolicyUpdate record;
      record.kind = update.kind;
      // A machine known without its reference still yields a record, with an empty vmId.
      record.vmId = update.vm->vm ? update.vm->vm->GetId() : std::string();
      record.instanceUuid = update.vm->instanceUuid;
      record.groupId = update.policy->GetIdentifier();
      record.record = new UpdateRecord(update);
      out.push_back(std::move(record));
   }
   return out;
}

void PolicyEngineSourceGroups::StartTracker(UpdatesHandler handler)
{
   Kernix::Ref<PolicyConfigChangeTracker> tracker = PolicyConfigChangeTracker::GetInstance();
   // The handler is wrapped so that it gets manager records; a batch whose updates are all left
   // out still reaches it, as an empty vector.
   tracker->Start();
   (void)tracker->Subscribe(PolicyConfigChangeTracker::TAV,
                            [handler = std::move(handler)](const std::vector<PolicyEngineUpdate>& updates) {
                               handler(ToManagerUpdates(updates));
                            });
}

Kernix::Ref<TavPrimary::SourceGroup> PolicyEngineSourceGroups::CreateGroup(const TavPrimary::SourcePolicyUpdate& update)
{
   const PolicyEngineUpdate* record = RecordOf(update);
   // Other kinds of protection policy get no group: the null result tells the manager so.
   if (!record || !dynamic_cast<Uq::VirtualMachineReplicationPolicy*>(record->policy.get()))
      return Kernix::Ref<TavPrimary::SourceGroup>();
   return Kernix::Ref<TavPrimary::SourceGroup>(new SourceReplicationGroup(*record));
}

void PolicyEngineSourceGroups::ApplyUpdate(TavPrimary::SourceGroup* group, const TavPrimary::SourcePolicyUpdate& update)
{
   const PolicyEngineUpdate* record = RecordOf(update);
   // A group of another class, a null group or a foreign record makes this a no-op.
   if (auto* source = dynamic_cast<SourceReplicationGroup*>(group); source && record)
      source->OnPolicyUpdate(*record);
}

void PolicyEngineSourceGroups::AddToScheduler(TavPrimary::SourceGroup* group)
{
   ReplicationScheduler* scheduler = ReplicationScheduler::Get();
   // A cast across to the scheduling interface, which the manager's group type does not show; a
   // group without it is not scheduled.
   auto* scheduled = dynamic_cast<ScheduledReplicationObj*>(group);
   if (scheduler && scheduled)
      scheduler->AddGroup(Kernix::Ref<ScheduledReplicationObj>(scheduled));
}

void PolicyEngineSourceGroups::RemoveFromScheduler(const std::string& groupId)
{
   if (ReplicationScheduler* scheduler = ReplicationScheduler::Get())
      scheduler->RemoveGroup(groupId);
}

void PolicyEngineSourceGroups::SetGroupCount(uint32_t count)
{
   if (PeStatsProvider* stats = PeStatsProvider::Get())
      stats->SetGroupCount(count);
}

PolicyEngineSourceGroups* GetPolicyEngineSourceGroups()
{
   // Built on first use and owned by the process; callers must not delete it.
   static PolicyEngineSourceGroups engine;
   return &engine;
}

} // namespace Tav::PolicyEngine
