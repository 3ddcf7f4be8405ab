// SourceGroupEngine: what the source-side manager (TavPrimary::TavManagerImpl)
// needs of the policy engine, declared here so that the manager does not
// include the engine's headers. The policy engine installs its
// implementation before the manager is made (start-up), and tests install
// their own.
//
// The engine owns the source replication groups, the policy tracker and the
// scheduler; the manager only files groups by their virtual machine and
// group ids and forwards calls to them.
//
// Threads: the engine's functions may be called from any thread, never with
// the manager's directory lock held except SetGroupCount.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernix/Object.h"
#include "platform/kernix/Optional.h"
#include "platform/zulat/MoRef.h"
#include "types/TavReplica.h"

namespace TavPrimary {

// A source replication group as the manager sees it. The management calls
// raise their refusals as API faults.
class SourceGroup : public virtual Kernix::Object {
public:
   virtual std::string GetGroupId() const = 0;
   virtual void OnVmPowerStateChange(int32_t powerState) = 0;
   // Returns once the group's deactivation at the target has finished.
   virtual void Destroy() = 0;
   // A full synchronisation asked for by a management call (every disk).
   virtual Kernix::Ref<Zulat::MoRef> StartFullSyncForManager() = 0;
   // An on-demand replica asked for by a management call.
   virtual Kernix::Ref<Zulat::MoRef> StartInstanceForManager(const Kernix::Optional<std::string>& label) = 0;
   virtual Kernix::Ref<Tav::Replica::TavManager::ReplicationVmInfo> QueryReplicationState() = 0;
   virtual Kernix::Ref<Tav::Replica::TavManager::SyncTaskInfo> QuerySyncTaskInfo() = 0;

protected:
   ~SourceGroup() override = default;
};

// One policy update as the manager files it; `record` is the engine's own
// update, handed back to it unchanged.
struct SourcePolicyUpdate {
   enum Kind : uint32_t { Add = 0, Remove = 1, Update = 2 };
   uint32_t kind = Add;
   std::string vmId;
   std::string instanceUuid;
   std::string groupId;
   Kernix::Ref<Kernix::Object> record;
};

class SourceGroupEngine {
public:
   using UpdatesHandler = std::function<void(const std::vector<SourcePolicyUpdate>&)>;
   virtual ~SourceGroupEngine() = default;

   // Starts the policy tracker and makes handler its subscriber for
   // replication policies.
   virtual void StartTracker(UpdatesHandler handler) = 0;
   // A group made from an add; it has started its activation.
   virtual Kernix::Ref<SourceGroup> CreateGroup(const SourcePolicyUpdate& update) = 0;
   virtual void ApplyUpdate(SourceGroup* group, const SourcePolicyUpdate& update) = 0;
   virtual void AddToScheduler(SourceGroup* group) = 0;
   virtual void RemoveFromScheduler(const std::string& groupId) = 0;
   // The number of source groups, for the policy engine's statistics.
   virtual void SetGroupCount(uint32_t count) = 0;
};

// Installed once before the manager is made; not owned by the caller after.
void InstallSourceGroupEngine(SourceGroupEngine* engine);
SourceGroupEngine* GetSourceGroupEngine();

} // namespace TavPrimary
