// GroupObjectServices: what the session handler asks of the group's managed
// object beyond the group interface the storage layer shares
// (GroupInternalInterface): state publication, instance notifications, the
// instance list and its pruning.
//
// The group object implements both interfaces on one object; the session
// handler finds this one by a cast of the GroupState's group interface; a
// group whose object offers none is treated as having no instances, no
// independent policy and nothing to publish.
//
// Threads: every method may be called from any thread and from under the
// group's request lock; none calls back into the session handler
// synchronously except RefreshInstances and PruneInstances, which run under
// the locks their caller holds (the group-operation guard, the instance
// lock) and must not take the request lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/core/Timestamp.h"
#include "server/db/DbRecords.h"
#include "server/storage/GroupState.h"
#include "shared/TavError.h"

namespace TavServer {

class GroupObjectServices : public virtual Kernix::Object {
public:
   // Re-reads the session handler's state and publishes it when it changed.
   virtual void UpdateSirexState() = 0;
   // Wipes the group's instances (later, on a work item).
   virtual void NotifyWipeAllInstances() = 0;
   // Publishes a completed instance (later, on a work item).
   virtual void NotifyInstanceComplete(const DbKey& instance) = 0;
   // The group's instances as the group object knows them.
   virtual TavError LookupInstances(std::vector<DbGroupInstance>& out) = 0;
   // Splits instances into the completed ones and those the retention
   // policy would prune.
   virtual TavError PruneCheck(const std::vector<DbGroupInstance>& instances, uint32_t& completed, uint32_t& stale) = 0;
   // Prunes the group's instances now. REQUIRES: the caller holds the
   // group-operation guard exclusively and the instance lock.
   virtual TavError PruneInstances() = 0;
   // Refreshes the instance list and the RPO violation; with prune it runs
   // under a marked group-operation guard and prunes.
   virtual TavError RefreshInstances(bool prune) = 0;
   // Recomputes and publishes the group's RPO violation.
   virtual void RefreshRpoViolation(bool force) = 0;

protected:
   ~GroupObjectServices() override = default;
};

// The group object's services of a GroupState, or null when its group
// interface has none.
Kernix::Ref<GroupObjectServices> GetGroupObjectServices(const Kernix::Ref<GroupState>& state);

} // namespace TavServer
