// PolicyEngineSourceGroups: the policy engine's side of the source-side
// manager (TavPrimary::SourceGroupEngine): it starts the policy tracker,
// turns the tracker's updates into the manager's records, and makes source
// replication groups from them.
//
// Groups join and leave the process's replication scheduler, and their
// count goes to the policy-engine statistics provider, when those run.
//
// Threads: no state of its own; safe from any thread.
#pragma once

#include <vector>

#include "server/mgmt/SourceGroupEngine.h"
#include "server/policyEngine/PolicyEngineUpdate.h"

namespace Tav::PolicyEngine {

class PolicyEngineSourceGroups : public TavPrimary::SourceGroupEngine {
public:
   void StartTracker(UpdatesHandler handler) override;
   Kernix::Ref<TavPrimary::SourceGroup> CreateGroup(const TavPrimary::SourcePolicyUpdate& update) override;
   void ApplyUpdate(TavPrimary::SourceGroup* group, const TavPrimary::SourcePolicyUpdate& update) override;
   void AddToScheduler(TavPrimary::SourceGroup* group) override;
   void RemoveFromScheduler(const std::string& groupId) override;
   void SetGroupCount(uint32_t count) override;

   // The manager's records of the tracker's updates (an update without a
   // machine or policy is left out).
   static std::vector<TavPrimary::SourcePolicyUpdate> ToManagerUpdates(const std::vector<PolicyEngineUpdate>& updates);
};

// The process's engine, installed into the manager at start-up.
PolicyEngineSourceGroups* GetPolicyEngineSourceGroups();

} // namespace Tav::PolicyEngine
