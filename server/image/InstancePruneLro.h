// InstancePruneLro: the prune of one group instance's disk instances: one
// DiskPruneLro child per disk instance, weighted by the base class, run in
// order and waited for; the first child error is the result. Not
// cancellable; runs on its caller's thread (Run). A synchronous prune marks
// the group's sync-prune state for its length.
#pragma once

#include <vector>

#include "server/db/DbRecords.h"
#include "server/lro/DiskPrune.h"
#include "server/lro/TavLro.h"

namespace TavServer {

class GroupState;

class InstancePruneLro : public TavLro {
public:
   InstancePruneLro(const Kernix::Ref<GroupState>& group, const std::vector<DbDiskInstance>& diskInstances,
                    const PruneInstanceParams& params);
   std::string GetClassName() const override { return "InstancePruneLro"; }

protected:
   ~InstancePruneLro() override = default;
   void DoWork() override;
   void PostProgressEvent(uint32_t percent, int64_t etaNs) override;

private:
   void PostComplete(const TavError& err);

   const Kernix::Ref<GroupState> _group;
   const std::vector<DbDiskInstance> _diskInstances;
   const PruneInstanceParams _params;
   const int64_t _startUs;
   int64_t _totalBytes = 0;
};

} // namespace TavServer
